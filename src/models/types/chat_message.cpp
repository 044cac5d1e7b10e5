/*
 * Maps a chat message to tbl_chat, with the identifier as its primary key.
 */
#include "models/types/chat_message.hpp"

namespace models::types {

const storage::Table<types::ChatMessage>& types::ChatMessage::Schema() {
  // Built once, on the first call, and shared by every later call.
  static const storage::Table<types::ChatMessage> table(std::string(TableName()), {
      {"id", &types::ChatMessage::ID, storage::kPrimaryKey},
      {"author", &types::ChatMessage::Author, 0},
      {"message", &types::ChatMessage::Message, 0},
      {"timestamp", &types::ChatMessage::Timestamp, 0},
  });
  return table;
}

}  // namespace models::types
