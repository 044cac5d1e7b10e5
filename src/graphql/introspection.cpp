// The introspection types (__Schema, __Type, ...): ordinary object types whose records are the
// schema's own definitions, so that the executor needs no special path for them.
#include "graphql/ast.hpp"

namespace graphql::detail {
namespace {

// Builds the introspection meta-types once, as object types whose records are the schema's own
// Schema, Type, Field, InputValue, EnumValue and Directive objects, so that each getter casts its
// record pointer back to the struct its object type stands for. Records are made with
// Value::Record on a bare pointer and nothing kept alive, so they are valid only as long as the
// schema and its types are. Strings are mostly viewed, not copied, and an empty description or
// name reads as null. M() makes the single Meta on first use, and the functions at the end hand
// its __Schema and __Type types and its three meta fields (__typename, __schema, __type) to the
// rest of the engine.
Value Text(const std::string& s) { return s.empty() ? Value() : Value::View(s); }

// Reads a getter's record pointer as a T: nothing can be checked through void*, so the field must
// belong to the object type whose records really are T.
template <class T>
const T& Rec(const void* p) {
  return *static_cast<const T*>(p);
}
// The same for a resolver's parent, which must be a Record value: RecordPtr uses std::get on
// RecordRef, which throws for any other kind.
template <class T>
const T& Src(const ResolveParams& p) {
  return *static_cast<const T*>(p.source.RecordPtr());
}
// Only an explicit true counts: an absent argument, or one that is not a bool, reads as false,
// matching the default of false that include_arg declares.
bool IncludeDeprecated(const ResolveParams& p) {
  auto it = p.args.find("includeDeprecated");
  return it != p.args.end() && it->second.IsBool() && it->second.AsBool();
}

// Maps each TypeKind to its __TypeKind name; INTERFACE and UNION are in that enum but no TypeKind
// yields them. The names are literals, so the kind getter can view them without copying.
const char* KindName(TypeKind k) {
  switch (k) {
    case TypeKind::Scalar: return "SCALAR";
    case TypeKind::Object: return "OBJECT";
    case TypeKind::Enum: return "ENUM";
    case TypeKind::InputObject: return "INPUT_OBJECT";
    case TypeKind::List: return "LIST";
    case TypeKind::NonNull: return "NON_NULL";
  }
  return "";
}

// A missing type (no mutation type, or ofType of a named type) becomes null rather than a record
// of a null pointer.
Value TypeRecord(const Type* t) { return t ? Value::Record(t) : Value(); }

// Holds every introspection type plus the three meta fields, which belong to no object type's
// field list.
struct Meta {
  std::shared_ptr<Type> schema, type, field, input_value, enum_value, directive, type_kind, directive_location;
  Field typename_field, schema_field, type_field;

  // All types are made before any field is added, because their fields refer to one another in
  // cycles (__Type lists __Field, and __Field's type is a __Type).
  Meta() {
    schema = NewObject("__Schema",
                       "A GraphQL Schema defines the capabilities of a GraphQL server. It exposes all available types "
                       "and directives on the server, as well as the entry points for query, mutation, and "
                       "subscription operations.");
    type = NewObject("__Type",
                     "The fundamental unit of any GraphQL Schema is the type. There are many kinds of types in "
                     "GraphQL as represented by the `__TypeKind` enum.");
    field = NewObject("__Field",
                      "Object and Interface types are described by a list of Fields, each of which has a name, "
                      "potentially a list of arguments, and a return type.");
    input_value = NewObject("__InputValue",
                            "Arguments provided to Fields or Directives and the input fields of an InputObject are "
                            "represented as Input Values which describe their type and optionally a default value.");
    enum_value = NewObject("__EnumValue",
                           "One possible value for a given Enum. Enum values are unique values, not a placeholder for "
                           "a string or numeric value. However an Enum value is returned in a JSON response as a "
                           "string.");
    directive = NewObject("__Directive",
                          "A Directive provides a way to describe alternate runtime execution and type validation "
                          "behavior in a GraphQL document.");
    type_kind = NewEnum("__TypeKind",
                        {"SCALAR", "OBJECT", "INTERFACE", "UNION", "ENUM", "INPUT_OBJECT", "LIST", "NON_NULL"},
                        "An enum describing what kind of type a given `__Type` is.");
    directive_location = NewEnum(
        "__DirectiveLocation",
        {"QUERY", "MUTATION", "SUBSCRIPTION", "FIELD", "FRAGMENT_DEFINITION", "FRAGMENT_SPREAD", "INLINE_FRAGMENT",
         "VARIABLE_DEFINITION", "SCHEMA", "SCALAR", "OBJECT", "FIELD_DEFINITION", "ARGUMENT_DEFINITION", "INTERFACE",
         "UNION", "ENUM", "ENUM_VALUE", "INPUT_OBJECT", "INPUT_FIELD_DEFINITION"},
        "A Directive can be adjacent to many parts of the GraphQL language, a __DirectiveLocation describes one such "
        "possible adjacencies.");

    TypePtr type_nn = NonNull(type);
    // Makes a fresh argument list on each call, since each Field takes its args by value; the
    // default of false appears in each field's defaultValue.
    auto include_arg = [] {
      return std::vector<InputValue>{{"includeDeprecated", Boolean(), "", Value(false)}};
    };

    // Always null: schemas here carry no description.
    schema->AddField({.name = "description", .type = String(), .get = [](const void*) { return Value(); }});
    schema->AddField({.name = "types",
                      .type = NonNull(ListOf(type_nn)),
                      .description = "A list of all types supported by this server.",
                      .get = [](const void* p) {
                        List l;
                        // Builds the list afresh on each read, one record per named type in the
                        // schema's own order.
                        for (const Type* t : Rec<Schema>(p).types()) l.push_back(Value::Record(t));
                        return Value(std::move(l));
                      }});
    schema->AddField({.name = "queryType",
                      .type = type_nn,
                      .description = "The type that query operations will be rooted at.",
                      .get = [](const void* p) { return TypeRecord(Rec<Schema>(p).query()); }});
    schema->AddField({.name = "mutationType",
                      .type = type,
                      .description = "If this server supports mutation, the type that mutation operations will be "
                                     "rooted at.",
                      .get = [](const void* p) { return TypeRecord(Rec<Schema>(p).mutation()); }});
    // Always null: SchemaConfig has no subscription root.
    schema->AddField({.name = "subscriptionType",
                      .type = type,
                      .description = "If this server support subscription, the type that subscription operations "
                                     "will be rooted at.",
                      .get = [](const void*) { return Value(); }});
    schema->AddField({.name = "directives",
                      .type = NonNull(ListOf(NonNull(directive))),
                      .description = "A list of all directives supported by this server.",
                      .get = [](const void* p) {
                        List l;
                        for (const Directive* d : Rec<Schema>(p).directives()) l.push_back(Value::Record(d));
                        return Value(std::move(l));
                      }});

    type->AddField({.name = "kind", .type = NonNull(type_kind), .get = [](const void* p) {
                      return Value::View(KindName(Rec<Type>(p).kind()));
                    }});
    type->AddField({.name = "name", .type = String(), .get = [](const void* p) { return Text(Rec<Type>(p).name()); }});
    type->AddField({.name = "description", .type = String(), .get = [](const void* p) {
                      return Text(Rec<Type>(p).description());
                    }});
    // Always null: no scalar here carries a specification URL.
    type->AddField({.name = "specifiedByURL", .type = String(), .get = [](const void*) { return Value(); }});
    type->AddField({.name = "fields",
                    .type = ListOf(NonNull(field)),
                    .args = include_arg(),
                    .resolve = [](const ResolveParams& p) -> Result {
                      const Type& t = Src<Type>(p);
                      // Kinds without fields (scalars, enums, input objects, list and non-null
                      // wrappers) give null, not an empty list. For an object, a field with a
                      // deprecation_reason is left out unless includeDeprecated is true.
                      if (t.kind() != TypeKind::Object) return Value();
                      bool all = IncludeDeprecated(p);
                      List l;
                      for (const Field& f : t.fields())
                        if (all || !f.deprecation_reason) l.push_back(Value::Record(&f));
                      return Value(std::move(l));
                    }});
    // No interfaces exist, so an object gets an empty list and every other kind gets null.
    type->AddField({.name = "interfaces", .type = ListOf(type_nn), .get = [](const void* p) {
                      return Rec<Type>(p).kind() == TypeKind::Object ? Value(List{}) : Value();
                    }});
    type->AddField({.name = "possibleTypes", .type = ListOf(type_nn), .get = [](const void*) { return Value(); }});
    type->AddField({.name = "enumValues",
                    .type = ListOf(NonNull(enum_value)),
                    .args = include_arg(),
                    .resolve = [](const ResolveParams& p) -> Result {
                      const Type& t = Src<Type>(p);
                      // Only enums have values; with includeDeprecated false, a value with a
                      // deprecation_reason is skipped.
                      if (t.kind() != TypeKind::Enum) return Value();
                      bool all = IncludeDeprecated(p);
                      List l;
                      for (const EnumValue& v : t.enum_values())
                        if (all || !v.deprecation_reason) l.push_back(Value::Record(&v));
                      return Value(std::move(l));
                    }});
    // Declares includeDeprecated but reads no argument: every input field is listed, and
    // isDeprecated below is false for all of them.
    type->AddField({.name = "inputFields",
                    .type = ListOf(NonNull(input_value)),
                    .args = include_arg(),
                    .resolve = [](const ResolveParams& p) -> Result {
                      const Type& t = Src<Type>(p);
                      if (t.kind() != TypeKind::InputObject) return Value();
                      List l;
                      for (const InputValue& v : t.input_fields()) l.push_back(Value::Record(&v));
                      return Value(std::move(l));
                    }});
    // For list and non-null wrappers this is the wrapped type; named types hold no of_type, so
    // they get null.
    type->AddField({.name = "ofType", .type = type, .get = [](const void* p) {
                      return TypeRecord(Rec<Type>(p).of_type().get());
                    }});
    // False for every input object, since none is one-of here; null for every other kind.
    type->AddField({.name = "isOneOf", .type = Boolean(), .get = [](const void* p) {
                      return Rec<Type>(p).kind() == TypeKind::InputObject ? Value(false) : Value();
                    }});

    field->AddField({.name = "name", .type = NonNull(String()), .get = [](const void* p) {
                       return Value::View(Rec<Field>(p).name);
                     }});
    field->AddField({.name = "description", .type = String(), .get = [](const void* p) {
                       return Text(Rec<Field>(p).description);
                     }});
    // Lists every argument whatever includeDeprecated says; arguments carry no deprecation.
    field->AddField({.name = "args",
                     .type = NonNull(ListOf(NonNull(input_value))),
                     .args = include_arg(),
                     .resolve = [](const ResolveParams& p) -> Result {
                       List l;
                       for (const InputValue& a : Src<Field>(p).args) l.push_back(Value::Record(&a));
                       return Value(std::move(l));
                     }});
    field->AddField({.name = "type", .type = type_nn, .get = [](const void* p) {
                       return TypeRecord(Rec<Field>(p).type.get());
                     }});
    field->AddField({.name = "isDeprecated", .type = NonNull(Boolean()), .get = [](const void* p) {
                       return Value(Rec<Field>(p).deprecation_reason.has_value());
                     }});
    field->AddField({.name = "deprecationReason", .type = String(), .get = [](const void* p) {
                       const auto& r = Rec<Field>(p).deprecation_reason;
                       return r ? Value::View(*r) : Value();
                     }});

    input_value->AddField({.name = "name", .type = NonNull(String()), .get = [](const void* p) {
                             return Value::View(Rec<InputValue>(p).name);
                           }});
    input_value->AddField({.name = "description", .type = String(), .get = [](const void* p) {
                             return Text(Rec<InputValue>(p).description);
                           }});
    input_value->AddField({.name = "type", .type = type_nn, .get = [](const void* p) {
                             return TypeRecord(Rec<InputValue>(p).type.get());
                           }});
    // The default is printed as GraphQL literal text through the value's own type. For example,
    // include_arg's Value(false) is printed against Boolean; a value with no default, or no type,
    // reads as null.
    input_value->AddField({.name = "defaultValue",
                           .type = String(),
                           .description = "A GraphQL-formatted string representing the default value for this input "
                                          "value.",
                           .get = [](const void* p) {
                             const InputValue& v = Rec<InputValue>(p);
                             if (!v.default_value || !v.type) return Value();
                             return Value(PrintLiteral(*v.default_value, *v.type));
                           }});
    // Input values carry no deprecation, so these two fields are constant.
    input_value->AddField({.name = "isDeprecated", .type = NonNull(Boolean()), .get = [](const void*) {
                             return Value(false);
                           }});
    input_value->AddField({.name = "deprecationReason", .type = String(), .get = [](const void*) {
                             return Value();
                           }});

    enum_value->AddField({.name = "name", .type = NonNull(String()), .get = [](const void* p) {
                            return Value::View(Rec<EnumValue>(p).name);
                          }});
    enum_value->AddField({.name = "description", .type = String(), .get = [](const void* p) {
                            return Text(Rec<EnumValue>(p).description);
                          }});
    enum_value->AddField({.name = "isDeprecated", .type = NonNull(Boolean()), .get = [](const void* p) {
                            return Value(Rec<EnumValue>(p).deprecation_reason.has_value());
                          }});
    enum_value->AddField({.name = "deprecationReason", .type = String(), .get = [](const void* p) {
                            const auto& r = Rec<EnumValue>(p).deprecation_reason;
                            return r ? Value::View(*r) : Value();
                          }});

    directive->AddField({.name = "name", .type = NonNull(String()), .get = [](const void* p) {
                           return Value::View(Rec<Directive>(p).name);
                         }});
    directive->AddField({.name = "description", .type = String(), .get = [](const void* p) {
                           return Text(Rec<Directive>(p).description);
                         }});
    directive->AddField({.name = "isRepeatable", .type = NonNull(Boolean()), .get = [](const void* p) {
                           return Value(Rec<Directive>(p).repeatable);
                         }});
    // Each location string is viewed, not copied, from the Directive, which must outlive the
    // reply.
    directive->AddField({.name = "locations",
                         .type = NonNull(ListOf(NonNull(directive_location))),
                         .get = [](const void* p) {
                           List l;
                           for (const std::string& s : Rec<Directive>(p).locations) l.push_back(Value::View(s));
                           return Value(std::move(l));
                         }});
    directive->AddField({.name = "args",
                         .type = NonNull(ListOf(NonNull(input_value))),
                         .args = include_arg(),
                         .resolve = [](const ResolveParams& p) -> Result {
                           List l;
                           for (const InputValue& a : Src<Directive>(p).args) l.push_back(Value::Record(&a));
                           return Value(std::move(l));
                         }});

    // Only its name, type and description are set here: it has no resolver and no getter.
    typename_field = Field{.name = "__typename",
                           .type = NonNull(String()),
                           .description = "The name of the current Object type at runtime."};
    // Returns the request's own Schema as a record, which __Schema's getters then read through
    // Rec<Schema>.
    schema_field = Field{.name = "__schema",
                         .type = NonNull(schema),
                         .description = "Access the current type schema of this server.",
                         .resolve = [](const ResolveParams& p) -> Result { return Value::Record(&p.schema); }};
    // The name argument is non-null in the schema, but a missing or non-string value still gives
    // null here. An unknown name gives null too, because FindType returns nullptr and TypeRecord
    // turns that into null; __type(name: "Highlight") gives that type's record.
    type_field = Field{.name = "__type",
                       .type = type,
                       .args = {{"name", NonNull(String()), "", {}}},
                       .description = "Request the type information of a single type.",
                       .resolve = [](const ResolveParams& p) -> Result {
                         auto n = p.args.find("name");
                         if (n == p.args.end() || !n->second.IsString()) return Value();
                         return TypeRecord(p.schema.FindType(n->second.AsString()));
                       }};
  }
};

// A function-local static, so Meta is built once on the first call, with initialisation
// synchronised by the language, and is then shared by every schema and thread.
const Meta& M() {
  static const Meta m;
  return m;
}

}  // namespace

// Accessors into the single Meta; each returned pointer or reference stays valid for the life of
// the program.
const Type* SchemaMetaType() { return M().schema.get(); }
const Type* TypeMetaType() { return M().type.get(); }
TypePtr SchemaMetaTypePtr() { return M().schema; }
const Field& TypenameField() { return M().typename_field; }
const Field& SchemaField() { return M().schema_field; }
const Field& TypeField() { return M().type_field; }

}  // namespace graphql::detail
