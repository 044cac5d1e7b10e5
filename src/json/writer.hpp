#pragma once
// The one writer for every JSON text the service emits. Compact output; strings escaped with
// "<", ">", "&", U+2028 and U+2029 as \u escapes and invalid UTF-8 replaced by U+FFFD; floats
// in shortest round-trip form. Commas are placed by the writer itself.
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/time.hpp"

namespace boost::uuids {
struct uuid;
}

namespace json {

class Writer {
 public:
  Writer() = default;
  explicit Writer(std::string& out) : ext_(&out) {}

  void Null();
  void Bool(bool v);
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  void Double(double v);  // NaN and infinities cannot be encoded: written as null
  void String(std::string_view v);
  void Time(const json::Time& t);  // RFC 3339 string
  void Raw(std::string_view json_text);  // an already encoded value
  void Uuid(const boost::uuids::uuid& u);  // canonical lower-case text

  void BeginObject();
  void Key(std::string_view k);  // next value belongs to this key
  void EndObject();
  void BeginArray();
  void EndArray();

  // A parsed value; objects come out with their keys in ascending byte order when sort_keys
  // (hash maps of the service), else in their stored order.
  void Value(const boost::json::value& v, bool sort_keys = true);
  void Value(const boost::json::object& o, bool sort_keys = true);
  void Value(const boost::json::array& a, bool sort_keys = true);

  std::string& Out() { return ext_ ? *ext_ : buf_; }
  std::string Take() { return std::move(Out()); }

 private:
  char Sep();  // the comma owed before the next value, or '\0'
  std::string buf_;
  std::string* ext_ = nullptr;
  std::vector<bool> first_;  // per open container: no element written yet
  bool after_key_ = false;
};

void AppendEscaped(std::string& out, std::string_view s);  // with the surrounding quotes
void AppendDouble(std::string& out, double v);
// Canonical lower-case text, 36 characters, without quotes.
void AppendUuid(std::string& out, const boost::uuids::uuid& u);
std::string UuidText(const boost::uuids::uuid& u);

// Encode a parsed value compactly (keys sorted when sort_keys).
std::string Serialize(const boost::json::value& v, bool sort_keys = true);

}  // namespace json
