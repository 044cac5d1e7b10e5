#include "utils/env.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "utils/log.hpp"

namespace utils {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }
bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '.'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

class DotEnvParser {
 public:
  explicit DotEnvParser(std::string_view text) : s_(text) {}

  Result<std::vector<std::pair<std::string, std::string>>> Parse() {
    std::vector<std::pair<std::string, std::string>> out;
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;  // editors on some systems start with a BOM
    while (i_ < s_.size()) {
      SkipBlanks();
      if (i_ >= s_.size()) break;
      if (s_[i_] == '\n') {
        ++i_;
        continue;
      }
      if (s_[i_] == '#') {
        SkipLine();
        continue;
      }
      if (s_.substr(i_, 7) == "export " || s_.substr(i_, 7) == "export\t") {
        i_ += 7;
        SkipBlanks();
      }
      std::string name;
      if (i_ >= s_.size() || !IsNameStart(s_[i_])) return Malformed();
      while (i_ < s_.size() && IsNameChar(s_[i_])) name.push_back(s_[i_++]);
      SkipBlanks();
      if (i_ >= s_.size() || s_[i_] != '=') return Malformed();
      ++i_;
      SkipBlanks();
      std::string value;
      if (i_ < s_.size() && (s_[i_] == '\'' || s_[i_] == '"')) {
        if (!Quoted(value) || !RestOfLineIsEmpty()) return Malformed();
      } else {
        Unquoted(value);
      }
      bool replaced = false;
      for (auto& kv : out) {
        if (kv.first == name) {
          kv.second = value;
          replaced = true;
        }
      }
      if (!replaced) out.emplace_back(std::move(name), std::move(value));
    }
    return out;
  }

 private:
  // The line of the text where reading stopped, counted from 1.
  Error Malformed() const {
    const auto line = 1 + std::count(s_.begin(), s_.begin() + static_cast<std::ptrdiff_t>(std::min(i_, s_.size())), '\n');
    return Error("malformed line " + std::to_string(line), Error::Code::kInvalid);
  }
  void SkipBlanks() {
    while (i_ < s_.size() && IsBlank(s_[i_])) ++i_;
  }
  void SkipLine() {
    while (i_ < s_.size() && s_[i_] != '\n') ++i_;
    if (i_ < s_.size()) ++i_;
  }
  // After a closing quote only blanks and a comment may follow on the line.
  bool RestOfLineIsEmpty() {
    SkipBlanks();
    if (i_ >= s_.size()) return true;
    if (s_[i_] == '\n' || s_[i_] == '#') {
      SkipLine();
      return true;
    }
    return false;
  }
  bool Quoted(std::string& value) {
    const char q = s_[i_++];
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == q) return true;
      if (q == '"' && c == '\\' && i_ < s_.size()) {
        const char e = s_[i_++];
        switch (e) {
          case 'n':
            value.push_back('\n');
            break;
          case 'r':
            value.push_back('\r');
            break;
          case 't':
            value.push_back('\t');
            break;
          case '"':
          case '\\':
            value.push_back(e);
            break;
          default:  // unknown escapes are kept as written
            value.push_back('\\');
            value.push_back(e);
            break;
        }
        continue;
      }
      value.push_back(c);
    }
    return false;  // no closing quote
  }
  void Unquoted(std::string& value) {
    const std::size_t start = i_;
    std::size_t end = start;
    while (end < s_.size() && s_[end] != '\n') ++end;
    std::string_view raw = s_.substr(start, end - start);
    // A '#' after a blank starts a comment; one glued to the text is part of the value.
    if (!raw.empty() && raw[0] == '#' && start > 0 && IsBlank(s_[start - 1])) raw = {};
    for (std::size_t k = 1; k < raw.size(); ++k) {
      if (raw[k] == '#' && IsBlank(raw[k - 1])) {
        raw = raw.substr(0, k);
        break;
      }
    }
    value.assign(Trim(raw));
    i_ = end < s_.size() ? end + 1 : end;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

Result<std::vector<std::pair<std::string, std::string>>> ParseDotEnv(std::string_view text) {
  return DotEnvParser(text).Parse();
}

Result<void> LoadDotEnvFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error(path + ": cannot be opened", Error::Code::kNotFound);
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Error(path + ": cannot be read");
  const std::string text = buf.str();
  auto vars = ParseDotEnv(text);
  if (!vars) return Error(path + ": " + vars.error().Message(), Error::Code::kInvalid);
  for (const auto& [name, value] : *vars) {
    setenv(name.c_str(), value.c_str(), 0);  // 0: a variable already present keeps its value
  }
  return Ok();
}

void LoadDotEnv() { (void)LoadDotEnvFile(".env"); }

std::string GetEnvVar(const std::string& name, bool required) {
  const char* v = std::getenv(name.c_str());
  if (v != nullptr && *v != '\0') return v;
  PrintLine(name + " is not set in current environment.");
  if (required) {
    std::fflush(stdout);
    std::exit(1);
  }
  return {};
}

void LoadEnvVar(std::string& target, const std::string& name, bool required) {
  target = GetEnvVar(name, required);
}

std::uint64_t NumberSetting(const char* name, std::uint64_t fallback) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || *raw == '\0') return fallback;
  std::string_view text(raw);
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v == 0) {
    PrintLine(std::string(name) + " is not a positive whole number: " + std::string(text) + "; using " +
              std::to_string(fallback));
    return fallback;
  }
  return v;
}

bool IsLocal() {
  const char* v = std::getenv("LOCAL");
  if (v == nullptr) return false;
  const std::string_view s(v);
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

}  // namespace utils
