#pragma once
// Request router: whole-path templates with {name} segment variables, method sets,
// first match wins, route groups with their own middleware, and path cleaning.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/http.hpp"

namespace net {

using HandlerFunc = std::function<void(Request&, Response&)>;
// A middleware takes the next handler and gives the handler that wraps it.
using Middleware = std::function<HandlerFunc(HandlerFunc next)>;

// Where a route's handler runs. Most may block (a database, a file, another service) and run on
// a worker thread. A handler that never blocks can run on the connection's own I/O strand,
// which saves the two thread hand-offs that otherwise cost more than the handler itself.
enum class Runs { kOnWorker, kInline };

// What a route declares besides its handler.
//
// Request bodies: the server routes a request on its headers alone and reads a body only for
// a route that takes one, and only up to that route's limit; a body announced or found larger
// gets 413 and is never read. The route's middleware (the dump, CORS, the guards) runs before
// the body is read, seeing at most its first few KiB (Request::body_pending is then set), so
// that a request a guard refuses costs no more than that; the route's own handler runs once the
// whole body is in. What a middleware does after `next` returns therefore happens before the
// handler has run when the request has a larger body: middleware does its work before `next`.
//
// The body limit of a route:
// - `upload`: the server's upload limit (ServerOptions::upload_limit) and the longer time bound
//   of uploads (ServerOptions::upload_timeout). Only for routes that take project files or
//   project JSON.
// - otherwise `body_limit` when set (0 = the route takes no body);
// - otherwise none when every method of the route is GET, HEAD, DELETE or OPTIONS, and the
//   server's default (ServerOptions::body_limit) for the others.
struct RouteOptions {
  Runs runs = Runs::kOnWorker;
  std::optional<std::size_t> body_limit;
  bool upload = false;

  static RouteOptions Upload() {
    RouteOptions o;
    o.upload = true;
    return o;
  }
  static RouteOptions BodyLimit(std::size_t bytes, Runs runs = Runs::kOnWorker) {
    RouteOptions o;
    o.runs = runs;
    o.body_limit = bytes;
    return o;
  }
};

// How much body a dispatch reads.
enum class BodyRule {
  kNone,     // none: a body gets 413
  kDefault,  // the server's default limit
  kLimit,    // Dispatch::body_limit
  kUpload,   // the server's upload limit and upload time bound
  kIgnored,  // the redirect, 404 and 405 writers: answered without reading it
};

// What serves one request: the matched route's handler wrapped in its middleware, or the
// redirect, 404 or 405 writer; and where it may run.
// It points into the router, which outlives every request it serves.
struct Dispatch {
  const HandlerFunc* handler = nullptr;
  Runs runs = Runs::kOnWorker;
  // The route's handler alone, for the second step of a request whose body was read after its
  // middleware ran; the same as `handler` for the writers.
  const HandlerFunc* inner = nullptr;
  BodyRule body = BodyRule::kDefault;
  std::size_t body_limit = 0;
};

// Cleans a URL path the way a file system path is cleaned: doubled slashes, "." and ".."
// segments go; a leading slash is added; a trailing slash is kept.
std::string CleanPath(std::string_view path);

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds a route. `path` is the route's path within this router (a group prefixes it);
  // an empty `methods` list accepts every method. Runs::kInline only for a handler that never
  // blocks, its middleware included.
  Router& Handle(std::string path, HandlerFunc handler, std::vector<std::string> methods = {},
                 Runs runs = Runs::kOnWorker);
  // The same with the route's body limit (see RouteOptions).
  Router& Handle(std::string path, HandlerFunc handler, std::vector<std::string> methods, RouteOptions options);
  // A sub-router whose routes live under `prefix`; it is tried at this point of the route order.
  // The returned router stays owned by this one.
  Router& Group(std::string prefix);
  // Middleware of this router; the first added is the outermost. A group's middleware runs
  // inside its parent's, and only for the group's routes.
  void Use(Middleware middleware);

  // Serves a request: redirect for unclean paths, 404, 405, or the matched route's chain.
  void Serve(Request& req, Response& res) const;
  // Finds what serves a request (setting its path variables) without running it. The redirect,
  // 404 and 405 writers never block.
  Dispatch Route(Request& req) const;
  // A handler for net::Server that serves through this router (which must outlive it).
  HandlerFunc AsHandler() const;

 private:
  struct Entry;
  enum class Match { kNone, kPathOnly, kFull };
  Match Find(Request& req, const std::vector<std::string>& path, const Entry*& hit) const;
  // The middleware chains of every route, built once and rebuilt after a change of the table:
  // wrapping per request would copy every chain once per middleware.
  void Compile() const;
  void CompileInto(std::vector<const std::vector<Middleware>*>& outer) const;
  void Changed();

  Router* parent_ = nullptr;
  std::string prefix_;
  std::vector<Entry> entries_;
  std::vector<Middleware> middleware_;
  mutable std::mutex compile_mu_;
  mutable std::atomic<bool> compiled_{false};
};

}  // namespace net
