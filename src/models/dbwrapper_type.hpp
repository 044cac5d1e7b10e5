#pragma once
// The GraphQL object type "DBWrapper": name, uuid, status and access of a project handle.
#include "graphql/graphql.hpp"

namespace models {

// Built once at start (InitDBWrapperType); read-only afterwards. Values completed as this
// type are records of models::DBWrapper.
extern graphql::TypePtr DBWrapperType;

// Builds DBWrapperType. Runs once: later calls do nothing.
void InitDBWrapperType();

}  // namespace models
