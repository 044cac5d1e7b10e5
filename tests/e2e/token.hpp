/*
 * Builds compact signed tokens for tests. Base64URL encodes bytes without padding, and Hmac
 * returns a keyed digest as raw bytes. Each Make function joins the base64url header and claims
 * with a dot, then appends the encoded signature. MakeToken picks the digest from the alg name,
 * MakeTokenWithHeader always signs with SHA-256, and MakeRS256Token signs with a private key read
 * from a PEM file. When signing cannot happen, the token ends in a bare dot and no error is
 * reported.
 */
#pragma once
// Signed access tokens for tests and benchmarks, made with OpenSSL directly.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace e2e {

inline constexpr std::string_view kVerifyKey = "test-verify-key-6f1c";

inline std::string Base64URL(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  // Each full group of three bytes becomes four characters: the 24 bits are split into four 6-bit
  // alphabet indexes.
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // A tail of one byte gives two characters and a tail of two gives three, with no '=' padding; 4
  // input bytes thus give 6 characters.
  if (bytes.size() - i == 1) {
    unsigned v = b(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

inline std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // len receives the digest's size (32 bytes for SHA-256), so the string holds exactly that many
  // raw bytes.
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &len);
  return std::string(reinterpret_cast<char*>(mac), len);
}

// Compact token: base64url(header) "." base64url(claims) "." base64url(HMAC of alg under key).
// alg "HS256", "HS384" or "HS512" signs; any other gives an empty signature.
inline std::string MakeToken(std::string_view alg, std::string_view claims, std::string_view key = kVerifyKey) {
  std::string header = R"({"alg":")" + std::string(alg) + R"(","typ":"JWT"})";
  std::string signing = Base64URL(header) + "." + Base64URL(claims);
  // An alg other than the three names leaves md null, so the token is the unsigned form
  // "header.claims.".
  const EVP_MD* md = alg == "HS256" ? EVP_sha256() : alg == "HS384" ? EVP_sha384() : alg == "HS512" ? EVP_sha512() : nullptr;
  if (md == nullptr) return signing + ".";
  return signing + "." + Base64URL(Hmac(md, key, signing));
}

// The same with a header of the caller's own, signed with HMAC-SHA256.
inline std::string MakeTokenWithHeader(std::string_view header, std::string_view claims, std::string_view key) {
  std::string signing = Base64URL(header) + "." + Base64URL(claims);
  return signing + "." + Base64URL(Hmac(EVP_sha256(), key, signing));
}

// RS256, signed with the RSA key of the PEM file.
inline std::string MakeRS256Token(std::string_view claims, const std::string& key_file) {
  std::string signing = Base64URL(R"({"alg":"RS256","typ":"JWT"})") + "." + Base64URL(claims);
  FILE* f = std::fopen(key_file.c_str(), "r");
  if (f == nullptr) return signing + ".";
  EVP_PKEY* pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  std::string sig;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t len = 0;
  // The first EVP_DigestSign call passes no buffer and only learns the largest signature length.
  // The second call writes the signature and shrinks len to its real size.
  if (pkey != nullptr && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, pkey) == 1 &&
      EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(signing.data()), signing.size()) == 1) {
    sig.resize(len);
    if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(signing.data()), signing.size()) == 1) {
      sig.resize(len);
    } else {
      sig.clear();
    }
  }
  // Reached on every path once the file opened, so the context and key are freed even when signing
  // failed.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return signing + "." + Base64URL(sig);
}

}  // namespace e2e
