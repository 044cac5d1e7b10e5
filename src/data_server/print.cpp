/*
 * Forwards each of the three print calls unchanged to the utils writer of the same name.
 */
#include "data_server/print.hpp"

#include "utils/log.hpp"

namespace data_server {

void Print(std::string_view text) { utils::Print(text); }

void PrintLine(std::string_view text) { utils::PrintLine(text); }

void PrintLine(std::string_view text, std::string_view more) { utils::PrintLine(text, more); }

}  // namespace data_server
