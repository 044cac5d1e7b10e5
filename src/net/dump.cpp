#include "net/dump.hpp"

#include <algorithm>
#include <strings.h>

namespace net {

namespace {

constexpr std::string_view kRedacted = "[redacted]";

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// One round of %XX decoding, '+' read as a blank; broken escapes stay as they are.
std::string DecodeOnce(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = HexValue(in[i + 1]);
      int lo = HexValue(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i] == '+' ? ' ' : in[i]);
  }
  return out;
}

// Escapes control characters and backslashes; at most `limit` bytes of the input are written.
void AppendEscaped(std::string& out, std::string_view text, std::size_t limit) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t n = std::min(text.size(), limit);
  for (std::size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  if (text.size() > n) out += "...[" + std::to_string(text.size() - n) + " more bytes not shown]";
}

// Plain names are kept beside "[redacted]"; a name with escapes may hide the value itself
// (an encoded '='), so the whole pair goes.
bool PlainName(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  });
}

// The target with the value of every query parameter of a secret name replaced. Pairs are split
// at '&' and ';' alike, as some readers of query text do.
std::string RedactTarget(std::string_view target) {
  std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::string(target);
  std::string out(target.substr(0, q + 1));
  std::string_view query = target.substr(q + 1);
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = std::min(query.find_first_of("&;", start), query.size());
    std::string_view pair = query.substr(start, end - start);
    std::string_view name = pair.substr(0, pair.find('='));
    if (!SecretName(name)) {
      out.append(pair);
    } else if (PlainName(name)) {
      out.append(name);
      out.push_back('=');
      out.append(kRedacted);
    } else {
      out.append(kRedacted);
    }
    if (end < query.size()) out.push_back(query[end]);
    start = end + 1;
  }
  return out;
}

}  // namespace

bool SecretName(std::string_view name) {
  static constexpr std::string_view kWords[] = {"ticket", "token", "authorization", "cookie", "key"};
  // Escapes of escapes too: a name is decoded until it stops changing (a few rounds at most, as
  // each round that changes it makes it shorter).
  std::string text(name);
  for (int round = 0; round < 8; ++round) {
    std::string decoded = DecodeOnce(text);
    if (decoded == text) break;
    text = std::move(decoded);
  }
  std::transform(text.begin(), text.end(), text.begin(), Lower);
  return std::any_of(std::begin(kWords), std::end(kWords),
                     [&](std::string_view w) { return text.find(w) != std::string::npos; });
}

std::string DumpRequest(const Request& req, const std::vector<std::string>& redact) {
  auto redacted = [&](const std::string& name) {
    return SecretName(name) || std::any_of(redact.begin(), redact.end(), [&](const std::string& r) {
             return strcasecmp(r.c_str(), name.c_str()) == 0;
           });
  };
  std::string out;
  out.reserve(512 + std::min(req.body.size(), kDumpBodyBytes) * 2);
  out += req.method + " ";
  AppendEscaped(out, req.target.empty() ? req.path : RedactTarget(req.target), std::string::npos);
  out += " HTTP/1.1\r\n";
  auto line = [&](const std::string& name, const std::string& value) {
    out += name;
    out += ": ";
    if (redacted(name)) {
      out += kRedacted;
    } else {
      AppendEscaped(out, value, std::string::npos);
    }
    out += "\r\n";
  };
  std::string host = req.headers.Get("Host");
  if (!host.empty()) line("Host", host);
  for (const auto& [name, value] : req.headers.All()) {
    if (strcasecmp(name.c_str(), "Host") == 0) continue;
    line(name, value);
  }
  out += "\r\n";
  AppendEscaped(out, req.body, kDumpBodyBytes);
  return out;
}

}  // namespace net
