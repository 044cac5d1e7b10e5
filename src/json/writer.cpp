#include "json/writer.hpp"

#include <algorithm>
#include <array>
#include <boost/json/value.hpp>
#include <boost/uuid/uuid.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "json/utf8.hpp"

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

// Writes through a raw pointer into the output string: std::string's push_back and append
// are out-of-line calls, which dominated the cost of small tokens. The string is grown ahead
// (its size then runs past the logical length) and cut back to the length on destruction.
class Buf {
 public:
  explicit Buf(std::string& s) : s_(s), len_(s.size()), start_(len_) {}
  ~Buf() {
    if (s_.size() != len_) s_.resize(len_);
  }
  Buf(const Buf&) = delete;
  Buf& operator=(const Buf&) = delete;

  // Room for n more bytes at the returned pointer; valid until the next Need.
  [[gnu::always_inline]] char* Need(std::size_t n) {
    if (s_.size() - len_ < n) Grow(n);
    return s_.data() + len_;
  }
  [[gnu::always_inline]] void Commit(std::size_t n) { len_ += n; }
  [[gnu::always_inline]] void Put(char c) {
    *Need(1) = c;
    ++len_;
  }
  [[gnu::always_inline]] void Append(const char* p, std::size_t n) {
    std::memcpy(Need(n), p, n);
    len_ += n;
  }

 private:
  [[gnu::noinline]] void Grow(std::size_t n) {
    // Geometric in what this Buf has written, so one large value costs amortised linear time,
    // while a single small token touches only a few bytes more than it needs.
    const std::size_t ahead = std::max<std::size_t>(32, len_ - start_);
    s_.resize(len_ + n + ahead);
  }

  std::string& s_;
  std::size_t len_;
  std::size_t start_;
};

// A stack buffer for one small token, handed to std::string in a single append; the caller
// knows the token fits.
class FixedBuf {
 public:
  static constexpr std::size_t kSize = 512;
  [[gnu::always_inline]] char* Need(std::size_t) { return data_ + len_; }
  [[gnu::always_inline]] void Commit(std::size_t n) { len_ += n; }
  [[gnu::always_inline]] void Put(char c) { data_[len_++] = c; }
  [[gnu::always_inline]] void Append(const char* p, std::size_t n) {
    std::memcpy(data_ + len_, p, n);
    len_ += n;
  }
  const char* data() const { return data_; }
  std::size_t size() const { return len_; }

 private:
  char data_[kSize];
  std::size_t len_ = 0;
};

char* PutU(char* q, const char* four) {
  q[0] = '\\';
  q[1] = 'u';
  std::memcpy(q + 2, four, 4);
  return q + 6;
}

// Index of the first byte from i on that is not copied as is. Eight bytes are tested at once;
// a word that may hold such a byte is finished byte by byte.
std::size_t ScanPlain(const unsigned char* p, std::size_t i, std::size_t n) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    const std::uint64_t special = (w & kHigh) | ((w - kOnes * 0x20) & ~w & kHigh) |  // >= 0x80, < 0x20
                                  has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\')) |
                                  has_zero(w ^ (kOnes * '<')) | has_zero(w ^ (kOnes * '>')) |
                                  has_zero(w ^ (kOnes * '&'));
    if (special) break;
    i += 8;
  }
  while (i < n && kClass[p[i]] == 0) ++i;
  return i;
}

template <class B>
void Escape(B& b, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = ScanPlain(p, 0, n);
  if (i == n) {  // nothing to escape: the common case
    char* d = b.Need(n + 2);
    d[0] = '"';
    if (n) std::memcpy(d + 1, p, n);
    d[n + 1] = '"';
    b.Commit(n + 2);
    return;
  }
  {
    char* d = b.Need(i + 1);
    d[0] = '"';
    std::memcpy(d + 1, p, i);
    b.Commit(i + 1);
  }
  // The rest goes in chunks, each with room for its worst case (six output bytes per input
  // byte, one \uXXXX each), so a long string does not reserve six times its size up front.
  constexpr std::size_t kChunk = 256;
  while (i < n) {
    const std::size_t chunk_end = std::min(n, i + kChunk);
    char* const d = b.Need(6 * (kChunk + 4));  // a sequence may run 3 bytes past the chunk
    char* q = d;
    while (i < chunk_end) {
      const unsigned char c = p[i];
      switch (kClass[c]) {
        case 0: {
          // Runs between escapes tend to be short: a byte loop first, words only for long runs.
          std::size_t j = i + 1;
          const std::size_t stop = std::min(chunk_end, i + 16);
          while (j < stop && kClass[p[j]] == 0) ++j;
          if (j == stop && j < chunk_end) j = ScanPlain(p, j, chunk_end);
          std::memcpy(q, p + i, j - i);
          q += j - i;
          i = j;
          break;
        }
        case 1:
          *q++ = '\\';
          switch (c) {
            case '"':
              *q++ = '"';
              break;
            case '\\':
              *q++ = '\\';
              break;
            case '\n':
              *q++ = 'n';
              break;
            case '\r':
              *q++ = 'r';
              break;
            case '\t':
              *q++ = 't';
              break;
            default:  // other control characters, '<', '>', '&'
              *q++ = 'u';
              *q++ = '0';
              *q++ = '0';
              *q++ = kHex[c >> 4];
              *q++ = kHex[c & 0xF];
              break;
          }
          ++i;
          break;
        default: {
          const std::size_t len = Utf8SequenceLength(p + i, n - i);
          if (len == 0) {
            q = PutU(q, "fffd");
            ++i;
          } else if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
            q = PutU(q, p[i + 2] == 0xA8 ? "2028" : "2029");
            i += 3;
          } else {
            q[0] = static_cast<char>(c);
            q[1] = static_cast<char>(p[i + 1]);
            if (len > 2) q[2] = static_cast<char>(p[i + 2]);
            if (len > 3) q[3] = static_cast<char>(p[i + 3]);
            q += len;
            i += len;
          }
          break;
        }
      }
    }
    b.Commit(static_cast<std::size_t>(q - d));
  }
  b.Put('"');
}

template <class B>
void PutInt(B& b, std::int64_t v) {
  char* d = b.Need(24);
  b.Commit(static_cast<std::size_t>(std::to_chars(d, d + 24, v).ptr - d));
}

template <class B>
void PutUint(B& b, std::uint64_t v) {
  char* d = b.Need(24);
  b.Commit(static_cast<std::size_t>(std::to_chars(d, d + 24, v).ptr - d));
}

template <class B>
void PutDouble(B& b, double v) {
  if (!std::isfinite(v)) {
    b.Append("null", 4);
    return;
  }
  constexpr std::size_t kRoom = 64;
  char* const d = b.Need(kRoom);
  const double a = std::fabs(v);
  const bool exp_form = a != 0 && (a < 1e-6 || a >= 1e21);
  char* end = std::to_chars(d, d + kRoom, v, exp_form ? std::chars_format::scientific : std::chars_format::fixed).ptr;
  if (exp_form) {
    // "1e-07" becomes "1e-7": one leading zero of a two-digit negative exponent is dropped.
    if (end - d >= 4 && end[-4] == 'e' && end[-3] == '-' && end[-2] == '0') {
      end[-2] = end[-1];
      --end;
    }
  }
  b.Commit(static_cast<std::size_t>(end - d));
}

template <class B>
void PutTime(B& b, const json::Time& t) {
  char* d = b.Need(kMaxTimeText + 2);
  d[0] = '"';
  const std::size_t n = PutRFC3339(d + 1, t);
  d[n + 1] = '"';
  b.Commit(n + 2);
}

template <class B>
void PutUuid(B& b, const boost::uuids::uuid& u, bool quoted) {
  char* d = b.Need(38);
  char* q = d;
  if (quoted) *q++ = '"';
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *q++ = '-';
    *q++ = kHex[u.data[i] >> 4];
    *q++ = kHex[u.data[i] & 0xF];
  }
  if (quoted) *q++ = '"';
  b.Commit(static_cast<std::size_t>(q - d));
}

void WriteValue(Buf& b, const boost::json::value& v, bool sort_keys);

// Byte order; most keys differ in their first byte, which spares the call to memcmp.
inline bool KeyLess(std::string_view x, std::string_view y) {
  if (!x.empty() && !y.empty() && x[0] != y[0]) {
    return static_cast<unsigned char>(x[0]) < static_cast<unsigned char>(y[0]);
  }
  return x < y;
}

void WriteObject(Buf& b, const boost::json::object& o, bool sort_keys) {
  b.Put('{');
  const std::size_t n = o.size();
  const boost::json::key_value_pair* const kvs = o.begin();
  bool sorted = !sort_keys || n < 2;
  if (!sorted) {
    sorted = true;
    for (std::size_t i = 1; i < n && sorted; ++i) {
      sorted = KeyLess(kvs[i - 1].key(), kvs[i].key());
    }
  }
  if (sorted) {
    for (std::size_t i = 0; i < n; ++i) {
      if (i) b.Put(',');
      Escape(b, kvs[i].key());
      b.Put(':');
      WriteValue(b, kvs[i].value(), sort_keys);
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
    for (std::size_t i = 0; i < n; ++i) items[i] = &kvs[i];
    std::sort(items, items + n, [](const auto* x, const auto* y) {
      return KeyLess(x->key(), y->key());
    });
    for (std::size_t i = 0; i < n; ++i) {
      if (i) b.Put(',');
      Escape(b, items[i]->key());
      b.Put(':');
      WriteValue(b, items[i]->value(), sort_keys);
    }
  }
  b.Put('}');
}

void WriteArray(Buf& b, const boost::json::array& a, bool sort_keys) {
  b.Put('[');
  bool first = true;
  for (const auto& e : a) {
    if (!first) b.Put(',');
    first = false;
    WriteValue(b, e, sort_keys);
  }
  b.Put(']');
}

void WriteValue(Buf& b, const boost::json::value& v, bool sort_keys) {
  switch (v.kind()) {
    case boost::json::kind::null:
      b.Append("null", 4);
      break;
    case boost::json::kind::bool_:
      if (v.get_bool()) {
        b.Append("true", 4);
      } else {
        b.Append("false", 5);
      }
      break;
    case boost::json::kind::int64:
      PutInt(b, v.get_int64());
      break;
    case boost::json::kind::uint64:
      PutUint(b, v.get_uint64());
      break;
    case boost::json::kind::double_:
      PutDouble(b, v.get_double());
      break;
    case boost::json::kind::string:
      Escape(b, v.get_string());
      break;
    case boost::json::kind::array:
      WriteArray(b, v.get_array(), sort_keys);
      break;
    case boost::json::kind::object:
      WriteObject(b, v.get_object(), sort_keys);
      break;
  }
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view s) {
  Buf b(out);
  Escape(b, s);
}

void AppendDouble(std::string& out, double v) {
  Buf b(out);
  PutDouble(b, v);
}

void AppendUuid(std::string& out, const boost::uuids::uuid& u) {
  Buf b(out);
  PutUuid(b, u, false);
}

std::string UuidText(const boost::uuids::uuid& u) {
  std::string s;
  AppendUuid(s, u);
  return s;
}

std::string Serialize(const boost::json::value& v, bool sort_keys) {
  std::string out;
  {
    Buf b(out);
    WriteValue(b, v, sort_keys);
  }
  return out;
}

char Writer::Sep() {
  if (after_key_) {
    after_key_ = false;
    return '\0';
  }
  if (first_.empty()) return '\0';
  if (first_.back()) {
    first_.back() = false;
    return '\0';
  }
  return ',';
}

namespace {

// One token with the comma owed before it. Tokens that surely fit are built on the stack and
// appended at once; longer ones are written in place.
template <class F>
void Emit(std::string& out, char sep, std::size_t max_len, F&& write) {
  if (max_len < FixedBuf::kSize) {
    FixedBuf b;
    if (sep) b.Put(sep);
    write(b);
    out.append(b.data(), b.size());
  } else {
    Buf b(out);
    if (sep) b.Put(sep);
    write(b);
  }
}

// Worst case of an escaped string: six bytes per input byte and the quotes.
constexpr std::size_t EscapedMax(std::size_t n) { return n > (SIZE_MAX - 2) / 6 ? SIZE_MAX : 6 * n + 2; }

constexpr std::size_t kNumberMax = 64;

}  // namespace

void Writer::Null() {
  Emit(Out(), Sep(), 4, [](auto& b) { b.Append("null", 4); });
}

void Writer::Bool(bool v) {
  Emit(Out(), Sep(), 5, [v](auto& b) { v ? b.Append("true", 4) : b.Append("false", 5); });
}

void Writer::Int(std::int64_t v) {
  Emit(Out(), Sep(), kNumberMax, [v](auto& b) { PutInt(b, v); });
}

void Writer::Uint(std::uint64_t v) {
  Emit(Out(), Sep(), kNumberMax, [v](auto& b) { PutUint(b, v); });
}

void Writer::Double(double v) {
  Emit(Out(), Sep(), kNumberMax, [v](auto& b) { PutDouble(b, v); });
}

void Writer::String(std::string_view v) {
  Emit(Out(), Sep(), EscapedMax(v.size()), [v](auto& b) { Escape(b, v); });
}

void Writer::Time(const json::Time& t) {
  Emit(Out(), Sep(), kMaxTimeText + 2, [&t](auto& b) { PutTime(b, t); });
}

void Writer::Raw(std::string_view json_text) {
  const char sep = Sep();
  std::string& out = Out();
  if (sep) out.push_back(sep);
  out.append(json_text);
}

void Writer::Uuid(const boost::uuids::uuid& u) {
  Emit(Out(), Sep(), 38, [&u](auto& b) { PutUuid(b, u, true); });
}

void Writer::BeginObject() {
  Emit(Out(), Sep(), 1, [](auto& b) { b.Put('{'); });
  first_.push_back(true);
}

void Writer::Key(std::string_view k) {
  Emit(Out(), Sep(), EscapedMax(k.size()) + 1, [k](auto& b) {
    Escape(b, k);
    b.Put(':');
  });
  after_key_ = true;
}

void Writer::EndObject() {
  Out().push_back('}');
  if (!first_.empty()) first_.pop_back();
}

void Writer::BeginArray() {
  Emit(Out(), Sep(), 1, [](auto& b) { b.Put('['); });
  first_.push_back(true);
}

void Writer::EndArray() {
  Out().push_back(']');
  if (!first_.empty()) first_.pop_back();
}

void Writer::Value(const boost::json::value& v, bool sort_keys) {
  const char sep = Sep();
  Buf b(Out());
  if (sep) b.Put(sep);
  WriteValue(b, v, sort_keys);
}

void Writer::Value(const boost::json::object& o, bool sort_keys) {
  const char sep = Sep();
  Buf b(Out());
  if (sep) b.Put(sep);
  WriteObject(b, o, sort_keys);
}

void Writer::Value(const boost::json::array& a, bool sort_keys) {
  const char sep = Sep();
  Buf b(Out());
  if (sep) b.Put(sep);
  WriteArray(b, a, sort_keys);
}


}  // namespace json
