#pragma once
// Records from the input objects "HighlightInput" and "MemoInput" as a resolver receives them.
#include "graphql/graphql.hpp"
#include "models/types/highlight.hpp"
#include "models/types/memo.hpp"

namespace models::types {

// Takes the key of each column (its API name) only when it holds a value of the expected kind (an integer, a text, a
// time); anything else, and an absent key, leaves the field at its zero value. Never fails.
Highlight HighlightFromMap(const graphql::Map& m);
// "content" is set (to a copy of the text) only when it is a text; otherwise it stays absent.
Memo MemoFromMap(const graphql::Map& m);
// The same from an input object value (of any form), member by member.
Highlight HighlightFromObject(const graphql::Value& object);
Memo MemoFromObject(const graphql::Value& object);

}  // namespace models::types
