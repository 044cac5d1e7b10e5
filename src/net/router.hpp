#pragma once
// Request router: whole-path templates with {name} segment variables, method sets,
// first match wins, route groups with their own middleware, and path cleaning.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/http.hpp"

namespace net {

using HandlerFunc = std::function<void(Request&, Response&)>;
// A middleware takes the next handler and gives the handler that wraps it.
using Middleware = std::function<HandlerFunc(HandlerFunc next)>;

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
  // an empty `methods` list accepts every method.
  Router& Handle(std::string path, HandlerFunc handler, std::vector<std::string> methods = {});
  // A sub-router whose routes live under `prefix`; it is tried at this point of the route order.
  // The returned router stays owned by this one.
  Router& Group(std::string prefix);
  // Middleware of this router; the first added is the outermost. A group's middleware runs
  // inside its parent's, and only for the group's routes.
  void Use(Middleware middleware);

  // Serves a request: redirect for unclean paths, 404, 405, or the matched route's chain.
  void Serve(Request& req, Response& res) const;
  // A handler for net::Server that serves through this router (which must outlive it).
  HandlerFunc AsHandler() const;

 private:
  struct Entry;
  enum class Match { kNone, kPathOnly, kFull };
  Match Find(Request& req, HandlerFunc& chain) const;

  std::string prefix_;
  std::vector<Entry> entries_;
  std::vector<Middleware> middleware_;
};

}  // namespace net
