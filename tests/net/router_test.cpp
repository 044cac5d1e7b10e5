// Routing over real sockets: templates, groups, methods, 404/405/301 and the middleware chain.
#include <gtest/gtest.h>

#include <mutex>

#include "net/dump.hpp"
#include "support.hpp"
#include "support/result.hpp"

namespace {

TEST(CleanPath, Cases) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},          {"/", "/"},        {"a/b", "/a/b"},           {"//a//b", "/a/b"},
      {"/a/./b", "/a/b"}, {"/a/../b", "/b"}, {"/../a", "/a"},           {"/a/b/", "/a/b/"},
      {"/a//", "/a/"},    {"/a/..", "/"},    {"/v1//healthcheck", "/v1/healthcheck"},
  };
  for (const auto& c : cases) EXPECT_EQ(net::CleanPath(c.in), c.want) << c.in;
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each handler's body is its name, then every path variable as " k=v" in the order path_vars
    // iterates, then " user=" and the context value. The table expects "project_uuid=p
    // user_uuid=u" for a route that declares user_uuid first, so the variables come out in key
    // order. The any_cast needs a std::string in the context, which is why guard-p stores
    // std::string rather than a literal.
    auto handler = [](std::string name) {
      return [name](net::Request& req, net::Response& res) {
        std::string body = name;
        for (const auto& [k, v] : req.path_vars) body += " " + k + "=" + v;
        if (auto it = req.context.find("UserUUID"); it != req.context.end()) {
          body += " user=" + std::any_cast<std::string>(it->second);
        }
        res.Write(body);
      };
    };
    // Each middleware appends its name to trace_ under mu_, because it runs on a server thread
    // while the test thread reads the trace. Only guard-p also puts UserUUID into the request
    // context before calling next.
    auto mw = [this](std::string name) {
      return [this, name](net::HandlerFunc next) -> net::HandlerFunc {
        return [this, name, next](net::Request& req, net::Response& res) {
          {
            std::lock_guard lock(mu_);
            trace_ += name + ",";
          }
          if (name == "guard-p") req.context["UserUUID"] = std::string("u1");
          next(req, res);
        };
      };
    };
    // Router-wide middleware wraps outside group middleware, in the order Use was called, so a
    // request to a group route traces "log,cors,guard-x,".
    router_.Use(mw("log"));
    router_.Use(mw("cors"));
    // Group returns a reference whose Use applies only to that group's routes; internal never
    // calls Use, so its route traces just "log,cors,".
    auto& tolvane = router_.Group("/v1/tolvane");
    tolvane.Use(mw("guard-t"));
    tolvane.Handle("/ticket", handler("ticket"), {"GET", "OPTIONS"});
    // An empty path under a group matches the group prefix itself, and with no method list any
    // method is accepted, so PUT /v1/tolvane reaches "ws".
    tolvane.Handle("", handler("ws"));
    auto& projects = router_.Group("/v1/projects");
    projects.Use(mw("guard-p"));
    projects.Handle("", handler("create"), {"POST"});
    projects.Handle("/{uuid}/json", handler("json"), {"GET"});
    projects.Handle("/{uuid}", handler("remove"), {"DELETE"});
    auto& internal = router_.Group("/v1/internal");
    internal.Handle("/{user_uuid}/{project_uuid}", handler("remove-of-user"), {"DELETE"});
    router_.Handle("/v1/healthcheck", handler("health"), {"GET"});
    // Two routes on one path with no methods: the table expects "first", so the earlier
    // registration wins.
    router_.Handle("/dup", handler("first"));
    router_.Handle("/dup", handler("second"));
    // The GET-only route comes first, so POST /m skips it and falls through to the any-method
    // route after it.
    router_.Handle("/m", handler("get-only"), {"GET"});
    router_.Handle("/m", handler("any"));
    // The server is built once every route is registered, so all cases below see the same table.
    server_ = std::make_unique<nettest::TestServer>(router_);
  }

  // Returns the trace and clears it, so each case checks only the middleware its own request ran.
  std::string TakeTrace() {
    std::lock_guard lock(mu_);
    return std::exchange(trace_, "");
  }

  net::Router router_;
  std::unique_ptr<nettest::TestServer> server_;
  std::mutex mu_;
  std::string trace_;
};

TEST_F(RouterTest, Table) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
    const char* trace;
    const char* location;
  } cases[] = {
      {"GET", "/v1/tolvane/ticket", 200, "ticket", "log,cors,guard-t,", ""},
      {"OPTIONS", "/v1/tolvane/ticket", 200, "ticket", "log,cors,guard-t,", ""},
      {"PUT", "/v1/tolvane", 200, "ws", "log,cors,guard-t,", ""},
      {"POST", "/v1/projects", 200, "create user=u1", "log,cors,guard-p,", ""},
      {"GET", "/v1/projects/abc/json", 200, "json uuid=abc user=u1", "log,cors,guard-p,", ""},
      {"DELETE", "/v1/projects/abc", 200, "remove uuid=abc user=u1", "log,cors,guard-p,", ""},
      {"DELETE", "/v1/internal/u/p", 200, "remove-of-user project_uuid=p user_uuid=u", "log,cors,", ""},
      {"GET", "/v1/healthcheck", 200, "health", "log,cors,", ""},
      // Path matches, method does not: 405 with an empty body, no middleware.
      {"GET", "/v1/projects/abc", 405, "", "", ""},
      {"OPTIONS", "/v1/projects", 405, "", "", ""},
      {"POST", "/v1/healthcheck", 405, "", "", ""},
      // No path matches: 404, no middleware. Variables match one non-empty segment.
      {"GET", "/nope", 404, "404 page not found", "", ""},
      {"GET", "/v1/projects/a/b/json", 404, "404 page not found", "", ""},
      {"GET", "/v1/projects//json", 301, "", "", "/v1/projects/json"},
      {"GET", "/v1/healthcheck/", 404, "404 page not found", "", ""},
      {"GET", "/v1/tolvanex", 404, "404 page not found", "", ""},
      // Unclean paths are redirected, the query kept; even where no route would match.
      {"GET", "/v1//healthcheck", 301, "", "", "/v1/healthcheck"},
      {"GET", "/v1/projects/./x/../abc/json?q=1&r=2", 301, "", "", "/v1/projects/abc/json?q=1&r=2"},
      {"GET", "/a/../../nope", 301, "", "", "/nope"},
      // First match wins; a method mismatch does not stop the search.
      {"GET", "/dup", 200, "first", "log,cors,", ""},
      {"GET", "/m", 200, "get-only", "log,cors,", ""},
      {"POST", "/m", 200, "any", "log,cors,", ""},
      // Path variables are matched on the decoded path.
      {"GET", "/v1/projects/a%20b/json", 200, "json uuid=a b user=u1", "log,cors,guard-p,", ""},
  };
  // One client serves all cases in order.
  net::HttpClient client("127.0.0.1", server_->Port());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    net::HttpReply reply;
    ASSERT_OK(client.Do(c.method, c.target, {}, {}, reply));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    // An empty trace on 404, 405 and 301 rows means the router answers those before any middleware
    // runs; middleware wraps only a matched route.
    EXPECT_EQ(TakeTrace(), c.trace);
    // Rows without a redirect expect "", which is what Get returns for a header that is absent.
    EXPECT_EQ(reply.headers.Get("Location"), c.location);
    // Only the 404 rows carry a plain-text body, so only they have a content type to check.
    if (c.status == 404) {
      EXPECT_EQ(reply.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

// A router-wide middleware may answer on its own and never call next. Here it answers every
// OPTIONS request with 200 and sets the CORS header on every request it sees.
TEST_F(RouterTest, MiddlewareCanAnswerWithoutHandler) {
  net::Router r;
  r.Use([](net::HandlerFunc next) -> net::HandlerFunc {
    return [next](net::Request& req, net::Response& res) {
      res.headers.Set("Access-Control-Allow-Origin", "*");
      if (req.method == "OPTIONS") {
        res.WriteHeader(200);
        return;
      }
      next(req, res);
    };
  });
  bool reached = false;
  r.Handle("/", [&](net::Request&, net::Response& res) {
    reached = true;
    res.Write("root");
  });
  // This route accepts only GET, so OPTIONS on it is refused with 405 before middleware would add
  // its header.
  r.Handle("/v1/projects/report", [](net::Request&, net::Response&) {}, {"GET"});
  nettest::TestServer server(r);
  net::HttpClient client("127.0.0.1", server.Port());
  net::HttpReply reply;
  ASSERT_OK(client.Do("OPTIONS", "/", {}, {}, reply));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_FALSE(reached);
  ASSERT_OK(client.Do("OPTIONS", "/v1/projects/report", {}, {}, reply));
  EXPECT_EQ(reply.status, 405);
  EXPECT_FALSE(reply.headers.Has("Access-Control-Allow-Origin"));
  // A non-OPTIONS request passes through next to the handler, which sets reached.
  ASSERT_OK(client.Get("/", reply));
  EXPECT_EQ(reply.body, "root");
  EXPECT_TRUE(reached);
}

}  // namespace
