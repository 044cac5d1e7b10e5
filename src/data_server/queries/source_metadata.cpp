/*
 * Adds the source metadata fields: the shared max-id, by-id and list fields, two fields that read
 * extended rows by one integer argument, and an overview by key over a set of brenks.
 * AddByArgument wraps a plain reader function and returns null without an error when its argument
 * is missing. The overview field accepts brenkIds either as a single integer or as a list,
 * normalizes it with IntegerElements, reads the rows, and prints one summary line before returning
 * them.
 */
#include <string>
#include <utility>
#include <vector>

#include "data_server/print.hpp"
#include "data_server/queries/common.hpp"
#include "models/queries/source_metadata_queries.hpp"
#include "models/types/graphql_types.hpp"
#include "models/types/source_metadata.hpp"

namespace data_server::queries {

namespace {

using models::types::SourceMetadataExtended;

// A field of one integer argument whose absence gives null without an error.
void AddByArgument(graphql::Type& root, std::string name, std::string description, std::string argName,
                   std::vector<SourceMetadataExtended> (*read)(storage::Executor&, std::int64_t)) {
  // argName is captured by copy because the resolver runs long after this function has returned.
  root.AddField({.name = std::move(name),
                 .type = graphql::ListOf(models::types::SourceMetadataExtendedType),
                 .args = {{.name = argName, .type = graphql::Int()}},
                 .description = std::move(description),
                 .resolve = [argName, read](const graphql::ResolveParams& p) -> graphql::Result {
                   auto arg = detail::IntArg(p.args, argName);
                   if (!arg) return graphql::Value();
                   auto project = EnvOf(p).Use();
                   if (!project) return graphql::Result::Error(kNoProjectOpen);
                   // The reader returns rows directly, so neither one-argument field can report a
                   // read error.
                   return graphql::Value::Records(read(*project->db, *arg));
                 }});
}

// The executor has checked the literals, but a list may still carry null elements.
std::optional<std::vector<std::int64_t>> IntegerElements(const graphql::Value& v) {
  std::vector<std::int64_t> out;
  // A single integer stands for a one-element list, as GraphQL input coercion allows for list
  // arguments.
  if (v.IsInt()) {
    out.push_back(v.AsInt());
    return out;
  }
  if (!v.IsList()) return std::nullopt;
  for (const graphql::Value& e : v.AsList()) {
    // One null or non-integer element rejects the whole list instead of being skipped; an empty
    // list gives an empty vector, not nullopt.
    if (!e.IsInt()) return std::nullopt;
    out.push_back(e.AsInt());
  }
  return out;
}

// Example: key 3 with rows {Red, 4, 2} and {Blue, 1, 1} gives "metadata overview of key 3 over
// brenks: [{Red 4 2} {Blue 1 1}]"; with no rows the line ends in "[]".
std::string DiagnosticLine(std::int64_t keyId, const std::vector<SourceMetadataExtended>& rows) {
  std::string line = "metadata overview of key " + std::to_string(keyId) + " over brenks: [";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) line += ' ';
    line += '{' + rows[i].Value + ' ' + std::to_string(rows[i].ValueOccurrences) + ' ' +
            std::to_string(rows[i].SourcesOccurences) + '}';
  }
  line += ']';
  return line;
}

}  // namespace

void QueryHelper::initSourceMetadataQueries() {
  using models::types::SourceMetadata;
  detail::AddMaxId(*queryType, "sourceMetadataMaxId", "Get max or next sourceMetadataID",
                   models::IDKind::kSourceMetadata);
  detail::AddById<SourceMetadata>(*queryType, "sourceMetadataQueryById", "Get sourceMetadata by id",
                                  models::types::SourceMetadataType);
  detail::AddList<SourceMetadata>(*queryType, "sourceMetadataQueryList", "Get a list of all sourceMetadatas",
                                  models::types::SourceMetadataType);
  // The argument is an integer; when it is left out, the field is null rather than an error.
  AddByArgument(*queryType, "sourceMetadataListForReport", "Get sourceMetadata list for report by sourceId",
                "sourceId", &models::queries::SourceMetadataListForReport);
  AddByArgument(*queryType, "sourceMetadataOverviewForKeyId", "Get sourceMetadata overview list for keyId",
                "keyId", &models::queries::SourceMetadataOverviewForKeyID);

  queryType->AddField(
      {.name = "sourceMetadataOverviewForKeyAndBrenksId",
       .type = graphql::ListOf(models::types::SourceMetadataExtendedType),
       .args = {{.name = "keyId", .type = graphql::Int()},
                {.name = "brenkIds", .type = graphql::ListOf(graphql::Int())}},
       .description = "Get sourceMetadata overview list for brenks and keyId",
       .resolve = [](const graphql::ResolveParams& p) -> graphql::Result {
         auto keyId = detail::IntArg(p.args, "keyId");
         auto given = p.args.find("brenkIds");
         // A missing keyId, or a brenkIds that is absent or null, gives null with no error, as the
         // one-argument fields do. Only a malformed brenkIds is an error.
         if (!keyId || given == p.args.end() || given->second.IsNull()) return graphql::Value();
         auto brenkIds = IntegerElements(given->second);
         if (!brenkIds) return graphql::Result::Error("brenkIds must be a list of integers");
         auto project = EnvOf(p).Use();
         if (!project) return graphql::Result::Error(kNoProjectOpen);
         auto rows = models::queries::SourceMetadataOverviewForKeyAndBrenksID(*project->db, *keyId, *brenkIds);
         // The line is printed on every successful call, and before the rows are moved into the
         // result.
         PrintLine(DiagnosticLine(*keyId, rows));
         return graphql::Value::Records(std::move(rows));
       }});
}

}  // namespace data_server::queries
