#pragma once
// Request router: whole-path templates with {name} segment variables, method sets,
// first match wins, route groups with their own middleware, and path cleaning.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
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

// What serves one request: the matched route's handler wrapped in its middleware, or the
// redirect, 404 or 405 writer; and where it may run.
// It points into the router, which outlives every request it serves.
struct Dispatch {
  const HandlerFunc* handler = nullptr;
  Runs runs = Runs::kOnWorker;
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
