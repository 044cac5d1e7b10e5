/*
 * Adds the counter, the by-id lookup and the full list for chat messages.
 */
#include "data_server/queries/common.hpp"
#include "models/types/chat_message.hpp"
#include "models/types/graphql_types.hpp"

namespace data_server::queries {

void QueryHelper::initChatQueries() {
  using models::types::ChatMessage;
  // Only the counter asks for the read right. The lookup and the list answer any user who has a
  // project open.
  detail::AddMaxId(*queryType, "chatMessageMaxId", "Get max or next chatMessageID",
                   models::IDKind::kChatMessage, /*needsRead=*/true);
  detail::AddById<ChatMessage>(*queryType, "chatMessageQueryById", "Get chat message by id",
                               models::types::ChatMessageType);
  // Oldest first.
  detail::AddList<ChatMessage>(*queryType, "chatMessageQueryList", "Get a list of all chat messages",
                               models::types::ChatMessageType);
}

}  // namespace data_server::queries
