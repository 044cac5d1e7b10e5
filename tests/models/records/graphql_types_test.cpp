// The GraphQL object and input types of the records as clients introspect them, and what
// their fields read from a record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/types/graphql_types.hpp"
#include "models/types/records.hpp"

namespace {

using namespace models::types;

// "name:Type" of each field in order, separated by spaces.
std::string Shape(const graphql::Type& t) {
  // Flattens a type into one text so a single comparison checks field names, their order and their
  // type text; fields id of Int and key of String give "id:Int key:String".
  std::string out;
  auto add = [&out](const std::string& name, const graphql::TypePtr& type) {
    if (!out.empty()) out += ' ';
    out += name + ":" + type->ToString();
  };
  // Input objects keep their fields in input_fields and all other kinds in fields, so the kind
  // decides which list is read.
  if (t.kind() == graphql::TypeKind::InputObject) {
    for (const graphql::InputValue& f : t.input_fields()) add(f.name, f.type);
  } else {
    for (const graphql::Field& f : t.fields()) add(f.name, f.type);
  }
  return out;
}

// One expected type: type points at a global type pointer, and shape is the expected Shape text of
// that type.
struct TypeCase {
  const graphql::TypePtr* type;
  std::string name;
  graphql::TypeKind kind;
  std::string shape;
};

TEST(RecordGraphQLTypes, NamesFieldsAndTypesAsIntrospected) {
  // Called first because the global type pointers are read right after; an empty pointer fails its
  // case at the ASSERT below.
  InitGraphQLTypes();
  using K = graphql::TypeKind;
  // HighlightInput and MemoInput list the same fields, in the same order, as Highlight and Memo.
  const TypeCase cases[] = {
      {&ChatMessageType, "ChatMessage", K::Object, "id:Int author:String message:String timestamp:DateTime"},
      {&GroupType, "Group", K::Object, "id:Int description:String"},
      {&GroupBrenkType, "GroupBrenk", K::Object, "id:Int groupId:Int brenkId:Int"},
      {&HighlightType, "Highlight", K::Object,
       "id:Int author:String questionId:Int brenkId:Int sourceId:Int start:Int length:Int timestamp:DateTime "
       "color:String"},
      {&HighlightInputType, "HighlightInput", K::InputObject,
       "id:Int author:String questionId:Int brenkId:Int sourceId:Int start:Int length:Int timestamp:DateTime "
       "color:String"},
      {&HighlightCoverageType, "HighlightCoverage", K::Object,
       "brenkId:Int author:String len:Int totalLen:Int count:Int"},
      {&HighlightOverviewType, "HighlightOverview", K::Object,
       "brenkHighlights:Int sourceHighlights:Int sourceTitle:String"},
      {&KeyValueType, "KeyValue", K::Object, "key:Int value:Int subvalue:Int"},
      {&MemoInputType, "MemoInput", K::InputObject,
       "id:Int author:String content:String questionId:Int sourceId:Int start:Int length:Int timestamp:DateTime"},
      {&MemoType, "Memo", K::Object,
       "id:Int author:String content:String questionId:Int sourceId:Int start:Int length:Int timestamp:DateTime"},
      {&PreferenceType, "Preference", K::Object, "key:String value:String"},
      {&QuestionType, "Question", K::Object, "id:Int question:String questionOrder:Int"},
      {&QuestionAnswerType, "QuestionAnswer", K::Object,
       "id:Int answer:String author:String questionId:Int sourceId:Int timestamp:DateTime question:String"},
      {&BrenkType, "Brenk", K::Object,
       "id:Int author:String color:String description:String parentBrenkId:Int title:String x:Int y:Int "
       "timestamp:DateTime highlights:[Highlight]"},
      {&BrenkShortcutKeyType, "BrenkShortcutKey", K::Object, "shortcutKey:String brenkId:Int"},
      {&SourceType, "Source", K::Object, "id:Int author:String icon:String title:String timestamp:DateTime"},
      {&SourceCodedLengthType, "SourceCodedLength", K::Object, "id:Int coded_length:Int"},
      {&SourceMetadataType, "SourceMetadata", K::Object,
       "id:Int author:String keyId:Int sourceId:Int valueId:Int timestamp:DateTime"},
      {&SourceMetadataExtendedType, "SourceMetadataExtended", K::Object,
       "id:Int author:String keyId:Int sourceId:Int valueId:Int timestamp:DateTime key:String value:String "
       "valueOccurrences:Int keyOccurrences:Int sourcesOccurrences:Int valueFactor:Float keyFactor:Float "
       "sourcesCount:Int"},
      {&SourceMetadataKeyType, "SourceMetadataKey", K::Object,
       "id:Int key:String multipleChoice:Boolean sortValuesAlphabetically:Boolean"},
      {&SourceMetadataValueType, "SourceMetadataValue", K::Object, "id:Int keyId:Int value:String"},
  };
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(*c.type);
    const graphql::Type& t = **c.type;
    EXPECT_EQ(t.name(), c.name);
    EXPECT_EQ(t.kind(), c.kind);
    EXPECT_EQ(t.description(), "");
    EXPECT_EQ(Shape(t), c.shape);
    // Object fields must have no description, arguments or deprecation, and must have a getter;
    // input fields must have no description or default value.
    for (const graphql::Field& f : t.fields()) {
      EXPECT_EQ(f.description, "") << f.name;
      EXPECT_TRUE(f.args.empty()) << f.name;
      EXPECT_FALSE(f.deprecation_reason) << f.name;
      EXPECT_TRUE(f.get) << f.name;
    }
    for (const graphql::InputValue& f : t.input_fields()) {
      EXPECT_EQ(f.description, "") << f.name;
      EXPECT_FALSE(f.default_value) << f.name;
    }
  }
}

// Looks a field up by name and calls its getter on the record, which is passed untyped, so each
// caller must pair a type with its own record type. A missing field adds a failure and returns a
// default Value, so the test goes on.
graphql::Value Read(const graphql::TypePtr& type, std::string_view field, const void* rec) {
  const graphql::Field* f = type->FindField(field);
  if (!f) {
    ADD_FAILURE() << "no field " << field;
    return {};
  }
  return f->get(rec);
}

TEST(RecordGraphQLTypes, FieldsReadTheirRecordMembers) {
  InitGraphQLTypes();

  Brenk b;
  b.ID = 4;
  b.Title = "t";
  b.Timestamp.unix_seconds = 1700000000;
  EXPECT_EQ(Read(BrenkType, "id", &b), graphql::Value(4));
  EXPECT_EQ(Read(BrenkType, "title", &b), graphql::Value("t"));
  // Unset optional members read as null, while a plain string member reads as text even when it is
  // empty.
  EXPECT_TRUE(Read(BrenkType, "description", &b).IsNull());  // absent optional
  EXPECT_EQ(Read(BrenkType, "author", &b), graphql::Value(""));  // plain text, even empty
  EXPECT_EQ(Read(BrenkType, "timestamp", &b), graphql::Value(b.Timestamp));
  // Never filled: an empty list, not null.
  graphql::Value none = Read(BrenkType, "highlights", &b);
  ASSERT_TRUE(none.IsList());
  EXPECT_TRUE(none.AsList().empty());
  // emplace(2) fills the optional with two default highlights, whose IDs are then set to 1 and 2.
  b.Highlights.emplace(2);
  (*b.Highlights)[0].ID = 1;
  (*b.Highlights)[1].ID = 2;
  graphql::Value two = Read(BrenkType, "highlights", &b);
  ASSERT_TRUE(two.IsList());
  ASSERT_EQ(two.AsList().size(), 2u);
  // The list element points at the highlight inside b itself, not at a copy.
  EXPECT_EQ(two.AsList()[1].RecordPtr(), &(*b.Highlights)[1]);

  SourceMetadataKey k;
  k.MultipleChoice = false;
  EXPECT_EQ(Read(SourceMetadataKeyType, "multipleChoice", &k), graphql::Value(false));
  // An unset optional boolean reads null, while the false in multipleChoice reads as false.
  EXPECT_TRUE(Read(SourceMetadataKeyType, "sortValuesAlphabetically", &k).IsNull());

  // Its "id" is the column "metadataId", which is also its JSON key.
  SourceMetadataExtended e;
  e.ID = 9;
  e.KeyFactor = 0.5;
  EXPECT_EQ(Read(SourceMetadataExtendedType, "id", &e), graphql::Value(9));
  EXPECT_EQ(Read(SourceMetadataExtendedType, "keyFactor", &e), graphql::Value(0.5));
  // The key column comes first in the schema, and its JSON key differs from the GraphQL field name
  // id.
  EXPECT_EQ(SourceMetadataExtended::Schema().Meta().columns[0].json_key, "metadataId");
}

}  // namespace
