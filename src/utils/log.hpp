#pragma once
// Everything the service writes for people to read goes through spdlog, here.
//
// The process log: until the service log is opened, entries go to standard error; afterwards
// to the service log file. Every entry is "YYYY/MM/DD hh:mm:ss " (local time), the text and a
// line end, written with one write call (the file is opened for appending; standard error is
// written under a lock), so entries of concurrent threads never interleave, also when other
// processes append to the same file.
//
// Standard output: lines for whoever started the process (the desktop application waits for
// the "Port:" line), exactly as given, unbuffered: each call's text has been written, or is
// being written by another printing thread, when the call returns. Each call's text stays
// whole, and the calls of one thread keep their order.
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

#include "utils/result.hpp"

namespace utils {

void Log(std::string_view text);
// Writes the entry and ends the process with status 1.
[[noreturn]] void LogFatal(std::string_view text);

// Opens (creating with permissions 0666 less the file-creation mask) the file at path for
// appending and sends every later entry there.
Result<void> OpenServiceLog(const std::string& path);
// Entries go to standard error again; the file is closed.
void CloseServiceLog();

// "YYYY/MM/DD hh:mm:ss " in local time.
std::string LogPrefix(std::time_t when);

// The text on standard output as it is, without a line end.
void Print(std::string_view text);
// The text and one line end on standard output.
void PrintLine(std::string_view text);
// The two texts one after the other and one line end, without joining them first.
void PrintLine(std::string_view text, std::string_view more);
// The parts one after the other on standard output, together: several lines of one event
// reach a reader at once and together.
void PrintParts(std::initializer_list<std::string_view> parts);

}  // namespace utils
