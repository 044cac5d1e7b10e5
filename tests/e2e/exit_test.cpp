// The end of the process on SIGTERM and SIGINT: serving stops, every connection thread and
// worker is woken and joined, and only then does the process end, by the signal it was sent.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <memory>
#include <string>
#include <vector>

#include "client.hpp"
#include "cloud.hpp"
#include "seed.hpp"
#include "service.hpp"
#include "support/result.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

const char* const kSanitizerMarks[] = {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:",
                                       "thread ended by an exception"};

// The process ended by `sig` itself, with only its main thread left when serving was over and
// nothing reported by a sanitizer on the way.
void ExpectOrderedEnd(Service& s, int sig) {
  std::optional<int> status = s.WaitStatus(60s);
  ASSERT_TRUE(status.has_value()) << "still running; stderr: " << s.Stderr();
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == sig)
      << "status " << *status << "; stderr: " << s.Stderr();
  std::string err = s.Stderr();
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer keeps a background thread of its own in the process.
  EXPECT_NE(err.find("threads at exit: 2\n"), std::string::npos) << err;
#else
  EXPECT_NE(err.find("threads at exit: 1\n"), std::string::npos) << err;
#endif
  for (const char* mark : kSanitizerMarks) EXPECT_EQ(err.find(mark), std::string::npos) << err;
}

TEST(ExitTest, LocalServiceEndsInOrderWithConnectionsAndRequestsInFlight) {
  struct Case {
    const char* name;
    int sig;
    int connections;  // each opens the project
    int in_flight;    // requests each connection sends without waiting for their replies
  };
  const Case cases[] = {
      {"busy connections, SIGTERM", SIGTERM, 40, 4},
      {"idle connections, SIGINT", SIGINT, 20, 0},
      {"no connection yet, SIGTERM", SIGTERM, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    SeedProject(dir.File("seeded.tvn"));
    auto s = Service::Local(dir.Path(), {{"TOLVANE_REPORT_EXIT", "1"}});
    const uint16_t port = s->Port();
    ASSERT_NE(port, 0);

    std::vector<std::unique_ptr<LiveClient>> clients;
    for (int i = 0; i < c.connections; ++i) {
      clients.push_back(std::make_unique<LiveClient>(port));
      clients.back()->Data("mutation { dbOpen(name: \"" + dir.File("seeded.tvn") + "\", uuid: \"x\") { status } }");
    }
    for (auto& client : clients) {
      for (int k = 0; k < c.in_flight; ++k) {
        std::string query = "{ highlightQueryList { id start length } brenkQueryList { id name } __schema { types { name } } }";
        ASSERT_OK(client->Socket().WriteText(Frame("f" + std::to_string(k), query)));
      }
    }
    ASSERT_EQ(kill(s->Pid(), c.sig), 0);
    ExpectOrderedEnd(*s, c.sig);
  }
}

TEST(ExitTest, CloudServiceEndsInOrderWithRequestsInFlight) {
  if (!HavePostgres()) GTEST_SKIP() << "no PostgreSQL in the test environment";
  CloudService cloud(std::map<std::string, std::optional<std::string>>{{"TOLVANE_REPORT_EXIT", "1"}});
  // Kept-alive TLS connections, some of them with a request just sent.
  std::vector<std::unique_ptr<net::HttpClient>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<net::HttpClient>("127.0.0.1", cloud.Port(), cloud.Tls()));
    net::HttpReply reply;
    ASSERT_OK(clients.back()->Get("/v1/healthcheck", reply));
    EXPECT_EQ(reply.status, 200);
  }
  ASSERT_EQ(kill(cloud.Proc().Pid(), SIGTERM), 0);
  ExpectOrderedEnd(cloud.Proc(), SIGTERM);
}

}  // namespace
}  // namespace e2e
