/*
 * Registers one query field that lists quote counts per brenk as key/value records. It reads the
 * open project's database each time it resolves, and fails with kNoProjectOpen when no project is
 * open.
 */
#include "data_server/queries/common.hpp"
#include "models/queries/brenk_queries.hpp"
#include "models/types/graphql_types.hpp"

namespace data_server::queries {

void QueryHelper::initKeyValueQueries() {
  queryType->AddField({.name = "quoteCountsInBrenksQueryList",
                       .type = graphql::ListOf(models::types::KeyValueType),
                       .description = "Get quote counts for brenks",
                       .resolve = [](const graphql::ResolveParams& p) -> graphql::Result {
                         auto project = EnvOf(p).Use();
                         if (!project) return graphql::Result::Error(kNoProjectOpen);
                         // The reader returns its rows directly, so no read error can reach the
                         // client from this field.
                         return graphql::Value::Records(models::queries::QuoteCountsInBrenks(*project->db));
                       }});
}

}  // namespace data_server::queries
