#include "json/writer.hpp"

#include <algorithm>
#include <array>
#include <boost/json/value.hpp>
#include <boost/uuid/uuid.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

namespace json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// 0: byte copied as is; 1: ASCII byte that needs an escape; 2: start of a multi-byte sequence
// (or an invalid byte) that must be checked.
constexpr std::array<std::uint8_t, 256> MakeClassTable() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  t['<'] = 1;
  t['>'] = 1;
  t['&'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}
constexpr std::array<std::uint8_t, 256> kClass = MakeClassTable();

void AppendU00(std::string& out, unsigned char c) {
  char e[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  out.append(e, 6);
}

// Length of the valid UTF-8 sequence starting at p (p[0] >= 0x80), or 0 when it is not a
// valid sequence (overlong forms, surrogates and values above U+10FFFF are invalid).
std::size_t Utf8SequenceLength(const unsigned char* p, std::size_t avail) {
  unsigned char b0 = p[0];
  auto cont = [&](std::size_t i, unsigned char lo, unsigned char hi) {
    return i < avail && p[i] >= lo && p[i] <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1, 0x80, 0xBF) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
    return cont(1, lo, hi) && cont(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
    return cont(1, lo, hi) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

void WriteValue(std::string& out, const boost::json::value& v, bool sort_keys);

void WriteObject(std::string& out, const boost::json::object& o, bool sort_keys) {
  out.push_back('{');
  const std::size_t n = o.size();
  bool sorted = !sort_keys || n < 2;
  if (!sorted) {
    sorted = true;
    for (std::size_t i = 1; i < n && sorted; ++i) {
      sorted = std::string_view(o.begin()[i - 1].key()) < std::string_view(o.begin()[i].key());
    }
  }
  if (sorted) {
    bool first = true;
    for (const auto& kv : o) {
      if (!first) out.push_back(',');
      first = false;
      AppendEscaped(out, kv.key());
      out.push_back(':');
      WriteValue(out, kv.value(), sort_keys);
    }
  } else {
    // Small objects sort on the stack; larger ones pay for one allocation.
    constexpr std::size_t kInline = 32;
    const boost::json::key_value_pair* inline_buf[kInline];
    std::vector<const boost::json::key_value_pair*> heap;
    const boost::json::key_value_pair** items = inline_buf;
    if (n > kInline) {
      heap.resize(n);
      items = heap.data();
    }
    for (std::size_t i = 0; i < n; ++i) items[i] = &o.begin()[i];
    std::sort(items, items + n, [](const auto* a, const auto* b) {
      return std::string_view(a->key()) < std::string_view(b->key());
    });
    for (std::size_t i = 0; i < n; ++i) {
      if (i) out.push_back(',');
      AppendEscaped(out, items[i]->key());
      out.push_back(':');
      WriteValue(out, items[i]->value(), sort_keys);
    }
  }
  out.push_back('}');
}

void AppendInt(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void WriteValue(std::string& out, const boost::json::value& v, bool sort_keys) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out.append("null", 4);
      break;
    case boost::json::kind::bool_:
      if (v.get_bool()) {
        out.append("true", 4);
      } else {
        out.append("false", 5);
      }
      break;
    case boost::json::kind::int64:
      AppendInt(out, v.get_int64());
      break;
    case boost::json::kind::uint64:
      AppendUint(out, v.get_uint64());
      break;
    case boost::json::kind::double_:
      AppendDouble(out, v.get_double());
      break;
    case boost::json::kind::string:
      AppendEscaped(out, v.get_string());
      break;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        WriteValue(out, e, sort_keys);
      }
      out.push_back(']');
      break;
    }
    case boost::json::kind::object:
      WriteObject(out, v.get_object(), sort_keys);
      break;
  }
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view s) {
  // Worst case is six bytes per input byte; reserving the common case avoids most regrowth.
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  std::size_t run = 0;  // start of the pending run of bytes copied as they are
  while (i < n) {
    // Plain ASCII runs are the common case: find their end before copying them at once.
    while (i < n && kClass[p[i]] == 0) ++i;
    if (i == n) break;
    const unsigned char c = p[i];
    if (kClass[c] == 1) {
      out.append(s.data() + run, i - run);
      switch (c) {
        case '"':
          out.append("\\\"", 2);
          break;
        case '\\':
          out.append("\\\\", 2);
          break;
        case '\n':
          out.append("\\n", 2);
          break;
        case '\r':
          out.append("\\r", 2);
          break;
        case '\t':
          out.append("\\t", 2);
          break;
        default:  // other control characters, '<', '>', '&'
          AppendU00(out, c);
          break;
      }
      ++i;
      run = i;
      continue;
    }
    const std::size_t len = Utf8SequenceLength(p + i, n - i);
    if (len == 0) {
      out.append(s.data() + run, i - run);
      out.append("\\ufffd", 6);
      ++i;
      run = i;
      continue;
    }
    if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      out.append(s.data() + run, i - run);
      out.append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      i += 3;
      run = i;
      continue;
    }
    i += len;
  }
  out.append(s.data() + run, n - run);
  out.push_back('"');
}

void AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out.append("null", 4);
    return;
  }
  char buf[40];
  const double a = std::fabs(v);
  const bool exp_form = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         exp_form ? std::chars_format::scientific : std::chars_format::fixed);
  char* end = r.ptr;
  if (exp_form) {
    // "1e-07" becomes "1e-7": one leading zero of a two-digit negative exponent is dropped.
    const std::ptrdiff_t len = end - buf;
    if (len >= 4 && end[-4] == 'e' && end[-3] == '-' && end[-2] == '0') {
      end[-2] = end[-1];
      --end;
    }
  }
  out.append(buf, end);
}

void AppendUuid(std::string& out, const boost::uuids::uuid& u) {
  char buf[36];
  std::size_t j = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) buf[j++] = '-';
    buf[j++] = kHex[u.data[i] >> 4];
    buf[j++] = kHex[u.data[i] & 0xF];
  }
  out.append(buf, sizeof buf);
}

std::string UuidText(const boost::uuids::uuid& u) {
  std::string s;
  s.reserve(36);
  AppendUuid(s, u);
  return s;
}

std::string Serialize(const boost::json::value& v, bool sort_keys) {
  std::string out;
  WriteValue(out, v, sort_keys);
  return out;
}

void Writer::Sep() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (first_.back()) {
      first_.back() = false;
    } else {
      Out().push_back(',');
    }
  }
}

void Writer::Null() {
  Sep();
  Out().append("null", 4);
}

void Writer::Bool(bool v) {
  Sep();
  if (v) {
    Out().append("true", 4);
  } else {
    Out().append("false", 5);
  }
}

void Writer::Int(std::int64_t v) {
  Sep();
  AppendInt(Out(), v);
}

void Writer::Uint(std::uint64_t v) {
  Sep();
  AppendUint(Out(), v);
}

void Writer::Double(double v) {
  Sep();
  AppendDouble(Out(), v);
}

void Writer::String(std::string_view v) {
  Sep();
  AppendEscaped(Out(), v);
}

void Writer::Time(const json::Time& t) {
  Sep();
  std::string& out = Out();
  out.push_back('"');
  AppendRFC3339(out, t);
  out.push_back('"');
}

void Writer::Raw(std::string_view json_text) {
  Sep();
  Out().append(json_text);
}

void Writer::Uuid(const boost::uuids::uuid& u) {
  Sep();
  std::string& out = Out();
  out.push_back('"');
  AppendUuid(out, u);
  out.push_back('"');
}

void Writer::BeginObject() {
  Sep();
  Out().push_back('{');
  first_.push_back(true);
}

void Writer::Key(std::string_view k) {
  Sep();
  std::string& out = Out();
  AppendEscaped(out, k);
  out.push_back(':');
  after_key_ = true;
}

void Writer::EndObject() {
  Out().push_back('}');
  if (!first_.empty()) first_.pop_back();
}

void Writer::BeginArray() {
  Sep();
  Out().push_back('[');
  first_.push_back(true);
}

void Writer::EndArray() {
  Out().push_back(']');
  if (!first_.empty()) first_.pop_back();
}

void Writer::Value(const boost::json::value& v, bool sort_keys) {
  Sep();
  WriteValue(Out(), v, sort_keys);
}

}  // namespace json
