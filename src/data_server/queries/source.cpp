/*
 * Adds the source fields: a max/next identifier field, a lookup by id, the coded length per source
 * and the list of all sources. Each resolver gets the project of its request and fails with
 * kNoProjectOpen when none is open. The lookup by id answers a missing source with an empty record
 * rather than an error. The coded length field passes the project's offline flag through to
 * SourcesCodedRangesLength.
 */
#include <utility>

#include "data_server/queries/common.hpp"
#include "models/queries/source_queries.hpp"
#include "models/types/graphql_types.hpp"
#include "models/types/source.hpp"

namespace data_server::queries {

// Unlike the other families, the source fields report a failing read to the client.
void QueryHelper::initSourceQueries() {
  using models::types::Source;
  detail::AddMaxId(*queryType, "sourceMaxId", "Get max or next sourceID", models::IDKind::kSource);

  queryType->AddField({.name = "sourceQueryById",
                       .type = models::types::SourceType,
                       .args = {{.name = "id", .type = graphql::Int()}},
                       .description = "Get source by id",
                       .resolve = [](const graphql::ResolveParams& p) -> graphql::Result {
                         // id is nullable in the schema. Its absence is checked before the
                         // project, so a request without id gets this error even when no project
                         // is open.
                         auto id = detail::IntArg(p.args, "id");
                         if (!id) return graphql::Result::Error("Id not provided");
                         auto project = EnvOf(p).Use();
                         if (!project) return graphql::Result::Error(kNoProjectOpen);
                         // Value-initialized, so an unknown id returns a record whose fields all
                         // hold their defaults.
                         Source out{};
                         utils::Result<void> err = models::queries::FirstByKey(*project->db, out, *id);
                         // No such source is an answer: the empty record.
                         if (!err.ok() && !err.error().IsNotFound()) {
                           return graphql::Result::Error(err.error().Message());
                         }
                         return graphql::Value::Record(std::move(out));
                       }});

  queryType->AddField({.name = "sourceCodedLengthById",
                       .type = graphql::ListOf(models::types::SourceCodedLengthType),
                       .args = {{.name = "id", .type = graphql::Int()}},
                       .description = "Get coded length per source",
                       .resolve = [](const graphql::ResolveParams& p) -> graphql::Result {
                         // An absent or null id is passed on as -1; what -1 selects is left to
                         // SourcesCodedRangesLength.
                         std::int64_t id = detail::IntArg(p.args, "id").value_or(-1);
                         auto project = EnvOf(p).Use();
                         if (!project) return graphql::Result::Error(kNoProjectOpen);
                         auto rows = models::queries::SourcesCodedRangesLength(*project->db, project->offline, id);
                         if (!rows) return graphql::Result::Error(rows.error().Message());
                         return graphql::Value::Records(std::move(*rows));
                       }});

  queryType->AddField({.name = "sourceQueryList",
                       .type = graphql::ListOf(models::types::SourceType),
                       .description = "Get a list of all sources",
                       .resolve = [](const graphql::ResolveParams& p) -> graphql::Result {
                         auto project = EnvOf(p).Use();
                         if (!project) return graphql::Result::Error(kNoProjectOpen);
                         // Unfiltered: every source of the project, in the order ListInOrder
                         // gives, with a read error forwarded as its message.
                         auto rows = models::queries::ListInOrder<Source>(*project->db);
                         if (!rows) return graphql::Result::Error(rows.error().Message());
                         return graphql::Value::Records(std::move(*rows));
                       }});
}

}  // namespace data_server::queries
