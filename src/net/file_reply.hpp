#pragma once
// File replies: whole files, byte ranges and conditional requests.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.hpp"

namespace net {

// Media type of a file name's extension ("" when unknown).
std::string TypeByExtension(std::string_view filename);
// Media type from the first bytes of a content; "application/octet-stream" when nothing fits.
std::string DetectContentType(std::string_view data);
// HTTP date form: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HttpDate(std::chrono::system_clock::time_point t);

// One satisfiable range of a content: `length` bytes (at least one) from `start`.
struct ByteRange {
  int64_t start;
  int64_t length;
};

enum class RangeOutcome {
  kSatisfiable,    // `out` holds the ranges, in the order asked, each inside the content
  kUnsatisfiable,  // well formed, but no range overlaps the content (416)
  kMalformed,      // not a byte-range set (416)
  kTooMany,        // more than kMaxRanges pieces: not worth answering apart (the whole content)
};

// More pieces than this in one request are answered with the whole content: each piece costs
// a part header in the reply, and a header of a megabyte can ask for many thousands.
inline constexpr std::size_t kMaxRanges = 64;

// Parses a Range header value ("bytes=a-b, c-, -n") against a content of `size` bytes. Ranges
// that cannot be met (starting past the end, a suffix of zero bytes) are dropped.
RangeOutcome ParseRange(std::string_view header, int64_t size, std::vector<ByteRange>& out);

// Whether the If-Range values (none: true) let a range of the content modified at `modified`
// (null: time unknown) be sent: only a date naming exactly that second does.
bool IfRangeHolds(const std::vector<std::string>& if_range, const std::chrono::system_clock::time_point* modified);

// Replies with `content` as the file `name` modified at `modified`: status 200, or 206 with one
// range or a multipart/byteranges body for several (ranges only while an If-Range sent names
// this modification time), 416 when no range can be met, 304 when If-Modified-Since is not
// older. Sets Content-Type (extension, else the first bytes, unless the handler set one),
// Last-Modified, Accept-Ranges. Content-Length comes from the body.
void ServeContent(const Request& req, Response& res, std::string_view name,
                  std::chrono::system_clock::time_point modified, std::string content);

// Reads the file at `path` whole and replies with it as ServeContent does. A file that cannot be
// read gives 404 "404 page not found" or 500 with the error text.
void ServeFile(const Request& req, Response& res, const std::string& path);

}  // namespace net
