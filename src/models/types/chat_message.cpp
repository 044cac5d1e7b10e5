#include <boost/json/value.hpp>

#include "models/types/chat_message.hpp"
#include "storage/record_json.hpp"

namespace models::types {

const storage::Table<types::ChatMessage>& types::ChatMessage::Schema() {
  static const storage::Table<types::ChatMessage> table(std::string(TableName()), {
      {"id", &types::ChatMessage::ID, storage::kPrimaryKey},
      {"author", &types::ChatMessage::Author, 0},
      {"message", &types::ChatMessage::Message, 0},
      {"timestamp", &types::ChatMessage::Timestamp, 0},
  });
  return table;
}

void types::ChatMessage::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  storage::WriteJSONFields(w, *this);
  w.EndObject();
}

storage::Result<types::ChatMessage> types::ChatMessage::FromJSON(const boost::json::value& v) {
  types::ChatMessage out{};
  if (auto err = storage::ReadJSONFields(v, out)) return *err;
  return out;
}

}  // namespace models::types
