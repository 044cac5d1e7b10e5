/*
 * Provides the fixture used by the GraphQL tests: the Item record with MakeItem to fill it, Dump
 * to print argument values with their kinds visible, and object, enum and input types built once
 * in function-local statics. TestSchema combines them into one shared schema whose Query fields
 * return records, lists, maps, errors, exceptions and deliberately wrong shapes. Its Mutation
 * fields append to a MutationLog that the caller passes as the request context. Each accessor
 * returns the same pointer on every call, so all tests share these objects.
 */
#pragma once
// A small schema that exercises every part of the engine: records read through getters, maps,
// arguments of every kind, failing resolvers and a serial mutation log.
#include <stdexcept>
#include <string>
#include <vector>

#include "graphql/graphql.hpp"
#include "json/time.hpp"

namespace graphql_test {

using namespace graphql;

// Read by ItemType's fields through Member getters; children makes the type recursive.
struct Item {
  std::int64_t id = 0;
  std::string name;
  json::Time when;
  std::optional<double> score;
  std::optional<bool> ok;
  std::vector<Item> children;
};

// Arguments as compact text with their kinds visible: 5 (Int), 5.5f (Float), 'x' (String),
// T(...) (DateTime), [..] lists and {k:v} maps.
inline std::string Dump(const Value& v) {
  // Floats print with %g and a trailing f, so 5.5 becomes "5.5f"; maps print in the order AsMap
  // iterates.
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return v.AsBool() ? "true" : "false";
    case Value::Kind::Int: return std::to_string(v.AsInt());
    case Value::Kind::Float: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%gf", v.AsFloat());
      return buf;
    }
    case Value::Kind::String: return "'" + std::string(v.AsString()) + "'";
    case Value::Kind::Time: return "T(" + json::FormatRFC3339(v.AsTime()) + ")";
    case Value::Kind::List: {
      std::string s = "[";
      for (std::size_t i = 0; i < v.AsList().size(); ++i) s += (i ? "," : "") + Dump(v.AsList()[i]);
      return s + "]";
    }
    case Value::Kind::Map: {
      std::string s = "{";
      bool first = true;
      for (const auto& [k, x] : v.AsMap()) {
        s += (first ? "" : ",") + k + ":" + Dump(x);
        first = false;
      }
      return s + "}";
    }
    case Value::Kind::Record: return "record";
  }
  // Reached only for a kind outside the listed ones.
  return "?";
}

// The values depend only on id: MakeItem(5) gives name "item5", score 5.5 because 5 is odd, and ok
// false because 5 is not a multiple of 3; MakeItem(6) leaves score unset and sets ok true. Every
// item gets the same fixed time.
inline Item MakeItem(std::int64_t id) {
  Item it;
  it.id = id;
  it.name = "item" + std::to_string(id);
  it.when = json::Time{1714558830, 500000000, 7200};
  if (id % 2) it.score = id + 0.5;
  it.ok = id % 3 == 0;
  return it;
}

inline TypePtr ColorType() {
  static const TypePtr t = NewEnum("Color", {"RED", "GREEN", "BLUE"});
  return t;
}

inline TypePtr ItemType() {
  // Built inside a lambda so that children can refer to the type being defined through ListOf(t).
  static const TypePtr t = [] {
    auto t = NewObject("Item", "A thing");
    t->AddField({.name = "id", .type = Int(), .get = Member(&Item::id)});
    t->AddField({.name = "name", .type = String(), .description = "Its name", .get = Member(&Item::name)});
    t->AddField({.name = "when", .type = DateTime(), .get = Member(&Item::when)});
    t->AddField({.name = "score", .type = Float(), .get = Member(&Item::score)});
    t->AddField({.name = "ok", .type = Boolean(), .get = Member(&Item::ok)});
    t->AddField({.name = "children", .type = ListOf(t), .get = Member(&Item::children)});
    // Returns null for id 13 despite the NonNull type, so tests can reach a null in a non-null
    // field.
    t->AddField({.name = "nn", .type = NonNull(Int()), .get = [](const void* p) {
                   const Item& i = *static_cast<const Item*>(p);
                   return i.id == 13 ? Value() : Value(i.id);
                 }});
    t->AddField({.name = "color", .type = ColorType(), .get = [](const void*) { return Value("GREEN"); }});
    // Has no getter and is marked deprecated.
    t->AddField({.name = "old", .type = Int(), .deprecation_reason = "use id"});
    return t;
  }();
  return t;
}

inline TypePtr ItemInputType() {
  static const TypePtr t = [] {
    auto t = NewInputObject("ItemInput");
    t->AddInputField({.name = "id", .type = Int()});
    t->AddInputField({.name = "name", .type = String()});
    t->AddInputField({.name = "when", .type = DateTime()});
    t->AddInputField({.name = "tags", .type = ListOf(String())});
    return t;
  }();
  return t;
}

inline TypePtr ReqInputType() {
  static const TypePtr t = [] {
    auto t = NewInputObject("ReqInput");
    t->AddInputField({.name = "a", .type = NonNull(Int())});
    // a must be given, while b falls back to "dflt".
    t->AddInputField({.name = "b", .type = String(), .default_value = Value("dflt")});
    return t;
  }();
  return t;
}

// Returns all arguments, printed by Dump as a map, as the field's String result.
inline Result EchoArgs(const ResolveParams& p) { return Value(Dump(Value(p.args))); }

// The Mutation fields expect the request context to hold a MutationLog*; std::any_cast throws
// std::bad_any_cast for anything else.
struct MutationLog {
  std::vector<std::int64_t> added;
};

inline std::shared_ptr<const Schema> TestSchema() {
  static const std::shared_ptr<const Schema> s = [] {
    auto q = NewObject("Query");
    q->AddField({.name = "item", .type = ItemType(), .args = {{.name = "id", .type = Int()}},
                 .resolve = [](const ResolveParams& p) -> Result {
                   auto it = p.args.find("id");
                   // Without an id argument the item is MakeItem(1); every item returned here has
                   // children 100 and 101.
                   Item i = MakeItem(it == p.args.end() ? 1 : it->second.AsInt());
                   i.children = {MakeItem(100), MakeItem(101)};
                   return Value::Record(std::move(i));
                 }});
    q->AddField({.name = "items", .type = ListOf(ItemType()), .args = {{.name = "count", .type = Int()}},
                 .resolve = [](const ResolveParams& p) -> Result {
                   std::vector<Item> rows;
                   // count has no default, so at() throws when a request omits it.
                   for (std::int64_t i = 0; i < p.args.at("count").AsInt(); ++i) rows.push_back(MakeItem(i));
                   return Value::Records(std::move(rows));
                 }});
    // One argument of each input kind, so EchoArgs shows how each was coerced; d defaults to 7
    // when omitted.
    q->AddField({.name = "echo",
                 .type = String(),
                 .args = {{.name = "i", .type = Int()},
                          {.name = "f", .type = Float()},
                          {.name = "s", .type = String()},
                          {.name = "b", .type = Boolean()},
                          {.name = "t", .type = DateTime()},
                          {.name = "e", .type = ColorType()},
                          {.name = "l", .type = ListOf(Int())},
                          {.name = "ll", .type = ListOf(ListOf(Int()))},
                          {.name = "o", .type = ItemInputType()},
                          {.name = "os", .type = ListOf(ItemInputType())},
                          {.name = "r", .type = ReqInputType()},
                          {.name = "d", .type = Int(), .default_value = Value(7)}},
                 .resolve = EchoArgs});
    q->AddField({.name = "need",
                 .type = String(),
                 .args = {{.name = "a", .type = NonNull(Boolean())}, {.name = "b", .type = Int()}},
                 .resolve = EchoArgs});
    q->AddField({.name = "fail", .type = Int(), .resolve = [](const ResolveParams&) -> Result {
                   return Result::Error("boom");
                 }});
    // The resolver throws instead of returning an error.
    q->AddField({.name = "throws", .type = Int(), .resolve = [](const ResolveParams&) -> Result {
                   throw std::runtime_error("kaput");
                 }});
    // Returns null for a NonNull type.
    q->AddField({.name = "nonNull", .type = NonNull(Int()), .resolve = [](const ResolveParams&) -> Result {
                   return Value();
                 }});
    q->AddField({.name = "big", .type = Int(), .resolve = [](const ResolveParams&) -> Result {
                   // 3000000000 lies outside the 32-bit Int range, while small returns INT32_MIN,
                   // the smallest value in that range.
                   return Value(3000000000LL);
                 }});
    q->AddField({.name = "small", .type = Int(), .resolve = [](const ResolveParams&) -> Result {
                   return Value(INT32_MIN);
                 }});
    q->AddField({.name = "when", .type = DateTime(), .resolve = [](const ResolveParams&) -> Result {
                   return Value(json::Time{0, 0, 0});
                 }});
    q->AddField({.name = "map", .type = ItemType(), .resolve = [](const ResolveParams&) -> Result {
                   // Returns a map instead of a record for an object type, so fields are looked up
                   // by key.
                   return Value(Map{{"id", Value(7)}, {"name", Value("m")}});
                 }});
    q->AddField({.name = "notList", .type = ListOf(Int()), .resolve = [](const ResolveParams&) -> Result {
                   // Returns a scalar where a list is declared.
                   return Value(5);
                 }});
    q->AddField({.name = "nnList", .type = ListOf(NonNull(Int())), .resolve = [](const ResolveParams&) -> Result {
                   // nnList declares non-null items but returns a null item; listNn returns the
                   // same list with nullable items.
                   return Value(List{Value(1), Value(), Value(3)});
                 }});
    q->AddField({.name = "listNn", .type = ListOf(Int()), .resolve = [](const ResolveParams&) -> Result {
                   return Value(List{Value(1), Value(), Value(3)});
                 }});
    q->AddField({.name = "color", .type = ColorType(), .resolve = [](const ResolveParams&) -> Result {
                   return Value("BLUE");
                 }});
    q->AddField({.name = "badColor", .type = ColorType(), .resolve = [](const ResolveParams&) -> Result {
                   // PURPLE is not a value of Color.
                   return Value("PURPLE");
                 }});
    q->AddField({.name = "text", .type = String(), .resolve = [](const ResolveParams&) -> Result {
                   // Contains a double quote that the JSON reply must escape.
                   return Value("a<b>&\"c\"");
                 }});

    auto m = NewObject("Mutation");
    m->AddField({.name = "add", .type = Int(), .args = {{.name = "n", .type = NonNull(Int())}},
                 .resolve = [](const ResolveParams& p) -> Result {
                   // The log persists between calls, so the result is a running total: adding 2
                   // and then 3 returns 2 and then 5.
                   auto* log = std::any_cast<MutationLog*>(p.context);
                   log->added.push_back(p.args.at("n").AsInt());
                   std::int64_t sum = 0;
                   for (auto x : log->added) sum += x;
                   return Value(sum);
                 }});
    m->AddField({.name = "addItems", .type = String(), .args = {{.name = "items", .type = ListOf(ItemInputType())}},
                 .resolve = EchoArgs});
    // A NonNull field whose resolver always returns an error.
    m->AddField({.name = "failing", .type = NonNull(Int()), .resolve = [](const ResolveParams&) -> Result {
                   return Result::Error("no project");
                 }});
    auto built = BuildSchema({.query = q, .mutation = m});
    // A failed build throws from the static initializer, so the first call to TestSchema reports
    // the reason.
    if (!built.schema) throw std::runtime_error(built.error);
    return built.schema;
  }();
  return s;
}

}  // namespace graphql_test
