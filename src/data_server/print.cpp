#include "data_server/print.hpp"

#include <cstdio>
#include <string>

namespace data_server {

void Print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void PrintLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  Print(line);
}

}  // namespace data_server
