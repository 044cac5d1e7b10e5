#pragma once
// Times for test data, given by their parts.
#include <cstdint>

#include "json/time.hpp"

namespace testdb {

inline json::Time MakeTime(std::int64_t secs, std::int32_t nanos = 0, std::int32_t offset = 0) {
  json::Time t;
  t.unix_seconds = secs;
  t.nanos = nanos;
  t.offset_seconds = offset;
  return t;
}

}  // namespace testdb
