/*
 * Sends a file as the reply body straight onto the connection taken over from the server.
 * ServeFileBody stats the file once, takes the stream and builds a header block whose framing
 * headers are its own. Send then writes that head and the file in 1 MiB pieces read with pread at
 * explicit offsets, so the descriptor's file position is never used. Each write is started on the
 * stream and waited for on the calling thread under a fresh 30-second deadline, and the socket is
 * shut down and closed afterwards. When no connection can be taken, the file is read whole into
 * res.body for the server's usual reply path.
 */
#include "net/file_body.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <vector>

#include "net/detail/beast.hpp"
#include "net/file_reply.hpp"

namespace net {

using namespace detail;

namespace {

constexpr std::size_t kPiece = 1 << 20;
// Set again before each write, so it bounds one piece, not the whole body.
constexpr auto kPieceTimeout = std::chrono::seconds(30);

// Reads errno, so it must be called right after the failing fstat or pread.
utils::Error ReadError(const char* what) {
  return utils::Error(std::string("file body: ") + what + ": " + std::strerror(errno));
}

// Reads up to n bytes at offset; 0 only at the end of the file.
ssize_t ReadAt(int fd, char* buf, std::size_t n, off_t offset) {
  for (;;) {
    // Only an interrupted call is retried; any other error or a byte count goes back to the
    // caller.
    ssize_t k = ::pread(fd, buf, n, offset);
    if (k >= 0 || errno != EINTR) return k;
  }
}

std::string StatusLine(int status) {
  std::string reason(http::obsolete_reason(static_cast<http::status>(status)));
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
}

// The header block: the handler's headers with the framing ones replaced by ours.
std::string HeaderBlock(const Response& res, std::uint64_t size) {
  // The handler's Content-Length, Transfer-Encoding and Connection are dropped, since the length
  // is the file size and the connection is closed after the body. Date is added only when the
  // handler set none.
  std::string out = StatusLine(res.status);
  for (const auto& [name, value] : res.headers.All()) {
    if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
        beast::iequals(name, "Connection")) {
      continue;
    }
    out.append(name).append(": ").append(value).append("\r\n");
  }
  if (!res.headers.Has("Date")) out.append("Date: ").append(HttpDate(std::chrono::system_clock::now())).append("\r\n");
  out.append("Content-Length: ").append(std::to_string(size)).append("\r\n");
  out.append("Connection: close\r\n\r\n");
  return out;
}

// One write from this (non-I/O) thread: started on the stream and waited for here, so that the
// stream's time-out applies.
template <class Stream>
beast::error_code WritePiece(Stream& stream, asio::const_buffer piece) {
  // The completion handler runs on an I/O thread and fulfils the promise; get() blocks here until
  // then, so `done` outlives the handler.
  std::promise<beast::error_code> done;
  auto result = done.get_future();
  beast::get_lowest_layer(stream).expires_after(kPieceTimeout);
  asio::async_write(stream, piece, [&done](beast::error_code ec, std::size_t) { done.set_value(ec); });
  return result.get();
}

template <class Stream>
utils::Result<void> Send(Stream& stream, const std::string& head, int fd, std::uint64_t size, bool with_body) {
  utils::Result<void> err;
  if (beast::error_code ec = WritePiece(stream, asio::buffer(head))) {
    err = utils::Error("file body: " + ec.message());
  } else if (with_body) {
    std::vector<char> buf(kPiece);
    // Each read asks for at most min(kPiece, size - sent). For example, a 2.5 MiB file goes out as
    // 1 MiB, 1 MiB and 0.5 MiB.
    for (std::uint64_t sent = 0; sent < size;) {
      ssize_t k = ReadAt(fd, buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - sent)),
                         static_cast<off_t>(sent));
      if (k <= 0) {
        // The length is promised already: a short body tells the peer that the reply broke.
        err = k < 0 ? ReadError("read") : utils::Error("file body: the file ended early");
        break;
      }
      if (beast::error_code ec = WritePiece(stream, asio::buffer(buf.data(), static_cast<std::size_t>(k)))) {
        err = utils::Error("file body: " + ec.message());
        break;
      }
      sent += static_cast<std::uint64_t>(k);
    }
  }
  // The socket is shut down and closed on every path; errors of these calls are ignored, since
  // `err` is already decided.
  beast::error_code ignore;
  auto& socket = beast::get_lowest_layer(stream).socket();
  socket.shutdown(tcp::socket::shutdown_send, ignore);
  socket.close(ignore);
  return err;
}

}  // namespace

utils::Result<void> ServeFileBody(Request& req, Response& res, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ReadError("stat");
  // The size is fixed here: a file that later grows is sent only up to this size, and one that
  // shrinks ends with "the file ended early".
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const bool with_body = req.method != "HEAD";

  auto conn = req.connection;
  AnyStream stream;
  // No connection, or one that cannot be handed over: the file is read whole into the body
  // instead.
  if (!conn || !conn->Take(stream)) {
    res.body.clear();
    res.body.resize(static_cast<std::size_t>(size));
    std::uint64_t got = 0;
    while (got < size) {
      ssize_t k = ReadAt(fd, res.body.data() + got, static_cast<std::size_t>(size - got), static_cast<off_t>(got));
      if (k <= 0) {
        // On a short read the body is trimmed to the bytes actually read before the error is
        // returned.
        res.body.resize(static_cast<std::size_t>(got));
        return k < 0 ? ReadError("read") : utils::Error("file body: the file ended early");
      }
      got += static_cast<std::uint64_t>(k);
    }
    return utils::Ok();
  }
  // The server's I/O threads run the writes: keep them while the socket is ours.
  std::shared_ptr<void> keep_alive = conn->KeepAlive();
  const std::string head = HeaderBlock(res, size);
  // The stream is a variant; each alternative gets its own Send, and an empty one is an error.
  if (auto* plain = std::get_if<PlainStream>(&stream)) return Send(*plain, head, fd, size, with_body);
  if (auto* tls = std::get_if<TlsStream>(&stream)) return Send(*tls, head, fd, size, with_body);
  return utils::Error("file body: no stream");
}

}  // namespace net
