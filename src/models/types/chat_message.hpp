#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "json/time.hpp"
#include "models/types/record.hpp"

namespace models::types {

// One chat message of the project.
struct ChatMessage {
  std::int64_t ID = 0;
  std::string Author;
  std::string Message;
  json::Time Timestamp;

  static std::string_view TableName() { return "tbl_chat"; }
  TOLVANE_RECORD_METHODS(ChatMessage)
};

}  // namespace models::types
