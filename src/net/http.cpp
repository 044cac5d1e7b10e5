// Request and header helpers; kept free of Beast/Asio so that this file compiles fast.
#include "net/http.hpp"

#include <algorithm>
#include <cctype>

namespace net {

namespace {

// Compares header and coding names without regard to case. Bytes are cast to unsigned char before
// std::tolower, which only accepts values in that range or EOF. Names of different lengths return
// false at once.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

utils::Result<std::string> PercentDecode(std::string_view in, bool plus_is_blank) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+' && plus_is_blank) {
      out.push_back(' ');
    } else if (c == '%') {
      // An escape needs two more bytes. With "%4" at the end, i+2 equals the size, so both digits
      // count as bad and the whole decode fails instead of keeping the '%'. For example, "%41"
      // gives 4*16+1 = 65, which is 'A'.
      int hi = i + 2 < in.size() ? hex(in[i + 1]) : -1;
      int lo = i + 2 < in.size() ? hex(in[i + 2]) : -1;
      if (hi < 0 || lo < 0) return utils::Error("invalid URL escape", utils::Error::Code::kInvalid);
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits; the loop's ++i then moves past the last one.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool TransferCodingsOk(const std::vector<std::string_view>& values) {
  if (values.empty()) return true;
  std::vector<std::string_view> codings;
  for (std::string_view v : values) {
    std::size_t i = 0;
    // The `<=` also visits the empty piece after a trailing comma; empty pieces are dropped below.
    // For example, "gzip, chunked" yields the codings gzip and chunked.
    while (i <= v.size()) {
      std::size_t comma = std::min(v.find(',', i), v.size());
      std::string_view t = v.substr(i, comma - i);
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      // Parameters (";q=...") belong to their coding.
      t = t.substr(0, t.find(';'));
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
      if (!t.empty()) codings.push_back(t);
      i = comma + 1;
    }
  }
  // Codings from all header lines are joined in order, so "chunked" must be the very last one:
  // "chunked, gzip" fails here, and a "chunked" anywhere before the last fails in the loop below.
  if (codings.empty() || !SameName(codings.back(), "chunked")) return false;
  for (std::size_t k = 0; k + 1 < codings.size(); ++k)
    if (SameName(codings[k], "chunked")) return false;
  return true;
}

std::optional<std::string> FirstQueryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pairs, as in "a=1&&b=2", are passed over.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq), true);
    // A key that fails to decode is treated like any other name. A value that fails to decode also
    // moves on to later pairs of the same name.
    if (!key || *key != name) continue;
    auto value = PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (value) return std::move(*value);
  }
  return std::nullopt;
}

void Headers::Add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }

// Removes every earlier value of the name, ignoring case, and then appends it. The header
// therefore moves to the end of the order.
void Headers::Set(std::string name, std::string value) {
  Remove(name);
  items_.emplace_back(std::move(name), std::move(value));
}

void Headers::Remove(std::string_view name) {
  items_.erase(std::remove_if(items_.begin(), items_.end(), [&](const auto& kv) { return SameName(kv.first, name); }),
               items_.end());
}

// Returns a copy of the first match. An absent header and an empty value both give "", so use Has
// to tell them apart.
std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (SameName(k, name)) return v;
  }
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items_) {
    if (SameName(k, name)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(items_.begin(), items_.end(), [&](const auto& kv) { return SameName(kv.first, name); });
}

std::string Request::PathVar(const std::string& name) const {
  auto it = path_vars.find(name);
  return it == path_vars.end() ? std::string() : it->second;
}

std::string Request::QueryParam(std::string_view name) const {
  return FirstQueryValue(query, name).value_or(std::string());
}

}  // namespace net
