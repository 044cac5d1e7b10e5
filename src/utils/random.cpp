#include "utils/random.hpp"

#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <stdexcept>

namespace utils {
namespace {

// Fills buf with secure random bytes; OpenSSL first, the kernel generator if OpenSSL fails.
void SecureRandomBytes(unsigned char* buf, std::size_t len) {
  if (RAND_bytes(buf, static_cast<int>(len)) == 1) return;
  std::size_t done = 0;
  while (done < len) {
    const ssize_t got = getrandom(buf + done, len - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("no secure random source available");
    }
    done += static_cast<std::size_t>(got);
  }
}

}  // namespace

std::string RandStringBytesRmndr(int n) {
  std::string out;
  if (n <= 0) return out;
  const auto want = static_cast<std::size_t>(n);
  out.reserve(want);
  // Bytes from 248 up are dropped: 248 is the largest multiple of 62 that fits in a byte, so
  // every character keeps the same chance.
  constexpr unsigned kLimit = 256 - 256 % kTicketAlphabet.size();
  unsigned char buf[64];
  while (out.size() < want) {
    const std::size_t missing = want - out.size();
    const std::size_t ask = missing + missing / 16 + 1 < sizeof buf ? missing + missing / 16 + 1 : sizeof buf;
    SecureRandomBytes(buf, ask);
    for (std::size_t i = 0; i < ask && out.size() < want; ++i) {
      if (buf[i] < kLimit) out.push_back(kTicketAlphabet[buf[i] % kTicketAlphabet.size()]);
    }
  }
  return out;
}

}  // namespace utils
