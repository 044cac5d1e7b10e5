#pragma once
// GraphQL engine: executable documents (parse, validate, execute) against a schema built in code.
//
// Defining a record type once at start, with each field read from the C++ record by its JSON key:
//
//   struct Highlight { std::int64_t ID; std::string Author; json::Time Timestamp;
//                      std::optional<std::string> Color; };
//   auto highlight = graphql::NewObject("Highlight");
//   highlight->AddField({.name = "id", .type = graphql::Int(),
//                        .get = graphql::Member(&Highlight::ID)});
//   highlight->AddField({.name = "author", .type = graphql::String(),
//                        .get = graphql::Member(&Highlight::Author)});
//   highlight->AddField({.name = "timestamp", .type = graphql::DateTime(),
//                        .get = graphql::Member(&Highlight::Timestamp)});
//   highlight->AddField({.name = "color", .type = graphql::String(),
//                        .get = graphql::Member(&Highlight::Color)});
//
// A root field with a resolver, bound to one connection, then the schema and a request:
//
//   auto query = graphql::NewObject("Query");
//   query->AddField({.name = "highlightQueryList", .type = graphql::ListOf(highlight),
//                    .args = {{.name = "sourceId", .type = graphql::Int()}},
//                    .resolve = [env](const graphql::ResolveParams& p) -> graphql::Result {
//                      std::vector<Highlight> rows = env->Highlights(p.args);  // args: only those given
//                      if (rows.empty() && env->Failed()) return graphql::Result::Error("no project");
//                      return graphql::Value::Records(std::move(rows));
//                    }});
//   auto built = graphql::BuildSchema({.query = query, .mutation = mutation});
//   if (!built.schema) log(built.error);
//   graphql::ExecuteResult r = graphql::Execute(*built.schema, "{ highlightQueryList { id } }");
//   send(r.json);            // {"data":{...}} and "errors" only when there are some
//   if (r.HasErrors()) ...;
//
// Types are immutable once a schema uses them and may be shared by any number of schemas and
// threads. A request is parse -> validate -> execute; any syntax or validation error fails it
// whole with "data" null and no resolver run.
#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/json/fwd.hpp>

#include "json/time.hpp"

namespace graphql {

class Value;
class InputObject;
class LazyList;
namespace detail {
class InputObjects;
}
using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;
using Args = Map;

// A resolved or coerced value. Strings may be owned or a view into a record that outlives the
// request; records are a pointer plus what keeps them alive, read through the type's getters.
class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Int, Float, String, Time, List, Map, Record };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool v) : v_(v) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Value(I v) : v_(static_cast<std::int64_t>(v)) {}
  Value(double v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}  // copied; see View for a string that is not
  Value(json::Time t) : v_(t) {}
  Value(List l);
  Value(Map m) : v_(std::make_shared<const Map>(std::move(m))) {}
  template <class T>
  Value(const std::optional<T>& o) {
    if (o) *this = Value(*o);
  }

  // A string that is not copied: the caller guarantees it outlives the request.
  static Value View(std::string_view s) {
    Value v;
    v.v_ = s;
    return v;
  }
  // One record, read by the getters of the object type it is completed as.
  static Value Record(const void* p, std::shared_ptr<const void> keep = {}) {
    Value v;
    v.v_ = RecordRef{p, std::move(keep)};
    return v;
  }
  template <class T>
  static Value Record(std::shared_ptr<const T> rec) {
    const void* p = rec.get();
    return Record(p, std::shared_ptr<const void>(std::move(rec)));
  }
  template <class T>
    requires(!std::is_pointer_v<T>)
  static Value Record(T rec) {
    return Record(std::shared_ptr<const T>(std::make_shared<T>(std::move(rec))));
  }
  // A list of records handed over in one piece: no per-record copy or map.
  template <class T>
  static Value Records(std::vector<T> rows) {
    auto keep = std::make_shared<const std::vector<T>>(std::move(rows));
    List items;
    items.reserve(keep->size());
    for (const T& r : *keep) items.push_back(Record(static_cast<const void*>(&r)));
    return ListKeeping(std::move(items), std::move(keep));
  }
  static Value ListKeeping(List items, std::shared_ptr<const void> keep);
  // A list whose items are made one at a time when read (see LazyList).
  static Value Lazy(std::shared_ptr<const LazyList> items);

  Kind kind() const;
  bool IsNull() const { return v_.index() == 0; }
  bool IsBool() const { return kind() == Kind::Bool; }
  bool IsInt() const { return kind() == Kind::Int; }
  bool IsFloat() const { return kind() == Kind::Float; }
  bool IsString() const { return kind() == Kind::String; }
  bool IsTime() const { return kind() == Kind::Time; }
  bool IsList() const { return kind() == Kind::List; }
  bool IsMap() const { return kind() == Kind::Map; }
  bool IsRecord() const { return kind() == Kind::Record; }

  // Accessors: the caller checks the kind first.
  bool AsBool() const { return std::get<bool>(v_); }
  std::int64_t AsInt() const { return std::get<std::int64_t>(v_); }
  double AsFloat() const { return std::get<double>(v_); }
  std::string_view AsString() const;
  const json::Time& AsTime() const { return std::get<json::Time>(v_); }
  const List& AsList() const;
  // Items of a list one at a time: a lazy list (a large literal list of input objects, a batch
  // reply) makes only the item asked for, where AsList makes them all and keeps them.
  std::size_t ListSize() const;
  Value ListItem(std::size_t i) const;
  bool IsLazyList() const;
  // An input object given as a literal item of a list is kept compact (see InputObject): read
  // it with Find; AsMap builds its map on first use and keeps it.
  const Map& AsMap() const;
  const void* RecordPtr() const { return std::get<RecordRef>(v_).ptr; }

  // Map member or nullptr (also when this is not a map).
  const Value* Find(std::string_view key) const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  struct RecordRef {
    const void* ptr;
    std::shared_ptr<const void> keep;
  };
  struct ListData {
    List items;
    std::shared_ptr<const void> keep;
  };
  std::variant<std::monostate, bool, std::int64_t, double, std::string, std::string_view, json::Time,
               std::shared_ptr<const ListData>, std::shared_ptr<const Map>, RecordRef,
               std::shared_ptr<const InputObject>, std::shared_ptr<const LazyList>>
      v_;
  friend class detail::InputObjects;
};

// The fields given to one input object, in the type's order, with null ones left out, as its
// map would hold them. The items of a list literal share one allocation of these (a list of a
// million small objects costs a few times its text, not a map per item).
class InputObject {
 public:
  struct Field {
    std::string_view name;
    Value value;
  };
  std::span<const Field> fields;
  const Value* Find(std::string_view key) const;
  const Map& AsMap() const;

 private:
  mutable std::once_flag built_;
  mutable std::unique_ptr<const Map> map_;
};

// A list whose items are made when they are read, one at a time, so that a list of millions of
// items never holds them all: they are made from something that outlives the list's readers (the
// request's document, or another list). At makes item i afresh on each call; All makes every item
// once and keeps them, for readers that need the whole list at once.
class LazyList {
 public:
  virtual ~LazyList() = default;
  virtual std::size_t size() const = 0;
  virtual Value At(std::size_t i) const = 0;
  const List& All() const;

 private:
  mutable std::once_flag built_;
  mutable std::unique_ptr<const List> all_;
};

// From this many items on (256 unless set), a literal list of objects without variables keeps only
// where its items start in the text, and as a list of input objects it is a LazyList of its items.
// The fuzz harness lowers it so that small documents take that path. Read when a document is
// parsed.
void SetLazyListItems(std::size_t n);
// ... and once its text so far is at least this long (kDefaultLazyListBytes unless set).
inline constexpr std::size_t kDefaultLazyListBytes = 256 * 1024;
void SetLazyListBytes(std::size_t n);

// Conversions with parsed JSON: integers stay 64-bit, times become RFC 3339 text, records
// become null (they have no JSON form of their own).
Value FromJson(const boost::json::value& v);
boost::json::value ToJson(const Value& v);

// What a resolver gives: a value, or an error message that becomes a field error.
struct Result {
  Result(Value v) : value(std::move(v)) {}
  template <class T>
    requires std::is_constructible_v<Value, T>
  Result(T&& v) : value(std::forward<T>(v)) {}
  static Result Error(std::string message) {
    Result r{Value()};
    r.error = std::move(message);
    return r;
  }
  Value value;
  std::optional<std::string> error;
};

class Schema;
struct ResolveParams {
  const Value& source;  // the parent object (null for root fields)
  const Args& args;     // only the arguments the request gave (null counts as absent)
  const std::any& context;
  const Schema& schema;
};
using Resolver = std::function<Result(const ResolveParams&)>;
using Getter = std::function<Value(const void* record)>;

enum class TypeKind : std::uint8_t { Scalar, Object, Enum, InputObject, List, NonNull };

class Type;
using TypePtr = std::shared_ptr<const Type>;

// An argument or a field of an input object.
struct InputValue {
  std::string name{};
  TypePtr type{};
  std::string description{};
  std::optional<Value> default_value{};
};

struct Field {
  std::string name{};
  TypePtr type{};
  std::vector<InputValue> args{};
  std::string description{};
  Resolver resolve{};  // when empty: the getter on a record, or the map member of that name
  Getter get{};
  std::optional<std::string> deprecation_reason{};
  const InputValue* FindArg(std::string_view n) const;
};

struct EnumValue {
  std::string name{};
  std::string description{};
  std::optional<std::string> deprecation_reason{};
};

class Type {
 public:
  TypeKind kind() const { return kind_; }
  const std::string& name() const { return name_; }  // empty for list and non-null
  const std::string& description() const { return description_; }
  const TypePtr& of_type() const { return of_; }
  const std::vector<Field>& fields() const { return fields_; }
  const std::vector<InputValue>& input_fields() const { return input_fields_; }
  const std::vector<EnumValue>& enum_values() const { return enum_values_; }

  const Field* FindField(std::string_view n) const;
  const InputValue* FindInputField(std::string_view n) const;
  const EnumValue* FindEnumValue(std::string_view n) const;

  // Object types: a field under a name already present replaces it in place.
  void AddField(Field f);
  // Sets the getter of an existing field (object types of records).
  void SetGetter(std::string_view field, Getter g);
  void AddInputField(InputValue v);  // input objects
  void AddEnumValue(EnumValue v);    // enums

  bool IsLeaf() const { return kind_ == TypeKind::Scalar || kind_ == TypeKind::Enum; }
  bool IsInput() const;   // scalar, enum, input object (through wrappers)
  bool IsOutput() const;  // scalar, enum, object (through wrappers)
  const Type& Named() const;  // without list and non-null wrappers
  std::string ToString() const;  // "[Int!]!"

  // Which built-in scalar this is (None for every other type).
  enum class Scalar : std::uint8_t { None, Int, Float, String, Boolean, DateTime };
  Scalar scalar() const { return scalar_; }

  Type(TypeKind k, std::string name, std::string description, TypePtr of = nullptr, Scalar scalar = Scalar::None)
      : kind_(k), scalar_(scalar), name_(std::move(name)), description_(std::move(description)), of_(std::move(of)) {}

 private:
  TypeKind kind_;
  Scalar scalar_;
  std::string name_;
  std::string description_;
  TypePtr of_;
  std::vector<Field> fields_;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> field_index_;
  std::vector<InputValue> input_fields_;
  std::vector<EnumValue> enum_values_;
};

// The built-in scalars (one shared instance each).
TypePtr Int();
TypePtr Float();
TypePtr String();
TypePtr Boolean();
TypePtr DateTime();

std::shared_ptr<Type> NewObject(std::string name, std::string description = {});
std::shared_ptr<Type> NewInputObject(std::string name, std::string description = {});
std::shared_ptr<Type> NewEnum(std::string name, std::vector<std::string> values, std::string description = {});
TypePtr ListOf(TypePtr of);
TypePtr NonNull(TypePtr of);

// Getter for a record member: integers, doubles, bool, strings (not copied), json::Time and
// std::optional of those (absent -> null), std::vector of records (a list of records).
template <class T, class M>
Getter Member(M T::*m) {
  return [m](const void* p) -> Value {
    const M& v = static_cast<const T*>(p)->*m;
    if constexpr (std::is_same_v<M, std::string>) {
      return Value::View(v);
    } else if constexpr (requires { v.has_value(); }) {
      if (!v) return Value();
      if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, std::string>) return Value::View(*v);
      else return Value(*v);
    } else if constexpr (requires { v.size(); v[0]; typename M::value_type; }) {
      List items;
      items.reserve(v.size());
      for (const auto& e : v) items.push_back(Value::Record(static_cast<const void*>(&e)));
      return Value(std::move(items));
    } else {
      return Value(v);
    }
  };
}

struct Directive {
  std::string name{};
  std::string description{};
  std::vector<std::string> locations{};  // "FIELD", "FRAGMENT_SPREAD", ...
  std::vector<InputValue> args{};
  bool repeatable = false;
};

struct SchemaConfig {
  TypePtr query{};
  TypePtr mutation{};  // optional
};

class Schema {
 public:
  const Type* query() const { return query_.get(); }
  const Type* mutation() const { return mutation_.get(); }
  const Type* FindType(std::string_view name) const;
  const std::vector<const Type*>& types() const { return types_; }  // every named type, in order
  const std::vector<const Directive*>& directives() const { return directives_; }
  const Directive* FindDirective(std::string_view name) const;

 private:
  friend struct SchemaBuilder;
  TypePtr query_, mutation_;
  std::vector<const Type*> types_;
  std::unordered_map<std::string_view, const Type*> by_name_;
  std::vector<const Directive*> directives_;
};

struct BuildResult {
  std::shared_ptr<const Schema> schema;  // null when the schema is not valid
  std::string error;                     // the reasons, one per line
};
BuildResult BuildSchema(const SchemaConfig& config);

struct Location {
  std::uint32_t line = 0, column = 0;
};
using PathElement = std::variant<std::string, std::int64_t>;
struct Error {
  std::string message;
  std::vector<Location> locations;
  std::vector<PathElement> path;
};

struct ExecuteResult {
  std::string json;  // {"data":...,"errors":[...]} compact, "errors" only when there are some
  std::vector<Error> errors;
  bool HasErrors() const { return !errors.empty(); }
};

// Bounds of a document's size, checked while it is parsed (before any value is built from it):
// past one, the request fails whole with a syntax error. 0 = none.
struct DocumentLimits {
  std::size_t max_nodes = 0;       // selections, arguments, values and object fields together
  std::size_t max_list_items = 0;  // items of one list literal
};

// Bounds of one request's work.
struct ExecuteOptions {
  DocumentLimits limits{};
  // Checked between fields (and in validation): once true, the request stops and fails whole,
  // with the message kCancelledMessage. Used when nobody is left to read the result.
  const std::atomic<bool>* cancel = nullptr;
  // Size of the encoded result, errors included, counted while it is written: past it, the
  // request stops and fails whole, with one error (kTooLargeMessage and the limit). 0 = none.
  std::size_t max_reply_bytes = 0;
  // Called between fields with the size of the result so far: lets the caller account for the
  // memory the request grows by, and stop it by throwing (a std::bad_alloc fails it whole with
  // kOutOfMemoryMessage).
  std::function<void(std::size_t result_bytes)> on_growth;
};
inline constexpr std::string_view kCancelledMessage = "The request was cancelled.";
inline constexpr std::string_view kTooLargeMessage = "The result is larger than the limit of ";  // "<n> bytes."
inline constexpr std::string_view kOutOfMemoryMessage = "Not enough memory to complete the request.";

// Runs one request with no variable values and no root value. operation_name selects among
// several operations; empty means the document must hold exactly one. A request that runs out of
// memory fails whole, with one error (kOutOfMemoryMessage), and the memory it held is freed.
ExecuteResult Execute(const Schema& schema, std::string_view request, const std::any& context = {},
                      std::string_view operation_name = {}, const ExecuteOptions& options = {});

}  // namespace graphql
