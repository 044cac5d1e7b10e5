/*
 * Writes JSON bodies into a Response. Each writer adds the Content-Type header, appends the
 * serialized value to the body through json::Writer, and ends with the newline from EndJSONReply.
 * The RespondAnything overloads send values, optionals and null through these same steps.
 */
#include "net/reply.hpp"

#include <utility>

namespace utils {

namespace detail {
void BeginJSONReply(net::Response& w) { w.headers.Add("Content-Type", "application/json"); }
}  // namespace detail

namespace {

void WriteValueReply(net::Response& w, const boost::json::value& data) {
  detail::BeginJSONReply(w);
  json::Writer jw(w.body);
  jw.Value(data);
  detail::EndJSONReply(w);
}

}  // namespace

boost::json::object Message(bool status, std::string message) {
  boost::json::object m;
  m.reserve(3);  // room for the one key most callers add
  m["status"] = status;
  m["message"] = std::move(message);
  return m;
}

void Respond(net::Response& w, const boost::json::object& data) {
  detail::BeginJSONReply(w);
  json::Writer jw(w.body);
  jw.Value(data);
  detail::EndJSONReply(w);
}

void RespondAnything(net::Response& w, const boost::json::value& data) { WriteValueReply(w, data); }

void RespondAnything(net::Response& w, const boost::json::object& data) { Respond(w, data); }

void RespondAnything(net::Response& w, const boost::json::array& data) {
  detail::BeginJSONReply(w);
  json::Writer jw(w.body);
  jw.Value(data);
  detail::EndJSONReply(w);
}

void RespondAnything(net::Response& w, std::nullptr_t) {
  detail::BeginJSONReply(w);
  w.body.append("null", 4);
  detail::EndJSONReply(w);
}

void RespondAnything(net::Response& w, const std::optional<boost::json::value>& data) {
  if (data) {
    WriteValueReply(w, *data);
  } else {
    // An empty optional gives the body "null".
    RespondAnything(w, nullptr);
  }
}

void RespondAnything(net::Response& w, const RawJSON& data) {
  detail::BeginJSONReply(w);
  w.body.append(data.text);
  detail::EndJSONReply(w);
}

void RespondError(net::Response& w, int status, std::string_view message) {
  detail::BeginJSONReply(w);
  // WriteHeader keeps a status the handler already wrote. In that case this call changes nothing
  // and only the message body is written.
  w.WriteHeader(status);
  json::Writer jw(w.body);
  jw.BeginObject();
  jw.Key("message");
  jw.String(message);
  jw.EndObject();
  detail::EndJSONReply(w);
}

}  // namespace utils
