/*
 * Runs the GraphQL executor against the shared test schema and compares each reply with its exact
 * JSON text, so key order, escaping, error messages, locations and paths all count. RunCases is
 * the common driver. It gives each case a fresh MutationLog as context, runs it under an optional
 * operation name, and checks that HasErrors agrees with an "errors" key in the text. The
 * deferred-list test changes two process-wide thresholds, SetLazyListBytes and SetLazyListItems,
 * and puts them back before it ends, because the other tests expect the default parsing.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "graphql/ast.hpp"
#include "graphql/test_schema.hpp"
#include "json/writer.hpp"

namespace graphql_test {
namespace {

// One request and the reply text it must produce, byte for byte.
struct Case {
  const char* query;
  const char* json;
};

// The schema is built once per call, but each case gets its own MutationLog, so records from one
// case never leak into the next. The log goes in as a pointer inside std::any. An empty op means
// the request names no operation.
void RunCases(const std::vector<Case>& cases, std::string_view op = {}) {
  auto schema = TestSchema();
  for (const Case& c : cases) {
    MutationLog log;
    auto r = graphql::Execute(*schema, c.query, std::any(&log), op);
    EXPECT_EQ(r.json, c.json) << c.query;
    EXPECT_EQ(r.HasErrors(), r.json.find("\"errors\"") != std::string::npos);
  }
}

// Reply keys come out in ascending byte order, whatever order the request used. That is why "B"
// (0x42) sorts before "a" (0x61) in the alias case.
TEST(GraphqlExecution, RecordsScalarsAndKeyOrder) {
  RunCases({
      {"{ item(id: 3) { when name id score ok } }",
       R"({"data":{"item":{"id":3,"name":"item3","ok":true,"score":3.5,"when":"2024-05-01T12:20:30.5+02:00"}}})"},
      {"{ item(id: 2) { score ok } }", R"({"data":{"item":{"ok":false,"score":null}}})"},
      // Keys in ascending byte order whatever the request order; aliases are the keys.
      {"{ b: small a: small B: small }", R"({"data":{"B":-2147483648,"a":-2147483648,"b":-2147483648}})"},
      // An Int outside 32 bits is null without an error.
      {"{ big small }", R"({"data":{"big":null,"small":-2147483648}})"},
      {"{ when }", R"({"data":{"when":"1970-01-01T00:00:00Z"}})"},
      {"{ text }", R"({"data":{"text":"a\u003cb\u003e\u0026\"c\""}})"},
      {"{ color }", R"({"data":{"color":"BLUE"}})"},
      {"{ item { color } }", R"({"data":{"item":{"color":"GREEN"}}})"},
      {"{ map { when name id } }", R"({"data":{"map":{"id":7,"name":"m","when":null}}})"},
      {"{ item(id: 2) { children { id name } } }",
       R"({"data":{"item":{"children":[{"id":100,"name":"item100"},{"id":101,"name":"item101"}]}}})"},
      {"{ items(count: 3) { id } }", R"({"data":{"items":[{"id":0},{"id":1},{"id":2}]}})"},
      {"{ items(count: 0) { id } }", R"({"data":{"items":[]}})"},
      {"{ __typename item { __typename id } }", R"({"data":{"__typename":"Query","item":{"__typename":"Item","id":1}}})"},
      // Same response key twice: one entry, sub-selections merged.
      {"{ item { id } item { name } }", R"({"data":{"item":{"id":1,"name":"item1"}}})"},
      {"{ listNn }", R"({"data":{"listNn":[1,null,3]}})"},
  });
}

// Directives drop a selection when @skip is true or @include is false, whether given as literals
// or as variables with defaults. A directive on a fragment spread or an inline fragment drops all
// of its fields at once.
TEST(GraphqlExecution, DirectivesAndFragments) {
  RunCases({
      {"{ big @skip(if: true) small @include(if: false) color @include(if: true) }", R"({"data":{"color":"BLUE"}})"},
      {"query($s: Boolean = true) { small @skip(if: $s) color }", R"({"data":{"color":"BLUE"}})"},
      {"query($s: Boolean = false) { color @skip(if: $s) }", R"({"data":{"color":"BLUE"}})"},
      {"{ ...F item { ...G ... on Item { name } } } fragment F on Query { small } fragment G on Item { id }",
       R"({"data":{"item":{"id":1,"name":"item1"},"small":-2147483648}})"},
      {"{ ...F @skip(if: true) color } fragment F on Query { small }", R"({"data":{"color":"BLUE"}})"},
      {"{ ... @include(if: false) { small } color }", R"({"data":{"color":"BLUE"}})"},
  });
}

// A failing field becomes null and adds an error with its 1-based location and its path. Null for
// a non-null field moves up to the nearest nullable parent. In "{ item(id: 13) { id nn } small }",
// nn starts at column 21, so item becomes null while small keeps its value. In the list case the
// fourteenth item's nn is null, so only items[13] becomes null. Request-level errors carry no
// path, and no resolver runs.
TEST(GraphqlExecution, FieldErrorsAndNullPropagation) {
  RunCases({
      {"{ fail small }",
       R"({"data":{"fail":null,"small":-2147483648},"errors":[{"message":"boom","locations":[{"line":1,"column":3}],"path":["fail"]}]})"},
      {"{ throws }",
       R"({"data":{"throws":null},"errors":[{"message":"kaput","locations":[{"line":1,"column":3}],"path":["throws"]}]})"},
      // A non-null root field that is null nulls the whole data.
      {"{ small nonNull }",
       R"({"data":null,"errors":[{"message":"Cannot return null for non-nullable field Query.nonNull.","locations":[{"line":1,"column":9}],"path":["nonNull"]}]})"},
      // ...and inside an object, the nearest nullable parent.
      {"{ item(id: 13) { id nn } small }",
       R"({"data":{"item":null,"small":-2147483648},"errors":[{"message":"Cannot return null for non-nullable field Item.nn.","locations":[{"line":1,"column":21}],"path":["item","nn"]}]})"},
      {"{ items(count: 14) { nn } }",
       R"({"data":{"items":[{"nn":0},{"nn":1},{"nn":2},{"nn":3},{"nn":4},{"nn":5},{"nn":6},{"nn":7},{"nn":8},{"nn":9},{"nn":10},{"nn":11},{"nn":12},null]},"errors":[{"message":"Cannot return null for non-nullable field Item.nn.","locations":[{"line":1,"column":22}],"path":["items",13,"nn"]}]})"},
      {"{ nnList listNn }",
       R"({"data":{"listNn":[1,null,3],"nnList":null},"errors":[{"message":"Cannot return null for non-nullable field Query.nnList.","locations":[{"line":1,"column":3}],"path":["nnList",1]}]})"},
      {"{ notList }",
       R"({"data":{"notList":null},"errors":[{"message":"Expected Iterable, but did not find one for field \"Query.notList\".","locations":[{"line":1,"column":3}],"path":["notList"]}]})"},
      {"{ badColor }",
       R"({"data":{"badColor":null},"errors":[{"message":"Enum \"Color\" cannot represent value: \"PURPLE\"","locations":[{"line":1,"column":3}],"path":["badColor"]}]})"},
      // Errors of the whole request: data null, no resolver run.
      {"{ item { id }", R"({"data":null,"errors":[{"message":"Syntax Error: Expected Name, found \u003cEOF\u003e.","locations":[{"line":1,"column":14}]}]})"},
      {"query A { small } query B { big }",
       R"({"data":null,"errors":[{"message":"Must provide operation name if query contains multiple operations.","locations":[]}]})"},
      {"{ small } { big }",
       R"({"data":null,"errors":[{"message":"This anonymous operation must be the only defined operation.","locations":[{"line":1,"column":1}]},{"message":"This anonymous operation must be the only defined operation.","locations":[{"line":1,"column":11}]}]})"},
      {"query($n: Int!) { echo(i: $n) }",
       R"({"data":null,"errors":[{"message":"Variable \"$n\" of required type \"Int!\" was not provided.","locations":[{"line":1,"column":7}]}]})"},
      {"subscription { small }",
       R"({"data":null,"errors":[{"message":"Schema is not configured to execute subscription operation.","locations":[{"line":1,"column":1}]}]})"},
  });
}

// With several operations, the name picks one of them. An unknown name fails the whole request and
// gives empty locations.
TEST(GraphqlExecution, OperationName) {
  RunCases({{"query A { small } query B { color }", R"({"data":{"color":"BLUE"}})"}}, "B");
  RunCases({{"query A { small }", R"({"data":null,"errors":[{"message":"Unknown operation named \"C\".","locations":[]}]})"}},
           "C");
}

// The echo resolver dumps the coerced arguments in its own notation, so each case shows what a
// resolver actually receives. A single value stands for a one-item list (l: 3 gives [3], ll: 1
// gives [[1]]). An explicit null replaces a default: d: null gives {} rather than d:7.
TEST(GraphqlExecution, ArgumentsReachResolversCoerced) {
  struct C {
    const char* args;
    const char* dump;
  } cases[] = {
      {"i: 5", "{d:7,i:5}"},
      {"i: 9007199254740993", "{d:7,i:9007199254740993}"},
      {"i: -9223372036854775808", "{d:7,i:-9223372036854775808}"},
      {"f: 1", "{d:7,f:1f}"},
      {"f: -1.5e2", "{d:7,f:-150f}"},
      {"s: \"x\\ty\"", "{d:7,s:'x\ty'}"},
      {"b: false", "{b:false,d:7}"},
      {"t: \"2024-05-01T10:20:30.25+02:00\"", "{d:7,t:T(2024-05-01T10:20:30.25+02:00)}"},
      {"e: GREEN", "{d:7,e:'GREEN'}"},
      {"l: 3", "{d:7,l:[3]}"},
      {"l: [1, null, 2]", "{d:7,l:[1,null,2]}"},
      {"l: []", "{d:7,l:[]}"},
      {"ll: 1", "{d:7,ll:[[1]]}"},
      {"ll: [1, [2, 3]]", "{d:7,ll:[[1],[2,3]]}"},
      {"o: {id: 1, name: null, tags: \"a\"}", "{d:7,o:{id:1,tags:['a']}}"},
      {"os: {id: 1}", "{d:7,os:[{id:1}]}"},
      {"r: {a: 1}", "{d:7,r:{a:1,b:'dflt'}}"},
      {"i: null", "{d:7}"},
      {"d: null", "{}"},
      {"d: 2", "{d:2}"},
  };
  // The same schema serves every case. The expected reply is built below, not written out by hand.
  auto schema = TestSchema();
  for (const C& c : cases) {
    auto r = graphql::Execute(*schema, std::string("{ echo(") + c.args + ") }");
    ASSERT_FALSE(r.HasErrors()) << c.args << ": " << r.json;
    std::string expected;
    // The dump travels as a JSON string, so the expected text is written with the same writer. The
    // tab in the s case is escaped the way the executor escapes it.
    json::Writer w(expected);
    w.BeginObject();
    w.Key("data");
    w.BeginObject();
    w.Key("echo");
    w.String(c.dump);
    w.EndObject();
    w.EndObject();
    EXPECT_EQ(r.json, expected) << c.args;
  }
  // A variable given no value and having no default leaves the argument absent, not null. So
  // "echo(i: $v, d: $v)" with $v unset gives {d:7}, because d keeps its default. Variables also
  // work inside object and list literals, and a list variable's scalar default 2 is coerced to
  // [2].
  RunCases({
      {"query($v: Int = 4) { echo(i: $v) }", R"({"data":{"echo":"{d:7,i:4}"}})"},
      {"query($v: Int) { echo(i: $v, d: $v) }", R"({"data":{"echo":"{d:7}"}})"},
      {"query($v: [Int] = 2) { echo(l: $v) }", R"({"data":{"echo":"{d:7,l:[2]}"}})"},
      {"query($v: Int = 4) { echo(o: {id: $v}, l: [$v]) }", R"({"data":{"echo":"{d:7,l:[4],o:{id:4}}"}})"},
      {"query($a: Boolean! = true) { need(a: $a) }", R"({"data":{"need":"{a:true}"}})"},
  });
}

// The object items of a list literal are kept compact rather than as one map each (a list of a
// million small objects cost fifty times its text): read member by member, as a map, and
// completed as output objects, each item is what the same object given alone gives, with
// defaults, nulls, nested objects and lists, variables, and items that are no objects.
TEST(GraphqlExecution, ObjectItemsOfAListAreWhatEachObjectGivesAlone) {
  // Nested objects are of a type of their own: a type holding itself would never be freed.
  auto inner = graphql::NewInputObject("Inner");
  // The input type covers every kind of member: a non-null Int, a String with a default, a
  // DateTime, a list, z whose default is null, a nested object and a list of them.
  inner->AddInputField({.name = "a", .type = graphql::NonNull(graphql::Int())});
  inner->AddInputField({.name = "b", .type = graphql::String(), .default_value = graphql::Value("dflt")});
  auto in = graphql::NewInputObject("In");
  in->AddInputField({.name = "a", .type = graphql::NonNull(graphql::Int())});
  in->AddInputField({.name = "b", .type = graphql::String(), .default_value = graphql::Value("dflt")});
  in->AddInputField({.name = "t", .type = graphql::DateTime()});
  in->AddInputField({.name = "l", .type = graphql::ListOf(graphql::Int())});
  in->AddInputField({.name = "z", .type = graphql::String(), .default_value = graphql::Value()});
  in->AddInputField({.name = "n", .type = inner});
  in->AddInputField({.name = "ns", .type = graphql::ListOf(inner)});
  // The output types mirror the input ones so that "back" and "single" can complete the coerced
  // objects. They have no z, so z never appears in completed output.
  auto inner_out = graphql::NewObject("InnerOut");
  inner_out->AddField({.name = "a", .type = graphql::Int()});
  inner_out->AddField({.name = "b", .type = graphql::String()});
  auto out = graphql::NewObject("Out");
  out->AddField({.name = "a", .type = graphql::Int()});
  out->AddField({.name = "b", .type = graphql::String()});
  out->AddField({.name = "t", .type = graphql::DateTime()});
  out->AddField({.name = "l", .type = graphql::ListOf(graphql::Int())});
  out->AddField({.name = "n", .type = inner_out});
  out->AddField({.name = "ns", .type = graphql::ListOf(inner_out)});
  // Each member by name, then the whole map: both must agree.
  auto read = [](const graphql::Value& v) {
    // For each name, "k=" plus the member's dump, or "-" when Find gives nothing. "absent" is
    // declared nowhere, so it always shows "-". The dump of the whole map follows, so lookup by
    // name and the map itself are compared in one string.
    std::string s;
    for (const char* k : {"a", "b", "t", "l", "z", "n", "ns", "absent"}) {
      const graphql::Value* x = v.Find(k);
      s += std::string(k) + "=" + (x ? Dump(*x) : "-") + " ";
    }
    return s + Dump(v);
  };
  // Five ways to reach the same objects. "one" reads a single argument, "many" walks the list with
  // AsList, "each" goes item by item with ListSize and ListItem, and "back" and "single" return
  // the values for output completion.
  auto q = graphql::NewObject("Query");
  q->AddField({.name = "one",
               .type = graphql::String(),
               .args = {{.name = "x", .type = in}},
               .resolve = [&](const graphql::ResolveParams& p) -> graphql::Result {
                 // An argument that is not given at all reads as the string "absent", which tells
                 // it apart from a given null.
                 auto it = p.args.find("x");
                 return it == p.args.end() ? graphql::Value("absent") : graphql::Value(read(it->second));
               }});
  q->AddField({.name = "many",
               .type = graphql::ListOf(graphql::String()),
               .args = {{.name = "xs", .type = graphql::ListOf(in)}},
               .resolve = [&](const graphql::ResolveParams& p) -> graphql::Result {
                 graphql::List l;
                 // A null item of the list reads as "absent" too, so the null form compares equal
                 // to "one" with x: null.
                 for (const graphql::Value& v : p.args.find("xs")->second.AsList())
                   l.push_back(v.IsNull() ? graphql::Value("absent") : graphql::Value(read(v)));
                 return graphql::Value(std::move(l));
               }});
  q->AddField({.name = "each",
               .type = graphql::ListOf(graphql::String()),
               .args = {{.name = "xs", .type = graphql::ListOf(in)}},
               .resolve = [&](const graphql::ResolveParams& p) -> graphql::Result {
                 const graphql::Value& xs = p.args.find("xs")->second;
                 graphql::List l;
                 // Index access reads the items without taking the whole list at once, a separate
                 // path from AsList in "many".
                 for (std::size_t i = 0; i < xs.ListSize(); ++i) {
                   graphql::Value v = xs.ListItem(i);
                   l.push_back(v.IsNull() ? graphql::Value("absent") : graphql::Value(read(v)));
                 }
                 return graphql::Value(std::move(l));
               }});
  q->AddField({.name = "back",
               .type = graphql::ListOf(out),
               .args = {{.name = "xs", .type = graphql::ListOf(in)}},
               .resolve = [](const graphql::ResolveParams& p) -> graphql::Result { return p.args.find("xs")->second; }});
  q->AddField({.name = "single",
               .type = out,
               .args = {{.name = "x", .type = in}},
               .resolve = [](const graphql::ResolveParams& p) -> graphql::Result {
                 auto it = p.args.find("x");
                 return it == p.args.end() ? graphql::Value() : it->second;
               }});
  // BuildSchema reports a failure as a null schema, hence the assert before any request.
  auto schema = graphql::BuildSchema({.query = q}).schema;
  ASSERT_TRUE(schema);
  // Each form is an object literal and the variable definitions it needs, placed before the
  // selection set.
  struct Form {
    const char* object;
    const char* vars;
  } forms[] = {
      {"{a: 1}", ""},
      {"{a: 2, b: null, z: \"given\"}", ""},
      {"{b: \"x\", a: -3, t: \"2024-05-01T10:20:30.25+02:00\", l: [1, null, 2]}", ""},
      {"{a: 4, l: 5, n: {a: 5, b: null}}", ""},
      {"{a: 7, ns: [{a: 8}, null, {a: 9, b: null}]}", ""},
      {"{a: $v, b: $s}", "query($v: Int = 11, $s: String) "},
      {"null", ""},
      {"$o", "query($o: In = {a: 12}) "},
  };
  // The sub-selection for the object-typed fields "single" and "back". The String fields take
  // none.
  const char* sel = "{ a b t l n { a b } ns { a b } }";
  for (const Form& f : forms) {
    const std::string o = f.object, vars = f.vars;
    SCOPED_TRACE(o);
    auto alone = graphql::Execute(*schema, vars + "{ one(x: " + o + ") single(x: " + o + ") " + sel + " }");
    ASSERT_FALSE(alone.HasErrors()) << alone.json;
    // The middle {a: 0} must differ from the forms around it and must read the same in every form.
    auto listed = graphql::Execute(*schema, vars + "{ many(xs: [" + o + ", {a: 0}, " + o + "]) back(xs: [" + o +
                                                ", " + o + "]) " + sel + " }");
    ASSERT_FALSE(listed.HasErrors()) << listed.json;
    auto a = boost::json::parse(alone.json).at("data").as_object();
    auto l = boost::json::parse(listed.json).at("data").as_object();
    const auto& many = l.at("many").as_array();
    ASSERT_EQ(many.size(), 3u);
    EXPECT_EQ(many[0], a.at("one"));
    EXPECT_EQ(many[2], a.at("one"));
    // For {a: 0}: b takes its default 'dflt', and z takes its default null, so it is present as
    // null. t, l, n and ns are absent ("-") and missing from the map dump.
    EXPECT_EQ(many[1], boost::json::value("a=0 b='dflt' t=- l=- z=null n=- ns=- absent=- {a:0,b:'dflt',z:null}"));
    EXPECT_EQ(l.at("back"), boost::json::array({a.at("single"), a.at("single")}));

    // A large list, which is read item by item when no item holds a variable: each item, read
    // one at a time, all at once or completed, is still what the object gives alone.
    constexpr std::size_t kItems = 300;
    // 300 copies of the form, joined by ", ". With kItems at 300, the list is long enough to be
    // read item by item unless a form holds a variable.
    std::string big = o;
    for (std::size_t i = 1; i < kItems; ++i) big += ", " + o;
    auto large = graphql::Execute(*schema, vars + "{ many(xs: [" + big + "]) each(xs: [" + big + "]) back(xs: [" +
                                               big + "]) " + sel + " }");
    ASSERT_FALSE(large.HasErrors()) << large.json;
    auto g = boost::json::parse(large.json).at("data").as_object();
    for (const char* key : {"many", "each"}) {
      const auto& items = g.at(key).as_array();
      ASSERT_EQ(items.size(), kItems) << key;
      for (const auto& item : items)
        EXPECT_EQ(item, a.at("one")) << key;
    }
    const auto& back = g.at("back").as_array();
    ASSERT_EQ(back.size(), kItems);
    for (const auto& item : back) EXPECT_EQ(item, a.at("single"));
  }
}

// A large list of object literals keeps only where its items start and parses each again when
// read: replies, refusals and errors with their locations must be those of the list kept whole.
TEST(GraphqlExecution, DeferredListsAnswerAsListsKeptWhole) {
  // The lists here are short: only their number of items decides.
  graphql::SetLazyListBytes(0);
  // The destructor restores the byte threshold even when an ASSERT leaves the test early, so later
  // tests see the default.
  struct Restore {
    ~Restore() { graphql::SetLazyListBytes(graphql::kDefaultLazyListBytes); }
  } restore;
  auto inner = graphql::NewInputObject("Inner");
  // a is non-null, so an item missing a, or holding a non-Int a, must be refused wherever it sits
  // in a deferred list.
  inner->AddInputField({.name = "a", .type = graphql::NonNull(graphql::Int())});
  auto in = graphql::NewInputObject("In");
  in->AddInputField({.name = "a", .type = graphql::NonNull(graphql::Int())});
  in->AddInputField({.name = "b", .type = graphql::String(), .default_value = graphql::Value("dflt")});
  in->AddInputField({.name = "ns", .type = graphql::ListOf(inner)});
  auto inner_out = graphql::NewObject("InnerOut");
  inner_out->AddField({.name = "a", .type = graphql::Int()});
  auto out = graphql::NewObject("Out");
  out->AddField({.name = "a", .type = graphql::Int()});
  out->AddField({.name = "b", .type = graphql::String()});
  out->AddField({.name = "ns", .type = graphql::ListOf(inner_out)});
  auto q = graphql::NewObject("Query");
  q->AddField({.name = "back",
               .type = graphql::ListOf(out),
               .args = {{.name = "xs", .type = graphql::ListOf(in)}},
               .resolve = [](const graphql::ResolveParams& p) -> graphql::Result { return p.args.find("xs")->second; }});
  // count reports the list's length, or -1 when xs is not given. Its second argument n is a plain
  // Int, so a list given for it must be refused.
  q->AddField({.name = "count",
               .type = graphql::Int(),
               .args = {{.name = "xs", .type = graphql::ListOf(in)}, {.name = "n", .type = graphql::Int()}},
               .resolve = [](const graphql::ResolveParams& p) -> graphql::Result {
                 auto it = p.args.find("xs");
                 return graphql::Value(static_cast<std::int64_t>(it == p.args.end() ? -1 : it->second.ListSize()));
               }});
  auto schema = graphql::BuildSchema({.query = q}).schema;
  ASSERT_TRUE(schema);

  // Items spread over lines (LF, CR LF, CR, comments, a block string, characters of several
  // bytes) so that every item's location is worked out from where it starts.
  auto items = [](std::size_t n, std::size_t at, const std::string& odd) {
    // Separators change with the index: multiples of 7 start a new line, of 11 add a comment with
    // two-byte characters and CR LF, and of 13 use a bare CR with no comma. The first match wins,
    // so 77 gets the newline.
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
      if (i) s += i % 7 == 0 ? ",\n  " : i % 11 == 0 ? ", # \xc3\xa9t\xc3\xa9\r\n" : i % 13 == 0 ? "\r" : ", ";
      if (i == at) {
        s += odd;
      } else if (i % 5 == 0) {
        s += "{b: \"\xf0\x9f\x98\x80 \\u00e9 " + std::to_string(i) + "\", a: " + std::to_string(i) + "}";
      } else if (i % 9 == 0) {
        s += "{a: " + std::to_string(i) + ", b: \"\"\"\n  block\r\n  " + std::to_string(i) + "\n\"\"\"}";
      } else {
        s += "{a: " + std::to_string(i) + (i % 3 ? "" : ", ns: [{a: 1}, {a: 2}]") + "}";
      }
    }
    return s;
  };
  // An inner list of 300 items whose item 280 has a String for a, so the error sits deep inside a
  // nested list past the threshold. The trailing comma is only an ignored separator.
  std::string nested = "{a: 1, ns: [";
  for (int i = 0; i < 300; ++i) nested += i == 280 ? "{a: \"x\"}, " : "{a: " + std::to_string(i) + "}, ";
  nested += "]}";
  // Each case puts one odd item into a generated list and says whether the request must fail.
  struct Case {
    const char* what;
    const char* head;  // before the list
    std::string odd;   // the item at the odd place
    const char* tail;  // after the list
    bool errors;
  } cases[] = {
      {"plain", "{ back(xs: [", "{a: 0}", "]) { a b ns { a } } }", false},
      {"wrong field", "{ back(xs: [", "{a: 1, c: 2}", "]) { a } }", true},
      {"wrong type", "{ back(xs: [", "{a: \"1\", b: 2}", "]) { a } }", true},
      {"missing field", "{ back(xs: [", "{b: \"x\"}", "]) { a } }", true},
      {"duplicate field", "{ back(xs: [", "{a: 1, a: 2}", "]) { a } }", true},
      {"nested list", "{ back(xs: [", nested, "]) { a ns { a } } }", true},
      {"nested list of the wrong fields", "{ back(xs: [", "{a: 5, ns: [" + items(300, 299, "{a: -1}") + "]}",
       "]) { ns { a } } }", true},
      {"syntax error", "{ back(xs: [", "{a: 1, b: }", "]) { a } }", true},
      {"unterminated string", "{ back(xs: [", "{a: 1, b: \"x}", "]) { a } }", true},
      {"null item", "{ back(xs: [", "null", "]) { a b } }", false},
      {"variable item", "query($v: In = {a: 3}) { back(xs: [", "$v", "]) { a b } }", false},
      {"variable in an item", "query($v: Int = 4) { back(xs: [", "{a: $v}", "]) { a b } }", false},
      {"a list where an Int goes", "{ count(n: [", "{a: 1}", "]) }", true},
      {"on an unknown argument", "{ count(zz: [", "{a: 1}", "]) }", true},
      {"coerced whole", "{ count(xs: [", "{a: 1}", "]) }", false},
  };
  // Sets the item threshold for one execution, then resets it to 256, the value the rest of the
  // test treats as the threshold.
  auto run = [&](const std::string& doc, std::size_t lazy_from) {
    graphql::SetLazyListItems(lazy_from);
    auto r = graphql::Execute(*schema, doc);
    graphql::SetLazyListItems(256);
    return r;
  };
  for (const Case& c : cases) {
    // The lengths straddle the threshold: 255 stays whole, 256 and above are deferred. The odd
    // item is placed first, at 254 and last. For n=255, 254 is also the last.
    for (std::size_t n : {255, 256, 257, 300, 700}) {
      for (std::size_t at : {std::size_t{0}, std::size_t{254}, n - 1}) {
        SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(n) + " items, odd one at " + std::to_string(at));
        const std::string doc = c.head + items(n, at, c.odd) + c.tail;
        // SIZE_MAX never defers, so this is the reference reply that the deferred runs must match
        // exactly, including error locations.
        auto whole = run(doc, SIZE_MAX);
        auto deferred = run(doc, 256);
        EXPECT_EQ(deferred.json, whole.json);
        EXPECT_EQ(whole.HasErrors(), c.errors) << whole.json.substr(0, 600);
        // Small threshold: every list of objects, the inner ones too, is deferred.
        EXPECT_EQ(run(doc, 1).json, whole.json);
      }
    }
  }

  // The lists past the threshold are deferred, those below are not, and one with an item that
  // is not an object, or holds a variable, is kept whole.
  for (auto [doc, deferred] : std::vector<std::pair<std::string, bool>>{
           {"{ back(xs: [" + items(255, 0, "{a: 0}") + "]) { a } }", false},
           {"{ back(xs: [" + items(256, 0, "{a: 0}") + "]) { a } }", true},
           {"{ back(xs: [" + items(300, 299, "null") + "]) { a } }", false},
           {"query($v: Int) { back(xs: [" + items(300, 299, "{a: $v}") + "]) { a } }", false}}) {
    // Parsed with the default threshold of 256. 255 items stay whole, 256 are deferred, and a null
    // item or a variable inside an item keeps even 300 items whole.
    auto parsed = graphql::ast::Parse(doc);
    ASSERT_FALSE(parsed.error);
    // The first argument of the first field of the first operation, which is the xs list.
    const auto& arg = parsed.doc.operations.at(0).set.items.at(0).args.at(0).value;
    EXPECT_EQ(arg.deferred, deferred) << doc.substr(0, 80);
    // Printed as the list kept whole is.
    graphql::SetLazyListItems(SIZE_MAX);
    // The whole-list AST, parsed with deferral turned off, is the reference printed form.
    auto whole = graphql::ast::Parse(doc);
    graphql::SetLazyListItems(256);
    EXPECT_EQ(graphql::ast::Print(arg), graphql::ast::Print(whole.doc.operations.at(0).set.items.at(0).args.at(0).value));
  }
}

// Mutation fields run one by one in document order, not in key order. add returns the running
// total: b adds 2 (2), a adds 1 (3), c adds 3 (6). The reply lists a, b, c, but the log shows 2,
// 1, 3.
TEST(GraphqlExecution, MutationsRunInDocumentOrder) {
  auto schema = TestSchema();
  MutationLog log;
  auto r = graphql::Execute(*schema, "mutation { b: add(n: 2) a: add(n: 1) c: add(n: 3) }", std::any(&log));
  EXPECT_EQ(r.json, R"({"data":{"a":3,"b":2,"c":6}})");
  EXPECT_EQ(log.added, (std::vector<std::int64_t>{2, 1, 3}));

  // A failed non-null mutation field nulls the data and stops the fields after it.
  MutationLog log2;
  // "failing" starts at column 22. Its null reaches the root, so data is null and add2 never runs,
  // which leaves only 1 in the log.
  r = graphql::Execute(*schema, "mutation { add(n: 1) failing add2: add(n: 5) }", std::any(&log2));
  EXPECT_EQ(r.json,
            R"({"data":null,"errors":[{"message":"no project","locations":[{"line":1,"column":22}],"path":["failing"]}]})");
  EXPECT_EQ(log2.added, (std::vector<std::int64_t>{1}));

  // Nothing runs when the document does not validate.
  MutationLog log3;
  // "nope" is not a field, so validation fails before any resolver runs, the valid add included.
  r = graphql::Execute(*schema, "mutation { add(n: 1) nope }", std::any(&log3));
  EXPECT_TRUE(r.HasErrors());
  EXPECT_TRUE(log3.added.empty());

  MutationLog log4;
  // A list of input objects reaches the resolver coerced, with the DateTime parsed, and with
  // absent members left out rather than set to null.
  r = graphql::Execute(*schema, "mutation { addItems(items: [{id: 1, when: \"2024-01-02T03:04:05Z\"}, {name: \"x\"}]) }",
                       std::any(&log4));
  EXPECT_EQ(r.json, R"({"data":{"addItems":"{items:[{id:1,when:T(2024-01-02T03:04:05Z)},{name:'x'}]}"}})");
}

// With no mutation type, every mutation is refused as a whole, and the reply gives the operation's
// location.
TEST(GraphqlExecution, SchemaWithoutMutationRefusesMutations) {
  auto q = graphql::NewObject("Query");
  q->AddField({.name = "a", .type = graphql::Int()});
  auto built = graphql::BuildSchema({.query = q});
  ASSERT_TRUE(built.schema) << built.error;
  auto r = graphql::Execute(*built.schema, "mutation { a }");
  EXPECT_EQ(r.json,
            R"({"data":null,"errors":[{"message":"Schema is not configured to execute mutation operation.","locations":[{"line":1,"column":1}]}]})");
}

}  // namespace
}  // namespace graphql_test
