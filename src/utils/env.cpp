#include "utils/env.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>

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

  DotEnvText Parse() {
    DotEnvText out;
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
      const std::size_t start = i_;
      if (auto fault = Assignment(out.vars); !fault.empty()) {
        out.faults.push_back({LineAt(start), std::move(fault)});
        // Reading goes on at the next line. A quote left open would otherwise take every line
        // after it; so it costs its own line only.
        i_ = resume_ == std::string_view::npos ? start : resume_;
        SkipLine();
      }
    }
    return out;
  }

 private:
  // One NAME=VALUE statement from i_; the empty text, or why it cannot be read (resume_ then
  // tells where reading stopped, npos for "at the statement's own line").
  std::string Assignment(std::vector<std::pair<std::string, std::string>>& vars) {
    resume_ = std::string_view::npos;
    if (s_.substr(i_, 7) == "export " || s_.substr(i_, 7) == "export\t") {
      i_ += 7;
      SkipBlanks();
    }
    std::string name;
    if (i_ >= s_.size() || !IsNameStart(s_[i_])) return "expected NAME=VALUE";
    while (i_ < s_.size() && IsNameChar(s_[i_])) name.push_back(s_[i_++]);
    SkipBlanks();
    if (i_ >= s_.size() || s_[i_] != '=') return "expected NAME=VALUE";
    ++i_;
    SkipBlanks();
    std::string value;
    if (i_ < s_.size() && (s_[i_] == '\'' || s_[i_] == '"')) {
      const char quote = s_[i_];
      if (!Quoted(value)) return std::string("the value's ") + (quote == '"' ? "double" : "single") + " quote is not closed";
      if (!RestOfLineIsEmpty()) {
        resume_ = i_;
        return "text after the closing quote";
      }
    } else {
      Unquoted(value);
    }
    for (auto& kv : vars) {
      if (kv.first == name) {
        kv.second = std::move(value);
        return {};
      }
    }
    vars.emplace_back(std::move(name), std::move(value));
    return {};
  }
  // The line of the text at position `at`, counted from 1.
  std::size_t LineAt(std::size_t at) const {
    return 1 + static_cast<std::size_t>(
                   std::count(s_.begin(), s_.begin() + static_cast<std::ptrdiff_t>(std::min(at, s_.size())), '\n'));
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
  std::size_t resume_ = std::string_view::npos;
};

}  // namespace

DotEnvText ParseDotEnv(std::string_view text) { return DotEnvParser(text).Parse(); }

Result<std::vector<std::string>> LoadDotEnvFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int err = errno;
    return Error(path + ": cannot be opened: " + std::strerror(err),
                 err == ENOENT ? Error::Code::kNotFound : Error::Code::kOther);
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Error(path + ": cannot be read");
  const std::string text = buf.str();
  DotEnvText parsed = ParseDotEnv(text);
  for (const auto& [name, value] : parsed.vars) {
    setenv(name.c_str(), value.c_str(), 0);  // 0: a variable already present keeps its value
  }
  std::vector<std::string> messages;
  for (const DotEnvFault& f : parsed.faults) {
    messages.push_back(path + ":" + std::to_string(f.line) + ": line skipped: " + f.reason);
  }
  return messages;
}

void LoadDotEnv() {
  // Named in full: whoever reads the message may not know which directory the service ran in.
  std::error_code ec;
  std::string path = std::filesystem::absolute(".env", ec).string();
  if (ec) path = ".env";
  auto loaded = LoadDotEnvFile(path);
  if (!loaded) {
    if (!loaded.error().IsNotFound()) Log(loaded.error().Message());
    return;
  }
  for (const std::string& m : *loaded) Log(m);
}

std::string GetEnvVar(const std::string& name, bool required) {
  const char* v = std::getenv(name.c_str());
  if (v != nullptr && *v != '\0') return v;
  // An optional setting of the service's own has a default: its absence is no news, and the
  // line below means a missing required variable to whoever reads it.
  if (!required && std::string_view(name).starts_with("TOLVANE_")) return {};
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

std::string LocalValueNote() {
  const char* v = std::getenv("LOCAL");
  if (v == nullptr || *v == '\0' || IsLocal()) return {};
  const std::string_view s(v);
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return {};
  return "LOCAL is \"" + std::string(s) +
         "\", which does not choose local mode: starting in cloud mode. Local mode needs LOCAL to be one of "
         "1, t, T, TRUE, true, True.";
}

}  // namespace utils
