/*
 * Registers the fields that open and close the user environment's database connection. Each one
 * answers the environment's snapshot taken after the change, or the failure's text as its error.
 */
#include <string>

#include "data_server/context.hpp"
#include "data_server/mutations/mutation_helper.hpp"
#include "models/dbwrapper_type.hpp"

namespace data_server::mutations {

void MutationHelper::initDBMutations() {
  AddField({.name = "dbOpen",
            .type = models::DBWrapperType,
            .args = {{.name = "name", .type = graphql::String()}, {.name = "uuid", .type = graphql::String()}},
            .description = "Open DB",
            .resolve = [](const graphql::ResolveParams& p) -> graphql::Result {
              env::UserEnv& e = EnvOf(p);
              auto name = p.args.find(std::string_view("name"));
              auto uuid = p.args.find(std::string_view("uuid"));
              // The schema leaves both arguments nullable, so either one may be absent or not a
              // string. That case answers null with no error, and no connection is attempted.
              if (name == p.args.end() || !name->second.IsString() || uuid == p.args.end() ||
                  !uuid->second.IsString()) {
                return graphql::Value();
              }
              // When Connect fails, its text becomes the error and no snapshot is answered.
              if (auto opened = e.Connect(name->second.AsString(), uuid->second.AsString()); !opened.ok()) {
                return graphql::Result::Error(opened.error().Message());
              }
              // The snapshot is taken after Connect, so it reflects the newly opened database.
              return graphql::Value::Record(e.Snapshot());
            }});
  AddField({.name = "dbClose",
            .type = models::DBWrapperType,
            .description = "Close the current DB",
            .resolve = [](const graphql::ResolveParams& p) -> graphql::Result {
              env::UserEnv& e = EnvOf(p);
              // When Disconnect fails, its text is the field's error.
              if (auto closed = e.Disconnect(nullptr); !closed.ok()) {
                return graphql::Result::Error(closed.error().Message());
              }
              // The answer shows the environment as it is after the close.
              return graphql::Value::Record(e.Snapshot());
            }});
}

}  // namespace data_server::mutations
