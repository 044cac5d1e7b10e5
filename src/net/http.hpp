#pragma once
// Plain HTTP request and reply records handed to handlers; no Beast types leak out of net.
#include <any>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/result.hpp"

namespace net {

namespace detail {
class Connection;  // the server side of one HTTP connection; see server.cpp
}

// %XX escapes decoded, and '+' as a blank when asked (form-style query text, not paths).
// An error on a broken escape.
utils::Result<std::string> PercentDecode(std::string_view in, bool plus_is_blank);

// The first value of the parameter `name` in raw query text, percent-decoded with '+' as a
// blank; nullopt when no pair has that name (a pair without '=' or with an empty value has the
// empty value). Pairs with a ';' or a broken escape are skipped rather than guessed at.
std::optional<std::string> FirstQueryValue(std::string_view query, std::string_view name);

// Whether the Transfer-Encoding values of a request (none: true) end with "chunked" and name it
// only there: a body in any other coding has no length the server can find.
bool TransferCodingsOk(const std::vector<std::string_view>& values);

// Header list that keeps order and repeated names; names compare case-insensitively.
class Headers {
 public:
  void Add(std::string name, std::string value);  // a further value, keeps earlier ones
  void Set(std::string name, std::string value);  // replaces every value of that name
  void Remove(std::string_view name);
  // First value of the name, empty when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& All() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: path and query
  std::string path;    // decoded path without the query
  std::string query;   // raw query text without '?'
  Headers headers;
  std::string body;
  std::string remote_address;
  uint16_t local_port = 0;  // the port the request came in on
  std::map<std::string, std::string> path_vars;  // {name} variables of the matched route
  std::map<std::string, std::any> context;       // request-context values set by middleware
  // The connection the request came on; lets a handler take it over as a WebSocket (net::UpgradeSession).
  std::shared_ptr<detail::Connection> connection;
  // Set while a route's middleware runs before the request's body is read: `body` then holds
  // at most its first few KiB. The route's handler itself always gets the whole body.
  bool body_pending = false;
  bool handler_reached = false;  // set by the router when the chain got to a pending handler
  // While the handler runs on a worker: becomes true once the client has closed or lost its
  // connection (checked a few times a second), so that work nobody waits for can stop. Null for
  // handlers that run inline.
  const std::atomic<bool>* client_gone = nullptr;

  std::string PathVar(const std::string& name) const;
  // First value of a query parameter, percent-decoded; empty when absent.
  std::string QueryParam(std::string_view name) const;
};

struct Response {
  int status = 200;
  bool status_written = false;  // a handler wrote the status line explicitly
  Headers headers;
  std::string body;

  void WriteHeader(int code) {
    if (!status_written) {
      status = code;
      status_written = true;
    }
  }
  void Write(std::string_view bytes) { body.append(bytes); }
};

}  // namespace net
