#include <string>

#include "data_server/mutations/mutation_helper.hpp"
#include "models/dbwrapper_type.hpp"

namespace data_server::mutations {

void MutationHelper::initDBMutations() {
  AddField({.name = "dbOpen",
            .type = models::DBWrapperType,
            .args = {{.name = "name", .type = graphql::String()}, {.name = "uuid", .type = graphql::String()}},
            .description = "Open DB",
            .resolve = [e = env](const graphql::ResolveParams& p) -> graphql::Result {
              auto name = p.args.find(std::string_view("name"));
              auto uuid = p.args.find(std::string_view("uuid"));
              if (name == p.args.end() || !name->second.IsString() || uuid == p.args.end() ||
                  !uuid->second.IsString()) {
                return graphql::Value();
              }
              if (auto err = e->Connect(name->second.AsString(), uuid->second.AsString())) {
                return graphql::Result::Error(*err);
              }
              return graphql::Value::Record(e->Snapshot());
            }});
  AddField({.name = "dbClose",
            .type = models::DBWrapperType,
            .description = "Close the current DB",
            .resolve = [e = env](const graphql::ResolveParams&) -> graphql::Result {
              if (auto err = e->Disconnect(nullptr)) return graphql::Result::Error(*err);
              return graphql::Value::Record(e->Snapshot());
            }});
}

}  // namespace data_server::mutations
