// Multipart uploads and file replies over real sockets.
#include <gtest/gtest.h>

#include <fstream>

#include "net/file_reply.hpp"
#include "net/multipart.hpp"
#include "support.hpp"
#include "support/result.hpp"

namespace {

// Part builds one multipart body part: a "--boundary" line, Content-Disposition and Content-Type
// headers, a blank line, the content, then CRLF. That CRLF belongs to the next delimiter line, so
// callers must always follow a part with another Part or with the closing "--boundary--". Type
// defaults to application/octet-stream, which the expected replies echo back when a case names no
// type.
std::string Part(const std::string& boundary, const std::string& disposition, const std::string& content,
                 const std::string& type = "application/octet-stream") {
  return "--" + boundary + "\r\nContent-Disposition: " + disposition + "\r\nContent-Type: " + type + "\r\n\r\n" +
         content + "\r\n";
}

// FormTest serves one /upload route on a test server, and each Upload opens a fresh client
// connection, so cases share no connection state.
class FormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler echoes the file part named tvnFile as "filename|Content-Type|content", or
    // "error: " plus the message when ReadFormFile fails. Every case, good or bad, is then checked
    // by comparing one reply body, and the "|" separators show which field differs.
    router_.Handle("/upload", [](net::Request& req, net::Response& res) {
      auto f = net::ReadFormFile(req, "tvnFile");
      if (!f) {
        res.Write("error: " + f.error().Message());
        return;
      }
      res.Write(f->filename + "|" + f->headers.Get("Content-Type") + "|" + f->content);
    });
    // The route has to be in the router before the server is built from it, so registration comes
    // first.
    server_ = std::make_unique<nettest::TestServer>(router_);
  }

  std::string Upload(const std::string& content_type, const std::string& body) {
    net::HttpClient client("127.0.0.1", server_->Port());
    net::Headers h;
    // An empty content_type sends no Content-Type header at all, which is how the "no content
    // type" case differs from a header with an empty value.
    if (!content_type.empty()) h.Add("Content-Type", content_type);
    net::HttpReply reply;
    // A transport failure is recorded as a failure without stopping the test, and Upload still
    // returns whatever body the reply holds.
    EXPECT_OK(client.Do("POST", "/upload", h, body, reply));
    return reply.body;
  }

  net::Router router_;
  std::unique_ptr<nettest::TestServer> server_;
};

TEST_F(FormTest, Cases) {
  const std::string b = "XyZ123";
  const std::string mp = "multipart/form-data; boundary=" + b;
  // The explicit length keeps the embedded NUL and the bytes after it, which a plain literal
  // conversion would cut off. The content also holds CRLF, "--" and the boundary minus its last
  // character, so a parser that matched a partial delimiter would end the file early.
  const std::string binary("SQLite format 3\0\r\n--XyZ12\r\n\xff", 29);
  // Each case sends a raw Content-Type and body and expects an exact reply. Good uploads come back
  // as "name|type|content", with the directory part of the filename stripped and filename* taking
  // precedence over filename. In the "other fields first" case, the preamble and a tvnFile part
  // without a filename are both passed over. Bad requests come back as the error text.
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
    std::string want;
  } cases[] = {
      {"plain file", mp, Part(b, "form-data; name=\"tvnFile\"; filename=\"p.tvn\"", "abc") + "--" + b + "--\r\n",
       "p.tvn|application/octet-stream|abc"},
      {"binary content with line ends and a near-boundary", mp,
       Part(b, "form-data; name=\"tvnFile\"; filename=\"p.tvn\"", binary) + "--" + b + "--\r\n",
       "p.tvn|application/octet-stream|" + binary},
      {"directory part removed (slashes)", mp,
       Part(b, "form-data; name=\"tvnFile\"; filename=\"../../etc/My Project.tvn\"", "x") + "--" + b + "--\r\n",
       "My Project.tvn|application/octet-stream|x"},
      {"directory part removed (backslashes)", mp,
       Part(b, "form-data; name=\"tvnFile\"; filename=\"C:\\\\Users\\\\me\\\\p.tvn\"", "x") + "--" + b + "--\r\n",
       "p.tvn|application/octet-stream|x"},
      {"other fields first, preamble, quoted boundary", "multipart/form-data; boundary=\"" + b + "\"",
       "preamble\r\n" + Part(b, "form-data; name=\"name\"", "value", "text/plain") +
           Part(b, "form-data; name=\"tvnFile\"", "a value, not a file", "text/plain") +
           Part(b, "form-data; name=\"tvnFile\"; filename=\"f.tvn\"", "data", "text/plain") + "--" + b + "--\r\n",
       "f.tvn|text/plain|data"},
      {"extended file name", mp,
       Part(b, "form-data; name=\"tvnFile\"; filename=\"x.tvn\"; filename*=UTF-8''%C3%A4rger.tvn", "u") + "--" + b +
           "--\r\n",
       "\xc3\xa4rger.tvn|application/octet-stream|u"},
      {"missing field", mp, Part(b, "form-data; name=\"other\"; filename=\"p.tvn\"", "abc") + "--" + b + "--\r\n",
       "error: http: no such file"},
      {"not multipart", "application/json", "{}", "error: request Content-Type isn't multipart/form-data"},
      {"no content type", "", "", "error: request Content-Type isn't multipart/form-data"},
      {"no boundary", "multipart/form-data", "x", "error: no multipart boundary param in Content-Type"},
      {"truncated body", mp, "--" + b + "\r\nContent-Disposition: form-data; name=\"tvnFile\"; filename=\"p\"\r\n\r\nab",
       "error: multipart: NextPart: unexpected EOF"},
      {"no delimiter at all", mp, "garbage", "error: multipart: NextPart: EOF"},
      {"bad header line", mp, "--" + b + "\r\nno colon here\r\n\r\nx\r\n--" + b + "--\r\n",
       "error: multipart: NextPart: malformed MIME header line: no colon here"},
  };
  for (const auto& c : cases) {
    // All cases run in one test, so the trace tags each failure with its case name.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Upload(c.content_type, c.body), c.want);
  }
}

// The expectations pin sniffing: an SQLite header and other binary map to octet-stream, JSON text
// counts only as plain text, leading blanks before a DOCTYPE still give HTML, and empty input is
// text. TypeByExtension knows .json but gives "" for .tvn.
TEST(ContentType, Sniffing) {
  struct Case {
    std::string data;
    const char* want;
  } cases[] = {
      {std::string("SQLite format 3\0\x10\x00", 18), "application/octet-stream"},
      {"%PDF-1.7 ...", "application/pdf"},
      {"PK\x03\x04rest", "application/zip"},
      {"{\"a\": [1, 2]}\n", "text/plain; charset=utf-8"},
      {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {std::string("\x01\x02\x03\x00", 4), "application/octet-stream"},
      {"", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(net::DetectContentType(c.data), c.want) << c.data;
  EXPECT_EQ(net::TypeByExtension("export.json"), "application/json");
  EXPECT_EQ(net::TypeByExtension("temp-projects/file-123.tvn"), "");
}

// FileTest writes two files into the test certificate's directory. text_ holds 20 ASCII bytes, so
// ranges can be read off by eye. db_ holds 120 bytes: the 20-byte header string plus 100 NULs.
// /missing points at a path that is never created.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = nettest::TestCertificate().dir;
    text_ = dir_ + "/file-1.tvn";
    // The temporary ofstream is flushed and closed at the end of the statement, so the file is
    // complete before the server starts.
    std::ofstream(text_, std::ios::binary) << "0123456789abcdefghij";
    db_ = dir_ + "/file-2.tvn";
    std::ofstream(db_, std::ios::binary) << std::string("SQLite format 3\0\x10\x00\x01\x01", 20) << std::string(100, '\0');
    router_.Handle("/text", [this](net::Request& req, net::Response& res) { net::ServeFile(req, res, text_); });
    router_.Handle("/db", [this](net::Request& req, net::Response& res) { net::ServeFile(req, res, db_); });
    router_.Handle("/missing", [this](net::Request& req, net::Response& res) {
      net::ServeFile(req, res, dir_ + "/no-such-file");
    });
    server_ = std::make_unique<nettest::TestServer>(router_);
  }

  // Range and If-Modified-Since are added only when given, so an empty argument means the header
  // is absent, not present and empty.
  net::HttpReply Get(const std::string& target, const std::string& range = "", const std::string& ims = "") {
    net::Headers h;
    if (!range.empty()) h.Add("Range", range);
    if (!ims.empty()) h.Add("If-Modified-Since", ims);
    return GetWith(target, h);
  }
  net::HttpReply GetWith(const std::string& target, const net::Headers& h) {
    net::HttpClient client("127.0.0.1", server_->Port());
    net::HttpReply reply;
    EXPECT_OK(client.Do("GET", target, h, "", reply));
    return reply;
  }

  std::string dir_, text_, db_;
  net::Router router_;
  std::unique_ptr<nettest::TestServer> server_;
};

// A plain GET gets all 120 bytes with Accept-Ranges and no Content-Disposition. Its Last-Modified
// has the fixed 29-character HTTP date form. Sending that exact value back as If-Modified-Since
// gives 304 with no body, while a date long before the file was written gives 200 again.
TEST_F(FileTest, WholeFile) {
  auto r = Get("/db");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 120u);
  EXPECT_EQ(r.headers.Get("Content-Length"), "120");
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.headers.Get("Accept-Ranges"), "bytes");
  EXPECT_FALSE(r.headers.Has("Content-Disposition"));
  std::string modified = r.headers.Get("Last-Modified");
  EXPECT_EQ(modified.size(), 29u) << modified;  // "Mon, 02 Jan 2006 15:04:05 GMT"
  EXPECT_EQ(modified.substr(26), "GMT");
  // Not modified since then: 304 without a body.
  auto again = Get("/db", "", modified);
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(Get("/db", "", "Mon, 02 Jan 2006 15:04:05 GMT").status, 200);
  EXPECT_EQ(Get("/missing").status, 404);
}

TEST_F(FileTest, Ranges) {
  struct Case {
    const char* range;
    int status;
    const char* body;
    const char* content_range;
  } cases[] = {
      {"bytes=0-4", 206, "01234", "bytes 0-4/20"},
      {"bytes=15-", 206, "fghij", "bytes 15-19/20"},
      {"bytes=-3", 206, "hij", "bytes 17-19/20"},
      {"bytes=18-100", 206, "ij", "bytes 18-19/20"},
      {"bytes=30-40", 416, "invalid range: failed to overlap", "bytes */20"},
      {"bytes=abc", 416, "invalid range", "bytes */20"},
      {"bytes=5-2", 416, "invalid range", "bytes */20"},
      {"items=0-1", 416, "invalid range", "bytes */20"},
      {"bytes=30-40, 0-1", 206, "01", "bytes 0-1/20"},
      // A suffix of no bytes can never be met: alone it is refused, beside others it is dropped.
      {"bytes=-0", 416, "invalid range: failed to overlap", "bytes */20"},
      {"bytes=-0,-0, 30-", 416, "invalid range: failed to overlap", "bytes */20"},
      {"bytes=-0, 0-1", 206, "01", "bytes 0-1/20"},
      {"bytes=2-3,-0", 206, "23", "bytes 2-3/20"},
      {"bytes=-00000", 416, "invalid range: failed to overlap", "bytes */20"},
  };
  // Status, body and Content-Range are checked together; on 416 the body is the error text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto r = Get("/text", c.range);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers.Get("Content-Range"), c.content_range);
  }
}

// Three ranges give a multipart/byteranges reply. The boundary is read from the Content-Type and
// the expected body is rebuilt piece by piece: each part opens with CRLF, the delimiter and its
// own Content-Range and Content-Type, and "--boundary--" closes the whole. The suffix -2 resolves
// to 18-19. Content-Length must equal the rebuilt size exactly.
TEST_F(FileTest, MultipleRanges) {
  auto r = Get("/text", "bytes=0-1, 5-6,-2");
  EXPECT_EQ(r.status, 206);
  std::string type = r.headers.Get("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  // rfind(prefix, 0) == 0 means the type starts with the prefix; asserting it keeps the substr
  // below from running on an unexpected type.
  ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
  std::string b = type.substr(prefix.size());
  std::string want;
  for (auto [range, bytes] : {std::pair{"0-1", "01"}, std::pair{"5-6", "56"}, std::pair{"18-19", "ij"}}) {
    want += "\r\n--" + b + "\r\nContent-Range: bytes " + range + "/20\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
            bytes;
  }
  want += "\r\n--" + b + "--\r\n";
  EXPECT_EQ(r.body, want);
  EXPECT_EQ(r.headers.Get("Content-Length"), std::to_string(want.size()));
}

// A resumed download names the copy it holds: a range of another copy would splice two files.
TEST_F(FileTest, IfRangeSendsRangesOfTheSameCopyOnly) {
  std::string modified = Get("/text").headers.Get("Last-Modified");
  ASSERT_FALSE(modified.empty());
  // The range is honored only when If-Range equals the current Last-Modified. An older date, a
  // strong or weak entity tag, or an unparsable value all yield the whole file with 200.
  struct Case {
    std::string if_range;
    int status;
    const char* body;
  } cases[] = {
      {modified, 206, "01234"},
      {"Mon, 02 Jan 2006 15:04:05 GMT", 200, "0123456789abcdefghij"},
      {"\"an-entity-tag\"", 200, "0123456789abcdefghij"},
      {"W/\"weak\"", 200, "0123456789abcdefghij"},
      {"yesterday", 200, "0123456789abcdefghij"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.if_range);
    net::Headers h;
    h.Add("Range", "bytes=0-4");
    h.Add("If-Range", c.if_range);
    auto r = GetWith("/text", h);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

// Each piece of a multipart reply costs a part header: many small pieces get the whole file.
TEST_F(FileTest, TooManyRangesGetTheWholeFile) {
  // ranges(n) builds "bytes=0-0,0-0,..." with n copies, each asking for the first byte.
  auto ranges = [](std::size_t n) {
    std::string h = "bytes=";
    for (std::size_t i = 0; i < n; ++i) h += (i ? ",0-0" : "0-0");
    return h;
  };
  // Exactly kMaxRanges pieces are still served as a multipart reply. One more gets the whole
  // 120-byte file with 200 rather than a refusal.
  auto most = Get("/db", ranges(net::kMaxRanges));
  EXPECT_EQ(most.status, 206);
  EXPECT_EQ(most.headers.Get("Content-Type").rfind("multipart/byteranges; boundary=", 0), 0u);
  auto more = Get("/db", ranges(net::kMaxRanges + 1));
  EXPECT_EQ(more.status, 200);
  EXPECT_EQ(more.body.size(), 120u);
}

}  // namespace
