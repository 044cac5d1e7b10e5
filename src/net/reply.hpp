#pragma once
// JSON replies of the HTTP handlers. Every reply gets a further "Content-Type: application/json"
// header and a compact JSON body followed by one newline; maps come out with their keys in
// ascending byte order.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/writer.hpp"
#include "net/http.hpp"
#include "utils/raw_json.hpp"

namespace utils {

// {"status": status, "message": message}; callers add keys such as "project" or "ticket".
boost::json::object Message(bool status, std::string message);

// Writes data as the body; the status is left as it is (200 unless the caller wrote one).
void Respond(net::Response& w, const boost::json::object& data);

void RespondAnything(net::Response& w, const boost::json::value& data);
void RespondAnything(net::Response& w, const boost::json::object& data);
void RespondAnything(net::Response& w, const boost::json::array& data);
void RespondAnything(net::Response& w, std::nullptr_t);  // body "null"
void RespondAnything(net::Response& w, const std::optional<boost::json::value>& data);
void RespondAnything(net::Response& w, const RawJSON& data);  // written as given

// Records that write themselves: anything with `void WriteJSON(json::Writer&) const`.
template <class T>
concept WritesJSON = requires(const T& t, json::Writer& jw) { t.WriteJSON(jw); };

namespace detail {
void BeginJSONReply(net::Response& w);
inline void EndJSONReply(net::Response& w) { w.body.push_back('\n'); }
}  // namespace detail

template <WritesJSON T>
void RespondAnything(net::Response& w, const T& data) {
  detail::BeginJSONReply(w);
  json::Writer jw(w.body);
  data.WriteJSON(jw);
  detail::EndJSONReply(w);
}

// An absent record (null pointer or empty optional) is written as null.
template <WritesJSON T>
void RespondAnything(net::Response& w, const T* data) {
  if (data == nullptr) {
    RespondAnything(w, nullptr);
  } else {
    RespondAnything(w, *data);
  }
}

template <WritesJSON T>
void RespondAnything(net::Response& w, const std::optional<T>& data) {
  if (!data) {
    RespondAnything(w, nullptr);
  } else {
    RespondAnything(w, *data);
  }
}

// A list of such records, as a JSON array.
template <WritesJSON T>
void RespondAnything(net::Response& w, const std::vector<T>& data) {
  detail::BeginJSONReply(w);
  json::Writer jw(w.body);
  jw.BeginArray();
  for (const auto& item : data) item.WriteJSON(jw);
  jw.EndArray();
  detail::EndJSONReply(w);
}

// Sets the status and writes {"message": message}.
void RespondError(net::Response& w, int status, std::string_view message);

}  // namespace utils
