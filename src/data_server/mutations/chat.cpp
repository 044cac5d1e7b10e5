/*
 * Registers the chat fields with AddField and inline resolvers rather than the shared helpers.
 * Create inserts through models::CreateRecord, and remove deletes through models::RemoveRecord.
 */
#include "data_server/mutations/common.hpp"
#include "data_server/mutations/mutation_helper.hpp"
#include "models/types/chat_message.hpp"
#include "models/types/graphql_types.hpp"

namespace data_server::mutations {

// Any user who has the project open may chat: no right is checked. A message is only ever
// inserted; one sent under an identifier that is taken is refused, not merged into the other.
void MutationHelper::initChatMutations() {
  using models::types::ChatMessage;
  using namespace detail;
  AddField({.name = "chatMessageCreateOrUpdate",
            .type = models::types::ChatMessageType,
            .args = {Arg("id", IntNN()), Arg("author", StringNN()), Arg("message", StringNN())},
            .description = "Create a chat message. This never updates, named is only used for client convention.",
            .resolve = [](const graphql::ResolveParams& p) -> graphql::Result {
              env::UserEnv& e = EnvOf(p);
              // The open project handle, or null when none is open; only then is the store
              // reached.
              auto project = e.Use();
              if (!project) return graphql::Result::Error(kNoProjectOpen);
              ChatMessage r;
              // A missing "id" becomes 0 and is passed to CreateRecord with the project's
              // counters.
              r.ID = IntArg(p.args, "id").value_or(0);
              r.Author = StringArg(p.args, "author").value_or("");
              r.Message = StringArg(p.args, "message").value_or("");
              r.Timestamp = WriteTime();
              utils::Result<void> err = models::CreateRecord(*project->db, *project->ids, r);
              // Default options: a failure is not printed and the answer is not reshaped.
              return Answer(err, std::move(r), WriteOptions<ChatMessage>{});
            }});
  AddField({.name = "chatMessageRemove",
            .type = models::types::ChatMessageType,
            .args = {Arg("id", IntNN()), Arg("author", graphql::String()), Arg("message", graphql::String())},
            .description = "Remove a chatMessage",
            .resolve = [](const graphql::ResolveParams& p) -> graphql::Result {
              env::UserEnv& e = EnvOf(p);
              auto id = IntArg(p.args, "id");
              if (!id) return graphql::Value();
              // A non-positive identifier answers the zero message before the project is checked.
              // For example, id -3 gives an empty ChatMessage even with no project open, and the
              // store is never touched.
              if (*id <= 0) return graphql::Value::Record(ChatMessage{});
              auto project = e.Use();
              if (!project) return graphql::Result::Error(kNoProjectOpen);
              auto removed = models::RemoveRecord<ChatMessage>(*project->db, *id);
              // Unlike RemoveResolver, the failure goes straight out as the error without passing
              // through Answer.
              if (!removed) return graphql::Result::Error(removed.error().Message());
              return graphql::Value::Record(std::move(*removed));
            }});
}

}  // namespace data_server::mutations
