/*
 * Checks what the test schema reports about itself through introspection, both with the full query
 * that tooling sends and with small __type and __schema lookups. Field order, deprecation
 * filtering, default values printed as literals, and where meta fields are allowed all count.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "graphql/test_schema.hpp"

namespace graphql_test {
namespace {

// The query GraphiQL sends to learn a schema (with descriptions, deprecations, specifiedByURL).
const char* kIntrospectionQuery = R"(
    query IntrospectionQuery {
      __schema {
        description
        queryType { name }
        mutationType { name }
        subscriptionType { name }
        types { ...FullType }
        directives { name description isRepeatable locations args(includeDeprecated: true) { ...InputValue } }
      }
    }
    fragment FullType on __Type {
      kind name description specifiedByURL isOneOf
      fields(includeDeprecated: true) {
        name description
        args(includeDeprecated: true) { ...InputValue }
        type { ...TypeRef }
        isDeprecated deprecationReason
      }
      inputFields(includeDeprecated: true) { ...InputValue }
      interfaces { ...TypeRef }
      enumValues(includeDeprecated: true) { name description isDeprecated deprecationReason }
      possibleTypes { ...TypeRef }
    }
    fragment InputValue on __InputValue {
      name description type { ...TypeRef } defaultValue isDeprecated deprecationReason
    }
    fragment TypeRef on __Type {
      kind name
      ofType { kind name ofType { kind name ofType { kind name ofType { kind name ofType { kind name
        ofType { kind name ofType { kind name ofType { kind name } } } } } } } }
    }
  )";

TEST(GraphqlIntrospection, ToolingQueryDescribesTheSchema) {
  auto r = graphql::Execute(*TestSchema(), kIntrospectionQuery);
  ASSERT_FALSE(r.HasErrors()) << r.json.substr(0, 500);
  auto v = boost::json::parse(r.json);
  const auto& schema = v.at("data").at("__schema");
  EXPECT_EQ(schema.at("queryType").at("name"), "Query");
  EXPECT_EQ(schema.at("mutationType").at("name"), "Mutation");
  EXPECT_TRUE(schema.at("subscriptionType").is_null());
  std::vector<std::string> names;
  const boost::json::object* item = nullptr;
  const boost::json::object* req = nullptr;
  // Collects every type name and keeps pointers to the Item and ReqInput objects. v is not changed
  // afterwards, so the pointers stay valid.
  for (const auto& t : schema.at("types").as_array()) {
    names.emplace_back(t.at("name").as_string());
    if (names.back() == "Item") item = &t.as_object();
    if (names.back() == "ReqInput") req = &t.as_object();
  }
  for (const char* n : {"Query", "Mutation", "Item", "Int", "String", "Float", "Boolean", "DateTime", "Color",
                        "ItemInput", "ReqInput", "__Schema", "__Type", "__Field", "__InputValue", "__EnumValue",
                        "__Directive", "__TypeKind", "__DirectiveLocation"})
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
  EXPECT_EQ(names[0], "Query");
  ASSERT_TRUE(item && req);
  EXPECT_EQ(item->at("kind"), "OBJECT");
  EXPECT_EQ(item->at("description"), "A thing");
  EXPECT_EQ(item->at("interfaces").as_array().size(), 0u);
  const auto& fields = item->at("fields").as_array();
  // Fields are listed in declaration order, so the indices stand for fixed fields: 5 is children,
  // 6 is nn and 8 is the deprecated old. The full query asks with includeDeprecated: true.
  EXPECT_EQ(fields[0].at("name"), "id");
  EXPECT_EQ(fields[1].at("description"), "Its name");
  // children: [Item]
  EXPECT_EQ(fields[5].at("type").at("kind"), "LIST");
  EXPECT_EQ(fields[5].at("type").at("ofType").at("name"), "Item");
  // nn: Int!
  EXPECT_EQ(fields[6].at("type").at("kind"), "NON_NULL");
  EXPECT_EQ(fields[6].at("type").at("ofType").at("name"), "Int");
  EXPECT_EQ(fields[8].at("name"), "old");
  EXPECT_EQ(fields[8].at("isDeprecated"), true);
  EXPECT_EQ(fields[8].at("deprecationReason"), "use id");
  const auto& inputs = req->at("inputFields").as_array();
  // A default value comes back as GraphQL literal text, here the string with its quotes. A field
  // without a default gives null.
  EXPECT_EQ(inputs[1].at("defaultValue"), "\"dflt\"");
  EXPECT_TRUE(inputs[0].at("defaultValue").is_null());
  bool skip = false;
  for (const auto& d : schema.at("directives").as_array())
    if (d.at("name") == "skip") {
      skip = true;
      EXPECT_EQ(d.at("args").at(0).at("type").at("kind"), "NON_NULL");
      // @skip takes a non-null Boolean and may appear on three locations: fields, fragment spreads
      // and inline fragments.
      EXPECT_EQ(d.at("locations").as_array().size(), 3u);
    }
  EXPECT_TRUE(skip);
}

TEST(GraphqlIntrospection, TypeLookupAndDeprecatedFilter) {
  auto schema = TestSchema();
  struct Case {
    const char* query;
    const char* json;
  } cases[] = {
      {R"({ __type(name: "Nope") { name } })", R"({"data":{"__type":null}})"},
      {R"({ __type(name: "Color") { kind enumValues { name } fields { name } } })",
       R"({"data":{"__type":{"enumValues":[{"name":"RED"},{"name":"GREEN"},{"name":"BLUE"}],"fields":null,"kind":"ENUM"}}})"},
      {R"({ __type(name: "Query") { fields { name args { name defaultValue } } } })", nullptr},
      {R"({ __type(name: "Item") { fields { name } } })",
       R"({"data":{"__type":{"fields":[{"name":"id"},{"name":"name"},{"name":"when"},{"name":"score"},{"name":"ok"},{"name":"children"},{"name":"nn"},{"name":"color"}]}}})"},
      {R"({ __schema { queryType { name kind } } })",
       R"({"data":{"__schema":{"queryType":{"kind":"OBJECT","name":"Query"}}}})"},
      {R"({ __type(name: "Int") { name kind description } })",
       R"({"data":{"__type":{"description":"The `Int` scalar type represents non-fractional signed whole numeric values. Int can represent values between -(2^31) and 2^31 - 1.","kind":"SCALAR","name":"Int"}}})"},
  };
  for (const Case& c : cases) {
    auto r = graphql::Execute(*schema, c.query);
    ASSERT_FALSE(r.HasErrors()) << c.query << ": " << r.json;
    if (c.json) {
      EXPECT_EQ(r.json, c.json);
    }
  }
  auto r = graphql::Execute(*schema, R"({ __type(name: "Query") { fields { name args { name defaultValue } } } })");
  // d's default 7 is printed as the literal text "7".
  EXPECT_NE(r.json.find(R"({"defaultValue":"7","name":"d"})"), std::string::npos);

  // Meta fields exist only where the reference places them.
  r = graphql::Execute(*schema, "{ item { __schema { description } } }");
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].message, "Cannot query field \"__schema\" on type \"Item\".");
  // __typename may be asked on the mutation root, and it runs no mutation.
  r = graphql::Execute(*schema, "mutation { __typename }");
  EXPECT_EQ(r.json, R"({"data":{"__typename":"Mutation"}})");
}

}  // namespace
}  // namespace graphql_test
