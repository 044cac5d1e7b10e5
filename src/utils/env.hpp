#pragma once
// Configuration from the environment, with an optional ".env" file loaded once at start.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/result.hpp"

namespace utils {

// Loads ".env" of the working directory into the environment. Variables that are already set
// (even to the empty text) keep their value. A missing, unreadable or malformed file changes
// nothing and prints nothing.
void LoadDotEnv();
// The same for a file at `path`; an error when the file was missing, unreadable or malformed.
Result<void> LoadDotEnvFile(const std::string& path);

// Parses the text of a ".env" file: NAME=VALUE lines, blank lines, "#" comments, an optional
// "export " prefix, 'single-quoted' values taken literally, "double-quoted" values with
// \n \r \t \" \\ escapes (both may span lines), unquoted values trimmed and cut at a " #"
// comment. A later assignment of a name replaces an earlier one. An error naming the line when
// any line is malformed.
Result<std::vector<std::pair<std::string, std::string>>> ParseDotEnv(std::string_view text);

// The value of the variable; unset and empty are alike. When empty, prints
// "<name> is not set in current environment." on standard output and, when required, ends
// the process with status 1.
std::string GetEnvVar(const std::string& name, bool required);
void LoadEnvVar(std::string& target, const std::string& name, bool required);

// A positive whole number from the variable, or `fallback` when it is unset or empty; any other
// text is reported on standard output and the fallback used.
std::uint64_t NumberSetting(const char* name, std::uint64_t fallback);

// Local mode: LOCAL is exactly one of "1", "t", "T", "TRUE", "true", "True". Read at each call.
bool IsLocal();

}  // namespace utils
