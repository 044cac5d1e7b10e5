#pragma once
// Diagnostic lines on standard output, written by the service's one writer (utils/log.hpp).
// Each call is one write, so that lines of concurrent connections never interleave inside a line.
#include <string_view>

namespace data_server {

void Print(std::string_view text);      // without a line end
void PrintLine(std::string_view text);  // followed by one line end
void PrintLine(std::string_view text, std::string_view more);  // both, not joined first, and one line end

}  // namespace data_server
