#pragma once
// GraphQL object and input types of the records and result rows, built once at start and
// shared, read-only, by the schemas of every connection.
#include "graphql/graphql.hpp"

namespace models::types {

extern graphql::TypePtr ChatMessageType;
extern graphql::TypePtr GroupType;
extern graphql::TypePtr GroupBrenkType;
extern graphql::TypePtr HighlightType;
extern graphql::TypePtr HighlightInputType;
extern graphql::TypePtr HighlightCoverageType;
extern graphql::TypePtr HighlightOverviewType;
extern graphql::TypePtr KeyValueType;
extern graphql::TypePtr MemoInputType;
extern graphql::TypePtr MemoType;
extern graphql::TypePtr PreferenceType;
extern graphql::TypePtr QuestionType;
extern graphql::TypePtr QuestionAnswerType;
extern graphql::TypePtr BrenkType;
extern graphql::TypePtr BrenkShortcutKeyType;
extern graphql::TypePtr SourceType;
extern graphql::TypePtr SourceCodedLengthType;
extern graphql::TypePtr SourceMetadataType;
extern graphql::TypePtr SourceMetadataExtendedType;
extern graphql::TypePtr SourceMetadataKeyType;
extern graphql::TypePtr SourceMetadataValueType;

// Builds the twenty-one types into the variables above. Runs once: later calls do nothing, so
// tests may call it freely; the start-up calls it before any configuration is read.
void InitGraphQLTypes();

}  // namespace models::types
