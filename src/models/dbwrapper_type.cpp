/*
 * Builds, once per process, the GraphQL object type for a project handle; each of its four fields
 * reads a member of the DBWrapper that the completed value points at.
 */
#include "models/dbwrapper_type.hpp"

#include <mutex>
#include <string>

#include "json/writer.hpp"
#include "models/db_wrapper.hpp"

namespace models {

graphql::TypePtr DBWrapperType;

void InitDBWrapperType() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto t = graphql::NewObject("DBWrapper");
    t->AddField({.name = "name", .type = graphql::String(), .get = graphql::Member(&DBWrapper::Name)});
    t->AddField({.name = "uuid",
                 .type = graphql::String(),
                 .get = [](const void* p) -> graphql::Value {
                   return graphql::Value(json::UuidText(static_cast<const DBWrapper*>(p)->UUID));
                 }});
    t->AddField({.name = "status", .type = graphql::String(), .get = graphql::Member(&DBWrapper::Status)});
    t->AddField({.name = "access", .type = graphql::String(), .get = graphql::Member(&DBWrapper::Access)});
    // The type is published only once all four fields are in place.
    DBWrapperType = t;
  });
}

}  // namespace models
