#pragma once
// One WebSocket frame of the live interface, in both directions.
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "json/writer.hpp"
#include "utils/raw_json.hpp"

namespace utils {

// The "json_data" of a frame: a parsed value (null when absent), or JSON text that is already
// encoded, such as a GraphQL result, so that replies need no reparse.
class WSData {
 public:
  WSData() = default;
  WSData(boost::json::value v) : v_(std::move(v)) {}  // NOLINT: implicit on purpose
  WSData(RawJSON raw) : v_(std::move(raw)) {}         // NOLINT: implicit on purpose

  // A parsed null (the absent value). Encoded text is never taken for null.
  bool IsNull() const {
    const auto* p = std::get_if<boost::json::value>(&v_);
    return p != nullptr && p->is_null();
  }
  const boost::json::value* Parsed() const { return std::get_if<boost::json::value>(&v_); }
  const RawJSON* Raw() const { return std::get_if<RawJSON>(&v_); }
  // The text of a parsed JSON string (the GraphQL request of a client frame); nullopt for
  // any other value.
  std::optional<std::string_view> Text() const;

  void WriteJSON(json::Writer& w) const;  // encoded text as given; empty text as null

 private:
  friend struct WSMessage;
  std::variant<boost::json::value, RawJSON> v_;
};

struct WSMessage {
  std::string ID;           // "msg_id": always written, also when empty
  std::uint64_t Status = 0; // "status"
  std::string Auth;         // "auth": left out when empty
  std::string User;         // "user": left out when empty
  WSData Data;              // "json_data": null when absent

  // Compact JSON with the keys in the order above; no trailing newline.
  void WriteJSON(json::Writer& w) const;
  std::string Encode() const;
  // The same text, made from the message: an encoded "json_data" (a GraphQL result of hundreds
  // of megabytes) becomes the frame itself, the keys before it written in front of it in its
  // own buffer, so that it is not copied. `room` bytes more are kept free at the end.
  std::string Take(std::size_t room = 0) &&;
};

struct WSDecoded {
  bool ok = false;
  // Every field whose value had the right type, also when decoding failed: a refusal can still
  // echo "msg_id" when the frame is a JSON object whose "msg_id" is a text.
  WSMessage msg;
  std::string error;  // the decoder's error text when !ok
};

// Strict decoding: the frame must be a JSON object; "status" must be a whole number from 0 up
// written without fraction or exponent (so 2.0 and 1e2 are refused, like -1, text or a
// boolean); "msg_id", "auth" and "user" must be texts; null leaves a field empty; other keys
// are ignored. Bytes that are not valid UTF-8 inside strings are kept as they are.
WSDecoded DecodeWSMessage(std::string_view text);

}  // namespace utils
