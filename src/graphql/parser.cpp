// Lexer and recursive-descent parser for executable documents. Messages follow the wording of
// the reference implementation so that clients see familiar errors.
// GCC 12 at -O3 reports a false -Wrestrict inside libstdc++ for `"literal" + std::string`
// (GCC bug 105651); the concatenations here are ordinary.
#pragma GCC diagnostic ignored "-Wrestrict"
#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <type_traits>

#include "graphql/ast.hpp"

namespace graphql::ast {
namespace {

// Token kinds that Lexer::Next produces; KindDesc maps each one to the spelling used in "Expected
// …" and "Unexpected …" messages.
enum class Tok : std::uint8_t {
  Eof, Bang, Dollar, Amp, ParenL, ParenR, Spread, Colon, Equals, At, BracketL, BracketR, BraceL,
  Pipe, BraceR, Name, Int, Float, String, BlockString
};

// A single Token is reused: Lexer::Next overwrites it in place, so the parser keeps exactly one
// lookahead token in tok_. start and end are byte offsets into the body, and loc is the line and
// column of start.
struct Token {
  Tok kind = Tok::Eof;
  std::size_t start = 0, end = 0;
  Loc loc;
  std::string_view raw;  // names and numbers
  std::string str;       // decoded strings with escapes (owned)
  std::string_view view; // strings without escapes: the source text itself
  bool owned = false;
  // Gives the value of a string token: the decoded copy in str when the string had escapes or was
  // a block string, otherwise a view into the source. raw is cleared for every token and is set
  // only for names and numbers.
  std::string_view Text() const { return owned ? std::string_view(str) : view; }
};

// Thrown at the first lexing or parsing error; Parse catches it and turns it into the result's
// error with the "Syntax Error: " prefix.
struct SyntaxError {
  std::string message;
  Loc loc;
};

std::string PrintCharCode(const std::string_view body, std::size_t pos) {
  if (pos >= body.size()) return "<EOF>";
  unsigned char c = body[pos];
  char buf[32];
  if (c < 0x7F) {
    if (c == '"') return "\"\\\"\"";
    if (c == '\\') return "\"\\\\\"";
    if (c >= 0x20) return std::string("\"") + char(c) + "\"";
    switch (c) {
      case '\b': return "\"\\b\"";
      case '\f': return "\"\\f\"";
      case '\n': return "\"\\n\"";
      case '\r': return "\"\\r\"";
      case '\t': return "\"\\t\"";
    }
    std::snprintf(buf, sizeof buf, "\"\\u%04x\"", c);
    return buf;
  }
  // Decode one UTF-8 sequence for the message.
  std::uint32_t cp = c;
  // Continuation bytes implied by the lead byte. A stray continuation byte (0x80 to 0xBF) gets
  // none and is shown as its own byte value.
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  // Keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for two, three or four byte
  // sequences. The loop below stops at the end of the body, so a truncated sequence yields a
  // partial value.
  if (extra) cp = c & (0x3F >> extra);
  for (int i = 1; i <= extra && pos + i < body.size(); ++i) cp = (cp << 6) | (body[pos + i] & 0x3F);
  // Values above 0xFFFF are shown as a UTF-16 pair: for U+1F600, v = 0xF600, giving 0xD800 + 0x3D
  // = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
  if (cp > 0xFFFF) {
    std::uint32_t v = cp - 0x10000;
    std::snprintf(buf, sizeof buf, "\"\\u%04X\\u%04X\"", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
    return buf;
  }
  std::snprintf(buf, sizeof buf, "\"\\u%04X\"", cp);
  return buf;
}

// Encodes cp as UTF-8; 0xE9 becomes 0xC3 (0xC0 | 3) then 0xA9 (0x80 | 0x29). ReadString only
// passes values up to 0x10FFFF, which the four-byte branch covers.
void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// ASCII-only classes. They also reject the -1 that Lexer::At returns past the end of the body, so
// lookahead needs no separate bounds check.
bool IsNameStart(int c) { return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsNameChar(int c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }
// Returns -1 for anything that is not a hex digit; ReadHex4 treats that as failure.
int HexVal(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Block string value: common indentation removed, blank first and last lines dropped.
std::string BlockStringValue(std::string_view raw) {
  // Splits on CR LF, CR or LF, and a CR LF pair makes one break. Example: "\n    a\n      b\n  "
  // gives lines "", "    a", "      b", "  ".
  std::vector<std::string_view> lines;
  std::size_t i = 0, start = 0;
  while (i < raw.size()) {
    if (raw[i] == '\r' || raw[i] == '\n') {
      lines.push_back(raw.substr(start, i - start));
      if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
      start = i + 1;
    }
    ++i;
  }
  lines.push_back(raw.substr(start));
  auto indent = [](std::string_view l) {
    std::size_t k = 0;
    while (k < l.size() && (l[k] == ' ' || l[k] == '\t')) ++k;
    return k;
  };
  // The first line never counts toward the common indentation, nor does any line made only of
  // spaces and tabs. If no line qualifies, common stays npos and nothing is stripped.
  std::size_t common = std::string_view::npos;
  for (std::size_t n = 1; n < lines.size(); ++n) {
    std::size_t k = indent(lines[n]);
    if (k == lines[n].size()) continue;
    if (k < common) common = k;
  }
  // Only whitespace-only lines can be shorter than common; they become empty rather than being cut
  // past their end.
  if (common != std::string_view::npos && common > 0)
    for (std::size_t n = 1; n < lines.size(); ++n)
      lines[n] = lines[n].size() < common ? std::string_view() : lines[n].substr(common);
  // Continuing the example: common is 4, the lines become "", "a", "  b", "". The blank first and
  // last lines are dropped, and the result is "a\n  b".
  std::size_t first = 0, last = lines.size();
  while (first < last && indent(lines[first]) == lines[first].size()) ++first;
  while (last > first && indent(lines[last - 1]) == lines[last - 1].size()) --last;
  std::string out;
  for (std::size_t n = first; n < last; ++n) {
    if (n > first) out += '\n';
    out += lines[n];
  }
  return out;
}

// Reads tokens from a body it does not own, so the text must outlive the lexer and every view a
// token hands out. State is a plain copyable value, which lets ParseList rewind to a saved point
// and ItemParse::Item start in the middle of a body.
class Lexer {
 public:
  explicit Lexer(std::string_view body) : body_(body) {}

  struct State {
    // pos is the next byte to read; line_start is the offset of the current line's first byte.
    // col_pos and col cache the last column LocAt computed, so tokens on one line are counted
    // incrementally instead of from the line start each time.
    std::size_t pos = 0, line = 1, line_start = 0, col_pos = 0, col = 1;
  };
  State state() const { return s_; }
  void restore(const State& s) { s_ = s; }
  std::size_t size() const { return body_.size(); }
  std::string_view body() const { return body_; }

  // Columns count UTF-16 units: every byte that is not a continuation byte adds one, and a
  // four-byte lead adds two. "é" (C3 A9) is one column; U+1F600 (F0 9F 98 80) is two. The cache
  // restarts at the line start when a new line began after it or when p lies behind it.
  Loc LocAt(std::size_t p) {
    if (s_.col_pos < s_.line_start || s_.col_pos > p) {
      s_.col_pos = s_.line_start;
      s_.col = 1;
    }
    for (; s_.col_pos < p; ++s_.col_pos) {
      unsigned char b = body_[s_.col_pos];
      if ((b & 0xC0) != 0x80) s_.col += b >= 0xF0 ? 2 : 1;
    }
    return Loc{static_cast<std::uint32_t>(s_.line), static_cast<std::uint32_t>(s_.col)};
  }
  [[noreturn]] void Fail(std::size_t p, std::string msg) { throw SyntaxError{std::move(msg), LocAt(p)}; }

  // Skips ignored text, then reads one token starting at pos into t and moves pos past it. At the
  // end of the body it yields Eof with end equal to start, and it keeps yielding Eof on later
  // calls.
  void Next(Token& t) {
    SkipIgnored();
    const std::size_t p = s_.pos;
    t.start = p;
    t.loc = LocAt(p);
    t.raw = {};
    if (p >= body_.size()) {
      t.kind = Tok::Eof;
      t.end = p;
      return;
    }
    const char c = body_[p];
    auto punct = [&](Tok k, std::size_t len = 1) {
      t.kind = k;
      s_.pos = p + len;
      t.end = s_.pos;
    };
    switch (c) {
      case '!': return punct(Tok::Bang);
      case '$': return punct(Tok::Dollar);
      case '&': return punct(Tok::Amp);
      case '(': return punct(Tok::ParenL);
      case ')': return punct(Tok::ParenR);
      case ':': return punct(Tok::Colon);
      case '=': return punct(Tok::Equals);
      case '@': return punct(Tok::At);
      case '[': return punct(Tok::BracketL);
      case ']': return punct(Tok::BracketR);
      case '{': return punct(Tok::BraceL);
      case '|': return punct(Tok::Pipe);
      case '}': return punct(Tok::BraceR);
      case '.':
        // Only three dots in a row make a spread. One or two dots fall through to the
        // unexpected-character error below.
        if (p + 2 < body_.size() && body_[p + 1] == '.' && body_[p + 2] == '.') return punct(Tok::Spread, 3);
        break;
      case '"':
        // Three quotes start a block string. An empty string "" goes to ReadString, which finds
        // the closing quote at once.
        if (p + 2 < body_.size() && body_[p + 1] == '"' && body_[p + 2] == '"') return ReadBlockString(t);
        return ReadString(t);
      default:
        break;
    }
    if (IsNameStart(c)) {
      std::size_t e = p + 1;
      while (e < body_.size() && IsNameChar(body_[e])) ++e;
      t.kind = Tok::Name;
      t.raw = body_.substr(p, e - p);
      s_.pos = t.end = e;
      return;
    }
    // A '-' always starts a number; ReadNumber reports the error when no digit follows it.
    if (c == '-' || IsDigit(c)) return ReadNumber(t);
    unsigned char uc = c;
    // Control characters that SkipIgnored did not skip get the invalid-character message. Every
    // other stray byte gets one of the two messages below.
    if (uc < 0x20 && uc != '\t' && uc != '\n' && uc != '\r')
      Fail(p, "Cannot contain the invalid character " + PrintCharCode(body_, p) + ".");
    if (c == '\'')
      Fail(p, "Unexpected single quote character ('), did you mean to use a double quote (\")?");
    Fail(p, "Cannot parse the unexpected character " + PrintCharCode(body_, p) + ".");
  }

 private:
  // Byte value 0 to 255 at p, or -1 past the end. This is what lets the readers below look ahead
  // several bytes without checking bounds.
  int At(std::size_t p) const { return p < body_.size() ? static_cast<unsigned char>(body_[p]) : -1; }

  // after is the offset of the first byte of the new line; LocAt counts columns from it.
  void NewLine(std::size_t after) {
    ++s_.line;
    s_.line_start = after;
  }

  // Skips spaces, tabs, commas, a UTF-8 byte order mark (EF BB BF) wherever it appears, line
  // breaks and # comments. A comment stops before its line break, so the next iteration counts
  // that line.
  void SkipIgnored() {
    std::size_t p = s_.pos;
    while (p < body_.size()) {
      unsigned char c = body_[p];
      if (c == ' ' || c == '\t' || c == ',') {
        ++p;
      } else if (c == 0xEF && p + 2 < body_.size() && (unsigned char)body_[p + 1] == 0xBB &&
                 (unsigned char)body_[p + 2] == 0xBF) {
        p += 3;
      } else if (c == '\n') {
        ++p;
        NewLine(p);
      } else if (c == '\r') {
        p += (p + 1 < body_.size() && body_[p + 1] == '\n') ? 2 : 1;
        NewLine(p);
      } else if (c == '#') {
        while (p < body_.size() && body_[p] != '\n' && body_[p] != '\r') ++p;
      } else {
        break;
      }
    }
    s_.pos = p;
  }

  // Requires at least one digit at p and returns the offset just past the run of digits.
  std::size_t ReadDigits(std::size_t p) {
    if (!IsDigit(At(p))) Fail(p, "Invalid number, expected digit but got: " + PrintCharCode(body_, p) + ".");
    while (IsDigit(At(p))) ++p;
    return p;
  }

  // Examples: "-0.5e+3" is a Float and "42" an Int. "012" fails at the '1', "1.2.3" at the second
  // '.', and "12abc" at the 'a'.
  void ReadNumber(Token& t) {
    std::size_t p = t.start;
    bool is_float = false;
    if (At(p) == '-') ++p;
    if (At(p) == '0') {
      ++p;
      if (IsDigit(At(p)))
        Fail(p, "Invalid number, unexpected digit after 0: " + PrintCharCode(body_, p) + ".");
    } else {
      p = ReadDigits(p);
    }
    if (At(p) == '.') {
      is_float = true;
      p = ReadDigits(p + 1);
    }
    if (At(p) == 'e' || At(p) == 'E') {
      is_float = true;
      ++p;
      if (At(p) == '+' || At(p) == '-') ++p;
      p = ReadDigits(p);
    }
    // A number may not run straight into a dot or a name, so "1.2.3" and "3px" are refused instead
    // of being lexed as two tokens.
    if (At(p) == '.' || IsNameStart(At(p)))
      Fail(p, "Invalid number, expected digit but got: " + PrintCharCode(body_, p) + ".");
    t.kind = is_float ? Tok::Float : Tok::Int;
    t.raw = body_.substr(t.start, p - t.start);
    s_.pos = t.end = p;
  }

  // A string without escapes becomes a view of the source and is not copied. From the first
  // backslash on, out gathers the literal runs and decoded escapes, and owned is set. chunk is
  // where the current literal run began. A raw line break ends the loop, which reports
  // "Unterminated string.".
  void ReadString(Token& t) {
    std::size_t p = t.start + 1;
    std::string& out = t.str;
    out.clear();
    bool escaped = false;
    std::size_t chunk = p;
    while (p < body_.size()) {
      unsigned char c = body_[p];
      if (c == '\n' || c == '\r') break;
      if (c == '"') {
        if (escaped) {
          out.append(body_.substr(chunk, p - chunk));
        } else {
          // The view excludes both quotes.
          t.view = body_.substr(chunk, p - chunk);
        }
        t.owned = escaped;
        t.kind = Tok::String;
        s_.pos = t.end = p + 1;
        return;
      }
      // Tab is the only control character allowed raw inside a string.
      if (c < 0x20 && c != '\t') Fail(p, "Invalid character within String: " + PrintCharCode(body_, p) + ".");
      if (c != '\\') {
        ++p;
        continue;
      }
      // Flushes the literal run before the escape so that the order is kept.
      out.append(body_.substr(chunk, p - chunk));
      escaped = true;
      int e = At(p + 1);
      switch (e) {
        case '"': out += '"'; break;
        case '/': out += '/'; break;
        case '\\': out += '\\'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!ReadHex4(p + 2, cp))
            Fail(p + 1, "Invalid character escape sequence: \\u" + std::string(body_.substr(p + 2, 4)) + ".");
          std::size_t used = 6;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t lo = 0;
            if (At(p + 6) == '\\' && At(p + 7) == 'u' && ReadHex4(p + 8, lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              used = 12;
            } else {
              // An unpaired high surrogate becomes U+FFFD and only its own six bytes are used, so
              // any following escape is read on its own.
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            cp = 0xFFFD;
          }
          AppendUtf8(out, cp);
          p += used;
          chunk = p;
          continue;
        }
        default:
          // A backslash as the last byte of the body reads as an unterminated string, not as a bad
          // escape.
          if (e < 0) Fail(p + 1, "Unterminated string.");
          Fail(p + 1, "Invalid character escape sequence: \\" + std::string(1, char(e)) + ".");
      }
      p += 2;
      chunk = p;
    }
    Fail(p, "Unterminated string.");
  }

  // Reads exactly four hex digits at p into cp. Returns false if any of them is missing or not
  // hex; cp then holds a partial value that callers ignore.
  bool ReadHex4(std::size_t p, std::uint32_t& cp) {
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      int h = HexVal(At(p + i));
      if (h < 0) return false;
      cp = cp * 16 + h;
    }
    return true;
  }

  // Scans to the closing triple quote and calls NewLine for each break, so tokens after the block
  // string get the right line. \""" becomes three quotes, while other backslashes stay as they
  // are. BlockStringValue then trims the text, so the token is always owned.
  void ReadBlockString(Token& t) {
    std::size_t p = t.start + 3;
    std::string raw;
    std::size_t chunk = p;
    while (p < body_.size()) {
      unsigned char c = body_[p];
      if (c == '"' && At(p + 1) == '"' && At(p + 2) == '"') {
        raw.append(body_.substr(chunk, p - chunk));
        t.kind = Tok::BlockString;
        t.str = BlockStringValue(raw);
        t.owned = true;
        s_.pos = t.end = p + 3;
        return;
      }
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
        Fail(p, "Invalid character within String: " + PrintCharCode(body_, p) + ".");
      if (c == '\n') {
        ++p;
        NewLine(p);
      } else if (c == '\r') {
        p += At(p + 1) == '\n' ? 2 : 1;
        NewLine(p);
      } else if (c == '\\' && At(p + 1) == '"' && At(p + 2) == '"' && At(p + 3) == '"') {
        raw.append(body_.substr(chunk, p - chunk));
        raw += "\"\"\"";
        p += 4;
        chunk = p;
      } else {
        ++p;
      }
    }
    Fail(p, "Unterminated string.");
  }

  std::string_view body_;
  State s_;
};

// Spelling of a token kind in messages: punctuators in quotes, and other kinds by name.
const char* KindDesc(Tok k) {
  switch (k) {
    case Tok::Eof: return "<EOF>";
    case Tok::Bang: return "\"!\"";
    case Tok::Dollar: return "\"$\"";
    case Tok::Amp: return "\"&\"";
    case Tok::ParenL: return "\"(\"";
    case Tok::ParenR: return "\")\"";
    case Tok::Spread: return "\"...\"";
    case Tok::Colon: return "\":\"";
    case Tok::Equals: return "\"=\"";
    case Tok::At: return "\"@\"";
    case Tok::BracketL: return "\"[\"";
    case Tok::BracketR: return "\"]\"";
    case Tok::BraceL: return "\"{\"";
    case Tok::Pipe: return "\"|\"";
    case Tok::BraceR: return "\"}\"";
    case Tok::Name: return "Name";
    case Tok::Int: return "Int";
    case Tok::Float: return "Float";
    case Tok::String: return "String";
    case Tok::BlockString: return "BlockString";
  }
  return "";
}

// Process-wide tuning read with relaxed loads at each list. The first is how many object items a
// list must reach before it may be deferred (0 turns deferral off). The second is how many source
// bytes, counted from the list's '[', it must also span.
std::atomic<std::size_t> lazy_list_items{256};
std::atomic<std::size_t> lazy_list_bytes{kDefaultLazyListBytes};

}  // namespace

// Where a list item starts, while its list may yet be deferred.
struct ListItemStart {
  // 32 bits, which is why ParseList defers only in bodies up to UINT32_MAX bytes.
  std::uint32_t offset;
  Loc loc;
};

// Vectors kept per nesting depth while items and fields are gathered, reused from one parse of an
// item to the next.
struct ParseScratch {
  // Deques: growing them for a deeper level keeps the shallower levels' vectors in place.
  std::deque<std::vector<ValueNode>> lists;
  // Object fields, by depth, the same way.
  std::deque<std::vector<ObjectField>> fields;
  // Item starts of a list that may still be deferred, by depth.
  std::deque<std::vector<ListItemStart>> starts;
};

namespace {

// Recursive descent over the document that keeps one lookahead token in tok_. Each Parse method
// starts at tok_ and leaves tok_ on the first token after what it read. Nodes count against
// limits_, and nesting counts against kMaxDepth through Enter and Leave.
class Parser {
 public:
  // Parses a whole document. It owns its scratch and reads the first token so that tok_ always
  // holds the lookahead.
  Parser(std::string_view body, Document& doc, const DocumentLimits& limits)
      : lex_(body), doc_(&doc), arena_(doc.arena.get()), strings_(&doc.strings), limits_(limits),
        own_scratch_(std::make_unique<ParseScratch>()), scratch_(own_scratch_.get()) {
    lex_.Next(tok_);
  }
  // One item of a deferred list, read again from where it starts.
  Parser(std::string_view body, std::pmr::memory_resource* arena, std::deque<std::string>* strings,
         ParseScratch* scratch, const Lexer::State& at, int depth)
      : lex_(body), arena_(arena), strings_(strings), depth_(depth), scratch_(scratch) {
    // Parses one item of a deferred list. doc_ stays null, so only ParseItem can be used. Parsing
    // starts from a saved lexer state, with depth set as it was inside the list so that kMaxDepth
    // applies exactly as in the first read.
    lex_.restore(at);
    lex_.Next(tok_);
  }
  ValueNode ParseItem(bool is_const) { return ParseValue(is_const); }

  void ParseDocument() {
    do {
      ParseDefinition();
    } while (tok_.kind != Tok::Eof);
  }

 private:
  using ItemStart = ListItemStart;

  std::string TokenDesc(const Token& t) const {
    std::string d = KindDesc(t.kind);
    // Names and numbers add their text, as in Name "foo" or Int "12"; strings add their decoded
    // value.
    if (t.kind == Tok::Name || t.kind == Tok::Int || t.kind == Tok::Float)
      d += " \"" + std::string(t.raw) + "\"";
    else if (t.kind == Tok::String || t.kind == Tok::BlockString)
      d += " \"" + std::string(t.Text()) + "\"";
    return d;
  }
  [[noreturn]] void Unexpected() { throw SyntaxError{"Unexpected " + TokenDesc(tok_) + ".", tok_.loc}; }
  void Advance() { lex_.Next(tok_); }
  bool Peek(Tok k) const { return tok_.kind == k; }
  bool PeekKeyword(std::string_view v) const { return tok_.kind == Tok::Name && tok_.raw == v; }
  // Returns the location of the token it consumed, which callers store as the node's location.
  Loc Expect(Tok k) {
    if (tok_.kind != k)
      throw SyntaxError{std::string("Expected ") + KindDesc(k) + ", found " + TokenDesc(tok_) + ".", tok_.loc};
    Loc l = tok_.loc;
    Advance();
    return l;
  }
  bool ExpectOptional(Tok k) {
    if (tok_.kind != k) return false;
    Advance();
    return true;
  }
  void ExpectKeyword(std::string_view v) {
    if (!PeekKeyword(v))
      throw SyntaxError{"Expected \"" + std::string(v) + "\", found " + TokenDesc(tok_) + ".", tok_.loc};
    Advance();
  }
  bool ExpectOptionalKeyword(std::string_view v) {
    if (!PeekKeyword(v)) return false;
    Advance();
    return true;
  }
  // The name is a view into the body, not a copy. A non-name raises "Expected Name, found …"
  // through Expect.
  std::string_view ParseName(Loc* loc = nullptr) {
    if (tok_.kind != Tok::Name) Expect(Tok::Name);
    if (loc) *loc = tok_.loc;
    std::string_view n = tok_.raw;
    Advance();
    return n;
  }
  // Enter and Leave bracket each nesting level. An exception skips Leave, which does not matter
  // because it ends the parse.
  void Enter() {
    if (++depth_ > kMaxDepth)
      throw SyntaxError{"Document is nested too deeply (more than " + std::to_string(kMaxDepth) + " levels).",
                        tok_.loc};
  }
  void Leave() { --depth_; }
  // Each node of the tree counts once, so that a document's memory is bounded before its values
  // are built (a 53 MB list of small objects once took gigabytes).
  void CountNode() {
    // A max_nodes of 0 means no limit.
    if (limits_.max_nodes && ++nodes_ > limits_.max_nodes)
      throw SyntaxError{"Document is too large (more than " + std::to_string(limits_.max_nodes) + " nodes).",
                        tok_.loc};
  }
  void CountItem(std::size_t held) {
    // held is the number of items already gathered. With a limit of 3, the fourth item fails when
    // held is 3.
    if (limits_.max_list_items && held >= limits_.max_list_items)
      throw SyntaxError{"List is too long (more than " + std::to_string(limits_.max_list_items) + " items).",
                        tok_.loc};
  }
  // One slot per depth, created on demand. Enter runs before this call, so nested lists get
  // distinct slots.
  std::vector<ValueNode>& ScratchList() {
    while (scratch_->lists.size() <= static_cast<std::size_t>(depth_)) scratch_->lists.emplace_back();
    return scratch_->lists[depth_];
  }
  // A copy of the gathered items or fields in the document's arena (they are trivially copied
  // and never destroyed one by one).
  template <class T>
  const T* Keep(const std::vector<T>& items) {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
    // An empty vector yields nullptr and allocates nothing.
    if (items.empty()) return nullptr;
    void* at = arena_->allocate(items.size() * sizeof(T), alignof(T));
    std::memcpy(at, items.data(), items.size() * sizeof(T));
    return static_cast<const T*>(at);
  }
  std::vector<ItemStart>& ScratchStarts() {
    while (scratch_->starts.size() <= static_cast<std::size_t>(depth_)) scratch_->starts.emplace_back();
    return scratch_->starts[depth_];
  }
  std::vector<ObjectField>& ScratchFields() {
    while (scratch_->fields.size() <= static_cast<std::size_t>(depth_)) scratch_->fields.emplace_back();
    return scratch_->fields[depth_];
  }

  // Chooses the definition by its first token. A leading string is a description, so only a type
  // system definition can follow it.
  void ParseDefinition() {
    if (Peek(Tok::Name)) {
      std::string_view v = tok_.raw;
      if (v == "query" || v == "mutation" || v == "subscription") return ParseOperation();
      if (v == "fragment") return ParseFragmentDefinition();
      if (v == "schema" || v == "scalar" || v == "type" || v == "interface" || v == "union" || v == "enum" ||
          v == "input" || v == "directive")
        return ParseTypeSystemDefinition();
      if (v == "extend") return ParseTypeSystemExtension();
    } else if (Peek(Tok::BraceL)) {
      return ParseOperation();
    } else if (Peek(Tok::String) || Peek(Tok::BlockString)) {
      return ParseTypeSystemDefinition();
    }
    Unexpected();
  }

  // The shorthand form, a bare selection set, has no keyword, name, variables or directives.
  void ParseOperation() {
    Operation op;
    op.loc = tok_.loc;
    if (Peek(Tok::BraceL)) {
      op.set = ParseSelectionSet();
    } else {
      std::string_view t = tok_.raw;
      if (t == "query") op.type = OpType::Query;
      else if (t == "mutation") op.type = OpType::Mutation;
      else if (t == "subscription") op.type = OpType::Subscription;
      else Unexpected();
      Advance();
      if (Peek(Tok::Name)) op.name = ParseName(&op.name_loc);
      // After '(' at least one variable is required, so "()" fails with "Expected "$", found ")"".
      if (ExpectOptional(Tok::ParenL)) {
        do {
          op.variables.push_back(ParseVariableDefinition());
        } while (!ExpectOptional(Tok::ParenR));
      }
      ParseDirectives(op.directives, false);
      op.set = ParseSelectionSet();
    }
    // The index is the vector's size before the push, which is where the operation lands.
    doc_->definitions.push_back({Definition::Kind::Operation, doc_->operations.size()});
    doc_->operations.push_back(std::move(op));
  }

  VariableDef ParseVariableDefinition() {
    VariableDef v;
    v.loc = Expect(Tok::Dollar);
    v.name = ParseName();
    Expect(Tok::Colon);
    ParseTypeReference(v.type);
    if (ExpectOptional(Tok::Equals)) v.default_value = ParseValue(true);
    ParseDirectives(v.directives, true);
    return v;
  }

  // Example: "[Int!]!" becomes NonNull(List(NonNull(Named Int))). Enter limits nesting such as
  // "[[[[…]]]]".
  void ParseTypeReference(TypeNode& t) {
    Enter();
    t.loc = tok_.loc;
    if (ExpectOptional(Tok::BracketL)) {
      t.kind = TypeNode::Kind::List;
      t.of = std::make_unique<TypeNode>();
      ParseTypeReference(*t.of);
      Expect(Tok::BracketR);
    } else {
      t.kind = TypeNode::Kind::Named;
      t.name = ParseName();
    }
    if (ExpectOptional(Tok::Bang)) {
      // Moves the type parsed so far into a new inner node, then turns t itself into the NonNull
      // around it.
      auto inner = std::make_unique<TypeNode>(std::move(t));
      t.kind = TypeNode::Kind::NonNull;
      t.loc = inner->loc;
      t.name = {};
      t.of = std::move(inner);
    }
    Leave();
  }

  // At least one selection is required; "{}" fails on the '}' with "Expected Name".
  SelectionSet ParseSelectionSet() {
    Enter();
    SelectionSet s;
    s.present = true;
    s.loc = Expect(Tok::BraceL);
    do {
      s.items.emplace_back();
      ParseSelection(s.items.back());
    } while (!ExpectOptional(Tok::BraceR));
    Leave();
    return s;
  }

  void ParseSelection(Selection& sel) {
    CountNode();
    sel.loc = tok_.loc;
    if (ExpectOptional(Tok::Spread)) {
      bool has_type = ExpectOptionalKeyword("on");
      // "... on" always starts a type condition. "..." followed by any other name is a fragment
      // spread. "..." followed by '@' or '{' is an inline fragment without a type.
      if (!has_type && Peek(Tok::Name)) {
        sel.kind = Selection::Kind::FragmentSpread;
        sel.name = ParseName(&sel.name_loc);
        ParseDirectives(sel.directives, false);
        return;
      }
      sel.kind = Selection::Kind::InlineFragment;
      if (has_type) sel.type_condition = ParseName(&sel.type_loc);
      ParseDirectives(sel.directives, false);
      sel.set = ParseSelectionSet();
      return;
    }
    sel.kind = Selection::Kind::Field;
    Loc first_loc;
    std::string_view first = ParseName(&first_loc);
    // "a: b" makes a the alias and b the field name; without a colon, the first name is the field.
    if (ExpectOptional(Tok::Colon)) {
      sel.alias = first;
      sel.name = ParseName(&sel.name_loc);
    } else {
      sel.name = first;
      sel.name_loc = first_loc;
    }
    ParseArguments(sel.args, false);
    ParseDirectives(sel.directives, false);
    if (Peek(Tok::BraceL)) sel.set = ParseSelectionSet();
  }

  // Returns without reading anything when no '(' follows. "()" fails, because at least one
  // argument is required.
  void ParseArguments(std::vector<Argument>& args, bool is_const) {
    if (!ExpectOptional(Tok::ParenL)) return;
    do {
      CountNode();
      Argument a;
      a.loc = tok_.loc;
      a.name = ParseName();
      Expect(Tok::Colon);
      a.value = ParseValue(is_const);
      args.push_back(std::move(a));
    } while (!ExpectOptional(Tok::ParenR));
  }

  void ParseDirectives(std::vector<Directive>& dirs, bool is_const) {
    while (Peek(Tok::At)) {
      Directive d;
      d.loc = tok_.loc;
      Advance();
      d.name = ParseName();
      ParseArguments(d.args, is_const);
      dirs.push_back(std::move(d));
    }
  }

  // Reads one value; is_const refuses variables. Each value counts as one node, and each object
  // field as one more.
  ValueNode ParseValue(bool is_const) {
    CountNode();
    ValueNode v;
    v.loc = tok_.loc;
    switch (tok_.kind) {
      case Tok::BracketL:
        return ParseList(is_const, v);
      case Tok::BraceL:
        Enter();
        Advance();
        v.kind = ValueKind::Object;
        {
          // Fields are gathered in this depth's scratch vector, copied into the arena in one
          // block, and then cleared for the next object at this depth. "{}" is allowed.
          std::vector<ObjectField>& fields = ScratchFields();
          while (!ExpectOptional(Tok::BraceR)) {
            CountNode();
            ObjectField& f = fields.emplace_back();
            f.loc = tok_.loc;
            f.name = ParseName();
            Expect(Tok::Colon);
            f.value = ParseValue(is_const);
          }
          v.SetChildren(Keep(fields), fields.size());
          fields.clear();
        }
        Leave();
        return v;
      case Tok::Int:
      case Tok::Float:
        v.kind = tok_.kind == Tok::Int ? ValueKind::Int : ValueKind::Float;
        v.SetText(tok_.raw);
        Advance();
        return v;
      case Tok::String:
      case Tok::BlockString:
        v.kind = ValueKind::String;
        v.block = tok_.kind == Tok::BlockString;
        if (tok_.owned) {
          // The decoded string moves out of the token into strings_. A deque keeps its elements in
          // place when it grows at the back, so views into earlier strings stay valid.
          strings_->push_back(std::move(tok_.str));
          v.SetText(strings_->back());
        } else {
          v.SetText(tok_.view);
        }
        Advance();
        return v;
      case Tok::Name:
        // true, false and null are values; any other name is an enum value.
        if (tok_.raw == "true" || tok_.raw == "false") {
          v.kind = ValueKind::Boolean;
          v.boolean = tok_.raw == "true";
        } else if (tok_.raw == "null") {
          v.kind = ValueKind::Null;
        } else {
          v.kind = ValueKind::Enum;
          v.SetText(tok_.raw);
        }
        Advance();
        return v;
      case Tok::Dollar:
        if (!is_const) {
          Advance();
          // Counted so that ParseList can tell whether an item held a variable.
          ++variables_;
          v.kind = ValueKind::Variable;
          v.SetText(ParseName());
          return v;
        }
        break;
      default:
        break;
    }
    // Reached by '$' where values must be constant, and by any token that cannot start a value.
    Unexpected();
  }

  ValueNode ParseList(bool is_const, ValueNode v) {
    // Where the list starts, to read it again whole if it cannot stay deferred.
    const Lexer::State at_state = lex_.state();
    const Token at_tok = tok_;
    const std::size_t at_nodes = nodes_, at_variables = variables_;
    Enter();
    Advance();
    v.kind = ValueKind::List;
    const std::size_t threshold = lazy_list_items.load(std::memory_order_relaxed);
    // Deferral also needs every offset to fit the 32 bits of ListItemStart.
    bool may_defer = threshold && lex_.size() <= UINT32_MAX;
    // Gathered in a scratch vector kept per depth, then moved into one exact allocation.
    std::vector<ValueNode>& items = ScratchList();
    std::vector<ItemStart>& starts = ScratchStarts();
    while (!ExpectOptional(Tok::BracketR)) {
      CountItem(items.size());
      const ItemStart start{static_cast<std::uint32_t>(tok_.start), tok_.loc};
      const std::size_t variables = variables_;
      items.push_back(ParseValue(is_const));
      if (!may_defer) continue;
      // A single item that is not an object, or that holds a variable, stops deferral for the
      // whole list.
      if (items.back().kind != ValueKind::Object || variables_ != variables) {
        may_defer = false;
        starts.clear();
        continue;
      }
      starts.push_back(start);
      // Example with a threshold of 256: after the 256th object, the list is deferred once it
      // spans at least lazy_list_bytes from its '['. Otherwise the span is checked again after
      // every later item. A byte threshold of 0 defers as soon as the item count is reached.
      if (starts.size() < threshold) continue;
      // A batch of the size clients send every day is cheaper kept whole: deferring reads each
      // item three times (here, in validation, in coercion).
      if (tok_.start - at_tok.start < lazy_list_bytes.load(std::memory_order_relaxed)) continue;
      // Large enough: the rest is checked item by item and only where each starts is kept (the
      // nodes of the items read so far stay unused in the arena).
      items.clear();
      // The items read so far keep only their starts; ParseDeferred checks the rest of the list.
      const bool deferred = ParseDeferred(is_const, v, starts);
      starts.clear();
      if (deferred) {
        Leave();
        return v;
      }
      // An item that is not an object or holds a variable: the list is read again, whole.
      lex_.restore(at_state);
      // Rewinds to the first item. Resetting nodes_ and variables_ keeps the items read again from
      // being counted twice, and Advance reads the first item's token again.
      tok_ = at_tok;
      nodes_ = at_nodes;
      variables_ = at_variables;
      Advance();
      // Deferral is off for the rest of this list, so it is gathered whole and cannot rewind a
      // second time.
      may_defer = false;
    }
    starts.clear();
    // An empty list "[]" gets no storage and zero children.
    v.SetChildren(Keep(items), items.size());
    items.clear();
    Leave();
    return v;
  }

  // Reads the items after `starts` into a scratch arena dropped after each one. False when an
  // item is not an object or holds a variable.
  bool ParseDeferred(bool is_const, ValueNode& v, const std::vector<ItemStart>& starts) {
    // offsets holds the start of every item; marks holds the location of every kMark-th item, from
    // which Item later recovers the line and column.
    std::vector<std::uint32_t> offsets;
    std::vector<Loc> marks;
    auto add = [&](const ItemStart& s) {
      if (offsets.size() % DeferredList::kMark == 0) marks.push_back(s.loc);
      offsets.push_back(s.offset);
    };
    for (const ItemStart& s : starts) add(s);
    constexpr std::size_t kScratch = 4096;
    auto buffer = std::make_unique<std::byte[]>(kScratch);
    // Each remaining item is parsed into this 4096-byte local buffer, and release rewinds it after
    // every item. The memory used for the checked items therefore stays at about one item's worth,
    // however long the list is.
    std::pmr::monotonic_buffer_resource scratch(buffer.get(), kScratch);
    std::deque<std::string> scratch_strings;
    std::pmr::memory_resource* const list_arena = arena_;
    std::deque<std::string>* const list_strings = strings_;
    // Puts arena_ and strings_ back on every exit, including the false return and a SyntaxError.
    struct Restore {
      Parser& p;
      std::pmr::memory_resource* arena;
      std::deque<std::string>* strings;
      ~Restore() {
        p.arena_ = arena;
        p.strings_ = strings;
      }
    } restore{*this, list_arena, list_strings};
    arena_ = &scratch;
    strings_ = &scratch_strings;
    while (!ExpectOptional(Tok::BracketR)) {
      // The count continues from the items already kept, so the list limit covers the whole list.
      CountItem(offsets.size());
      const ItemStart start{static_cast<std::uint32_t>(tok_.start), tok_.loc};
      const std::size_t variables = variables_;
      const ValueNode item = ParseValue(is_const);
      // The caller then rewinds and reads the whole list again.
      if (item.kind != ValueKind::Object || variables_ != variables) return false;
      add(start);
      scratch.release();
      scratch_strings.clear();
    }
    arena_ = list_arena;
    // The DeferredList goes into the document's arena. It records the body, all offsets, the
    // marks, the depth and is_const, which is everything ItemParse::Item needs to read item i
    // again.
    auto* d = static_cast<DeferredList*>(list_arena->allocate(sizeof(DeferredList), alignof(DeferredList)));
    new (d) DeferredList{lex_.body(), Keep(offsets), Keep(marks), depth_, is_const};
    v.deferred = true;
    v.SetChildren(d, offsets.size());
    return true;
  }

  void ParseFragmentDefinition() {
    Fragment f;
    f.loc = tok_.loc;
    ExpectKeyword("fragment");
    // A fragment named "on" is refused.
    if (PeekKeyword("on")) Unexpected();
    f.name = ParseName(&f.name_loc);
    ExpectKeyword("on");
    f.type_condition = ParseName(&f.type_loc);
    ParseDirectives(f.directives, false);
    f.set = ParseSelectionSet();
    doc_->definitions.push_back({Definition::Kind::Fragment, doc_->fragments.size()});
    doc_->fragments.push_back(std::move(f));
  }

  // Type system definitions are read only so that validation can refuse them by name.
  void AddForeign(std::string name, Loc loc) {
    // The name is kept in quotes, except for "schema", so that validation can put it straight into
    // its message.
    doc_->definitions.push_back({Definition::Kind::Foreign, doc_->foreign.size()});
    doc_->foreign.push_back({std::move(name), loc});
  }
  void SkipDescription() {
    if (Peek(Tok::String) || Peek(Tok::BlockString)) Advance();
  }
  // A leading separator is optional, as in "implements & A & B" or "= | A | B"; at least one name
  // is required.
  void SkipNamedTypeList(Tok sep) {
    ExpectOptional(sep);
    do {
      ParseName();
    } while (ExpectOptional(sep));
  }
  // Reads a description, a name, a type, an optional constant default and constant directives, and
  // keeps none of them.
  void SkipInputValueDef() {
    SkipDescription();
    ParseName();
    Expect(Tok::Colon);
    TypeNode t;
    ParseTypeReference(t);
    if (ExpectOptional(Tok::Equals)) ParseValue(true);
    std::vector<Directive> d;
    ParseDirectives(d, true);
  }
  void SkipArgumentDefs() {
    if (ExpectOptional(Tok::ParenL)) {
      do {
        SkipInputValueDef();
      } while (!ExpectOptional(Tok::ParenR));
    }
  }
  void SkipConstDirectives() {
    std::vector<Directive> d;
    ParseDirectives(d, true);
  }
  // The bodies of type and interface list fields, each with an optional description, arguments, a
  // type and directives. Enum values may not be true, false or null.
  void SkipTypeBody(std::string_view kw) {
    if (kw == "scalar") {
      SkipConstDirectives();
    } else if (kw == "type" || kw == "interface") {
      if (ExpectOptionalKeyword("implements")) SkipNamedTypeList(Tok::Amp);
      SkipConstDirectives();
      if (ExpectOptional(Tok::BraceL)) {
        do {
          SkipDescription();
          ParseName();
          SkipArgumentDefs();
          Expect(Tok::Colon);
          TypeNode t;
          ParseTypeReference(t);
          SkipConstDirectives();
        } while (!ExpectOptional(Tok::BraceR));
      }
    } else if (kw == "union") {
      SkipConstDirectives();
      if (ExpectOptional(Tok::Equals)) SkipNamedTypeList(Tok::Pipe);
    } else if (kw == "enum") {
      SkipConstDirectives();
      if (ExpectOptional(Tok::BraceL)) {
        do {
          SkipDescription();
          if (PeekKeyword("true") || PeekKeyword("false") || PeekKeyword("null"))
            throw SyntaxError{TokenDesc(tok_) + " is reserved and cannot be used for an enum value.", tok_.loc};
          ParseName();
          SkipConstDirectives();
        } while (!ExpectOptional(Tok::BraceR));
      }
    } else if (kw == "input") {
      SkipConstDirectives();
      if (ExpectOptional(Tok::BraceL)) {
        do {
          SkipInputValueDef();
        } while (!ExpectOptional(Tok::BraceR));
      }
    }
  }
  // A schema definition needs braces; an extension may have directives alone. Inside the braces,
  // every entry must be query, mutation or subscription followed by a name.
  void SkipSchemaBody(bool required) {
    SkipConstDirectives();
    if (required || Peek(Tok::BraceL)) {
      Expect(Tok::BraceL);
      do {
        if (!PeekKeyword("query") && !PeekKeyword("mutation") && !PeekKeyword("subscription")) Unexpected();
        Advance();
        Expect(Tok::Colon);
        ParseName();
      } while (!ExpectOptional(Tok::BraceR));
    }
  }

  // The location is that of the description when there is one.
  void ParseTypeSystemDefinition() {
    Loc loc = tok_.loc;
    SkipDescription();
    if (!Peek(Tok::Name)) Unexpected();
    std::string_view kw = tok_.raw;
    if (kw == "schema") {
      Advance();
      SkipSchemaBody(true);
      return AddForeign("schema", loc);
    }
    if (kw == "directive") {
      Advance();
      Expect(Tok::At);
      std::string_view name = ParseName();
      SkipArgumentDefs();
      ExpectOptionalKeyword("repeatable");
      ExpectKeyword("on");
      SkipNamedTypeList(Tok::Pipe);
      return AddForeign("\"" + std::string(name) + "\"", loc);
    }
    if (kw != "scalar" && kw != "type" && kw != "interface" && kw != "union" && kw != "enum" && kw != "input")
      Unexpected();
    Advance();
    std::string_view name = ParseName();
    SkipTypeBody(kw);
    AddForeign("\"" + std::string(name) + "\"", loc);
  }

  // Extensions take no description and cannot extend a directive.
  void ParseTypeSystemExtension() {
    Loc loc = tok_.loc;
    ExpectKeyword("extend");
    if (!Peek(Tok::Name)) Unexpected();
    std::string_view kw = tok_.raw;
    if (kw == "schema") {
      Advance();
      SkipSchemaBody(false);
      return AddForeign("schema", loc);
    }
    if (kw != "scalar" && kw != "type" && kw != "interface" && kw != "union" && kw != "enum" && kw != "input")
      Unexpected();
    Advance();
    std::string_view name = ParseName();
    SkipTypeBody(kw);
    AddForeign("\"" + std::string(name) + "\"", loc);
  }

  Lexer lex_;
  Document* doc_ = nullptr;
  std::pmr::memory_resource* arena_;   // where list items and object fields go
  std::deque<std::string>* strings_;   // where decoded strings go
  // A copy, so the caller's limits need not outlive the parser.
  const DocumentLimits limits_;
  std::size_t nodes_ = 0;
  std::size_t variables_ = 0;  // variables read so far
  Token tok_;
  int depth_ = 0;
  // Declared before scratch_, so it is built first and scratch_ can point into it; it stays empty
  // in an item parser.
  std::unique_ptr<ParseScratch> own_scratch_;
  ParseScratch* scratch_;
};

void PrintString(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += char(c);
        }
    }
  }
  out += '"';
}

void PrintValue(std::string& out, const ValueNode& v) {
  switch (v.kind) {
    case ValueKind::Variable: out += '$'; out += v.raw(); return;
    case ValueKind::Int:
    case ValueKind::Float:
    case ValueKind::Enum: out += v.raw(); return;
    case ValueKind::String: PrintString(out, v.str()); return;
    case ValueKind::Boolean: out += v.boolean ? "true" : "false"; return;
    case ValueKind::Null: out += "null"; return;
    case ValueKind::List: {
      out += '[';
      bool first = true;
      ForEachItem(v, [&](const ValueNode& item) {
        if (!first) out += ", ";
        first = false;
        PrintValue(out, item);
      });
      out += ']';
      return;
    }
    case ValueKind::Object:
      out += '{';
      for (const ObjectField& f : v.fields()) {
        // A field is the first one when its address is the start of the fields array.
        if (&f != v.fields().data()) out += ", ";
        out += f.name;
        out += ": ";
        PrintValue(out, f.value);
      }
      out += '}';
      return;
  }
}

}  // namespace

// kBuffer bytes back the arena that Item parses into. Memory past kBuffer comes from the arena's
// upstream resource.
ItemParse::ItemParse()
    : buffer_(std::make_unique<std::byte[]>(kBuffer)),
      arena_(buffer_.get(), kBuffer),
      scratch_(std::make_unique<ParseScratch>()) {}
ItemParse::~ItemParse() = default;

// Reads item i of a deferred list again. The returned node, and anything it points to in this
// arena or in these strings, is replaced or released by the next call on the same ItemParse.
const ValueNode& ItemParse::Item(const ValueNode& list, std::size_t i) {
  const DeferredList& d = list.deferred_list();
  node_ = {};
  arena_.release();
  strings_.clear();
  // The lexer's state where the item starts, from the nearest saved location: lines are counted
  // as the lexer counts them (CR LF, CR or LF), columns as LocAt counts them.
  const std::size_t from = d.offsets[i / DeferredList::kMark * DeferredList::kMark], to = d.offsets[i];
  const Loc mark = d.marks[i / DeferredList::kMark];
  const char* const text = d.body.data();
  auto columns = [text](std::size_t a, std::size_t b) {
    std::size_t n = 0, p = a;
    // Adds eight columns per word of ASCII; the first word with a high bit set falls through to
    // the byte loop.
    for (; p + 8 <= b; p += 8) {  // ASCII, eight bytes at a time
      std::uint64_t w;
      std::memcpy(&w, text + p, 8);
      if (w & 0x8080808080808080ull) break;
      n += 8;
    }
    for (; p < b; ++p) {
      const unsigned char c = text[p];
      // The same rule as LocAt: one column per lead byte, plus one more for a four-byte lead.
      n += ((c & 0xC0) != 0x80) + (c >= 0xF0);
    }
    return n;
  };
  Lexer::State s;
  // col_pos equal to pos makes LocAt start from the column computed here.
  s.pos = s.col_pos = to;
  s.line = mark.line;
  s.line_start = from;
  const void* lf = memrchr(text + from, '\n', to - from);
  const void* cr = memrchr(text + from, '\r', to - from);
  if (!lf && !cr) {
    s.col = mark.column + columns(from, to);
  } else {
    std::size_t lines = 0;
    for (std::size_t p = from; p < to; ++p) {
      const char c = text[p];
      if (c == '\n') {
        lines += p == from || text[p - 1] != '\r';  // CR LF counts once, at its CR
      } else if (c == '\r') {
        ++lines;
      }
    }
    s.line += lines;
    const std::size_t at_lf = lf ? static_cast<const char*>(lf) - text : 0;
    const std::size_t at_cr = cr ? static_cast<const char*>(cr) - text : 0;
    // The line starts after whichever break comes later. For a CR LF pair that is the LF, so the
    // pair yields a single line start.
    s.line_start = std::max(lf ? at_lf : at_cr, cr ? at_cr : at_lf) + 1;
    s.col = 1 + columns(s.line_start, to);
  }
  // The item parser shares this ItemParse's scratch, which is reused from one item to the next.
  Parser parser(d.body, &arena_, &strings_, scratch_.get(), s, d.depth);
  node_ = parser.ParseItem(d.is_const);
  return node_;
}

std::size_t LazyListItems() { return lazy_list_items.load(std::memory_order_relaxed); }

const Fragment* Document::FindFragment(std::string_view name) const {
  for (const Fragment& f : fragments)
    if (f.name == name) return &f;
  return nullptr;
}

ParseResult Parse(std::string_view text, bool keep_copy, const DocumentLimits& limits) {
  ParseResult r;
  // With keep_copy, the document owns a copy of the text, so every name and string view stays
  // valid after the caller's buffer is gone.
  if (keep_copy) {
    r.doc.source = std::make_unique<std::string>(text);
    text = *r.doc.source;
  }
  try {
    Parser p(text, r.doc, limits);
    p.ParseDocument();
  } catch (const SyntaxError& e) {
    // On a syntax error no definitions are kept, and the location is the first error's.
    r.doc.definitions.clear();
    r.doc.operations.clear();
    r.doc.fragments.clear();
    r.doc.foreign.clear();
    r.error = Error{"Syntax Error: " + e.message, {e.loc}, {}};
  }
  return r;
}

std::string Print(const ValueNode& v) {
  std::string out;
  PrintValue(out, v);
  return out;
}

std::string PrintType(const TypeNode& t) {
  switch (t.kind) {
    case TypeNode::Kind::Named: return std::string(t.name);
    case TypeNode::Kind::List: return "[" + PrintType(*t.of) + "]";
    case TypeNode::Kind::NonNull: return PrintType(*t.of) + "!";
  }
  return {};
}

}  // namespace graphql::ast

namespace graphql {
// Both setters apply to every later parse in the process, read at each list with relaxed loads.
void SetLazyListItems(std::size_t n) { ast::lazy_list_items.store(n, std::memory_order_relaxed); }
void SetLazyListBytes(std::size_t n) { ast::lazy_list_bytes.store(n, std::memory_order_relaxed); }
}  // namespace graphql
