/*
 * Converts WebSocket frames between JSON text and WSMessage. DecodeWSMessage parses one object and
 * fills the msg_id, status, auth, user and json_data fields, ignoring other keys and keeping only
 * the first type error in WSDecoded while it still reads later keys. WriteJSON and Encode write a
 * frame back out. Take writes a frame whose payload is already-encoded RawJSON text by moving that
 * text's buffer and inserting the frame's head in front of it, so a large result is not copied.
 */
#include "utils/ws_message.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>

namespace utils {
namespace {

// Names a JSON kind as error messages show it; all three numeric kinds read as "number".
const char* KindName(boost::json::kind k) {
  switch (k) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  // Reached only for a kind outside the enumerators listed above.
  return "value";
}

void Fail(WSDecoded& d, std::string message) {
  // The first problem is the one reported; later keys are still read.
  if (d.error.empty()) d.error = std::move(message);
}

// Null leaves the target unchanged, so null and an absent key decode alike; any other non-string
// records an error and also leaves the target unchanged.
void DecodeText(WSDecoded& d, const boost::json::value& v, const char* key, std::string& target) {
  if (v.is_null()) return;
  if (!v.is_string()) {
    Fail(d, std::string("cannot decode ") + KindName(v.kind()) + " into \"" + key + "\": expected a string");
    return;
  }
  target.assign(v.get_string().data(), v.get_string().size());
}

// Only non-negative integers are accepted: -1 takes the int64 branch and falls through to the
// error, as do 2.0, true and "5".
void DecodeStatus(WSDecoded& d, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return;
    case boost::json::kind::uint64:
      d.msg.Status = v.get_uint64();
      return;
    case boost::json::kind::int64:
      if (v.get_int64() >= 0) {
        d.msg.Status = static_cast<std::uint64_t>(v.get_int64());
        return;
      }
      break;
    default:
      break;
  }
  // Doubles cover fractions, exponents and whole numbers beyond 64 bits alike.
  Fail(d, std::string("cannot decode ") + KindName(v.kind()) +
              " into \"status\": expected a whole number from 0 to 18446744073709551615");
}

}  // namespace

// nullopt when Parsed() gives nothing or a value that is not a JSON string.
std::optional<std::string_view> WSData::Text() const {
  const auto* p = Parsed();
  if (p == nullptr || !p->is_string()) return std::nullopt;
  return std::string_view(p->get_string().data(), p->get_string().size());
}

void WSData::WriteJSON(json::Writer& w) const {
  if (const auto* raw = Raw()) {
    // Empty raw text would not be valid JSON, so it is written as null.
    if (raw->text.empty()) {
      w.Null();
    } else {
      w.Raw(raw->text);
    }
    return;
  }
  w.Value(*Parsed());
}

void WSMessage::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("msg_id");
  w.String(ID);
  w.Key("status");
  w.Uint(Status);
  // auth and user are left out when empty; msg_id, status and json_data are always written.
  if (!Auth.empty()) {
    w.Key("auth");
    w.String(Auth);
  }
  if (!User.empty()) {
    w.Key("user");
    w.String(User);
  }
  w.Key("json_data");
  Data.WriteJSON(w);
  w.EndObject();
}

std::string WSMessage::Encode() const {
  std::string out;
  json::Writer w(out);
  WriteJSON(w);
  return out;
}

// Consumes the message; room is extra capacity reserved past the frame for the caller to append
// to.
std::string WSMessage::Take(std::size_t room) && {
  RawJSON* raw = std::get_if<RawJSON>(&Data.v_);
  // Parsed data, and empty raw text that encodes as null, go through the ordinary encoder.
  if (raw == nullptr || raw->text.empty()) {
    std::string out = Encode();
    out.reserve(out.size() + room);
    return out;
  }
  std::string head;
  {
    json::Writer w(head);
    WSMessage keys;
    keys.ID = std::move(ID);
    keys.Status = Status;
    keys.Auth = std::move(Auth);
    keys.User = std::move(User);
    // A one-character placeholder, so cutting two characters leaves the head ending in
    // "json_data":.
    keys.Data = RawJSON{"0"};
    keys.WriteJSON(w);
  }
  // head is {"msg_id":...,"json_data":0} : what goes before the text, and the closing brace.
  head.resize(head.size() - 2);
  // The payload buffer is moved, not copied: e.g. head {"msg_id":"a","status":0,"json_data": then
  // [1] then } gives the full frame.
  std::string out = std::move(raw->text);
  // A buffer without the room grows once here, as the copy would have; results are usually
  // built with room to spare.
  out.reserve(head.size() + out.size() + 1 + room);
  out.insert(0, head);
  out.push_back('}');
  return out;
}

WSDecoded DecodeWSMessage(std::string_view text) {
  WSDecoded d;
  boost::json::parse_options opt;
  opt.allow_invalid_utf8 = true;  // the session loop replaces such bytes in the request text
  // Nesting deeper than 256 levels is reported as a parse error.
  opt.max_depth = 256;
  boost::system::error_code ec;
  boost::json::value root = boost::json::parse(text, ec, {}, opt);
  if (ec) {
    d.error = "invalid JSON: " + ec.message();
    return d;
  }
  if (!root.is_object()) {
    d.error = std::string("cannot decode ") + KindName(root.kind()) + " into a frame: expected an object";
    return d;
  }
  auto& obj = root.get_object();
  for (auto& kv : obj) {
    const std::string_view key = kv.key();
    if (key == "msg_id") {
      DecodeText(d, kv.value(), "msg_id", d.msg.ID);
    } else if (key == "status") {
      DecodeStatus(d, kv.value());
    } else if (key == "auth") {
      DecodeText(d, kv.value(), "auth", d.msg.Auth);
    } else if (key == "user") {
      DecodeText(d, kv.value(), "user", d.msg.User);
    } else if (key == "json_data") {
      // The value is moved out of the parsed tree, whatever JSON kind it has.
      d.msg.Data = WSData(std::move(kv.value()));
    }
  }
  // ok reflects only whether an error was recorded; fields decoded around an error are kept.
  d.ok = d.error.empty();
  return d;
}

}  // namespace utils
