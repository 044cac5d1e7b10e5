#pragma once
// Configuration from the environment, with an optional ".env" file loaded once at start.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/result.hpp"

namespace utils {

// Loads ".env" of the working directory into the environment. Variables that are already set
// (even to the empty text) keep their value. A missing file is no fault and says nothing; a file
// that cannot be read, and each line of it that cannot be read (which is skipped: the other lines
// still load), gives one log line naming the file and the line.
void LoadDotEnv();

// A line of a ".env" text that could not be read: its number (from 1) and why.
struct DotEnvFault {
  std::size_t line = 0;
  std::string reason;
  bool operator==(const DotEnvFault&) const = default;
};
struct DotEnvText {
  std::vector<std::pair<std::string, std::string>> vars;
  std::vector<DotEnvFault> faults;
};

// Parses the text of a ".env" file: NAME=VALUE lines, blank lines, "#" comments, an optional
// "export " prefix, 'single-quoted' values taken literally, "double-quoted" values with
// \n \r \t \" \\ escapes (both may span lines), unquoted values trimmed and cut at a " #"
// comment. A later assignment of a name replaces an earlier one. A line that cannot be read is
// skipped with a fault (an unclosed quote costs its own line only), as common dotenv loaders do.
DotEnvText ParseDotEnv(std::string_view text);

// Loads the file at `path` as LoadDotEnv does ".env"; gives one message
// "<path>:<line>: ..." per skipped line, or an error when the file cannot be read (not-found
// when it does not exist).
Result<std::vector<std::string>> LoadDotEnvFile(const std::string& path);

// The value of the variable; unset and empty are alike. When empty, prints
// "<name> is not set in current environment." on standard output and, when required, ends
// the process with status 1. The service's own optional settings (names beginning "TOLVANE_",
// asked for as not required) have defaults: unset, they print nothing.
std::string GetEnvVar(const std::string& name, bool required);
void LoadEnvVar(std::string& target, const std::string& name, bool required);

// A positive whole number from the variable, or `fallback` when it is unset or empty; any other
// text is reported on standard output and the fallback used.
std::uint64_t NumberSetting(const char* name, std::uint64_t fallback);

// Local mode: LOCAL is exactly one of "1", "t", "T", "TRUE", "true", "True". Read at each call.
bool IsLocal();

// When LOCAL holds a text that chooses neither mode plainly (neither a value above nor one of
// "0", "f", "F", "FALSE", "false", "False"), the log line that says cloud mode was chosen and
// which values choose local mode; otherwise nothing. The line, or the empty text.
std::string LocalValueNote();

}  // namespace utils
