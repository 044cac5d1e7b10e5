// Parse, validate and execute, apart and together, for the request shapes the live service sees:
// (a) a small query of three fields, (b) a list of 1,000 records of nine scalar fields,
// (c) a mutation with a list argument of 1,000 input objects; and the per-connection cost of
// building a 60-field query root and a 34-field mutation root. Then the shapes a hostile client
// sends to make validation and execution work hard: (d) 40,000 and (e) 100,000 aliases of one
// field, (f) 40,000 spreads of distinct fragments that all select the same field, (g) 40,000
// copies of one field that differ in their sub-selections.
//
// (b) and (c) allocate about 1 MB per request. The benchmark links the same allocator, with the
// same settings, as the service, so that it measures what the service sees.
#include <benchmark/benchmark.h>

#include <string_view>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "graphql/ast.hpp"
#include "graphql/graphql.hpp"

namespace {

using namespace graphql;

// One row of the benchmark data; the Highlight GraphQL type reads these members directly through
// Member getters, with no resolver code of its own.
struct Highlight {
  std::int64_t ID = 0;
  std::string Author;
  std::int64_t QuestionID = 0, BrenkID = 0, SourceID = 0, Start = 0, Length = 0;
  json::Time Timestamp;
  std::optional<std::string> Color;
};

// State that every resolver of a schema built by Roots captures by pointer. The rows sit behind a
// shared pointer so the list resolver can hand ownership along with its records, and counter
// starts at 41, so the first MaxId(next: true) answers 42.
struct Env {
  std::shared_ptr<const std::vector<Highlight>> highlights;
  std::int64_t counter = 41;
};

// Built once per process by the static initializer; every later call, and so every Roots call,
// gets the same TypePtr instead of a new object type.
TypePtr HighlightType() {
  static const TypePtr t = [] {
    auto t = NewObject("Highlight");
    t->AddField({.name = "id", .type = Int(), .get = Member(&Highlight::ID)});
    t->AddField({.name = "author", .type = String(), .get = Member(&Highlight::Author)});
    t->AddField({.name = "questionId", .type = Int(), .get = Member(&Highlight::QuestionID)});
    t->AddField({.name = "brenkId", .type = Int(), .get = Member(&Highlight::BrenkID)});
    t->AddField({.name = "sourceId", .type = Int(), .get = Member(&Highlight::SourceID)});
    t->AddField({.name = "start", .type = Int(), .get = Member(&Highlight::Start)});
    t->AddField({.name = "length", .type = Int(), .get = Member(&Highlight::Length)});
    t->AddField({.name = "timestamp", .type = DateTime(), .get = Member(&Highlight::Timestamp)});
    t->AddField({.name = "color", .type = String(), .get = Member(&Highlight::Color)});
    return t;
  }();
  return t;
}

// Input type of the batch mutation's list argument, built once like HighlightType. It has no
// getters, only field types, which coercion of the 1,000-object literal checks against.
TypePtr HighlightInputType() {
  static const TypePtr t = [] {
    auto t = NewInputObject("HighlightInput");
    for (const char* n : {"id", "questionId", "brenkId", "sourceId", "start", "length"})
      t->AddInputField({.name = n, .type = Int()});
    t->AddInputField({.name = "author", .type = String()});
    t->AddInputField({.name = "timestamp", .type = DateTime()});
    t->AddInputField({.name = "color", .type = String()});
    return t;
  }();
  return t;
}

// A connection's roots: 60 query and 34 mutation fields with resolvers bound to its environment,
// shaped like the service's (MaxId with a Boolean!, ById with an Int, List fields, batches).
SchemaConfig Roots(Env* env) {
  // Query and Mutation are new objects on each call, unlike the two shared types, so
  // BM_MakeRootsOnly times their construction every iteration.
  auto q = NewObject("Query");
  auto m = NewObject("Mutation");
  const TypePtr h = HighlightType();
  const TypePtr hl = ListOf(h);
  // Twelve rounds of two fields give 24 query fields before the list field and the padding.
  for (int i = 0; i < 12; ++i) {
    q->AddField({.name = "entity" + std::to_string(i) + "MaxId",
                 .type = Int(),
                 .args = {{.name = "next", .type = NonNull(Boolean())}},
                 .description = "Get max or next ID",
                 .resolve = [env](const ResolveParams& p) -> Result {
                   // A missing argument is an error. With next: true the shared counter is
                   // advanced before it is read, so repeated calls answer 42, 43, …; with false
                   // the current value comes back unchanged.
                   auto it = p.args.find("next");
                   if (it == p.args.end()) return Result::Error("next is a required parameter");
                   return it->second.AsBool() ? ++env->counter : env->counter;
                 }});
    q->AddField({.name = "entity" + std::to_string(i) + "QueryById",
                 .type = h,
                 .args = {{.name = "id", .type = Int()}},
                 .resolve = [env](const ResolveParams& p) -> Result {
                   // A missing id gives an empty Value. Otherwise the id is taken modulo the row
                   // count, so id 5 gives row 5 (ID 1005) and id 1234 gives row 234.
                   auto it = p.args.find("id");
                   if (it == p.args.end()) return Value();
                   return Value::Record(&(*env->highlights)[it->second.AsInt() % env->highlights->size()]);
                 }});
  }
  // Ignores both arguments and returns all 1,000 rows as records that point into the shared
  // vector. ListKeeping receives the owning pointer together with the items.
  q->AddField({.name = "highlightQueryList",
               .type = hl,
               .args = {{.name = "sourceId", .type = Int()}, {.name = "brenkId", .type = Int()}},
               .resolve = [env](const ResolveParams&) -> Result {
                 List items;
                 items.reserve(env->highlights->size());
                 for (const Highlight& x : *env->highlights) items.push_back(Value::Record(&x));
                 return Value::ListKeeping(std::move(items), env->highlights);
               }});
  // Pads the query root to exactly 60 fields: 24 entity fields plus highlightQueryList make 25, so
  // extra0 to extra34 are added, each answering an empty list.
  for (int i = 0; q->fields().size() < 60; ++i)
    q->AddField({.name = "extra" + std::to_string(i) + "QueryList",
                 .type = hl,
                 .args = {{.name = "author", .type = String()}},
                 .resolve = [env](const ResolveParams&) -> Result { return Value(List{}); }});
  // Adds entity0 to entity32CreateOrUpdate, 33 fields, and the batch field below makes 34. Each
  // answers a record of the first row.
  for (int i = 0; m->fields().size() < 33; ++i)
    m->AddField({.name = "entity" + std::to_string(i) + "CreateOrUpdate",
                 .type = h,
                 .args = {{.name = "id", .type = Int()}, {.name = "author", .type = String()}},
                 .resolve = [env](const ResolveParams&) -> Result { return Value::Record(&env->highlights->front()); }});
  // Answers the number of coerced items in the list argument, 1,000 for MutationText, and 0 when
  // the argument is absent.
  m->AddField({.name = "highlightCreateOrUpdateBatch",
               .type = Int(),
               .args = {{.name = "highlights", .type = ListOf(HighlightInputType())}},
               .resolve = [](const ResolveParams& p) -> Result {
                 auto it = p.args.find("highlights");
                 return it == p.args.end() ? Value(0) : Value(it->second.AsList().size());
               }});
  return {.query = q, .mutation = m};
}

// Built once. The 1,000 rows have IDs 1000 to 1999. Nanoseconds cycle through 0, 250 ms and 500 ms
// with a +02:00 offset, so serializing timestamps covers both fractional and offset output. Only
// odd rows get a color.
Env& TheEnv() {
  static Env env = [] {
    Env e;
    auto rows = std::make_shared<std::vector<Highlight>>();
    for (int i = 0; i < 1000; ++i) {
      Highlight x;
      x.ID = 1000 + i;
      x.Author = "author-" + std::to_string(i % 7) + "@example.org";
      x.QuestionID = i % 13;
      x.BrenkID = i % 50;
      x.SourceID = i % 20;
      x.Start = i * 17;
      x.Length = 40 + i % 90;
      x.Timestamp = json::Time{1714558830 + i, (i % 3) * 250000000, 7200};
      if (i % 2) x.Color = "#ff00aa";
      rows->push_back(std::move(x));
    }
    e.highlights = rows;
    return e;
  }();
  return env;
}

// Parse, Validate, ExecuteOnly and EndToEnd all run against this one schema over the shared
// environment, so schema building stays out of their timings.
const Schema& TheSchema() {
  static const std::shared_ptr<const Schema> s = BuildSchema(Roots(&TheEnv())).schema;
  return *s;
}

// Shape (a): one scalar field with an argument, one object field with two sub-fields, and
// __typename.
const std::string kSmall = "{ entity3MaxId(next: false) entity2QueryById(id: 5) { id author } __typename }";
// Shape (b): all nine Highlight fields over every row the list resolver returns.
const std::string kList =
    "{ highlightQueryList { id author questionId brenkId sourceId start length timestamp color } }";
// Shape (c): 1,000 input objects with all nine fields. The trailing ", " before "]" is accepted
// because commas are insignificant tokens in GraphQL.
const std::string& MutationText() {
  static const std::string s = [] {
    std::string t = "mutation { highlightCreateOrUpdateBatch(highlights: [";
    for (int i = 0; i < 1000; ++i)
      t += "{id: " + std::to_string(i) + ", author: \"someone@example.org\", questionId: 3, brenkId: " +
           std::to_string(i % 50) + ", sourceId: 7, start: " + std::to_string(i * 10) +
           ", length: 25, timestamp: \"2024-05-01T10:20:30.5+02:00\", color: \"#00ff00\"}, ";
    return t + "]) }";
  }();
  return s;
}

// Shape (d/e): n selections of the same field and argument under distinct response keys a0 to
// a(n-1). Each one is at most 34 characters, so 40,000 of them make a text of roughly 1.35 MB.
std::string Aliases(int n) {
  std::string t = "{";
  for (int i = 0; i < n; ++i) t += " a" + std::to_string(i) + ": entity3MaxId(next: false)";
  return t + " }";
}
// Shape (f): n spreads in the operation and n fragment definitions after it. Every fragment
// selects the same field with the same argument, so all of them land on one response key.
std::string Spreads(int n) {
  std::string t = "{";
  std::string fragments;
  for (int i = 0; i < n; ++i) {
    t += " ...F" + std::to_string(i);
    fragments += " fragment F" + std::to_string(i) + " on Query { entity3MaxId(next: false) }";
  }
  return t + " }" + fragments;
}
// Shape (g): n copies of one field with one argument under the same response key. They differ only
// in the alias given to id inside, so their sub-selections merge into a0 to a(n-1).
std::string SubSelections(int n) {
  std::string t = "{";
  for (int i = 0; i < n; ++i) t += " entity2QueryById(id: 5) { a" + std::to_string(i) + ": id }";
  return t + " }";
}

// Parses the text anew in each iteration; no validation or execution is done.
void Parse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(ast::Parse(text, false));
}
// Parses once outside the loop, so only validation of the same document is timed.
void Validate(benchmark::State& state, const std::string& text) {
  auto p = ast::Parse(text);
  for (auto _ : state) benchmark::DoNotOptimize(detail::Validate(TheSchema(), p.doc));
}
// Parses once and executes the document unvalidated with empty variable and extra arguments. A
// reply with errors stops this benchmark with the reply as its message, and the size of the last
// reply is reported as the "bytes" counter.
void ExecuteOnly(benchmark::State& state, const std::string& text) {
  auto p = ast::Parse(text);
  std::size_t bytes = 0;
  for (auto _ : state) {
    ExecuteResult r;
    detail::ExecuteValidated(TheSchema(), p.doc, {}, {}, r);
    if (r.HasErrors()) state.SkipWithError(r.json.c_str());
    bytes = r.json.size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
// Every stage runs from the text in each iteration. Passing the reply data to DoNotOptimize keeps
// the result from being discarded.
void EndToEnd(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    ExecuteResult r = Execute(TheSchema(), text);
    if (r.HasErrors()) state.SkipWithError(r.json.c_str());
    benchmark::DoNotOptimize(r.json.data());
  }
}

// The environment and both shared types are built before the loop, so only what each connection
// pays, Roots plus BuildSchema, is timed. A null schema stops the benchmark with the build error.
void BM_BuildRoots(benchmark::State& state) {
  Env& env = TheEnv();
  HighlightType();
  HighlightInputType();
  for (auto _ : state) {
    BuildResult b = BuildSchema(Roots(&env));
    if (!b.schema) state.SkipWithError(b.error.c_str());
    benchmark::DoNotOptimize(b.schema.get());
  }
}

// The two parts of the above: making the root types, and building the schema from them.
void BM_MakeRootsOnly(benchmark::State& state) {
  Env& env = TheEnv();
  HighlightType();
  HighlightInputType();
  for (auto _ : state) benchmark::DoNotOptimize(Roots(&env));
}
void BM_BuildSchemaOnly(benchmark::State& state) {
  // Roots are made once, so the loop rebuilds a schema from the same root objects and times
  // BuildSchema alone.
  SchemaConfig roots = Roots(&TheEnv());
  for (auto _ : state) benchmark::DoNotOptimize(BuildSchema(roots));
}

}  // namespace

// Each ordinary shape goes through the four stages, reported in microseconds. The argument text is
// built when the benchmarks are registered, never inside a timed loop.
BENCHMARK_CAPTURE(Parse, a_small, kSmall)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Validate, a_small, kSmall)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ExecuteOnly, a_small, kSmall)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(EndToEnd, a_small, kSmall)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Parse, b_list1000, kList)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Validate, b_list1000, kList)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ExecuteOnly, b_list1000, kList)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(EndToEnd, b_list1000, kList)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Parse, c_mutation1000, MutationText())->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(Validate, c_mutation1000, MutationText())->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(ExecuteOnly, c_mutation1000, MutationText())->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(EndToEnd, c_mutation1000, MutationText())->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuildRoots)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MakeRootsOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuildSchemaOnly)->Unit(benchmark::kMicrosecond);

// The hostile shapes take milliseconds, so only Validate and EndToEnd are registered for them.
// Aliases, Spreads and SubSelections run at static initialization.
BENCHMARK_CAPTURE(Validate, d_aliases40000, Aliases(40000))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(EndToEnd, d_aliases40000, Aliases(40000))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Validate, e_aliases100000, Aliases(100000))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(EndToEnd, e_aliases100000, Aliases(100000))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Validate, f_spreads40000, Spreads(40000))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(EndToEnd, f_spreads40000, Spreads(40000))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Validate, g_subselections40000, SubSelections(40000))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(EndToEnd, g_subselections40000, SubSelections(40000))->Unit(benchmark::kMillisecond);

// Supplies main, which runs every registration above.
BENCHMARK_MAIN();
