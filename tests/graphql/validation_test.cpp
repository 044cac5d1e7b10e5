/*
 * Runs the GraphQL validator against the shared TestSchema, mostly through graphql::Execute, whose
 * result holds a JSON response and a list of errors. The table test sends one-line documents that
 * each break one rule. For each, it checks the message text, the 1-based line and column
 * locations, an empty error path, and a response that starts with null data. Further tests check
 * that valid documents give no errors through ast::Parse plus detail::Validate, that errors stop
 * at a cap, and that thousands of repeated fields merge quickly. The last test checks that long
 * fragment chains and cycles are refused with one error instead of being followed.
 */
#include <gtest/gtest.h>

#include "graphql/ast.hpp"
#include "graphql/test_schema.hpp"

namespace graphql_test {
namespace {

// One expected validation failure: the document to send, the exact message, and its locations in
// the order the validator lists them.
struct Case {
  // Used only to label failure output; it is never passed to the validator.
  const char* rule;
  const char* query;
  const char* message;
  // Each pair is (line, column), both 1-based: in "{ item { nope } }" the field "nope" starts at
  // column 10.
  std::vector<std::pair<unsigned, unsigned>> locations;
};

// Turns an error's locations into plain pairs, so EXPECT_EQ can compare them with Case::locations
// and print both sides when they differ.
std::vector<std::pair<unsigned, unsigned>> Locs(const graphql::Error& e) {
  std::vector<std::pair<unsigned, unsigned>> out;
  for (const auto& l : e.locations) out.emplace_back(l.line, l.column);
  return out;
}

// One document per rule, each breaking only that rule.
TEST(GraphqlValidation, EachRuleReportsWithReferenceWordingAndLocations) {
  // Several rules report more than one location: duplicates list every copy, NoUndefinedVariables
  // adds the operation start (1,1) after the use, and VariablesInAllowedPosition gives the
  // definition before the use.
  const Case cases[] = {
      {"FieldsOnCorrectType", "{ x }", "Cannot query field \"x\" on type \"Query\".", {{1, 3}}},
      {"FieldsOnCorrectType", "{ item { nope } }",
       "Cannot query field \"nope\" on type \"Item\". Did you mean \"name\"?", {{1, 10}}},
      {"FieldsOnCorrectType", "mutation { big }", "Cannot query field \"big\" on type \"Mutation\".", {{1, 12}}},
      {"ScalarLeafs", "{ big { a } }", "Field \"big\" must not have a selection since type \"Int\" has no subfields.",
       {{1, 7}}},
      {"ScalarLeafs", "{ item }",
       "Field \"item\" of type \"Item\" must have a selection of subfields. Did you mean \"item { ... }\"?", {{1, 3}}},
      {"ScalarLeafs", "{ items }",
       "Field \"items\" of type \"[Item]\" must have a selection of subfields. Did you mean \"items { ... }\"?",
       {{1, 3}}},
      {"KnownArgumentNames", "{ big(x: 1) }", "Unknown argument \"x\" on field \"Query.big\".", {{1, 7}}},
      {"KnownArgumentNames", "{ big @skip(if: true, x: 1) }", "Unknown argument \"x\" on directive \"@skip\".",
       {{1, 23}}},
      {"UniqueArgumentNames", "{ echo(i: 1, i: 2) }", "There can be only one argument named \"i\".", {{1, 8}, {1, 14}}},
      {"ProvidedRequiredArguments", "{ need }",
       "Field \"need\" argument \"a\" of type \"Boolean!\" is required, but it was not provided.", {{1, 3}}},
      {"ProvidedRequiredArguments", "{ big @skip }",
       "Directive \"@skip\" argument \"if\" of type \"Boolean!\" is required, but it was not provided.", {{1, 7}}},
      {"UniqueFragmentNames", "{ ...F } fragment F on Query { big } fragment F on Query { small }",
       "There can be only one fragment named \"F\".", {{1, 19}, {1, 47}}},
      {"KnownTypeNames", "{ ... on Nope { big } }", "Unknown type \"Nope\".", {{1, 10}}},
      {"KnownTypeNames", "query($v: Nope) { echo(i: $v) }", "Unknown type \"Nope\".", {{1, 11}}},
      {"FragmentsOnCompositeTypes", "{ ... on Int { big } }",
       "Fragment cannot condition on non composite type \"Int\".", {{1, 10}}},
      {"FragmentsOnCompositeTypes", "{ ...F } fragment F on Int { big }",
       "Fragment \"F\" cannot condition on non composite type \"Int\".", {{1, 24}}},
      {"NoUnusedFragments", "{ big } fragment F on Query { big }", "Fragment \"F\" is never used.", {{1, 9}}},
      {"KnownFragmentNames", "{ ...Nope }", "Unknown fragment \"Nope\".", {{1, 6}}},
      {"PossibleFragmentSpreads", "{ item { ... on Query { big } } }",
       "Fragment cannot be spread here as objects of type \"Item\" can never be of type \"Query\".", {{1, 10}}},
      {"PossibleFragmentSpreads", "{ item { ...F } } fragment F on Query { big }",
       "Fragment \"F\" cannot be spread here as objects of type \"Item\" can never be of type \"Query\".", {{1, 10}}},
      {"NoFragmentCycles", "{ ...A } fragment A on Query { ...B } fragment B on Query { ...A }",
       "Cannot spread fragment \"A\" within itself via \"B\".", {{1, 32}, {1, 61}}},
      {"NoFragmentCycles", "{ ...A } fragment A on Query { ...A }", "Cannot spread fragment \"A\" within itself.",
       {{1, 32}}},
      {"ValuesOfCorrectType", "{ echo(i: \"x\") }",
       "Expected value of type \"Int\", found \"x\"; Int cannot represent non-integer value: \"x\"", {{1, 11}}},
      {"ValuesOfCorrectType", "{ echo(i: 1.5) }",
       "Expected value of type \"Int\", found 1.5; Int cannot represent non-integer value: 1.5", {{1, 11}}},
      {"ValuesOfCorrectType", "{ echo(i: 99999999999999999999) }",
       "Expected value of type \"Int\", found 99999999999999999999; Int cannot represent non 64-bit signed integer "
       "value: 99999999999999999999",
       {{1, 11}}},
      {"ValuesOfCorrectType", "{ echo(s: 1) }",
       "Expected value of type \"String\", found 1; String cannot represent a non string value: 1", {{1, 11}}},
      {"ValuesOfCorrectType", "{ echo(b: 1) }",
       "Expected value of type \"Boolean\", found 1; Boolean cannot represent a non boolean value: 1", {{1, 11}}},
      {"ValuesOfCorrectType", "{ echo(f: \"x\") }",
       "Expected value of type \"Float\", found \"x\"; Float cannot represent non numeric value: \"x\"", {{1, 11}}},
      {"ValuesOfCorrectType", "{ echo(e: PURPLE) }",
       "Expected value of type \"Color\", found PURPLE; Value \"PURPLE\" does not exist in \"Color\" enum.", {{1, 11}}},
      {"ValuesOfCorrectType", "{ echo(e: \"RED\") }",
       "Expected value of type \"Color\", found \"RED\"; Enum \"Color\" cannot represent non-enum value: \"RED\". Did "
       "you mean the enum value \"RED\" or \"GREEN\"?",
       {{1, 11}}},
      {"ValuesOfCorrectType", "{ echo(t: \"2024-13-01T00:00:00Z\") }",
       "Expected value of type \"DateTime\", found \"2024-13-01T00:00:00Z\"; DateTime cannot represent an invalid RFC "
       "3339 date-time: \"2024-13-01T00:00:00Z\"",
       {{1, 11}}},
      {"ValuesOfCorrectType", "{ echo(t: \"2024-05-01 10:00:00Z\") }",
       "Expected value of type \"DateTime\", found \"2024-05-01 10:00:00Z\"; DateTime cannot represent an invalid RFC "
       "3339 date-time: \"2024-05-01 10:00:00Z\"",
       {{1, 11}}},
      {"ValuesOfCorrectType", "{ need(a: null) }", "Expected value of type \"Boolean!\", found null.", {{1, 11}}},
      {"ValuesOfCorrectType", "{ echo(o: {id: 1, nope: 2}) }",
       "Field \"nope\" is not defined by type \"ItemInput\". Did you mean \"name\"?",
       {{1, 19}}},
      {"ValuesOfCorrectType", "{ echo(r: {b: \"x\"}) }",
       "Field \"ReqInput.a\" of required type \"Int!\" was not provided.", {{1, 11}}},
      {"ValuesOfCorrectType", "{ echo(o: 5) }", "Expected value of type \"ItemInput\", found 5.", {{1, 11}}},
      {"ValuesOfCorrectType", "{ echo(l: [1, \"x\"]) }",
       "Expected value of type \"Int\", found \"x\"; Int cannot represent non-integer value: \"x\"", {{1, 15}}},
      {"ValuesOfCorrectType", "{ echo(i: [1]) }",
       "Expected value of type \"Int\", found [1]; Int cannot represent non-integer value: [1]", {{1, 11}}},
      {"ValuesOfCorrectType", "query($v: Int = \"x\") { echo(i: $v) }",
       "Expected value of type \"Int\", found \"x\"; Int cannot represent non-integer value: \"x\"", {{1, 17}}},
      {"UniqueInputFieldNames", "{ echo(o: {id: 1, id: 2}) }", "There can be only one input field named \"id\".",
       {{1, 12}, {1, 19}}},
      {"KnownDirectives", "{ big @nope }", "Unknown directive \"@nope\".", {{1, 7}}},
      {"DirectivesInValidLocations", "query @skip(if: true) { big }", "Directive \"@skip\" may not be used on QUERY.",
       {{1, 7}}},
      {"DirectivesInValidLocations", "{ big @deprecated }", "Directive \"@deprecated\" may not be used on FIELD.",
       {{1, 7}}},
      {"UniqueDirectivesPerLocation", "{ big @skip(if: true) @skip(if: false) }",
       "The directive \"@skip\" can only be used once at this location.", {{1, 7}, {1, 23}}},
      {"UniqueVariableNames", "query($a: Int, $a: Int) { echo(i: $a) }",
       "There can be only one variable named \"$a\".", {{1, 8}, {1, 17}}},
      {"VariablesAreInputTypes", "query($a: Item) { echo(i: $a) }",
       "Variable \"$a\" cannot be non-input type \"Item\".", {{1, 11}}},
      {"NoUndefinedVariables", "query Q { echo(i: $x) }", "Variable \"$x\" is not defined by operation \"Q\".",
       {{1, 19}, {1, 1}}},
      {"NoUndefinedVariables", "{ echo(i: $x) }", "Variable \"$x\" is not defined.", {{1, 11}, {1, 1}}},
      {"NoUndefinedVariables", "query Q { ...F } fragment F on Query { echo(i: $x) }",
       "Variable \"$x\" is not defined by operation \"Q\".", {{1, 48}, {1, 1}}},
      {"NoUnusedVariables", "query Q($a: Int) { big }", "Variable \"$a\" is never used in operation \"Q\".", {{1, 9}}},
      {"NoUnusedVariables", "query($a: Int) { big }", "Variable \"$a\" is never used.", {{1, 7}}},
      {"VariablesInAllowedPosition", "query($a: Int) { need(a: $a) }",
       "Variable \"$a\" of type \"Int\" used in position expecting type \"Boolean!\".", {{1, 7}, {1, 26}}},
      {"VariablesInAllowedPosition", "query($a: Boolean) { need(a: $a) }",
       "Variable \"$a\" of type \"Boolean\" used in position expecting type \"Boolean!\".", {{1, 7}, {1, 30}}},
      {"VariablesInAllowedPosition", "query($i: Int) { echo(l: $i) }",
       "Variable \"$i\" of type \"Int\" used in position expecting type \"[Int]\".", {{1, 7}, {1, 26}}},
      {"OperationNameUniqueness", "query A { big } query A { small }", "There can be only one operation named \"A\".",
       {{1, 7}, {1, 23}}},
      {"LoneAnonymousOperation", "{ big } query A { small }",
       "This anonymous operation must be the only defined operation.", {{1, 1}}},
      {"SingleFieldSubscriptions", "subscription S { big small }",
       "Subscription \"S\" must select only one top level field.", {{1, 22}}},
      {"SingleFieldSubscriptions", "subscription { big ... { small } }",
       "Anonymous Subscription must select only one top level field.", {{1, 26}}},
      // Suggestions, as the reference implementation makes them.
      {"FieldsOnCorrectType", "{ itme { id } }",
       "Cannot query field \"itme\" on type \"Query\". Did you mean \"item\" or \"items\"?", {{1, 3}}},
      {"KnownArgumentNames", "{ echo(ii: 1) }", "Unknown argument \"ii\" on field \"Query.echo\". Did you mean \"i\"?",
       {{1, 8}}},
      {"ValuesOfCorrectType", "{ echo(o: {nam: \"x\"}) }",
       "Field \"nam\" is not defined by type \"ItemInput\". Did you mean \"name\"?", {{1, 12}}},
      {"ValuesOfCorrectType", "{ echo(e: RDE) }",
       "Expected value of type \"Color\", found RDE; Value \"RDE\" does not exist in \"Color\" enum. Did you mean the "
       "enum value \"RED\"?",
       {{1, 11}}},
      {"KnownTypeNames", "{ ... on Qeury { big } }", "Unknown type \"Qeury\". Did you mean \"Query\"?", {{1, 10}}},
      {"OverlappingFields", "{ a: big a: small }",
       "Fields \"a\" conflict because \"big\" and \"small\" are different fields. Use different aliases on the fields "
       "to fetch both if this was intentional.",
       {{1, 3}, {1, 10}}},
      {"OverlappingFields", "{ echo(i: 1) echo(i: 2) }",
       "Fields \"echo\" conflict because they have differing arguments. Use different aliases on the fields to fetch "
       "both if this was intentional.",
       {{1, 3}, {1, 14}}},
      {"OverlappingFields", "{ item { a: id } item { a: name } }",
       "Fields \"item\" conflict because subfields \"a\" conflict because \"id\" and \"name\" are different fields. Use "
       "different aliases on the fields to fetch both if this was intentional.",
       {{1, 3}, {1, 10}, {1, 18}, {1, 25}}},
      {"OverlappingFields", "{ small ...F } fragment F on Query { small: big }",
       "Fields \"small\" conflict because \"small\" and \"big\" are different fields. Use different aliases on the "
       "fields to fetch both if this was intentional.",
       {{1, 3}, {1, 38}}},
  };
  // One schema serves every case, since each Execute call only reads it.
  auto schema = TestSchema();
  for (const Case& c : cases) {
    auto r = graphql::Execute(*schema, c.query);
    // ASSERT rather than EXPECT: with zero errors, errors[0] below would be out of range, so the
    // first failing case ends the whole test. A second error means the document broke more than
    // its one rule.
    ASSERT_EQ(r.errors.size(), 1u) << c.rule << ": " << c.query << "\n" << r.json;
    EXPECT_EQ(r.errors[0].message, c.message) << c.rule << ": " << c.query;
    EXPECT_EQ(Locs(r.errors[0]), c.locations) << c.rule << ": " << c.query;
    // Errors found before execution belong to no response field, so their path must stay empty.
    EXPECT_TRUE(r.errors[0].path.empty());
    // rfind with start 0 is a prefix test: the response must begin with null data and then the
    // errors array, which shows that execution never ran.
    EXPECT_EQ(r.json.rfind("{\"data\":null,\"errors\":[", 0), 0u) << r.json;
  }
}

// These documents touch edge cases next to the failing ones, such as same-named fields that merge,
// defaults that satisfy non-null, and nested fragments. They must produce no validation error.
TEST(GraphqlValidation, ValidDocumentsPass) {
  const char* ok[] = {
      "{ item { id } item { name } }",
      "{ a: item(id: 1) { id } b: item(id: 2) { id } }",
      "query($a: Boolean = true) { need(a: $a) }",
      "query($a: Boolean!) { need(a: $a) }",
      "query($l: [Int], $i: Int!) { echo(l: $l, i: $i) }",
      "query($d: Int) { echo(d: $d) }",
      "query($o: ItemInput) { echo(o: $o) }",
      "query($i: Int) { echo(o: {id: $i}) }",
      "{ echo(l: 3, ll: [1, [2]], f: 1, os: {id: 1}) }",
      "{ ...F ... on Query { small } } fragment F on Query { item { ...G } } fragment G on Item { id }",
      "{ __typename item { __typename } }",
      "{ item { id } ... on Query { item { id name } } }",
      "query A { big } query B { small }",
      "mutation M { add(n: 1) }",
  };
  // Parse and Validate are called directly here, so only validation is tested; resolver or
  // execution errors cannot hide or cause a failure.
  auto schema = TestSchema();
  for (const char* q : ok) {
    auto r = graphql::ast::Parse(q);
    // A parse failure would make Validate see an empty or partial document, so it stops the test
    // here.
    ASSERT_FALSE(r.error) << q;
    auto errors = graphql::detail::Validate(*schema, r.doc);
    // Only the first message is printed, which is enough to tell which rule fired wrongly.
    EXPECT_TRUE(errors.empty()) << q << ": " << (errors.empty() ? "" : errors[0].message);
  }
}

// Builds "{ x0 x1 ... x499 }": 500 fields that each fail FieldsOnCorrectType.
TEST(GraphqlValidation, StopsAfterOneHundredErrors) {
  std::string q = "{";
  for (int i = 0; i < 500; ++i) q += " x" + std::to_string(i);
  q += " }";
  auto r = graphql::Execute(*TestSchema(), q);
  // 101 errors: 100 field errors, then one closing message, so the other 400 fields are never
  // checked.
  ASSERT_EQ(r.errors.size(), 101u);
  EXPECT_EQ(r.errors.back().message, "Too many validation errors, error limit reached. Validation aborted.");
}

// Many copies of one field must not cost quadratic work; differing copies are still reported.
TEST(GraphqlValidation, RepeatedFieldsMergeCheaply) {
  std::string q = "{";
  for (int i = 0; i < 20000; ++i) q += " item(id: 1) { id name }";
  q += " }";
  auto r = graphql::Execute(*TestSchema(), q);
  EXPECT_EQ(r.json, R"({"data":{"item":{"id":1,"name":"item1"}}})");
  // q.size() - 1 is the index of the closing "}", so the extra field goes inside the top selection
  // set. Its argument differs from the other 20000 copies.
  q.insert(q.size() - 1, "item(id: 2) { id } ");
  r = graphql::Execute(*TestSchema(), q);
  // The 20000 identical copies still yield only one conflict error, not one per pair.
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].message,
            "Fields \"item\" conflict because they have differing arguments. Use different aliases on the fields to "
            "fetch both if this was intentional.");
}

// Fragment chains could otherwise make validation and execution recurse without bound.
TEST(GraphqlValidation, LongFragmentChainsAreRefused) {
  // For n = 2 the loop gives "fragment F0 on Query { small ...F1 } fragment F1 on Query { small
  // ...F2 } fragment F2 on Query { big }", so spreads nest n + 1 levels deep.
  auto schema = TestSchema();
  for (int n : {150, 20000}) {
    // The long chain also under a subscription, whose single-field check follows spreads.
    std::string q = n > 150 ? "subscription { ...F0 }" : "{ ...F0 }";
    for (int i = 0; i < n; ++i)
      q += " fragment F" + std::to_string(i) + " on Query { small ...F" + std::to_string(i + 1) + " }";
    q += " fragment F" + std::to_string(n) + " on Query { big }";
    auto r = graphql::Execute(*schema, q);
    // Which outcome is required depends only on how n compares with kMaxDepth. The test does not
    // fix either length to one side of the limit.
    if (n < graphql::ast::kMaxDepth) {
      EXPECT_FALSE(r.HasErrors()) << r.json.substr(0, 300);
    } else {
      // Exactly one error: the depth refusal must stop every other check from reporting on the
      // same chain. That includes, for the subscription, the single-field rule, which would
      // otherwise see "small" and "big" side by side.
      ASSERT_EQ(r.errors.size(), 1u);
      EXPECT_NE(r.errors[0].message.find("nested too deeply"), std::string::npos);
    }
  }
  // A long cycle is reported, not followed.
  std::string q = "{ ...F0 }";
  // The modulo sends F19999 back to F0, so the spreads form one cycle that runs through all 20000
  // fragments.
  const int n = 20000;
  for (int i = 0; i < n; ++i)
    q += " fragment F" + std::to_string(i) + " on Query { ...F" + std::to_string((i + 1) % n) + " }";
  auto r = graphql::Execute(*schema, q);
  // Only the presence and start of the first error are fixed, not the error count.
  ASSERT_FALSE(r.errors.empty());
  // A prefix check, because the full message lists the whole path of fragment names through the
  // cycle.
  EXPECT_EQ(r.errors[0].message.rfind("Cannot spread fragment \"F0\" within itself via \"F1\", \"F2\"", 0), 0u);
}

}  // namespace
}  // namespace graphql_test
