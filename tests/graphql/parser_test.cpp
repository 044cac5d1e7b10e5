/*
 * Tests the parser by calling ast::Parse directly on documents and checking the resulting tree,
 * decoded string values, 1-based line and column locations, and the exact wording and position of
 * syntax errors. Two tests also send documents through graphql::Execute: one checks that nesting
 * past kMaxDepth becomes a syntax error in the reply with null data, and one checks that
 * type-system definitions parse but are rejected as not executable. Each test builds its input
 * inline, so the tests share no state.
 */
#include <gtest/gtest.h>

#include "graphql/ast.hpp"
#include "graphql/test_schema.hpp"

namespace graphql_test {
namespace {

using namespace graphql::ast;

TEST(GraphqlParser, ReadsEveryExecutableForm) {
  auto r = Parse(R"(
    query Q($a: Int = 3, $b: [String!]! @x) @dir(k: 1) {
      alias: f(i: -12, f: 1.5e3, s: "s", b: true, n: null, e: RED, l: [1, 2], o: {k: $a}) @skip(if: false) {
        ...Frag
        ... on T { g }
        ... @include(if: true) { h }
      }
    }
    fragment Frag on T { x }
    mutation { m }
    subscription S { s }
  )");
  // r.error is only dereferenced on failure, to report its message.
  ASSERT_FALSE(r.error) << r.error->message;
  const Document& d = r.doc;
  // Operations and fragments are collected in separate lists, each in source order.
  ASSERT_EQ(d.operations.size(), 3u);
  ASSERT_EQ(d.fragments.size(), 1u);
  const Operation& q = d.operations[0];
  EXPECT_EQ(q.name, "Q");
  EXPECT_EQ(q.loc.line, 2u);
  EXPECT_EQ(q.loc.column, 5u);
  ASSERT_EQ(q.variables.size(), 2u);
  // raw() returns the default value as it was written in the source.
  EXPECT_EQ(q.variables[0].default_value->raw(), "3");
  EXPECT_EQ(PrintType(q.variables[1].type), "[String!]!");
  EXPECT_EQ(q.variables[1].directives.size(), 1u);
  EXPECT_EQ(q.directives[0].name, "dir");
  const Selection& f = q.set.items[0];
  EXPECT_EQ(f.alias, "alias");
  EXPECT_EQ(f.name, "f");
  EXPECT_EQ(f.loc.line, 3u);
  EXPECT_EQ(f.loc.column, 7u);
  // The eight arguments are i, f, s, b, n, e, l, o in source order, so index 4 is n: null and
  // index 5 is e: RED.
  ASSERT_EQ(f.args.size(), 8u);
  EXPECT_EQ(Print(f.args[0].value), "-12");
  EXPECT_EQ(f.args[1].value.kind, ValueKind::Float);
  EXPECT_EQ(f.args[4].value.kind, ValueKind::Null);
  EXPECT_EQ(f.args[5].value.kind, ValueKind::Enum);
  EXPECT_EQ(Print(f.args[6].value), "[1, 2]");
  // Printing an object value keeps the variable reference as $a.
  EXPECT_EQ(Print(f.args[7].value), "{k: $a}");
  ASSERT_EQ(f.set.items.size(), 3u);
  EXPECT_EQ(f.set.items[0].kind, Selection::Kind::FragmentSpread);
  EXPECT_EQ(f.set.items[1].kind, Selection::Kind::InlineFragment);
  EXPECT_EQ(f.set.items[1].type_condition, "T");
  // An inline fragment with only a directive has an empty type condition.
  EXPECT_TRUE(f.set.items[2].type_condition.empty());
  EXPECT_EQ(d.operations[1].type, OpType::Mutation);
  // An anonymous operation gets an empty name.
  EXPECT_TRUE(d.operations[1].name.empty());
  EXPECT_EQ(d.operations[2].type, OpType::Subscription);
  EXPECT_EQ(d.fragments[0].type_condition, "T");
}

TEST(GraphqlParser, DecodesStrings) {
  struct Case {
    const char* text;
    std::string value;
  } cases[] = {
      {R"({ f(s: "a\"b\\c\/d\n\te") })", "a\"b\\c/d\n\te"},
      {R"({ f(s: "\u00e9\u20AC") })", "\xC3\xA9\xE2\x82\xAC"},
      {R"({ f(s: "\uD83D\uDE00") })", "\xF0\x9F\x98\x80"},
      {R"({ f(s: "caf\u00e9 ü") })", "caf\xC3\xA9 \xC3\xBC"},
      {"{ f(s: \"\"\"\n    hello\n      world\n    \"\"\") }", "hello\n  world"},
      {"{ f(s: \"\"\"  one line  \"\"\") }", "  one line  "},
      {"{ f(s: \"\"\"\n\n  a\n\n  b\n\n\"\"\") }", "a\n\nb"},
      {"{ f(s: \"\"\"x \\\"\"\" y\"\"\") }", "x \"\"\" y"},
      {"{ f(s: \"\"\"\\n\"\"\") }", "\\n"},
  };
  for (const Case& c : cases) {
    auto r = Parse(c.text);
    ASSERT_FALSE(r.error) << c.text << ": " << r.error->message;
    // Reads the first argument of the first field of the first operation.
    EXPECT_EQ(r.doc.operations[0].set.items[0].args[0].value.str(), c.value) << c.text;
  }
}

TEST(GraphqlParser, LocationsCountLinesAndColumns) {
  // "\r\n" counts as one line break and a lone "\r" as one; the tab counts as one column.
  auto r = Parse("# comment\r\n{\n\ta,\r  b\n}");
  ASSERT_FALSE(r.error);
  const auto& items = r.doc.operations[0].set.items;
  EXPECT_EQ(items[0].loc.line, 3u);
  EXPECT_EQ(items[0].loc.column, 2u);
  EXPECT_EQ(items[1].loc.line, 4u);
  EXPECT_EQ(items[1].loc.column, 3u);
  // A non-ASCII character is not a name: the reference lexer stops on it.
  auto bad = Parse("{ \xC3\xA9 }");
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->message, "Syntax Error: Cannot parse the unexpected character \"\\u00E9\".");
}

// Each error carries exactly one location. An unterminated string is reported where the input or
// the line ends: "{ a(s: \"abc) }" is 14 characters long, so the error is at column 15; in the
// case with a newline it is at column 12, where the newline is.
TEST(GraphqlParser, SyntaxErrorsUseReferenceWording) {
  struct Case {
    const char* text;
    const char* message;
    unsigned line, column;
  } cases[] = {
      {"", "Syntax Error: Unexpected <EOF>.", 1, 1},
      {"{", "Syntax Error: Expected Name, found <EOF>.", 1, 2},
      {"{ a } x", "Syntax Error: Unexpected Name \"x\".", 1, 7},
      {"{ a ? }", "Syntax Error: Cannot parse the unexpected character \"?\".", 1, 5},
      {"{ a(s: \"abc) }", "Syntax Error: Unterminated string.", 1, 15},
      {"{ a(s: \"abc\n\") }", "Syntax Error: Unterminated string.", 1, 12},
      {"{ a(s: \"\"\"abc) }", "Syntax Error: Unterminated string.", 1, 17},
      {"{ a }}", "Syntax Error: Unexpected \"}\".", 1, 6},
      {"{ a(x: 01) }", "Syntax Error: Invalid number, unexpected digit after 0: \"1\".", 1, 9},
      {"{ a(x: 1.) }", "Syntax Error: Invalid number, expected digit but got: \")\".", 1, 10},
      {"{ a(x: 1x) }", "Syntax Error: Invalid number, expected digit but got: \"x\".", 1, 9},
      {"{ a(x: -) }", "Syntax Error: Invalid number, expected digit but got: \")\".", 1, 9},
      {"{ a(x: .5) }", "Syntax Error: Cannot parse the unexpected character \".\".", 1, 8},
      {"{ a(x: \"\\x\") }", "Syntax Error: Invalid character escape sequence: \\x.", 1, 10},
      {"{ a(x: \"\\u12G4\") }", "Syntax Error: Invalid character escape sequence: \\u12G4.", 1, 10},
      {"{ a(x: \"a\x01\") }", "Syntax Error: Invalid character within String: \"\\u0001\".", 1, 10},
      {"{ a(x: ) }", "Syntax Error: Unexpected \")\".", 1, 8},
      {"{ a @ }", "Syntax Error: Expected Name, found \"}\".", 1, 7},
      {"{ \"a\" }", "Syntax Error: Expected Name, found String \"a\".", 1, 3},
      {"{ a(x: 1 }", "Syntax Error: Expected Name, found \"}\".", 1, 10},
      {"'x'", "Syntax Error: Unexpected single quote character ('), did you mean to use a double quote (\")?", 1, 1},
      {"query Q($a: Int = $b) { a }", "Syntax Error: Unexpected \"$\".", 1, 19},
      {"fragment on on T { a }", "Syntax Error: Unexpected Name \"on\".", 1, 10},
      {"fragment F T { a }", "Syntax Error: Expected \"on\", found Name \"T\".", 1, 12},
      {"query Q($a) { a }", "Syntax Error: Expected \":\", found \")\".", 1, 11},
      {"{ ... }", "Syntax Error: Expected \"{\", found \"}\".", 1, 7},
      {"{}", "Syntax Error: Expected Name, found \"}\".", 1, 2},
      {"notakeyword { a }", "Syntax Error: Unexpected Name \"notakeyword\".", 1, 1},
      {"{ a }\n\n  ..", "Syntax Error: Cannot parse the unexpected character \".\".", 3, 3},
      {"{ a(x: [1, 2) }", "Syntax Error: Unexpected \")\".", 1, 13},
      {"\x07", "Syntax Error: Cannot contain the invalid character \"\\u0007\".", 1, 1},
  };
  for (const Case& c : cases) {
    auto r = Parse(c.text);
    ASSERT_TRUE(r.error) << c.text;
    EXPECT_EQ(r.error->message, c.message) << c.text;
    ASSERT_EQ(r.error->locations.size(), 1u);
    EXPECT_EQ(r.error->locations[0].line, c.line) << c.text;
    EXPECT_EQ(r.error->locations[0].column, c.column) << c.text;
  }
}

// Nesting is bounded so that no input can exhaust the stack (also run under ASan).
TEST(GraphqlParser, DeepNestingFailsInsteadOfOverflowing) {
  // Each of the four documents nests 100000 levels deep: selection sets, list values, object
  // values and list types.
  const int n = 100000;
  std::string sel;
  for (int i = 0; i < n; ++i) sel += "{a";
  sel += std::string(n, '}');
  std::string list = "{ f(x: " + std::string(n, '[') + std::string(n, ']') + ") }";
  std::string object = "{ f(x: ";
  for (int i = 0; i < n; ++i) object += "{a:";
  object += "1" + std::string(n, '}') + ") }";
  std::string type = "query($v: " + std::string(n, '[') + "Int" + std::string(n, ']') + ") { a }";
  for (const std::string* doc : {&sel, &list, &object, &type}) {
    auto r = Parse(*doc);
    ASSERT_TRUE(r.error);
    EXPECT_NE(r.error->message.find("nested too deeply"), std::string::npos) << r.error->message;
    auto ex = graphql::Execute(*TestSchema(), *doc);
    EXPECT_TRUE(ex.HasErrors());
    // Through Execute the parse failure becomes the reply's first error, with null data.
    EXPECT_EQ(ex.json.rfind("{\"data\":null,\"errors\":[{\"message\":\"Syntax Error: Document is nested too deeply", 0),
              0u);
  }
  // Just under the bound still parses.
  std::string ok;
  // kMaxDepth - 1 copies of "{a" plus "{b" open kMaxDepth selection sets in all, and kMaxDepth
  // braces close them.
  for (int i = 0; i < kMaxDepth - 1; ++i) ok += "{a";
  ok += "{b" + std::string(kMaxDepth, '}');
  EXPECT_FALSE(Parse(ok).error);
}

TEST(GraphqlParser, TypeSystemDefinitionsParseButAreNotExecutable) {
  auto r = graphql::Execute(*TestSchema(), R"(
    type Foo implements Bar & Baz @d { "doc" f(a: Int = 1): [String!] }
    schema { query: Query }
    extend input In { a: Int }
    enum E { A B }
    directive @dd(a: Int) repeatable on FIELD | QUERY
    { item { id } }
  )");
  ASSERT_EQ(r.errors.size(), 5u);
  EXPECT_EQ(r.errors[0].message, "The \"Foo\" definition is not executable.");
  EXPECT_EQ(r.errors[0].locations[0].line, 2u);
  // The schema definition has no name, so its message names no type.
  EXPECT_EQ(r.errors[1].message, "The schema definition is not executable.");
  EXPECT_EQ(r.errors[2].message, "The \"In\" definition is not executable.");
  EXPECT_EQ(r.errors[3].message, "The \"E\" definition is not executable.");
  EXPECT_EQ(r.errors[4].message, "The \"dd\" definition is not executable.");
}

}  // namespace
}  // namespace graphql_test
