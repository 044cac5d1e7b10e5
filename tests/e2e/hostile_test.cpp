// The running service against clients that announce huge messages and leave, or send one
// large message and stay: what they leave behind in the process (threads, descriptors,
// memory), read from /proc.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client.hpp"
#include "fixture.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

class HostileTest : public SeededService<HostileTest> {};

std::size_t Entries(const std::string& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}
std::size_t Threads(pid_t pid) { return Entries("/proc/" + std::to_string(pid) + "/task"); }
std::size_t Descriptors(pid_t pid) { return Entries("/proc/" + std::to_string(pid) + "/fd"); }
// Resident memory in KiB.
long Rss(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Waits until `probe` gives at most `limit`; its last value.
template <class Probe>
auto SettlesAtMost(Probe probe, decltype(probe()) limit) {
  auto v = probe();
  for (int i = 0; i < 200 && v > limit; ++i) {
    std::this_thread::sleep_for(100ms);
    v = probe();
  }
  return v;
}

// Opens a WebSocket by hand and gives the socket, or -1.
int OpenRaw(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  std::string hs =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  send(fd, hs.data(), hs.size(), MSG_NOSIGNAL);
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) head.push_back(c);
  if (head.find(" 101 ") == std::string::npos) {
    close(fd);
    return -1;
  }
  return fd;
}

// A masked binary frame header announcing `len` bytes (mask key 0).
std::string FrameHeader(uint64_t len) {
  std::string h = {static_cast<char>(0x82), static_cast<char>(0x80 | 127)};
  for (int i = 7; i >= 0; --i) h.push_back(static_cast<char>((len >> (8 * i)) & 0xff));
  h.append(4, '\0');
  return h;
}

TEST_F(HostileTest, HugeAnnouncedMessagesLeaveNoThreadsNorDescriptorsBehind) {
  const pid_t pid = service_->Pid();
  {
    LiveClient warm(service_->Port());
    warm.Data("{ __typename }");
  }
  std::this_thread::sleep_for(200ms);
  const std::size_t threads = Threads(pid);
  const std::size_t fds = Descriptors(pid);
  const long rss = Rss(pid);

  int refused_1009 = 0;
  for (int i = 0; i < 200; ++i) {
    int fd = OpenRaw(service_->Port());
    ASSERT_GE(fd, 0) << "connection " << i << " was not served";
    std::string attack = FrameHeader(uint64_t(64) << 30) + "abc";
    send(fd, attack.data(), attack.size(), MSG_NOSIGNAL);
    unsigned char close_frame[4] = {};
    // Once one went unanswered, the others are not waited for.
    if (refused_1009 == i && recv(fd, close_frame, sizeof close_frame, MSG_WAITALL) == 4 && close_frame[0] == 0x88 &&
        ((close_frame[2] << 8) | close_frame[3]) == 1009)
      ++refused_1009;
    close(fd);
  }
  EXPECT_EQ(refused_1009, 200) << "each is closed with 1009 (message too big)";

  // Session threads end as their connections do; a worker or two may come and go.
  std::size_t threads_after = SettlesAtMost([&] { return Threads(pid); }, threads + 2);
  std::size_t fds_after = SettlesAtMost([&] { return Descriptors(pid); }, fds);
  long rss_after = Rss(pid);
  EXPECT_LE(threads_after, threads + 2);
  EXPECT_LE(fds_after, fds);
  RecordProperty("threads", std::to_string(threads) + " -> " + std::to_string(threads_after));
  RecordProperty("descriptors", std::to_string(fds) + " -> " + std::to_string(fds_after));
  RecordProperty("rss_kib", std::to_string(rss) + " -> " + std::to_string(rss_after));

  LiveClient after(service_->Port());
  after.Data("{ __typename }");
}

TEST_F(HostileTest, AnIdleConnectionKeepsNoLargeMessage) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer keeps freed memory in its own allocator: resident memory says nothing here";
#endif
  const pid_t pid = service_->Pid();
  LiveClient c(service_->Port());
  c.Data("{ __typename }");
  std::this_thread::sleep_for(200ms);
  const long rss = Rss(pid);

  // 48 MiB that do not decode: answered 400, and the connection stays open.
  std::string big(48u << 20, 'x');
  boost::json::value reply = c.SendRaw(big);
  ASSERT_TRUE(reply.is_object());
  EXPECT_EQ(reply.at("status"), boost::json::value(400));
  std::string().swap(big);

  // Less than the message: whatever the heap keeps for reuse, the message itself is not held.
  const long bound = rss + 40 * 1024;
  long rss_after = SettlesAtMost([&] { return Rss(pid); }, bound);
  EXPECT_LE(rss_after, bound) << "KiB resident before " << rss << ", while idle after " << rss_after;
  c.Data("{ __typename }");
}

TEST_F(HostileTest, ABurstOfConnectionsGivesItsMemoryBackOnceIdle) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer keeps freed memory in its own allocator: resident memory says nothing here";
#endif
  const pid_t pid = service_->Pid();
  const std::string path = dir_->File("burst.tvn");
  const std::string open = "mutation { dbOpen(name: \"" + path + "\", uuid: \"\") { status } }";
  {
    LiveClient c(service_->Port());
    c.Data(open);
    std::string groups = "mutation {";
    for (int i = 1; i <= 500; ++i)
      groups += " g" + std::to_string(i) + ": groupCreateOrUpdate(id: " + std::to_string(i) + ", description: \"" +
                std::string(800, 'd') + "\") { id }";
    c.Data(groups + " }");
  }
  std::this_thread::sleep_for(200ms);
  const long rss = Rss(pid);

  // Every connection has its replies (about 400 KiB each) queued at once, freed on whichever
  // thread ends it; then the service is left alone.
  constexpr int kConnections = 200, kAsks = 4;
  {
    std::vector<std::unique_ptr<LiveClient>> clients;
    for (int i = 0; i < kConnections; ++i) {
      clients.push_back(std::make_unique<LiveClient>(service_->Port()));
      ASSERT_OK(clients.back()->Socket().WriteText(Frame("o", open)));
      for (int k = 0; k < kAsks; ++k)
        ASSERT_OK(clients.back()->Socket().WriteText(Frame("g", "{ groupQueryList { id description } }")));
    }
    for (auto& c : clients) {
      std::string reply;
      for (int k = 0; k <= kAsks; ++k) ASSERT_OK(c->Socket().Read(reply, nullptr, std::chrono::seconds(60)));
    }
  }
  const long busy = Rss(pid);
  // What the heap keeps for reuse is handed back after its few seconds, even with no more work.
  const long bound = rss + 24 * 1024;
  long idle = busy;
  for (int i = 0; i < 400 && idle > bound; ++i) {
    std::this_thread::sleep_for(100ms);
    idle = Rss(pid);
  }
  EXPECT_LE(idle, bound) << "KiB resident before " << rss << ", after the burst " << busy << ", idle " << idle;
  RecordProperty("rss_kib", std::to_string(rss) + " -> " + std::to_string(busy) + " -> " + std::to_string(idle));
}

}  // namespace
}  // namespace e2e
