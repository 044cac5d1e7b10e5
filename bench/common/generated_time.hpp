// Time stamps of generated projects: the same on every run, with milliseconds and an offset so
// that reading and writing them takes the full path of the time format.
#pragma once

#include <cstdint>

#include "json/time.hpp"

namespace bench {

inline json::Time GeneratedTime(std::int64_t i) {
  json::Time t;
  t.unix_seconds = 1700000000 + i * 37;
  t.nanos = static_cast<std::int32_t>((i * 7919) % 1000) * 1000000;
  t.offset_seconds = 3600;
  return t;
}

}  // namespace bench
