// Values, types and the schema builder.
// GCC 12 at -O3 reports a false -Wrestrict inside libstdc++ for `"literal" + std::string`
// (GCC bug 105651); the concatenations here are ordinary.
#pragma GCC diagnostic ignored "-Wrestrict"
#include <unordered_set>

#include <boost/json.hpp>

#include "graphql/ast.hpp"
#include "json/writer.hpp"

namespace graphql {

// ---- Value ----

Value::Value(List l) : v_(std::make_shared<const ListData>(ListData{std::move(l), nullptr})) {}

// Builds a list value whose data also holds `keep`, so whatever `keep` owns lives at least as long
// as this list's data. The plain `List` constructor stores nullptr in that slot instead.
Value Value::ListKeeping(List items, std::shared_ptr<const void> keep) {
  Value v;
  v.v_ = std::make_shared<const ListData>(ListData{std::move(items), std::move(keep)});
  return v;
}

// The variant holds the LazyList pointer itself, so its elements are produced on demand. AsList,
// ListSize, ListItem and Find each test for this alternative first.
Value Value::Lazy(std::shared_ptr<const LazyList> items) {
  Value v;
  v.v_ = std::move(items);
  return v;
}

// Materialises every element exactly once, calling At(i) for each i below size(), and caches the
// result under `built_`. Concurrent first callers wait for one build. If At throws, std::call_once
// is not marked done and the next call retries. The returned reference lives as long as this
// LazyList.
const List& LazyList::All() const {
  std::call_once(built_, [&] {
    List items;
    const std::size_t n = size();
    items.reserve(n);
    for (std::size_t i = 0; i < n; ++i) items.push_back(At(i));
    all_ = std::make_unique<const List>(std::move(items));
  });
  return *all_;
}

// Several variant alternatives share one Kind. Indexes 4 and 5 both report String, which AsString
// reads as std::string or std::string_view. Indexes 8 and 10 both report Map, and 7 and 11 both
// report List. Index 9 and anything past 11 fall to Record. Reordering or adding alternatives
// requires updating this switch.
Value::Kind Value::kind() const {
  switch (v_.index()) {
    case 0: return Kind::Null;
    case 1: return Kind::Bool;
    case 2: return Kind::Int;
    case 3: return Kind::Float;
    case 4:
    case 5: return Kind::String;
    case 6: return Kind::Time;
    case 7: return Kind::List;
    case 8:
    case 10: return Kind::Map;
    case 11: return Kind::List;
    default: return Kind::Record;
  }
}

// An InputObject alternative is read through its lazily built map. Any kind other than Map makes
// std::get throw std::bad_variant_access.
const Map& Value::AsMap() const {
  if (auto* o = std::get_if<std::shared_ptr<const InputObject>>(&v_)) return (*o)->AsMap();
  return *std::get<std::shared_ptr<const Map>>(v_);
}

// Linear scan in declaration order, so with duplicate names the first field wins.
const Value* InputObject::Find(std::string_view key) const {
  for (const Field& f : fields)
    if (f.name == key) return &f.value;
  return nullptr;
}

// Builds a Map copy of the fields once. emplace keeps the first of any duplicate names, which
// matches what Find returns.
const Map& InputObject::AsMap() const {
  std::call_once(built_, [&] {
    Map m;
    for (const Field& f : fields) m.emplace(std::string(f.name), f.value);
    map_ = std::make_unique<const Map>(std::move(m));
  });
  return *map_;
}

// The returned view points into this Value's own string or at the text the stored view refers to,
// so it must not outlive either.
std::string_view Value::AsString() const {
  if (auto* s = std::get_if<std::string>(&v_)) return *s;
  return std::get<std::string_view>(v_);
}

// A lazy list is fully materialised here. Callers that only need the count or one element should
// use ListSize or ListItem instead.
const List& Value::AsList() const {
  if (auto* l = std::get_if<std::shared_ptr<const LazyList>>(&v_)) return (*l)->All();
  return std::get<std::shared_ptr<const ListData>>(v_)->items;
}

bool Value::IsLazyList() const { return std::holds_alternative<std::shared_ptr<const LazyList>>(v_); }

// For lazy lists this asks the LazyList directly, without building all items.
std::size_t Value::ListSize() const {
  if (auto* l = std::get_if<std::shared_ptr<const LazyList>>(&v_)) return (*l)->size();
  return std::get<std::shared_ptr<const ListData>>(v_)->items.size();
}

// Expects i below ListSize(). The stored-items path indexes the vector without a range check,
// while the lazy path returns At(i) by value.
Value Value::ListItem(std::size_t i) const {
  if (auto* l = std::get_if<std::shared_ptr<const LazyList>>(&v_)) return (*l)->At(i);
  return std::get<std::shared_ptr<const ListData>>(v_)->items[i];
}

// Returns nullptr for every kind that is not a map or input object. A hit points into the shared
// map, which stays valid while this Value holds it.
const Value* Value::Find(std::string_view key) const {
  if (auto* o = std::get_if<std::shared_ptr<const InputObject>>(&v_)) return (*o)->Find(key);
  auto* m = std::get_if<std::shared_ptr<const Map>>(&v_);
  if (!m) return nullptr;
  auto it = (*m)->find(key);
  return it == (*m)->end() ? nullptr : &it->second;
}

// Kinds are compared first, so a std::string and a std::string_view with equal text are equal, and
// so are an InputObject and a Map with equal entries. Lists compare element by element, which
// materialises lazy lists. Floats use ==, so NaN never equals itself. Records compare by identity.
bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Null: return true;
    case Value::Kind::Bool: return a.AsBool() == b.AsBool();
    case Value::Kind::Int: return a.AsInt() == b.AsInt();
    case Value::Kind::Float: return a.AsFloat() == b.AsFloat();
    case Value::Kind::String: return a.AsString() == b.AsString();
    case Value::Kind::Time: return a.AsTime() == b.AsTime();
    case Value::Kind::List: return a.AsList() == b.AsList();
    case Value::Kind::Map: return a.AsMap() == b.AsMap();
    case Value::Kind::Record: return a.RecordPtr() == b.RecordPtr();
  }
  return false;
}

// Strings are copied into owned std::string values. A uint64 above INT64_MAX becomes a double: for
// example, 2^63 cannot fit int64_t, so it is stored as the double 9223372036854775808.0. Values
// large enough can lose precision this way.
Value FromJson(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return Value();
    case boost::json::kind::bool_: return Value(v.get_bool());
    case boost::json::kind::int64: return Value(v.get_int64());
    case boost::json::kind::uint64:
      if (v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) return Value(static_cast<std::int64_t>(v.get_uint64()));
      return Value(static_cast<double>(v.get_uint64()));
    case boost::json::kind::double_: return Value(v.get_double());
    case boost::json::kind::string: return Value(std::string(v.get_string()));
    case boost::json::kind::array: {
      List items;
      items.reserve(v.get_array().size());
      for (const auto& x : v.get_array()) items.push_back(FromJson(x));
      return Value(std::move(items));
    }
    case boost::json::kind::object: {
      Map m;
      for (const auto& [k, x] : v.get_object()) m.emplace(std::string(k), FromJson(x));
      return Value(std::move(m));
    }
  }
  return Value();
}

// Times become RFC 3339 strings and records become JSON null. Map entries go through operator[],
// so a repeated key overwrites the earlier one.
boost::json::value ToJson(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return nullptr;
    case Value::Kind::Bool: return v.AsBool();
    case Value::Kind::Int: return v.AsInt();
    case Value::Kind::Float: return v.AsFloat();
    case Value::Kind::String: return boost::json::string(v.AsString());
    case Value::Kind::Time: return boost::json::string(json::FormatRFC3339(v.AsTime()));
    case Value::Kind::List: {
      boost::json::array a;
      a.reserve(v.AsList().size());
      for (const Value& x : v.AsList()) a.push_back(ToJson(x));
      return a;
    }
    case Value::Kind::Map: {
      boost::json::object o;
      for (const auto& [k, x] : v.AsMap()) o[k] = ToJson(x);
      return o;
    }
    case Value::Kind::Record: return nullptr;
  }
  return nullptr;
}

// ---- Types ----

const InputValue* Field::FindArg(std::string_view n) const {
  // Linear scan over the arguments; the first argument with a matching name wins.
  for (const InputValue& a : args)
    if (a.name == n) return &a;
  return nullptr;
}

// Looks the name up in `field_index_`, then indexes `fields_`. The returned pointer is into
// `fields_`, so a later AddField that appends may reallocate and invalidate it.
const Field* Type::FindField(std::string_view n) const {
  auto it = field_index_.find(n);
  return it == field_index_.end() ? nullptr : &fields_[it->second];
}

const InputValue* Type::FindInputField(std::string_view n) const {
  for (const InputValue& v : input_fields_)
    if (v.name == n) return &v;
  return nullptr;
}

const EnumValue* Type::FindEnumValue(std::string_view n) const {
  for (const EnumValue& v : enum_values_)
    if (v.name == n) return &v;
  return nullptr;
}

// A field with an existing name replaces the old one in place and keeps its position. A new name
// is appended, and its index is recorded as the current size before the push.
void Type::AddField(Field f) {
  auto it = field_index_.find(std::string_view(f.name));
  if (it != field_index_.end()) {
    fields_[it->second] = std::move(f);
    return;
  }
  field_index_.emplace(f.name, fields_.size());
  fields_.push_back(std::move(f));
}

// Unknown field names are silently ignored, so the field must be added with AddField first.
void Type::SetGetter(std::string_view field, Getter g) {
  auto it = field_index_.find(field);
  if (it != field_index_.end()) fields_[it->second].get = std::move(g);
}

// Like AddField, a repeated name replaces the entry in place, but the lookup here is a linear
// scan.
void Type::AddInputField(InputValue v) {
  for (InputValue& e : input_fields_)
    if (e.name == v.name) {
      e = std::move(v);
      return;
    }
  input_fields_.push_back(std::move(v));
}

// Unlike fields, enum values are appended without any duplicate check.
void Type::AddEnumValue(EnumValue v) { enum_values_.push_back(std::move(v)); }

// Follows `of_` through every List and NonNull wrapper to the innermost type. For example,
// `[Int!]!` resolves to Int.
const Type& Type::Named() const {
  const Type* t = this;
  while (t->of_) t = t->of_.get();
  return *t;
}

// Judged on the unwrapped type. Scalars and enums are valid both as input and as output, while an
// InputObject is input only.
bool Type::IsInput() const {
  const Type& n = Named();
  return n.kind_ == TypeKind::Scalar || n.kind_ == TypeKind::Enum || n.kind_ == TypeKind::InputObject;
}

// Same unwrapping as IsInput. Object counts here, while InputObject does not.
bool Type::IsOutput() const {
  const Type& n = Named();
  return n.kind_ == TypeKind::Scalar || n.kind_ == TypeKind::Enum || n.kind_ == TypeKind::Object;
}

// Recurses through wrappers. NonNull(ListOf(NonNull(Int))) prints `[Int!]!`. A wrapper with no
// inner type prints as `[]` or `!`.
std::string Type::ToString() const {
  switch (kind_) {
    case TypeKind::List: return "[" + (of_ ? of_->ToString() : std::string()) + "]";
    case TypeKind::NonNull: return (of_ ? of_->ToString() : std::string()) + "!";
    default: return name_;
  }
}

namespace {
// Maps the five built-in names to their Scalar id. Any other name gets Scalar::None.
TypePtr MakeScalar(const char* name, const char* description) {
  static const std::pair<std::string_view, Type::Scalar> ids[] = {{"Int", Type::Scalar::Int},
                                                                   {"Float", Type::Scalar::Float},
                                                                   {"String", Type::Scalar::String},
                                                                   {"Boolean", Type::Scalar::Boolean},
                                                                   {"DateTime", Type::Scalar::DateTime}};
  Type::Scalar id = Type::Scalar::None;
  for (const auto& [n, s] : ids)
    if (n == name) id = s;
  return std::make_shared<const Type>(TypeKind::Scalar, name, description, nullptr, id);
}
}  // namespace

// A function-local static is initialised once (thread-safely), so every call returns the same
// shared instance.
TypePtr Int() {
  static const TypePtr t = MakeScalar(
      "Int", "The `Int` scalar type represents non-fractional signed whole numeric values. Int can represent "
             "values between -(2^31) and 2^31 - 1.");
  return t;
}
TypePtr Float() {
  static const TypePtr t = MakeScalar(
      "Float", "The `Float` scalar type represents signed double-precision fractional values as specified by "
               "[IEEE 754](https://en.wikipedia.org/wiki/IEEE_floating_point).");
  return t;
}
TypePtr String() {
  static const TypePtr t = MakeScalar(
      "String", "The `String` scalar type represents textual data, represented as UTF-8 character sequences. "
                "The String type is most often used by GraphQL to represent free-form human-readable text.");
  return t;
}
TypePtr Boolean() {
  static const TypePtr t = MakeScalar("Boolean", "The `Boolean` scalar type represents `true` or `false`.");
  return t;
}
TypePtr DateTime() {
  static const TypePtr t = MakeScalar(
      "DateTime", "The `DateTime` scalar type represents a DateTime. The DateTime is serialized as an RFC 3339 "
                  "quoted string");
  return t;
}

// Returned non-const so the caller can add fields before the type is passed to the schema.
std::shared_ptr<Type> NewObject(std::string name, std::string description) {
  return std::make_shared<Type>(TypeKind::Object, std::move(name), std::move(description));
}
std::shared_ptr<Type> NewInputObject(std::string name, std::string description) {
  return std::make_shared<Type>(TypeKind::InputObject, std::move(name), std::move(description));
}
// Values are added in the order given, with the remaining EnumValue members left
// value-initialised.
std::shared_ptr<Type> NewEnum(std::string name, std::vector<std::string> values, std::string description) {
  auto t = std::make_shared<Type>(TypeKind::Enum, std::move(name), std::move(description));
  for (std::string& v : values) t->AddEnumValue({std::move(v), {}, {}});
  return t;
}
// Wrappers have empty names. AddType always unwraps them, so they never get registered in a schema
// themselves.
TypePtr ListOf(TypePtr of) { return std::make_shared<const Type>(TypeKind::List, "", "", std::move(of)); }
TypePtr NonNull(TypePtr of) { return std::make_shared<const Type>(TypeKind::NonNull, "", "", std::move(of)); }

// ---- Schema ----

const Type* Schema::FindType(std::string_view name) const {
  // Only types reached while BuildSchema walked the roots, directive arguments and meta type are
  // found here.
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}

// Linear scan over the few registered directives.
const Directive* Schema::FindDirective(std::string_view name) const {
  for (const Directive* d : directives_)
    if (d->name == name) return d;
  return nullptr;
}

namespace detail {

// Each directive is a function-local static built once, so the returned pointers stay valid for
// the whole program. The list order is include, skip, deprecated, specifiedBy. Only `reason`
// carries a default value.
const std::vector<const Directive*>& StandardDirectives() {
  static const Directive skip{
      "skip", "Directs the executor to skip this field or fragment when the `if` argument is true.",
      {"FIELD", "FRAGMENT_SPREAD", "INLINE_FRAGMENT"}, {{"if", NonNull(Boolean()), "Skipped when true.", {}}}};
  static const Directive include{
      "include", "Directs the executor to include this field or fragment only when the `if` argument is true.",
      {"FIELD", "FRAGMENT_SPREAD", "INLINE_FRAGMENT"}, {{"if", NonNull(Boolean()), "Included when true.", {}}}};
  static const Directive deprecated{
      "deprecated", "Marks an element of a GraphQL schema as no longer supported.",
      {"FIELD_DEFINITION", "ARGUMENT_DEFINITION", "INPUT_FIELD_DEFINITION", "ENUM_VALUE"},
      {{"reason", String(),
        "Explains why this element was deprecated, usually also including a suggestion for how to access "
        "supported similar data. Formatted using the Markdown syntax, as specified by "
        "[CommonMark](https://commonmark.org/).",
        Value(std::string("No longer supported"))}}};
  static const Directive specified_by{
      "specifiedBy", "Exposes a URL that specifies the behavior of this scalar.", {"SCALAR"},
      {{"url", NonNull(String()), "The URL that specifies the behavior of this scalar.", {}}}};
  static const std::vector<const Directive*> all{&include, &skip, &deprecated, &specified_by};
  return all;
}

// Meta fields are checked before the type's own fields. `__typename` resolves on any type, while
// `__schema` and `__type` resolve only when `parent` is the query root, compared by address. Any
// other `__` name falls through to FindField.
const Field* LookupField(const Schema& schema, const Type& parent, std::string_view name) {
  if (name.size() > 2 && name[0] == '_' && name[1] == '_') {
    if (name == "__typename") return &TypenameField();
    if (&parent == schema.query()) {
      if (name == "__schema") return &SchemaField();
      if (name == "__type") return &TypeField();
    }
  }
  return parent.FindField(name);
}

namespace {
// Strips one NonNull wrapper, then prints null for any null value whatever its type. Lists, input
// objects and enums are handled by type kind, and everything else by value kind.
void PrintLiteralTo(std::string& out, const Value& v, const Type& type) {
  const Type* t = &type;
  if (t->kind() == TypeKind::NonNull) t = t->of_type().get();
  if (v.IsNull()) {
    out += "null";
    return;
  }
  switch (t->kind()) {
    case TypeKind::List:
      // A single non-list value under a list type is printed as its item type, for example 5 under
      // `[Int]` prints `5` rather than `[5]`.
      if (!v.IsList()) return PrintLiteralTo(out, v, *t->of_type());
      out += '[';
      for (std::size_t i = 0; i < v.AsList().size(); ++i) {
        if (i) out += ", ";
        PrintLiteralTo(out, v.AsList()[i], *t->of_type());
      }
      out += ']';
      return;
    case TypeKind::InputObject: {
      out += '{';
      bool first = true;
      // Fields print in the type's declared order and absent ones are skipped. For example, `{a:
      // 1}` under a type declaring b then a prints `{a: 1}`.
      for (const InputValue& f : t->input_fields()) {
        const Value* m = v.Find(f.name);
        if (!m) continue;
        if (!first) out += ", ";
        first = false;
        out += f.name;
        out += ": ";
        PrintLiteralTo(out, *m, *f.type);
      }
      out += '}';
      return;
    }
    case TypeKind::Enum:
      // Enum names print unquoted. A non-string value under an enum type writes nothing at all.
      if (v.IsString()) out += v.AsString();
      return;
    default:
      break;
  }
  switch (v.kind()) {
    case Value::Kind::Bool: out += v.AsBool() ? "true" : "false"; return;
    case Value::Kind::Int: out += std::to_string(v.AsInt()); return;
    case Value::Kind::Float: json::AppendDouble(out, v.AsFloat()); return;
    case Value::Kind::String: {
      // Strings go through the AST printer, so quoting and escaping match printed GraphQL source.
      ast::ValueNode n;
      n.kind = ast::ValueKind::String;
      n.SetText(v.AsString());
      out += ast::Print(n);
      return;
    }
    case Value::Kind::Time: {
      ast::ValueNode n;
      n.kind = ast::ValueKind::String;
      // The formatted text is kept in a named local that lives until Print returns.
      std::string text = json::FormatRFC3339(v.AsTime());
      n.SetText(text);
      out += ast::Print(n);
      return;
    }
    // Lists, maps and records under a scalar type print as null.
    default: out += "null"; return;
  }
}
}  // namespace

std::string PrintLiteral(const Value& v, const Type& type) {
  std::string out;
  PrintLiteralTo(out, v, type);
  return out;
}

}  // namespace detail

// Fills one Schema while walking types from the roots. `errors` collects every problem found
// instead of stopping at the first, and `seen` records visited Type objects so cyclic references
// terminate.
struct SchemaBuilder {
  Schema& s;
  std::vector<std::string> errors;
  std::unordered_set<const Type*> seen;

  static BuildResult Build(const SchemaConfig& config);

  // The first character must be a letter or underscore, and later characters may also be digits,
  // so `a1` passes and `1a` fails.
  static bool ValidName(const std::string& n) {
    if (n.empty()) return false;
    for (std::size_t i = 0; i < n.size(); ++i) {
      char c = n[i];
      bool ok = c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (i > 0 && c >= '0' && c <= '9');
      if (!ok) return false;
    }
    return true;
  }
  // The `__` prefix is rejected only outside introspection. A single `_` passes because the prefix
  // test needs at least two characters.
  void CheckName(const std::string& n, bool introspection) {
    if (!ValidName(n)) {
      errors.push_back("Names must only contain [_a-zA-Z0-9] but \"" + n + "\" does not.");
    } else if (!introspection && n.size() > 1 && n[0] == '_' && n[1] == '_') {
      errors.push_back("Name \"" + n + "\" must not begin with \"__\", which is reserved by GraphQL introspection.");
    }
  }

  // Adds the named type under `t` (through wrappers); false when it is missing.
  bool AddType(const Type* t, bool introspection = false) {
    while (t && (t->kind() == TypeKind::List || t->kind() == TypeKind::NonNull)) t = t->of_type().get();
    // Reports failure only when no named type exists (null, or a wrapper with nothing inside), so
    // callers can report "undefined".
    if (!t) return false;
    // Revisiting the same object is not an error and returns early. Two distinct objects with the
    // same name fall through to the duplicate-name error below.
    if (!seen.insert(t).second) return true;
    auto [it, fresh] = s.by_name_.emplace(t->name(), t);
    if (!fresh) {
      errors.push_back("Schema must contain uniquely named types but contains multiple types named \"" + t->name() +
                       "\".");
      return true;
    }
    s.types_.push_back(t);
    // Once inside a `__`-named type, every nested name and type visited from it is treated as
    // introspection. Scalar names are never name-checked.
    introspection = introspection || (t->name().size() > 1 && t->name()[0] == '_' && t->name()[1] == '_');
    if (t->kind() != TypeKind::Scalar) CheckName(t->name(), introspection);
    switch (t->kind()) {
      case TypeKind::Object:
        if (t->fields().empty()) errors.push_back("Type " + t->name() + " must define one or more fields.");
        for (const Field& f : t->fields()) {
          CheckName(f.name, introspection);
          // The type is registered depth-first before the kind check, so `types_` follows
          // discovery order. The `||` skips IsOutput when AddType failed. "undefined" appears only
          // when the field's type pointer itself is null.
          if (!AddType(f.type.get(), introspection) || !f.type->IsOutput())
            errors.push_back("The type of " + t->name() + "." + f.name + " must be Output Type but got: " +
                             (f.type ? "\"" + f.type->ToString() + "\"" : "undefined") + ".");
          for (const InputValue& a : f.args) {
            CheckName(a.name, introspection);
            // Arguments follow the same rule as fields but must resolve to input types.
            if (!AddType(a.type.get(), introspection) || !a.type->IsInput())
              errors.push_back("The type of " + t->name() + "." + f.name + "(" + a.name +
                               ":) must be Input Type but got: " +
                               (a.type ? "\"" + a.type->ToString() + "\"" : "undefined") + ".");
          }
        }
        break;
      case TypeKind::InputObject:
        if (t->input_fields().empty())
          errors.push_back("Input Object type " + t->name() + " must define one or more fields.");
        for (const InputValue& f : t->input_fields()) {
          CheckName(f.name, introspection);
          // Input object fields must be input types, so a field of Object type is reported here.
          if (!AddType(f.type.get(), introspection) || !f.type->IsInput())
            errors.push_back("The type of " + t->name() + "." + f.name + " must be Input Type but got: " +
                             (f.type ? "\"" + f.type->ToString() + "\"" : "undefined") + ".");
        }
        break;
      case TypeKind::Enum:
        if (t->enum_values().empty()) errors.push_back("Enum type " + t->name() + " must define one or more values.");
        for (const EnumValue& v : t->enum_values()) {
          CheckName(v.name, introspection);
          // These three names are rejected because they would clash with the GraphQL literals
          // true, false and null.
          if (v.name == "true" || v.name == "false" || v.name == "null")
            errors.push_back("Enum type " + t->name() + " cannot include value: " + v.name + ".");
        }
        break;
      default:
        break;
    }
    return true;
  }
};

// Validates the query root and optional mutation root, then adds the directive argument types and
// the schema meta type in introspection mode. Any error discards the schema, and the messages are
// joined with newlines. The reserve calls only set initial capacity.
BuildResult SchemaBuilder::Build(const SchemaConfig& config) {
  auto schema = std::make_shared<Schema>();
  SchemaBuilder b{*schema, {}, {}};
  schema->types_.reserve(48);
  schema->by_name_.reserve(64);
  b.seen.reserve(64);
  // Validation continues after a root error, so every problem is reported together.
  if (!config.query) {
    b.errors.push_back("Query root type must be provided.");
  } else if (config.query->kind() != TypeKind::Object) {
    b.errors.push_back("Query root type must be Object type, it cannot be " + config.query->ToString() + ".");
  } else {
    schema->query_ = config.query;
    b.AddType(config.query.get());
  }
  if (config.mutation) {
    if (config.mutation->kind() != TypeKind::Object) {
      b.errors.push_back("Mutation root type must be Object type if provided, it cannot be " +
                         config.mutation->ToString() + ".");
    } else {
      schema->mutation_ = config.mutation;
      b.AddType(config.mutation.get());
    }
  }
  // Directive argument types are added after the user roots. If a root already reached the same
  // Boolean or String object, `seen` makes this a no-op, but a distinct user type with one of
  // those names reports a duplicate.
  schema->directives_ = detail::StandardDirectives();
  for (const Directive* d : schema->directives_)
    for (const InputValue& a : d->args) b.AddType(a.type.get(), true);
  // Added with introspection set, so `__`-prefixed names inside the meta types pass CheckName.
  b.AddType(detail::SchemaMetaType(), true);
  if (!b.errors.empty()) {
    BuildResult r;
    for (std::size_t i = 0; i < b.errors.size(); ++i) {
      if (i) r.error += '\n';
      r.error += b.errors[i];
    }
    return r;
  }
  return BuildResult{std::move(schema), {}};
}

// Public entry point that delegates to SchemaBuilder::Build.
BuildResult BuildSchema(const SchemaConfig& config) { return SchemaBuilder::Build(config); }

}  // namespace graphql
