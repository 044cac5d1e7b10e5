#include "net/dump.hpp"

#include <strings.h>

#include <algorithm>

#include "net/multipart.hpp"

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

// Escapes control characters and backslashes; at most `limit` characters are written (an escape
// is written whole or not at all), and the bytes of the input left out are counted in a mark.
void AppendEscaped(std::string& out, std::string_view text, std::size_t limit) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t written = 0;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    char esc[4];
    std::size_t n = 0;
    switch (c) {
      case '\\': esc[0] = '\\'; esc[1] = '\\'; n = 2; break;
      case '\n': esc[0] = '\\'; esc[1] = 'n'; n = 2; break;
      case '\r': esc[0] = '\\'; esc[1] = 'r'; n = 2; break;
      case '\t': esc[0] = '\\'; esc[1] = 't'; n = 2; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          esc[0] = '\\';
          esc[1] = 'x';
          esc[2] = kHex[c >> 4];
          esc[3] = kHex[c & 15];
          n = 4;
        } else {
          esc[0] = static_cast<char>(c);
          n = 1;
        }
    }
    if (limit != std::string_view::npos && written + n > limit) break;
    out.append(esc, n);
    written += n;
  }
  if (i < text.size()) out += "...[" + std::to_string(text.size() - i) + " more bytes not shown]";
}

// The file name of the first part of a multipart form body that names one, from what of the
// body has come; empty when none is found there.
std::string FormFileName(const Request& req) {
  if (ParseMediaType(req.headers.Get("Content-Type")).type != "multipart/form-data") return {};
  std::string_view body(req.body);
  body = body.substr(0, std::min(body.size(), kDumpBodyBytes));
  for (std::size_t at = 0; at < body.size();) {
    std::size_t end = body.find("\r\n", at);
    if (end == std::string_view::npos) break;  // a header line cut off by the end of what came
    std::string_view line = body.substr(at, end - at);
    at = end + 2;
    std::size_t colon = line.find(':');
    static constexpr std::string_view kName = "content-disposition";
    if (colon != kName.size() || strncasecmp(line.data(), kName.data(), kName.size()) != 0) continue;
    MediaType disposition = ParseMediaType(line.substr(colon + 1));
    auto it = disposition.params.find("filename");
    if (it == disposition.params.end()) continue;
    // The name without the directories of the sender's machine, as the upload keeps it.
    std::string_view name = it->second;
    if (std::size_t sep = name.find_last_of("/\\"); sep != std::string_view::npos) name.remove_prefix(sep + 1);
    if (!name.empty()) return std::string(name);
  }
  return {};
}

// What stands for the body of an upload: its size and the name of its file, never its bytes.
void AppendUploadSummary(std::string& out, const Request& req) {
  out += "[upload body not shown: ";
  std::string length = req.headers.Get("Content-Length");
  if (!length.empty() && std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    out += length + " bytes";
  } else if (!req.body_pending) {
    out += std::to_string(req.body.size()) + " bytes";
  } else {
    out += "size not announced";
  }
  if (std::string name = FormFileName(req); !name.empty()) {
    out += ", file \"";
    AppendEscaped(out, name, 256);
    out += "\"";
  }
  out += "]";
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
  out.reserve(512 + std::min(req.body.size(), kDumpBodyBytes));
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
  if (req.context.contains(kUploadRouteContext)) {
    AppendUploadSummary(out, req);
  } else {
    AppendEscaped(out, req.body, kDumpBodyBytes);
  }
  return out;
}

}  // namespace net
