#include "models/types/graphql_types.hpp"

#include <memory>
#include <mutex>
#include <string>

#include "models/types/records.hpp"

namespace models::types {

graphql::TypePtr ChatMessageType;
graphql::TypePtr GroupType;
graphql::TypePtr GroupBrenkType;
graphql::TypePtr HighlightType;
graphql::TypePtr HighlightInputType;
graphql::TypePtr HighlightCoverageType;
graphql::TypePtr HighlightOverviewType;
graphql::TypePtr KeyValueType;
graphql::TypePtr MemoInputType;
graphql::TypePtr MemoType;
graphql::TypePtr PreferenceType;
graphql::TypePtr QuestionType;
graphql::TypePtr QuestionAnswerType;
graphql::TypePtr BrenkType;
graphql::TypePtr BrenkShortcutKeyType;
graphql::TypePtr SourceType;
graphql::TypePtr SourceCodedLengthType;
graphql::TypePtr SourceMetadataType;
graphql::TypePtr SourceMetadataExtendedType;
graphql::TypePtr SourceMetadataKeyType;
graphql::TypePtr SourceMetadataValueType;

namespace {

using graphql::Member;

// Adds one nullable field without arguments that reads the record member.
template <class T, class M>
void Add(graphql::Type& t, const char* name, graphql::TypePtr type, M T::*m) {
  t.AddField({.name = name, .type = std::move(type), .get = Member(m)});
}

void AddInput(graphql::Type& t, const char* name, graphql::TypePtr type) {
  t.AddInputField({.name = name, .type = std::move(type)});
}

void Build() {
  using graphql::DateTime;
  using graphql::Float;
  using graphql::Int;
  using graphql::String;

  {
    auto t = graphql::NewObject("ChatMessage");
    Add(*t, "id", Int(), &ChatMessage::ID);
    Add(*t, "author", String(), &ChatMessage::Author);
    Add(*t, "message", String(), &ChatMessage::Message);
    Add(*t, "timestamp", DateTime(), &ChatMessage::Timestamp);
    ChatMessageType = t;
  }
  {
    auto t = graphql::NewObject("Group");
    Add(*t, "id", Int(), &Group::ID);
    Add(*t, "description", String(), &Group::Description);
    GroupType = t;
  }
  {
    auto t = graphql::NewObject("GroupBrenk");
    Add(*t, "id", Int(), &GroupBrenk::ID);
    Add(*t, "groupId", Int(), &GroupBrenk::Group);
    Add(*t, "brenkId", Int(), &GroupBrenk::BrenkID);
    GroupBrenkType = t;
  }
  {
    auto t = graphql::NewObject("Highlight");
    Add(*t, "id", Int(), &Highlight::ID);
    Add(*t, "author", String(), &Highlight::Author);
    Add(*t, "questionId", Int(), &Highlight::QuestionID);
    Add(*t, "brenkId", Int(), &Highlight::BrenkID);
    Add(*t, "sourceId", Int(), &Highlight::SourceID);
    Add(*t, "start", Int(), &Highlight::Start);
    Add(*t, "length", Int(), &Highlight::Length);
    Add(*t, "timestamp", DateTime(), &Highlight::Timestamp);
    Add(*t, "color", String(), &Highlight::Color);
    HighlightType = t;
  }
  {
    auto t = graphql::NewInputObject("HighlightInput");
    AddInput(*t, "id", Int());
    AddInput(*t, "author", String());
    AddInput(*t, "questionId", Int());
    AddInput(*t, "brenkId", Int());
    AddInput(*t, "sourceId", Int());
    AddInput(*t, "start", Int());
    AddInput(*t, "length", Int());
    AddInput(*t, "timestamp", DateTime());
    AddInput(*t, "color", String());
    HighlightInputType = t;
  }
  {
    auto t = graphql::NewObject("HighlightCoverage");
    Add(*t, "brenkId", Int(), &HighlightCoverage::BrenkID);
    Add(*t, "author", String(), &HighlightCoverage::Author);
    Add(*t, "len", Int(), &HighlightCoverage::Len);
    Add(*t, "totalLen", Int(), &HighlightCoverage::TotalLen);
    Add(*t, "count", Int(), &HighlightCoverage::Count);
    HighlightCoverageType = t;
  }
  {
    auto t = graphql::NewObject("HighlightOverview");
    Add(*t, "brenkHighlights", Int(), &HighlightOverview::BrenkHighlights);
    Add(*t, "sourceHighlights", Int(), &HighlightOverview::SourceHighlights);
    Add(*t, "sourceTitle", String(), &HighlightOverview::SourceTitle);
    HighlightOverviewType = t;
  }
  {
    auto t = graphql::NewObject("KeyValue");
    Add(*t, "key", Int(), &KeyValue::Key);
    Add(*t, "value", Int(), &KeyValue::Value);
    Add(*t, "subvalue", Int(), &KeyValue::Subvalue);
    KeyValueType = t;
  }
  {
    auto t = graphql::NewInputObject("MemoInput");
    AddInput(*t, "id", Int());
    AddInput(*t, "author", String());
    AddInput(*t, "content", String());
    AddInput(*t, "questionId", Int());
    AddInput(*t, "sourceId", Int());
    AddInput(*t, "start", Int());
    AddInput(*t, "length", Int());
    AddInput(*t, "timestamp", DateTime());
    MemoInputType = t;
  }
  {
    auto t = graphql::NewObject("Memo");
    Add(*t, "id", Int(), &Memo::ID);
    Add(*t, "author", String(), &Memo::Author);
    Add(*t, "content", String(), &Memo::Content);
    Add(*t, "questionId", Int(), &Memo::QuestionID);
    Add(*t, "sourceId", Int(), &Memo::SourceID);
    Add(*t, "start", Int(), &Memo::Start);
    Add(*t, "length", Int(), &Memo::Length);
    Add(*t, "timestamp", DateTime(), &Memo::Timestamp);
    MemoType = t;
  }
  {
    auto t = graphql::NewObject("Preference");
    Add(*t, "key", String(), &Preference::Key);
    Add(*t, "value", String(), &Preference::Value);
    PreferenceType = t;
  }
  {
    auto t = graphql::NewObject("Question");
    Add(*t, "id", Int(), &types::Question::ID);
    Add(*t, "question", String(), &types::Question::Question);
    Add(*t, "questionOrder", Int(), &types::Question::QuestionOrder);
    QuestionType = t;
  }
  {
    auto t = graphql::NewObject("QuestionAnswer");
    Add(*t, "id", Int(), &QuestionAnswer::ID);
    Add(*t, "answer", String(), &QuestionAnswer::Answer);
    Add(*t, "author", String(), &QuestionAnswer::Author);
    Add(*t, "questionId", Int(), &QuestionAnswer::QuestionID);
    Add(*t, "sourceId", Int(), &QuestionAnswer::SourceID);
    Add(*t, "timestamp", DateTime(), &QuestionAnswer::Timestamp);
    Add(*t, "question", String(), &QuestionAnswer::Question);
    QuestionAnswerType = t;
  }
  {
    auto t = graphql::NewObject("Brenk");
    Add(*t, "id", Int(), &Brenk::ID);
    Add(*t, "author", String(), &Brenk::Author);
    Add(*t, "color", String(), &Brenk::Color);
    Add(*t, "description", String(), &Brenk::Description);
    Add(*t, "parentBrenkId", Int(), &Brenk::ParentBrenkID);
    Add(*t, "title", String(), &Brenk::Title);
    Add(*t, "x", Int(), &Brenk::X);
    Add(*t, "y", Int(), &Brenk::Y);
    Add(*t, "timestamp", DateTime(), &Brenk::Timestamp);
    // A list that was never filled is shown as an empty list, not null.
    t->AddField({.name = "highlights",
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
    BrenkType = t;
  }
  {
    auto t = graphql::NewObject("BrenkShortcutKey");
    Add(*t, "shortcutKey", String(), &BrenkShortcutKey::ShortcutKey);
    Add(*t, "brenkId", Int(), &BrenkShortcutKey::BrenkID);
    BrenkShortcutKeyType = t;
  }
  {
    auto t = graphql::NewObject("Source");
    Add(*t, "id", Int(), &Source::ID);
    Add(*t, "author", String(), &Source::Author);
    Add(*t, "icon", String(), &Source::Icon);
    Add(*t, "title", String(), &Source::Title);
    Add(*t, "timestamp", DateTime(), &Source::Timestamp);
    SourceType = t;
  }
  {
    auto t = graphql::NewObject("SourceCodedLength");
    Add(*t, "id", Int(), &SourceCodedLength::ID);
    Add(*t, "coded_length", Int(), &SourceCodedLength::CodedLength);
    SourceCodedLengthType = t;
  }
  {
    auto t = graphql::NewObject("SourceMetadata");
    Add(*t, "id", Int(), &SourceMetadata::ID);
    Add(*t, "author", String(), &SourceMetadata::Author);
    Add(*t, "keyId", Int(), &SourceMetadata::KeyID);
    Add(*t, "sourceId", Int(), &SourceMetadata::SourceID);
    Add(*t, "valueId", Int(), &SourceMetadata::ValueID);
    Add(*t, "timestamp", DateTime(), &SourceMetadata::Timestamp);
    SourceMetadataType = t;
  }
  {
    auto t = graphql::NewObject("SourceMetadataExtended");
    Add(*t, "id", Int(), &SourceMetadataExtended::ID);
    Add(*t, "author", String(), &SourceMetadataExtended::Author);
    Add(*t, "keyId", Int(), &SourceMetadataExtended::KeyID);
    Add(*t, "sourceId", Int(), &SourceMetadataExtended::SourceID);
    Add(*t, "valueId", Int(), &SourceMetadataExtended::ValueID);
    Add(*t, "timestamp", DateTime(), &SourceMetadataExtended::Timestamp);
    Add(*t, "key", String(), &SourceMetadataExtended::Key);
    Add(*t, "value", String(), &SourceMetadataExtended::Value);
    Add(*t, "valueOccurrences", Int(), &SourceMetadataExtended::ValueOccurrences);
    Add(*t, "keyOccurrences", Int(), &SourceMetadataExtended::KeyOccurences);
    Add(*t, "sourcesOccurrences", Int(), &SourceMetadataExtended::SourcesOccurences);
    Add(*t, "valueFactor", Float(), &SourceMetadataExtended::ValueFactor);
    Add(*t, "keyFactor", Float(), &SourceMetadataExtended::KeyFactor);
    Add(*t, "sourcesCount", Int(), &SourceMetadataExtended::SourcesCount);
    SourceMetadataExtendedType = t;
  }
  {
    auto t = graphql::NewObject("SourceMetadataKey");
    Add(*t, "id", Int(), &SourceMetadataKey::ID);
    Add(*t, "key", String(), &SourceMetadataKey::Key);
    Add(*t, "multipleChoice", graphql::Boolean(), &SourceMetadataKey::MultipleChoice);
    Add(*t, "sortValuesAlphabetically", graphql::Boolean(), &SourceMetadataKey::SortValuesAlphabetically);
    SourceMetadataKeyType = t;
  }
  {
    auto t = graphql::NewObject("SourceMetadataValue");
    Add(*t, "id", Int(), &SourceMetadataValue::ID);
    Add(*t, "keyId", Int(), &SourceMetadataValue::KeyID);
    Add(*t, "value", String(), &SourceMetadataValue::Value);
    SourceMetadataValueType = t;
  }
}

}  // namespace

void InitGraphQLTypes() {
  static std::once_flag once;
  std::call_once(once, Build);
}

}  // namespace models::types
