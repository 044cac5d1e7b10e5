// File replies to the headers a client sends with a download: Range, If-Range and
// If-Modified-Since. The input's first three lines are those values (an empty line leaves the
// header out), the rest is the file's content.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/harness.hpp"
#include "net/file_reply.hpp"
#include "net/http.hpp"

namespace {

// A Range header is checked against one file size: a satisfiable outcome must come with ranges,
// any other outcome with none, and never more ranges than the bound allows.
void CheckRanges(std::string_view header, std::int64_t size) {
  std::vector<net::ByteRange> ranges;
  net::RangeOutcome outcome = net::ParseRange(header, size, ranges);
  if (outcome == net::RangeOutcome::kSatisfiable && ranges.empty()) fuzz::Fail("satisfiable without a range");
  if (outcome != net::RangeOutcome::kSatisfiable && !ranges.empty()) fuzz::Fail("ranges kept of a refused header");
  if (ranges.size() > net::kMaxRanges) fuzz::Fail("more ranges than the bound");
  for (const auto& r : ranges) {
    // Comparing start with size - length keeps start + length within size without the sum
    // overflowing at large sizes; for size 10, start 8 and length 3 fail because 8 > 7.
    if (r.start < 0 || r.length < 1 || r.start > size - r.length) fuzz::Fail("a range outside the content");
  }
}

// "bytes a-b/size" of a 206 reply, inside the content and matching its body.
void CheckContentRange(const std::string& value, std::int64_t size) {
  long long a = -1, b = -1, total = -1;
  // Fail aborts the run, so a value that does not scan into all three numbers never reaches the
  // bounds test below.
  if (std::sscanf(value.c_str(), "bytes %lld-%lld/%lld", &a, &b, &total) != 3) fuzz::Fail("Content-Range: " + value);
  // The range is inclusive at both ends: with size 10, "bytes 0-9/10" passes, while "bytes
  // 5-10/10" fails because 10 >= 10.
  if (total != size || a < 0 || b < a || b >= size) fuzz::Fail("Content-Range outside the content: " + value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::Text(data, size);
  // An input with fewer than three lines leaves the later headers empty, and an empty line means
  // the header is left out.
  std::string_view range = fuzz::TakeLine(text), if_range = fuzz::TakeLine(text), since = fuzz::TakeLine(text);
  const std::string content(text);
  const auto csize = static_cast<std::int64_t>(content.size());

  // The header is parsed against an empty file, a one-byte file, the real content and a size of
  // 2^40 bytes, so that ranges far past the content are exercised as well.
  for (std::int64_t n : {std::int64_t{0}, std::int64_t{1}, csize, std::int64_t{1} << 40}) CheckRanges(range, n);

  net::Request req;
  req.method = "GET";
  if (!range.empty()) req.headers.Set("Range", std::string(range));
  if (!if_range.empty()) req.headers.Set("If-Range", std::string(if_range));
  if (!since.empty()) req.headers.Set("If-Modified-Since", std::string(since));
  // A fixed modification time keeps the If-Modified-Since and If-Range comparisons the same on
  // every run.
  const auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(1714557630));
  net::Response res;
  net::ServeContent(req, res, "file-1.tvn", modified, content);
  switch (res.status) {
    case 200:
      if (res.body != content) fuzz::Fail("200 without the whole content");
      break;
    case 304:
    case 416:
      break;
    case 206: {
      if (range.empty()) fuzz::Fail("206 without a Range");
      std::string type = res.headers.Get("Content-Type");
      // rfind at position 0 is a prefix test for a multipart reply.
      if (type.rfind("multipart/byteranges; boundary=", 0) == 0) {
        // Every piece inside the content, and not more of them than the bound allows.
        const std::string delimiter = "\r\n--" + type.substr(31) + "\r\nContent-Range: ";
        std::size_t parts = 0;
        // Searching again from at + 1 moves past the delimiter just found.
        for (std::size_t at = res.body.find(delimiter); at != std::string::npos;
             at = res.body.find(delimiter, at + 1)) {
          std::size_t from = at + delimiter.size();
          // The Content-Range value runs up to the next CRLF; when no CRLF follows, npos - from
          // makes substr take the rest of the body.
          CheckContentRange(res.body.substr(from, res.body.find("\r\n", from) - from), csize);
          ++parts;
        }
        // A single range is sent as a plain 206 reply, so a multipart reply must hold at least two
        // parts.
        if (parts < 2 || parts > net::kMaxRanges) fuzz::Fail("multipart reply of " + std::to_string(parts) + " parts");
      } else {
        std::string cr = res.headers.Get("Content-Range");
        CheckContentRange(cr, csize);
        long long a = 0, b = 0;
        // The sscanf result needs no check here, because CheckContentRange has already aborted on
        // a value that does not parse.
        std::sscanf(cr.c_str(), "bytes %lld-%lld", &a, &b);
        // The inclusive range holds b - a + 1 bytes: "bytes 2-5/10" must give the body
        // content.substr(2, 4).
        if (res.body != content.substr(static_cast<std::size_t>(a), static_cast<std::size_t>(b - a + 1))) {
          fuzz::Fail("206 body is not the range it names");
        }
      }
      break;
    }
    default:
      // Any status other than 200, 206, 304 or 416 ends the run.
      fuzz::Fail("status " + std::to_string(res.status));
  }
  return 0;
}
