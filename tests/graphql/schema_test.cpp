/*
 * Tests that BuildSchema refuses invalid roots with exact reasons, that static types can be shared
 * by several root objects whose resolvers capture per-connection values, and the Value helpers.
 * Those helpers cover Member getters over untyped record pointers, Find on maps, construction from
 * optionals and string views, and the JSON round trip.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "graphql/test_schema.hpp"

namespace graphql_test {
namespace {

// Each root is invalid in one way. dup reaches two distinct objects that are both named "Item",
// and bad_name shows that several name errors are joined by newlines into one error string.
TEST(GraphqlSchema, BuildRefusesInvalidSchemasWithReasons) {
  auto other_item = NewObject("Item");
  other_item->AddField({.name = "x", .type = Int()});
  auto typeless = NewObject("Query");
  typeless->AddField({.name = "f"});
  auto dup = NewObject("Query");
  dup->AddField({.name = "a", .type = ItemType()});
  dup->AddField({.name = "b", .type = other_item});
  auto bad_arg = NewObject("Query");
  bad_arg->AddField({.name = "f", .type = Int(), .args = {{.name = "a", .type = ItemType()}}});
  auto out_input = NewObject("Query");
  out_input->AddField({.name = "f", .type = ItemInputType()});
  auto empty = NewObject("Query");
  auto bad_name = NewObject("Query");
  bad_name->AddField({.name = "a-b", .type = Int()});
  bad_name->AddField({.name = "__x", .type = Int()});

  struct Case {
    graphql::TypePtr query;
    const char* error;
  } cases[] = {
      {nullptr, "Query root type must be provided."},
      {Int(), "Query root type must be Object type, it cannot be Int."},
      {typeless, "The type of Query.f must be Output Type but got: undefined."},
      {dup, "Schema must contain uniquely named types but contains multiple types named \"Item\"."},
      {bad_arg, "The type of Query.f(a:) must be Input Type but got: \"Item\"."},
      {out_input, "The type of Query.f must be Output Type but got: \"ItemInput\"."},
      {empty, "Type Query must define one or more fields."},
      {bad_name,
       "Names must only contain [_a-zA-Z0-9] but \"a-b\" does not.\nName \"__x\" must not begin with \"__\", which is "
       "reserved by GraphQL introspection."},
  };
  for (const Case& c : cases) {
    auto built = BuildSchema({.query = c.query});
    EXPECT_FALSE(built.schema) << c.error;
    EXPECT_EQ(built.error, c.error);
  }
  auto list_of_nothing = NewObject("Query");
  // A list of a null type is also refused; only the failure is checked, not its message.
  list_of_nothing->AddField({.name = "f", .type = ListOf(nullptr)});
  EXPECT_FALSE(BuildSchema({.query = list_of_nothing}).schema);
}

// Types built once are shared by per-connection roots whose resolvers are bound to the connection.
TEST(GraphqlSchema, SharedTypesServeManyRootsAndLaterFieldsReplaceEarlier) {
  // Each call builds a new Query root but reuses the static ItemType, and both resolvers capture
  // the connection number by value.
  auto make = [](int connection) {
    auto q = NewObject("Query");
    q->AddField({.name = "who", .type = Int(), .resolve = [](const ResolveParams&) -> Result { return 0; }});
    q->AddField({.name = "item", .type = ItemType(), .resolve = [connection](const ResolveParams&) -> Result {
                   return Value::Record(MakeItem(connection));
                 }});
    // Adding "who" a second time replaces the first: the root keeps two fields, "who" keeps its
    // first position, and the later resolver returns connection instead of 0.
    q->AddField({.name = "who", .type = Int(), .resolve = [connection](const ResolveParams&) -> Result {
                   return connection;
                 }});
    auto built = BuildSchema({.query = q});
    EXPECT_TRUE(built.schema) << built.error;
    return built.schema;
  };
  auto s1 = make(1);
  auto s2 = make(2);
  EXPECT_EQ(s1->query()->fields().size(), 2u);
  EXPECT_EQ(s1->query()->fields()[0].name, "who");
  // The reply lists item before who, although who was added first.
  EXPECT_EQ(graphql::Execute(*s1, "{ who item { id } }").json, R"({"data":{"item":{"id":1},"who":1}})");
  EXPECT_EQ(graphql::Execute(*s2, "{ who item { id } }").json, R"({"data":{"item":{"id":2},"who":2}})");
}

TEST(GraphqlSchema, ValuesAndGetters) {
  Item it = MakeItem(5);
  it.children = {MakeItem(6)};
  // Getters take an untyped pointer, so it must point to an Item.
  const void* p = &it;
  EXPECT_EQ(Member(&Item::id)(p), Value(5));
  EXPECT_EQ(Member(&Item::name)(p).AsString(), "item5");
  EXPECT_EQ(Member(&Item::score)(p), Value(5.5));
  // MakeItem(6) leaves score unset because 6 is even, so its getter yields Null.
  EXPECT_TRUE(Member(&Item::score)(&it.children[0]).IsNull());
  EXPECT_EQ(Member(&Item::when)(p).AsTime(), it.when);
  Value kids = Member(&Item::children)(p);
  ASSERT_TRUE(kids.IsList());
  // List elements point into the record's own children vector, so the record must outlive the
  // Value.
  EXPECT_EQ(kids.AsList()[0].RecordPtr(), &it.children[0]);
  Value m(Map{{"a", Value(1)}});
  ASSERT_TRUE(m.Find("a"));
  EXPECT_EQ(*m.Find("a"), Value(1));
  EXPECT_EQ(m.Find("b"), nullptr);
  // Find on a value that is not a map returns nullptr.
  EXPECT_EQ(Value(1).Find("a"), nullptr);
  EXPECT_EQ(Value(std::optional<std::string>()).kind(), Value::Kind::Null);
  std::string text = "abc";
  EXPECT_EQ(Value(std::string_view(text)), Value("abc"));
  EXPECT_EQ(Value(text).AsString(), "abc");

  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the check shows that integers
  // come back exact.
  auto j = boost::json::parse(R"({"a":[1,9007199254740993,1.5,"x",true,null],"b":{"c":-2}})");
  Value v = FromJson(j);
  EXPECT_EQ(v.Find("a")->AsList()[1], Value(9007199254740993LL));
  EXPECT_EQ(v.Find("a")->AsList()[2], Value(1.5));
  EXPECT_EQ(ToJson(v), j);
  // A zero time formats as the Unix epoch with a Z suffix.
  EXPECT_EQ(ToJson(Value(json::Time{0, 0, 0})), boost::json::value("1970-01-01T00:00:00Z"));
}

}  // namespace
}  // namespace graphql_test
