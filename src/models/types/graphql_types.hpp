#pragma once
// GraphQL object and input types of the records and result rows, built once at start and
// shared, read-only, by the schemas of every connection. Each comes from its record's table
// description: the fields are its columns in order, under their API names, all nullable.
#include "graphql/graphql.hpp"
#include "models/types/record_kinds.hpp"

namespace models::types {

// The object type of each record kind, named after it: HighlightType, GroupBrenkType, ...
// ChatMessageType (see TOLVANE_RECORD_KINDS).
#define TOLVANE_RECORD_TYPE_(Name, ...) extern graphql::TypePtr Name##Type;
TOLVANE_RECORD_KINDS(TOLVANE_RECORD_TYPE_, TOLVANE_RECORD_TYPE_)
#undef TOLVANE_RECORD_TYPE_

// Input objects of the records that batch mutations take.
extern graphql::TypePtr HighlightInputType;
extern graphql::TypePtr MemoInputType;

// Object types of result rows.
extern graphql::TypePtr HighlightCoverageType;
extern graphql::TypePtr HighlightOverviewType;
extern graphql::TypePtr KeyValueType;
extern graphql::TypePtr SourceCodedLengthType;
extern graphql::TypePtr SourceMetadataExtendedType;

// Builds the twenty-one types into the variables above. Runs once: later calls do nothing, so
// tests may call it freely; the start-up calls it before any configuration is read.
void InitGraphQLTypes();

}  // namespace models::types
