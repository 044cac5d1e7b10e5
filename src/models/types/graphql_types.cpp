/*
 * Builds the GraphQL object and input types for the records from their storage schemas and keeps
 * them in global pointers. Each column becomes one field under its API name, with the scalar that
 * matches its storage kind, and a brenk also gets a highlights list field. InitGraphQLTypes must
 * run before any of these pointers is used, and it runs the build only once.
 */
#include "models/types/graphql_types.hpp"

#include <memory>
#include <mutex>
#include <variant>

#include "models/types/records.hpp"

namespace models::types {

// Declares one global type pointer per record kind in the list, each null until Build runs.
#define TOLVANE_RECORD_TYPE_(Name, ...) graphql::TypePtr Name##Type;
TOLVANE_RECORD_KINDS(TOLVANE_RECORD_TYPE_, TOLVANE_RECORD_TYPE_)
#undef TOLVANE_RECORD_TYPE_
graphql::TypePtr HighlightInputType;
graphql::TypePtr MemoInputType;
graphql::TypePtr HighlightCoverageType;
graphql::TypePtr HighlightOverviewType;
graphql::TypePtr KeyValueType;
graphql::TypePtr SourceCodedLengthType;
graphql::TypePtr SourceMetadataExtendedType;

namespace {

graphql::TypePtr ScalarOf(storage::Kind kind) {
  switch (kind) {
    case storage::Kind::kInt: return graphql::Int();
    case storage::Kind::kFloat: return graphql::Float();
    case storage::Kind::kText: return graphql::String();
    case storage::Kind::kBool: return graphql::Boolean();
    case storage::Kind::kTime: return graphql::DateTime();
  }
  // Reached only for a kind value outside the listed enumerators, which then shows as a string.
  return graphql::String();
}

// Fields a record shows besides its columns (none unless specialised below).
template <class T>
void AddOwnFields(graphql::Type&) {}

// A list that was never filled is shown as an empty list, not null. Needs HighlightType.
template <>
void AddOwnFields<Brenk>(graphql::Type& t) {
  t.AddField({.name = "highlights",
              .type = graphql::ListOf(HighlightType),
              .get = [](const void* p) -> graphql::Value {
                const auto& b = *static_cast<const Brenk*>(p);
                graphql::List items;
                if (b.Highlights) {
                  items.reserve(b.Highlights->size());
                  for (const Highlight& h : *b.Highlights) {
                    items.push_back(graphql::Value::Record(static_cast<const void*>(&h)));
                  }
                }
                return graphql::Value(std::move(items));
              }});
}

// One field per column, read straight from the record member.
template <class T>
graphql::TypePtr ObjectOf(const char* name) {
  auto t = graphql::NewObject(name);
  const storage::Table<T>& table = T::Schema();
  for (std::size_t i = 0; i < table.Size(); ++i) {
    const storage::ColumnMeta& c = table.Meta().columns[i];
    t->AddField({.name = c.api_name,
                 .type = ScalarOf(c.kind),
                 .get = std::visit([](auto member) { return graphql::Member(member); }, table.Member(i))});
  }
  // Added after the columns, so the extra fields follow them.
  AddOwnFields<T>(*t);
  return t;
}

template <class T>
graphql::TypePtr InputOf(const char* name) {
  auto t = graphql::NewInputObject(name);
  // Only the columns become input fields; extra fields from AddOwnFields are never added to input
  // types.
  for (const storage::ColumnMeta& c : T::Schema().Meta().columns) {
    t->AddInputField({.name = c.api_name, .type = ScalarOf(c.kind)});
  }
  return t;
}

void Build() {
  // In list order, so HighlightType exists before the brenk's "highlights" refers to it.
#define TOLVANE_BUILD_TYPE_(Name, ...) Name##Type = ObjectOf<Name>(#Name);
  TOLVANE_RECORD_KINDS(TOLVANE_BUILD_TYPE_, TOLVANE_BUILD_TYPE_)
#undef TOLVANE_BUILD_TYPE_
  HighlightInputType = InputOf<Highlight>("HighlightInput");
  MemoInputType = InputOf<Memo>("MemoInput");
  // The report row types get output types only.
  HighlightCoverageType = ObjectOf<HighlightCoverage>("HighlightCoverage");
  HighlightOverviewType = ObjectOf<HighlightOverview>("HighlightOverview");
  KeyValueType = ObjectOf<KeyValue>("KeyValue");
  SourceCodedLengthType = ObjectOf<SourceCodedLength>("SourceCodedLength");
  SourceMetadataExtendedType = ObjectOf<SourceMetadataExtended>("SourceMetadataExtended");
}

}  // namespace

void InitGraphQLTypes() {
  static std::once_flag once;
  // call_once makes concurrent first callers wait for a single Build, and later calls return at
  // once.
  std::call_once(once, Build);
}

}  // namespace models::types
