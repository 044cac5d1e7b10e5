// Requests that try to make the engine work or allocate without bound: many fields under one
// response key, many aliases and spreads, results past the reply bound, a client that leaves,
// an allocation that fails.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <new>

#include "graphql/ast.hpp"
#include "graphql/graphql.hpp"
#include "test_schema.hpp"

namespace graphql_test {
namespace {

// Keeps only each error's message, in order, so expectations can be written as plain string
// vectors and count and order are checked too.
std::vector<std::string> Messages(const std::vector<graphql::Error>& errors) {
  std::vector<std::string> out;
  for (const auto& e : errors) out.push_back(e.message);
  return out;
}

// Repeats pattern n times, each copy preceded by a space, with its first '#' replaced by the
// copy's index; Fillers("f#: id", 2) gives " f0: id f1: id". A pattern without '#' is repeated
// unchanged, and n of zero gives an empty string.
std::string Fillers(const char* pattern, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    std::string f = pattern;
    if (auto at = f.find('#'); at != std::string::npos) f.replace(at, 1, std::to_string(i));
    out += " " + f;
  }
  return out;
}

// Builds the expected overlapping-fields message for response key key with the reason why, as the
// validator words it.
std::string ConflictMessage(const std::string& key, const std::string& why) {
  return "Fields \"" + key + "\" conflict because " + why +
         ". Use different aliases on the fields to fetch both if this was intentional.";
}

// The same document with few and with many fields under one response key: the second goes
// through merging, and must find exactly what comparing pair by pair finds.
TEST(GraphqlMerging, ManyFieldsUnderOneKeyReportWhatPairsReport) {
  // The operation is before, then the fillers, then after; fragments is appended after the
  // operation, and any FILL in it is replaced by the fillers.
  struct Case {
    const char* name;
    const char* before;   // the operation's fields before the fillers
    const char* filler;   // '#' becomes the filler's number
    const char* after;    // after them
    const char* fragments;
    std::vector<std::string> expected;
  };
  // Expected when the first and last item both select alias a, but from id and from name.
  const std::string deep = ConflictMessage("item", "subfields \"a\" conflict because \"id\" and \"name\" are different fields");
  const Case cases[] = {
      {"no conflict", "item { a: id }", "item { f#: id }", "item { a: id }", "", {}},
      {"subfields differ", "item { a: id }", "item { f#: id }", "item { a: name }", "", {deep}},
      {"two levels down", "item { children { a: id } }", "item { children { f#: id } }", "item { children { a: name } }",
       "",
       {ConflictMessage("item", "subfields \"children\" conflict because subfields \"a\" conflict because \"id\" and "
                                "\"name\" are different fields")}},
      {"arguments differ", "echo(i: 1)", "echo(i: 1)", "echo(i: 2)", "",
       {ConflictMessage("echo", "they have differing arguments")}},
      {"through a fragment", "item { a: id }", "item { f#: id }", "...F", "fragment F on Query { item { a: name } }",
       {deep}},
      {"inside one fragment, reported there once", "...F", "", "", "fragment F on Query { item { a: id } FILL item { a: name } }",
       {deep}},
  };
  auto schema = TestSchema();
  for (const Case& c : cases) {
    std::vector<std::string> got[2];
    for (int k = 0; k < 2; ++k) {
      // Each case runs twice, and both runs must give the same messages as the case's expectation.
      const int n = k == 0 ? 2 : 40;  // below and above the size compared pair by pair
      std::string fill = *c.filler ? Fillers(c.filler, n) : Fillers("item { f#: id }", n);
      std::string fragments = c.fragments;
      std::string body = std::string(c.before) + (*c.filler ? fill : "") + " " + c.after;
      // In the "inside one fragment" case every field lives in fragment F, so the operation only
      // spreads F and the conflict must still be reported once.
      if (auto at = fragments.find("FILL"); at != std::string::npos) fragments.replace(at, 4, fill);
      std::string q = "{ " + body + " } " + fragments;
      auto parsed = graphql::ast::Parse(q);
      ASSERT_FALSE(parsed.error) << q;
      // Calls the validator alone, so only validation messages are compared and nothing is
      // executed.
      got[k] = Messages(graphql::detail::Validate(*schema, parsed.doc));
    }
    EXPECT_EQ(got[0], c.expected) << c.name;
    EXPECT_EQ(got[1], c.expected) << c.name;
  }
}

// Builds 3000 aliases a0..a2999 of small and 3000 spreads, each fragment adding its own alias
// b0..b2999 of big plus a plain small. All the plain small fields merge into one key, giving 2 *
// 3000 + 1 = 6001 keys.
TEST(GraphqlMerging, ManyAliasesAndSpreadsExecuteInKeyOrder) {
  const int n = 3000;
  std::string q = "{";
  std::string fragments;
  for (int i = 0; i < n; ++i) {
    q += " a" + std::to_string(i) + ": small";
    q += " ...F" + std::to_string(i);
    fragments += " fragment F" + std::to_string(i) + " on Query { b" + std::to_string(i) + ": big small }";
  }
  q += " }" + fragments;
  auto r = graphql::Execute(*TestSchema(), q);
  ASSERT_FALSE(r.HasErrors()) << r.errors[0].message;
  auto data = boost::json::parse(r.json).at("data").as_object();
  EXPECT_EQ(data.size(), std::size_t(2 * n + 1));
  std::string last;
  // Keys must come out in strictly increasing string order, which also proves there are no
  // duplicates; "a10" sorts before "a2" by this comparison.
  for (const auto& kv : data) {
    std::string key(kv.key());
    EXPECT_LT(last, key);
    last = key;
  }
}

// A schema whose one field counts its runs and may stop the request or fail an allocation.
struct Probe {
  // Passed to ExecuteOptions::cancel; tick sets it when runs reaches cancel_at.
  std::atomic<bool> cancel{false};
  // Counts completed runs of tick; reset by hand between requests.
  int runs = 0;
  // The run number at which tick raises cancel; -1 never matches because runs starts at 0 and only
  // grows.
  int cancel_at = -1;
  // Makes tick throw std::bad_alloc before counting, so runs stays unchanged.
  bool throw_bad_alloc = false;
};

// Both resolvers capture probe by reference, so probe must outlive every request on this schema.
std::shared_ptr<const Schema> ProbeSchema(Probe& probe) {
  auto q = NewObject("Query");
  q->AddField({.name = "tick", .type = Int(), .resolve = [&probe](const ResolveParams&) -> Result {
                 if (probe.throw_bad_alloc) throw std::bad_alloc();
                 // The run is counted before the comparison, so with cancel_at 3 the flag is
                 // raised during the third field.
                 if (++probe.runs == probe.cancel_at) probe.cancel = true;
                 return Value(probe.runs);
               }});
  q->AddField({.name = "items", .type = ListOf(ItemType()), .args = {{.name = "count", .type = Int()}},
               .resolve = [](const ResolveParams& p) -> Result {
                 std::vector<Item> rows;
                 // With no count argument, at() throws std::out_of_range; many_errors relies on
                 // each such field becoming a field error.
                 for (std::int64_t i = 0; i < p.args.at("count").AsInt(); ++i) rows.push_back(MakeItem(i));
                 return Value::Records(std::move(rows));
               }});
  auto built = BuildSchema({.query = q});
  EXPECT_TRUE(built.schema) << built.error;
  return built.schema;
}

TEST(GraphqlLimits, CancellationStopsTheRequestBetweenFields) {
  Probe probe;
  auto schema = ProbeSchema(probe);
  graphql::ExecuteOptions o;
  o.cancel = &probe.cancel;

  probe.cancel_at = 3;
  auto r = graphql::Execute(*schema, "{ a: tick b: tick c: tick d: tick e: tick }", {}, {}, o);
  // The third field, which raised the flag, still completes; only later fields are skipped.
  EXPECT_EQ(probe.runs, 3) << "fields ran after the cancellation";
  EXPECT_EQ(Messages(r.errors), std::vector<std::string>{std::string(graphql::kCancelledMessage)});
  // rfind with position 0 is a prefix check: the reply must start with null data.
  EXPECT_EQ(r.json.rfind("{\"data\":null,", 0), 0u) << r.json;

  // Already cancelled: stopped before any field, validation included.
  probe.runs = 0;
  // cancel is still true from the previous request, so this one stops at once.
  r = graphql::Execute(*schema, "{ a: tick }", {}, {}, o);
  EXPECT_EQ(probe.runs, 0);
  EXPECT_EQ(Messages(r.errors), std::vector<std::string>{std::string(graphql::kCancelledMessage)});
}

TEST(GraphqlLimits, ResultsPastTheBoundFailWholeWithOneError) {
  Probe probe;
  auto schema = ProbeSchema(probe);
  const std::string list = "{ items(count: 1000) { id name when } }";
  struct Case {
    const char* what;
    std::string query;
    std::size_t bound;
    bool fits;
  };
  std::string many_errors = "{";
  // None of these items fields passes count, so each of the 200 yields an error that takes space
  // in the reply.
  for (int i = 0; i < 200; ++i) many_errors += " e" + std::to_string(i) + ": items { id }";  // each a field error
  many_errors += " }";
  const Case cases[] = {
      {"large list within the bound", list, 1 << 20, true},
      {"large list past the bound", list, 4096, false},
      {"one list twice past the bound", "{ a: items(count: 60) { name } b: items(count: 60) { name } }", 1500, false},
      {"errors count too", many_errors, 4096, false},
      {"no bound", list, 0, true},
  };
  for (const Case& c : cases) {
    graphql::ExecuteOptions o;
    // A bound of 0 means no bound, as the last case shows with a large list that must fit.
    o.max_reply_bytes = c.bound;
    auto r = graphql::Execute(*schema, c.query, {}, {}, o);
    if (c.fits) {
      EXPECT_FALSE(r.HasErrors()) << c.what;
      // A bound, when set, must hold for the whole serialized reply, not only for its data.
      if (c.bound) {
        EXPECT_LE(r.json.size(), c.bound) << c.what;
      }
      continue;
    }
    ASSERT_EQ(r.errors.size(), 1u) << c.what;
    // The message is kTooLargeMessage followed by the bound in bytes, e.g. "...4096 bytes.".
    EXPECT_EQ(r.errors[0].message,
              std::string(graphql::kTooLargeMessage) + std::to_string(c.bound) + " bytes.")
        << c.what;
    EXPECT_EQ(r.json.rfind("{\"data\":null,", 0), 0u) << c.what;
    // A short reply shows that none of the partial result was kept.
    EXPECT_LT(r.json.size(), 200u) << c.what;
  }
}

// A document is bounded in nodes and in the items of one list while it is parsed: past a bound
// the request fails whole before any value is built (a 53 MB list of small objects once took
// gigabytes, also for a field that then refused to run).
TEST(GraphqlLimits, DocumentsPastTheirBoundsFailBeforeAnyValueIsBuilt) {
  // Builds "[x, x, ...]" with n copies of item; n of 0 gives "[]".
  auto items = [](int n, const char* item) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += std::string(i ? ", " : "") + item;
    return out + "]";
  };
  graphql::ExecuteOptions o;
  // The list bound is "more than 100", so exactly 100 items still run.
  o.limits = {.max_nodes = 1000, .max_list_items = 100};
  struct Case {
    const char* what;
    std::string query;
    std::string error;  // empty: runs
  };
  const std::string too_many = "Syntax Error: Document is too large (more than 1000 nodes).";
  const std::string too_long = "Syntax Error: List is too long (more than 100 items).";
  const Case cases[] = {
      {"a list at its bound", "{ echo(l: " + items(100, "1") + ") }", ""},
      {"a list past its bound", "{ echo(l: " + items(101, "1") + ") }", too_long},
      {"objects past the list bound", "{ echo(os: " + items(101, "{id: 1}") + ") }", too_long},
      {"an inner list past the bound", "{ echo(ll: [[1], " + items(101, "2") + "]) }", too_long},
      {"many short lists within both", "{ echo(ll: " + items(90, "[1, 2, 3]") + ") }", ""},
      {"many short lists past the nodes", "{ echo(ll: " + items(90, "[1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]") + ") }",
       too_many},
      {"objects past the nodes", "{ echo(os: " + items(99, "{id: 1, name: \"n\", tags: [\"a\", \"b\", \"c\", \"d\", \"e\"]}") + ") }",
       too_many},
      {"fields past the nodes", "{" + Fillers("f#: echo(i: 1)", 400) + " }", too_many},
  };
  for (const Case& c : cases) {
    auto r = graphql::Execute(*TestSchema(), c.query, {}, {}, o);
    if (c.error.empty()) {
      EXPECT_FALSE(r.HasErrors()) << c.what << ": " << r.json.substr(0, 200);
      continue;
    }
    EXPECT_EQ(Messages(r.errors), std::vector<std::string>{c.error}) << c.what;
    EXPECT_EQ(r.json.rfind("{\"data\":null,", 0), 0u) << c.what;
    // Without bounds the same document runs.
    EXPECT_FALSE(graphql::Execute(*TestSchema(), c.query).HasErrors()) << c.what;
  }
}

// bad_alloc from one resolver fails the whole request with one out-of-memory error and null data,
// even though the items field alone would succeed.
TEST(GraphqlLimits, AFailedAllocationFailsOnlyItsRequest) {
  Probe probe;
  auto schema = ProbeSchema(probe);
  probe.throw_bad_alloc = true;
  auto r = graphql::Execute(*schema, "{ a: tick b: items(count: 2) { id } }");
  EXPECT_EQ(Messages(r.errors), std::vector<std::string>{std::string(graphql::kOutOfMemoryMessage)});
  EXPECT_EQ(r.json.rfind("{\"data\":null,", 0), 0u) << r.json;
  probe.throw_bad_alloc = false;
  r = graphql::Execute(*schema, "{ tick }");
  // runs was never counted during the failed request, so the next tick returns 1; this shows the
  // schema still works.
  EXPECT_EQ(r.json, R"({"data":{"tick":1}})");
}

}  // namespace
}  // namespace graphql_test
