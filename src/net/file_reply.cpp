/*
 * Builds file replies in memory. ServeFile reads a whole file and its modification time and passes
 * them to ServeContent. ServeContent answers If-Modified-Since with 304 and picks a Content-Type
 * from the handler, the file name or the first bytes. It answers Range requests, checked first
 * against If-Range, with 206 single or multipart bodies, 416, or the whole content. ParseRange,
 * ParseHttpDate, IfRangeHolds and HttpDate do the header parsing and formatting. Dates are whole
 * seconds in GMT, so every time comparison drops sub-second parts.
 */
#include "net/file_reply.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "utils/ascii.hpp"

namespace net {

namespace {

bool StartsWith(std::string_view data, std::string_view prefix) { return data.substr(0, prefix.size()) == prefix; }

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

}  // namespace

// One comma-separated part at a time, each consumed before the next is looked at: every path
// through the loop moves on, whatever the part holds.
RangeOutcome ParseRange(std::string_view header, int64_t size, std::vector<ByteRange>& out) {
  // Cleared first so that every return leaves only ranges of this header.
  out.clear();
  constexpr std::string_view kPrefix = "bytes=";
  if (!StartsWith(header, kPrefix)) return RangeOutcome::kMalformed;
  header.remove_prefix(kPrefix.size());
  // Digits only, no sign, at most 18 of them, so the value stays below 10^18 and `v * 10` cannot
  // overflow int64.
  auto num = [](std::string_view s, int64_t& v) {
    if (s.empty() || s.size() > 18) return false;
    v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    return true;
  };
  // Nothing is kept of a header that is not answered range by range.
  auto refuse = [&out](RangeOutcome why) {
    out.clear();
    return why;
  };
  // Only non-empty parts count toward kMaxRanges: in "0-1,,2-3" the empty piece is skipped.
  std::size_t parts = 0;
  bool more = true;
  while (more) {
    size_t comma = header.find(',');
    std::string_view part = header.substr(0, comma);
    more = comma != std::string_view::npos;
    // The part and its comma are consumed before any check, so a `continue` never meets the same
    // text again.
    header.remove_prefix(more ? comma + 1 : header.size());
    while (!part.empty() && IsSpace(part.front())) part.remove_prefix(1);
    while (!part.empty() && IsSpace(part.back())) part.remove_suffix(1);
    if (part.empty()) continue;
    if (++parts > kMaxRanges) return refuse(RangeOutcome::kTooMany);
    size_t dash = part.find('-');
    if (dash == std::string_view::npos) return refuse(RangeOutcome::kMalformed);
    std::string_view a = part.substr(0, dash), b = part.substr(dash + 1);
    // With a size of 1000, "-300" gives {700, 300}, "-5000" is clamped to {0, 1000}, and "-0" adds
    // nothing.
    if (a.empty()) {
      // Suffix range: the last n bytes. A suffix of none can never be met; others may be.
      int64_t n;
      if (!num(b, n)) return refuse(RangeOutcome::kMalformed);
      if (n > size) n = size;
      if (n > 0) out.push_back({size - n, n});
      continue;
    }
    int64_t first;
    if (!num(a, first)) return refuse(RangeOutcome::kMalformed);
    // With no end given, as in "500-", the range runs to the last byte.
    int64_t last = size - 1;
    if (!b.empty()) {
      if (!num(b, last)) return refuse(RangeOutcome::kMalformed);
      if (last < first) return refuse(RangeOutcome::kMalformed);
    }
    // A range that starts past the end cannot be met, but other ranges may be.
    if (first >= size) continue;
    if (last >= size) last = size - 1;
    out.push_back({first, last - first + 1});
  }
  // kUnsatisfiable when no part survives. Examples are "bytes=" with nothing after it, or any
  // range against an empty file.
  return out.empty() ? RangeOutcome::kUnsatisfiable : RangeOutcome::kSatisfiable;
}

namespace {

bool ParseHttpDate(const std::string& text, std::time_t& out) {
  std::tm tm{};
  // Accepts only the "Sun, 06 Nov ..." GMT form; timegm reads the fields as UTC.
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end != text.c_str() + text.size()) return false;  // also at a NUL inside
  out = timegm(&tm);
  return true;
}

}  // namespace

bool IfRangeHolds(const std::vector<std::string>& if_range, const std::chrono::system_clock::time_point* modified) {
  // Several If-Range values, or no known modification time, make it fail, which ServeContent
  // answers with the whole content.
  if (if_range.empty()) return true;
  // We give no entity tags, so a tag never matches; a date must name this very modification
  // time (a range of another copy of the file would splice two files together).
  if (if_range.size() != 1 || modified == nullptr) return false;
  std::time_t when;
  if (!ParseHttpDate(if_range[0], when)) return false;
  // to_time_t drops sub-second parts, so a date matches when it names the same second.
  return when == std::chrono::system_clock::to_time_t(*modified);
}

std::string HttpDate(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  // Fixed English names from tables, so the output does not depend on the locale.
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Only the last path component and its final dot count: "archive.tar.gz" gives ".gz", and "A.PNG"
// is lowered to ".png". No dot, or an unknown extension, gives empty, leaving the choice to
// DetectContentType.
std::string TypeByExtension(std::string_view filename) {
  size_t slash = filename.find_last_of('/');
  if (slash != std::string_view::npos) filename.remove_prefix(slash + 1);
  size_t dot = filename.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext = utils::AsciiLower(filename.substr(dot));
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},         {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},   {".csv", "text/csv; charset=utf-8"},
      {".pdf", "application/pdf"},           {".zip", "application/zip"},
      {".gz", "application/gzip"},           {".png", "image/png"},
      {".jpg", "image/jpeg"},                {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                 {".svg", "image/svg+xml"},
      {".webp", "image/webp"},               {".wasm", "application/wasm"},
  };
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return type;
  }
  return {};
}

std::string DetectContentType(std::string_view data) {
  // Only the first 512 bytes are examined.
  if (data.size() > 512) data = data.substr(0, 512);
  // Binary formats first: their magic numbers are exact.
  if (StartsWith(data, std::string_view("SQLite format 3\0", 16))) return "application/octet-stream";
  if (StartsWith(data, "%PDF-")) return "application/pdf";
  if (StartsWith(data, "PK\x03\x04")) return "application/zip";
  if (StartsWith(data, "\x1f\x8b\x08")) return "application/x-gzip";
  if (StartsWith(data, "\x89PNG\x0d\x0a\x1a\x0a")) return "image/png";
  if (StartsWith(data, "\xff\xd8\xff")) return "image/jpeg";
  if (StartsWith(data, "GIF87a") || StartsWith(data, "GIF89a")) return "image/gif";
  if (StartsWith(data, "%!PS-Adobe-")) return "application/postscript";
  if (StartsWith(data, "\xef\xbb\xbf")) return "text/plain; charset=utf-8";

  // Leading white space is skipped only for the markup tests; the magic numbers above must start
  // at offset 0.
  std::string_view t = data;
  while (!t.empty() && IsSpace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  std::string head = utils::AsciiLower(t.substr(0, 16));
  for (const char* tag : {"<!doctype html", "<html", "<head", "<body", "<script", "<div", "<p", "<title"}) {
    std::string_view tg(tag);
    // The tag must be followed by a blank, a '>' or the end of the 16-byte window. So "<p>" and
    // "<p class" match, but "<pre>" does not.
    if (StartsWith(head, tg) && (head.size() == tg.size() || head[tg.size()] == ' ' || head[tg.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }
  // Unlike the tags, this test is case-sensitive.
  if (StartsWith(t, "<?xml")) return "text/xml; charset=utf-8";
  // Text when no byte is a control byte outside the usual white space.
  for (unsigned char c : data) {
    // Tab, line feed, form feed, carriage return and ESC (0x1b) are allowed. Any other byte at or
    // below 0x1f in the window makes the data binary.
    if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

void ServeContent(const Request& req, Response& res, std::string_view name,
                  std::chrono::system_clock::time_point modified, std::string content) {
  const int64_t size = static_cast<int64_t>(content.size());
  // A modification time at or before the epoch counts as unknown: no Last-Modified, no 304, and
  // If-Range cannot hold.
  bool has_time = modified.time_since_epoch().count() > 0;
  if (has_time) {
    res.headers.Set("Last-Modified", HttpDate(modified));
    std::string ims = req.headers.Get("If-Modified-Since");
    std::time_t since;
    // Answered with 304 only for GET and HEAD, and only when the modification second is at or
    // before the client's date. The content headers go because no body follows.
    if (!ims.empty() && (req.method == "GET" || req.method == "HEAD") && ParseHttpDate(ims, since) &&
        std::chrono::system_clock::to_time_t(modified) <= since) {
      res.headers.Remove("Content-Type");
      res.headers.Remove("Content-Length");
      res.WriteHeader(304);
      return;
    }
  }
  // A type the handler set is kept, and the parts of a multipart reply carry it too.
  std::string type = res.headers.Get("Content-Type");
  if (type.empty()) {
    type = TypeByExtension(name);
    if (type.empty()) type = DetectContentType(content);
    res.headers.Set("Content-Type", type);
  }
  res.headers.Set("Accept-Ranges", "bytes");

  std::string range = req.headers.Get("Range");
  std::vector<ByteRange> ranges;
  // kTooMany also stands for "send it whole". It stays when there is no Range header, the method
  // is not GET or HEAD, or If-Range fails. ParseRange returns it past kMaxRanges.
  RangeOutcome outcome = RangeOutcome::kTooMany;
  if (!range.empty() && (req.method == "GET" || req.method == "HEAD") &&
      IfRangeHolds(req.headers.Values("If-Range"), has_time ? &modified : nullptr)) {
    outcome = ParseRange(range, size, ranges);
  }
  if (outcome == RangeOutcome::kTooMany) {
    // No range asked for, a resumed download whose copy is not this one any more, or more
    // pieces than are worth sending apart: the whole content.
    res.WriteHeader(200);
    res.body = std::move(content);
    return;
  }
  if (outcome != RangeOutcome::kSatisfiable) {
    res.headers.Set("Content-Range", "bytes */" + std::to_string(size));
    res.headers.Set("Content-Type", "text/plain; charset=utf-8");
    res.WriteHeader(416);
    res.body = outcome == RangeOutcome::kUnsatisfiable ? "invalid range: failed to overlap" : "invalid range";
    return;
  }
  int64_t total = 0;
  for (const auto& r : ranges) total += r.length;
  // With a size of 100, "0-79,20-99" totals 160 bytes, so the whole content goes out with 200.
  if (total > size) {
    // More bytes asked for than the file has (overlapping ranges): send it whole instead.
    res.WriteHeader(200);
    res.body = std::move(content);
    return;
  }
  auto content_range = [&](const ByteRange& r) {
    return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
           std::to_string(size);
  };
  // With a size of 1000, "bytes=0-99" gives "Content-Range: bytes 0-99/1000" and a 100-byte body.
  if (ranges.size() == 1) {
    res.headers.Set("Content-Range", content_range(ranges[0]));
    res.WriteHeader(206);
    res.body = content.substr(static_cast<size_t>(ranges[0].start), static_cast<size_t>(ranges[0].length));
    return;
  }
  // The boundary is four random_device values written in hex, so it differs from reply to reply.
  std::random_device rd;
  std::ostringstream boundary;
  boundary << std::hex;
  for (int i = 0; i < 4; ++i) boundary << rd();
  std::string b = boundary.str();
  std::string body;
  // Each part is opened by CRLF, "--" and the boundary, then its Content-Range and the content's
  // type, a blank line and the bytes. The closing delimiter adds "--".
  for (const auto& r : ranges) {
    body += "\r\n--" + b + "\r\n";
    body += "Content-Range: " + content_range(r) + "\r\n";
    body += "Content-Type: " + type + "\r\n\r\n";
    body.append(content, static_cast<size_t>(r.start), static_cast<size_t>(r.length));
  }
  body += "\r\n--" + b + "--\r\n";
  res.headers.Set("Content-Type", "multipart/byteranges; boundary=" + b);
  res.WriteHeader(206);
  res.body = std::move(body);
}

void ServeFile(const Request& req, Response& res, const std::string& path) {
  struct stat st{};
  std::ifstream in(path, std::ios::binary);
  // The file is stat'ed after it is opened, and a directory is refused.
  if (!in || ::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    int err = errno;
    res.headers.Set("Content-Type", "text/plain; charset=utf-8");
    res.headers.Set("X-Content-Type-Options", "nosniff");
    // ENOENT, or no errno at all, gives 404; any other errno gives 500 with its text.
    if (err == ENOENT || err == 0) {
      res.WriteHeader(404);
      res.body = "404 page not found";
    } else {
      res.WriteHeader(500);
      res.body = std::string("500 Internal Server Error: ") + std::strerror(err);
    }
    return;
  }
  // The whole file is held in memory, unlike ServeFileBody.
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only whole seconds of the modification time are kept, matching the precision of HTTP dates.
  auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
  ServeContent(req, res, path, modified, std::move(content));
}

}  // namespace net
