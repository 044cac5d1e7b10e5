// The worker pool's bounds, inline routes, and a server stop racing WebSocket upgrades.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#include "net/thread.hpp"
#include "net/ws_session.hpp"
#include "support.hpp"
#include "support/result.hpp"

namespace {

using namespace std::chrono_literals;

// Holds handlers until opened.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits (bounded) until n handlers are held; false if they never came.
  bool WaitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

std::unique_ptr<net::Server> StartServer(const net::Router& r, std::size_t workers, std::size_t queue,
                                         int io_threads = 2) {
  net::ServerOptions o;
  o.host = "127.0.0.1";
  o.io_threads = io_threads;
  o.max_workers = workers;
  o.max_queue = queue;
  auto s = std::make_unique<net::Server>(o, r);
  EXPECT_TRUE(s->Start().ok());
  return s;
}

TEST(Pool, FloodPastTheBoundIsRefusedAndTheServiceStaysUp) {
  constexpr int kWorkers = 2, kQueue = 3, kRequests = 12;
  Gate gate;
  net::Router r;
  r.Handle("/slow", [&gate](net::Request&, net::Response& res) {
    gate.Wait();
    res.Write("done");
  });
  r.Handle("/health", [](net::Request&, net::Response& res) { res.Write("up"); }, {"GET"}, net::Runs::kInline);
  auto server = StartServer(r, kWorkers, kQueue);

  std::vector<std::future<net::HttpReply>> replies;
  for (int i = 0; i < kRequests; ++i) {
    replies.push_back(std::async(std::launch::async, [&] {
      net::HttpClient c("127.0.0.1", server->Port());
      net::HttpReply reply;
      EXPECT_OK(c.Get("/slow", reply));
      return reply;
    }));
  }
  ASSERT_TRUE(gate.WaitFor(kWorkers));
  // The refusals come back while the accepted requests are still held.
  std::vector<net::HttpReply> refused;
  for (int wait = 0; wait < 3000 && static_cast<int>(refused.size()) < kRequests - kWorkers - kQueue; ++wait) {
    for (auto& f : replies) {
      if (f.valid() && f.wait_for(0s) == std::future_status::ready) refused.push_back(f.get());
    }
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(static_cast<int>(refused.size()), kRequests - kWorkers - kQueue);
  for (const auto& reply : refused) {
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, "503 Service Unavailable");
    EXPECT_EQ(reply.headers.Get("Connection"), "close");
  }
  // An inline route needs no worker: it answers while every worker is busy and the queue full.
  {
    net::HttpClient c("127.0.0.1", server->Port());
    net::HttpReply reply;
    ASSERT_OK(c.Get("/health", reply));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "up");
  }
  gate.Open();
  int served = 0;
  for (auto& f : replies) {
    if (!f.valid()) continue;
    net::HttpReply reply = f.get();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "done");
    ++served;
  }
  EXPECT_EQ(served, kWorkers + kQueue);
  // Workers freed, the service goes on.
  net::HttpClient c("127.0.0.1", server->Port());
  net::HttpReply reply;
  ASSERT_OK(c.Get("/slow", reply));
  EXPECT_EQ(reply.status, 200);
}

TEST(Pool, InlineRoutesKeepMiddlewareVariablesAndFailures) {
  net::Router r;
  r.Use([](net::HandlerFunc next) {
    return [next](net::Request& req, net::Response& res) {
      res.headers.Set("X-Outer", "1");
      next(req, res);
    };
  });
  net::Router& g = r.Group("/g");
  g.Use([](net::HandlerFunc next) {
    return [next](net::Request& req, net::Response& res) {
      res.headers.Set("X-Inner", res.headers.Get("X-Outer") + "2");
      next(req, res);
    };
  });
  g.Handle("/{id}", [](net::Request& req, net::Response& res) { res.Write("id=" + req.PathVar("id")); }, {"GET"},
           net::Runs::kInline);
  r.Handle("/throw", [](net::Request&, net::Response&) -> void { throw std::runtime_error("boom"); }, {},
           net::Runs::kInline);
  // Middleware added after the routes still wraps them.
  r.Use([](net::HandlerFunc next) {
    return [next](net::Request& req, net::Response& res) {
      res.headers.Set("X-Late", "3");
      next(req, res);
    };
  });
  // One I/O thread and no room for a worker task: only inline work can answer.
  auto server = StartServer(r, 1, 0, 1);
  net::HttpClient c("127.0.0.1", server->Port());
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
    const char* inner;
  };
  const Case cases[] = {
      {"GET", "/g/42", 200, "id=42", "12"},
      {"POST", "/g/42", 405, "", ""},
      {"GET", "/nowhere", 404, "404 page not found", ""},
      {"GET", "/throw", 500, "500 Internal Server Error", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.target);
    net::HttpReply reply;
    ASSERT_OK(c.Do(k.method, k.target, {}, {}, reply));
    EXPECT_EQ(reply.status, k.status);
    EXPECT_EQ(reply.body, k.body);
    EXPECT_EQ(reply.headers.Get("X-Inner"), k.inner);
    if (k.status == 200) {
      EXPECT_EQ(reply.headers.Get("X-Late"), "3");
    }
  }
  net::HttpReply moved;
  ASSERT_OK(c.Get("/g/./42?x=1", moved));
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.headers.Get("Location"), "/g/42?x=1");
}

// A stop while handlers hand their sockets to the WebSocket layer: every upgrade either fails or
// gives a session that the stop ends, Stop returns, and nothing is left reading (ASan and TSan
// see the rest).
TEST(Pool, StopDuringUpgrades) {
  // A stopped server lets handlers already taken by a worker run on: their routes and what they
  // count must outlive the round (the service's router lives as long as the process).
  static std::list<net::Router> routers;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    struct Counts {
      std::atomic<int> started{0}, ended{0};
    };
    auto counts = std::make_shared<Counts>();
    std::atomic<int>& started = counts->started;
    std::atomic<int>& ended = counts->ended;
    // Counts the end of a session that came to be, whichever way it ends.
    struct Ends final : net::WsHandler {
      explicit Ends(std::shared_ptr<Counts> c) : counts(std::move(c)) {}
      void OnMessage(net::WsSession&, std::string&, bool) override {}
      void OnEnd(net::WsSession&, const std::string&) override { ++counts->ended; }
      void OnUpgradeFailed(const std::string&) override { ++counts->ended; }
      std::shared_ptr<Counts> counts;
    };
    net::Router& r = routers.emplace_back();
    r.Handle("/ws", [counts](net::Request& req, net::Response& res) {
      ++counts->started;
      if (!net::UpgradeSession(req, res, nullptr, std::make_shared<Ends>(counts)).ok()) ++counts->ended;
    });
    auto server = StartServer(r, 8, 8);
    uint16_t port = server->Port();
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
      clients.emplace_back([port] {
        net::WsClient c;
        if (c.Connect("127.0.0.1", port, "/ws").ok()) {
          std::string msg;
          (void)c.Read(msg, nullptr, 10s);
        }
      });
    }
    // Stop at a different point of the upgrades each round.
    std::this_thread::sleep_for(std::chrono::microseconds(round * 50));
    server->Stop();
    for (auto& t : clients) t.join();
    for (int i = 0; i < 1000 && ended.load() != started.load(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ended.load(), started.load());
    server.reset();
  }
}

}  // namespace
