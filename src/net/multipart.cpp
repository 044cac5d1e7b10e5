/*
 * Parses media-type header values and finds one file part in a multipart request body.
 * ParseMediaType reads Content-Type and each part's Content-Disposition. FindFormFile walks the
 * body from delimiter to delimiter, reads each part's headers into a Headers list, and returns a
 * view into req.body for the first part whose form-data name matches and whose filename is
 * non-empty. ReadFormFile calls FindFormFile and copies the content out, so its result holds no
 * reference to the body.
 */
#include "net/multipart.hpp"

#include <algorithm>

#include "utils/ascii.hpp"

namespace net {

namespace {

// Also drops a trailing '\r', but not a leading one.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 5987 extended value: charset'language'percent-encoded.
bool DecodeExtended(std::string_view v, std::string& out) {
  // The language between the two quotes is skipped. Only the charsets utf-8 and us-ascii are
  // accepted, in any case; for any other, this returns false and the parameter is dropped. For
  // example, "UTF-8''a%20b" gives "a b".
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return false;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return false;
  std::string charset = utils::AsciiLower(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return false;
  out.clear();
  for (size_t i = q2 + 1; i < v.size(); ++i) {
    if (v[i] == '%') {
      // A '%' needs two following bytes, so "%2" at the end fails the whole value.
      if (i + 2 >= v.size()) return false;
      int hi = Hex(v[i + 1]), lo = Hex(v[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(v[i]);
    }
  }
  return true;
}

std::string BaseName(std::string_view name) {
  // Both separators count: browsers on some systems send a full client-side path.
  size_t cut = name.find_last_of("/\\");
  // For example, "C:\dir\a.txt" gives "a.txt". A name that ends in a separator gives an empty
  // string.
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  return std::string(name);
}

}  // namespace

MediaType ParseMediaType(std::string_view value) {
  MediaType out;
  auto& params = out.params;
  size_t semi = value.find(';');
  out.type = utils::AsciiLower(Trim(value.substr(0, semi)));
  std::map<std::string, std::string> extended;
  // Without a ';' there are no parameters: i starts at the end.
  size_t i = semi == std::string_view::npos ? value.size() : semi + 1;
  while (i < value.size()) {
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == ';')) ++i;
    size_t eq = value.find('=', i);
    // Text with no '=' ends the parsing; the parameters read so far are kept.
    if (eq == std::string_view::npos) break;
    std::string name = utils::AsciiLower(Trim(value.substr(i, eq - i)));
    i = eq + 1;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::string v;
    if (i < value.size() && value[i] == '"') {
      ++i;
      while (i < value.size() && value[i] != '"') {
        // After a backslash, the next byte is taken as it is, so \" does not end the value. A
        // quote that is never closed runs to the end of the header value.
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        v.push_back(value[i]);
        ++i;
      }
      ++i;  // closing quote
      // Anything between the closing quote and the next ';' is ignored.
      size_t next = value.find(';', i);
      i = next == std::string_view::npos ? value.size() : next + 1;
    } else {
      size_t next = value.find(';', i);
      v = std::string(Trim(value.substr(i, next == std::string_view::npos ? std::string_view::npos : next - i)));
      i = next == std::string_view::npos ? value.size() : next + 1;
    }
    // A name ending in '*' is the extended form. It is stored under the name without the star, and
    // only when decoding succeeds.
    if (!name.empty() && name.back() == '*') {
      std::string decoded;
      if (DecodeExtended(v, decoded)) extended[name.substr(0, name.size() - 1)] = decoded;
    } else if (!name.empty()) {
      // When a plain name is repeated, the last value is kept.
      params[name] = v;
    }
  }
  // The extended form wins over the plain one when both are sent.
  for (auto& [k, v] : extended) params[k] = v;
  return out;
}

utils::Result<FormFile> ReadFormFile(const Request& req, std::string_view field) {
  auto found = FindFormFile(req, field);
  if (!found) return found.error();
  FormFile out;
  out.field = std::move(found->field);
  out.filename = std::move(found->filename);
  out.headers = std::move(found->headers);
  out.content = std::string(found->content);
  return out;
}

utils::Result<FormFileView> FindFormFile(const Request& req, std::string_view field) {
  auto fail = [](std::string message) { return utils::Error(std::move(message), utils::Error::Code::kInvalid); };
  MediaType media = ParseMediaType(req.headers.Get("Content-Type"));
  // multipart/mixed is accepted too, although the error text names only form-data.
  if (media.type != "multipart/form-data" && media.type != "multipart/mixed") {
    return fail("request Content-Type isn't multipart/form-data");
  }
  auto b = media.params.find("boundary");
  if (b == media.params.end() || b->second.empty()) return fail("no multipart boundary param in Content-Type");
  const std::string delim = "--" + b->second;
  std::string_view body = req.body;

  // The first delimiter may follow a preamble; it starts a line.
  size_t pos;
  // The body either starts with the delimiter or has it after a CRLF; in both cases pos points at
  // its "--".
  if (body.substr(0, delim.size()) == delim) {
    pos = 0;
  } else {
    pos = body.find("\r\n" + delim);
    if (pos == std::string_view::npos) return fail("multipart: NextPart: EOF");
    pos += 2;
  }
  const std::string next_delim = "\r\n" + delim;
  while (true) {
    size_t after = pos + delim.size();
    // A "--" right after the delimiter marks the closing delimiter. Reaching it means no part
    // matched, which gives a not-found error.
    if (body.substr(after, 2) == "--") return utils::Error("http: no such file", utils::Error::Code::kNotFound);  // closing delimiter
    // Transport padding, then the line end that opens the part.
    while (after < body.size() && (body[after] == ' ' || body[after] == '\t')) ++after;
    if (body.substr(after, 2) != "\r\n") {
      if (after >= body.size()) return fail("multipart: NextPart: unexpected EOF");
      return fail("multipart: NextPart: malformed delimiter line");
    }
    size_t head_start = after + 2;
    size_t head_end = body.find("\r\n\r\n", head_start);
    Headers part_headers;
    size_t content_start;
    // An empty line right after the delimiter line means the part has no headers, and its content
    // starts just after that line.
    if (body.substr(head_start, 2) == "\r\n") {
      content_start = head_start + 2;  // a part without headers
    } else {
      if (head_end == std::string_view::npos) return fail("multipart: NextPart: unexpected EOF in part headers");
      std::string_view head = body.substr(head_start, head_end - head_start);
      size_t li = 0;
      // Lines are split at CRLF only. A line with no colon, or one that starts with a colon, fails
      // the whole request.
      while (li <= head.size()) {
        size_t le = head.find("\r\n", li);
        std::string_view line = head.substr(li, le == std::string_view::npos ? std::string_view::npos : le - li);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
          return fail("multipart: NextPart: malformed MIME header line: " + std::string(line));
        }
        part_headers.Add(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
        if (le == std::string_view::npos) break;
        li = le + 2;
      }
      content_start = head_end + 4;
    }
    // The content stops before the CRLF that precedes the next delimiter, so that CRLF is not part
    // of the file.
    size_t content_end = body.find(next_delim, content_start);
    if (content_end == std::string_view::npos) return fail("multipart: NextPart: unexpected EOF");

    MediaType disposition = ParseMediaType(part_headers.Get("Content-Disposition"));
    auto& disp = disposition.params;
    // operator[] inserts an empty entry for a missing parameter. A part with no filename, or with
    // filename="", is skipped like any other field.
    if (disposition.type == "form-data" && disp["name"] == field && !disp["filename"].empty()) {
      FormFileView out;
      out.field = std::string(field);
      out.filename = BaseName(disp["filename"]);
      out.headers = std::move(part_headers);
      out.content = body.substr(content_start, content_end - content_start);
      return out;
    }
    // Adding 2 skips the CRLF, so pos lands on the next delimiter's "--" as the loop expects.
    pos = content_end + 2;
  }
}

}  // namespace net
