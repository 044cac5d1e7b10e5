#pragma once
#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/time.hpp"
#include "json/writer.hpp"
#include "storage/connection.hpp"
#include "storage/mapper.hpp"
#include "storage/result.hpp"

namespace models::types {

// One chat message of the project.
struct ChatMessage {
  std::int64_t ID = 0;
  std::string Author;
  std::string Message;
  json::Time Timestamp;

  static std::string_view TableName() { return "tbl_chat"; }
  static const storage::Table<ChatMessage>& Schema();

  // JSON object with the fields in declared order.
  void WriteJSON(json::Writer& w) const;
  // Strict reading: a value of the wrong JSON type is refused.
  static storage::Result<ChatMessage> FromJSON(const boost::json::value& v);
};

}  // namespace models::types
