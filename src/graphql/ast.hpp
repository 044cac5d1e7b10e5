#pragma once
// Syntax tree of an executable document. Names and raw literals are views into the source text,
// which the document owns (and never moves).
#include <deque>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "graphql/graphql.hpp"

namespace graphql::ast {

using Loc = Location;

struct ObjectField;
struct DeferredList;

enum class ValueKind : std::uint8_t { Variable, Int, Float, String, Boolean, Null, Enum, List, Object };

// One literal. Kept small, with no allocation of its own: a list of a million small objects is
// a million of these and their fields, in the document's arena, so that a literal costs a few
// times its text rather than tens of times.
class ValueNode {
 public:
  ValueKind kind = ValueKind::Null;
  bool boolean = false;
  bool block = false;  // a block string
  // A large list of object literals kept as its items' places in the text (see DeferredList):
  // list() is empty, its items are read with ForEachItem or ItemParse.
  bool deferred = false;
  Loc loc;

  // Int/Float digits, Enum name, Variable name (without '$').
  std::string_view raw() const { return Text(); }
  // Decoded String (into the source, or into the document's strings).
  std::string_view str() const { return Text(); }
  std::span<const ValueNode> list() const {
    if (kind != ValueKind::List || deferred || !size_) return {};
    return {static_cast<const ValueNode*>(data_), size_};
  }
  std::span<const ObjectField> fields() const;
  std::size_t ListSize() const { return kind == ValueKind::List ? size_ : 0; }
  const DeferredList& deferred_list() const { return *static_cast<const DeferredList*>(data_); }

  void SetText(std::string_view t) {
    data_ = t.data();
    size_ = static_cast<std::uint32_t>(t.size());
  }
  // Items or fields that live in the document's arena.
  void SetChildren(const void* first, std::size_t n) {
    data_ = first;
    size_ = static_cast<std::uint32_t>(n);
  }

 private:
  std::string_view Text() const {
    if (kind == ValueKind::List || kind == ValueKind::Object || !size_) return {};
    return {static_cast<const char*>(data_), size_};
  }
  std::uint32_t size_ = 0;
  const void* data_ = nullptr;
};

struct ObjectField {
  std::string_view name;
  Loc loc;
  ValueNode value;
};

inline std::span<const ObjectField> ValueNode::fields() const {
  if (kind != ValueKind::Object || !size_) return {};
  return {static_cast<const ObjectField*>(data_), size_};
}

// A list literal of at least LazyListItems() objects without variables, and of at least
// kDefaultLazyListBytes of text (unless set otherwise), keeps, instead of its
// items' nodes (about 72 bytes for `{id: 1}`), each item's offset in the text; the parse has
// checked every item fully, and an item read again gives the nodes, errors and locations that the
// whole document's parse would have given. It lives in the document's arena.
struct DeferredList {
  static constexpr std::size_t kMark = 16;      // items per saved location
  std::string_view body;                        // the whole document's text
  const std::uint32_t* offsets = nullptr;       // where each item starts
  const Loc* marks = nullptr;  // the location of items 0, kMark, 2 kMark...
  int depth = 0;               // nesting depth of the items
  bool is_const = false;
};

struct ParseScratch;

// Items of deferred lists parsed again, one at a time: an item stays valid until the next call.
class ItemParse {
 public:
  ItemParse();
  ~ItemParse();
  const ValueNode& Item(const ValueNode& list, std::size_t i);

 private:
  static constexpr std::size_t kBuffer = 2048;
  std::unique_ptr<std::byte[]> buffer_;
  std::pmr::monotonic_buffer_resource arena_;
  std::deque<std::string> strings_;
  std::unique_ptr<ParseScratch> scratch_;
  ValueNode node_;
};

// Calls f with each item of a list literal, deferred or not.
template <class F>
void ForEachItem(const ValueNode& list, F&& f) {
  if (!list.deferred) {
    for (const ValueNode& item : list.list()) f(item);
    return;
  }
  ItemParse parse;
  for (std::size_t i = 0; i < list.ListSize(); ++i) f(parse.Item(list, i));
}

// From this many items on (256 unless set), a list of object literals without variables is
// deferred, and coerced into a LazyList.
std::size_t LazyListItems();

struct TypeNode {
  enum class Kind : std::uint8_t { Named, List, NonNull } kind = Kind::Named;
  std::string_view name;
  Loc loc;
  std::unique_ptr<TypeNode> of;
};

struct Argument {
  std::string_view name;
  Loc loc;
  ValueNode value;
};

struct Directive {
  std::string_view name;
  Loc loc;
  std::vector<Argument> args;
};

struct Selection;
struct SelectionSet {
  Loc loc;
  bool present = false;
  std::vector<Selection> items;
};

struct Selection {
  enum class Kind : std::uint8_t { Field, FragmentSpread, InlineFragment } kind = Kind::Field;
  Loc loc;                       // start of the selection (the alias for an aliased field)
  std::string_view alias;        // fields: empty when not aliased
  std::string_view name;         // field name or fragment name
  Loc name_loc;
  std::vector<Argument> args;
  std::vector<Directive> directives;
  std::string_view type_condition;  // inline fragments; empty when none
  Loc type_loc;
  SelectionSet set;
  std::string_view ResponseKey() const { return alias.empty() ? name : alias; }
};

enum class OpType : std::uint8_t { Query, Mutation, Subscription };

struct VariableDef {
  std::string_view name;
  Loc loc;       // the '$'
  TypeNode type;
  std::optional<ValueNode> default_value;
  std::vector<Directive> directives;
};

struct Operation {
  OpType type = OpType::Query;
  std::string_view name;  // empty: anonymous
  Loc loc;
  Loc name_loc;
  std::vector<VariableDef> variables;
  std::vector<Directive> directives;
  SelectionSet set;
};

struct Fragment {
  std::string_view name;
  Loc loc;
  Loc name_loc;
  std::string_view type_condition;
  Loc type_loc;
  std::vector<Directive> directives;
  SelectionSet set;
};

// A type system definition: only kept to be refused by validation.
struct Foreign {
  std::string name;  // "schema" for schema definitions and extensions, else the quoted name
  Loc loc;
};

struct Definition {
  enum class Kind : std::uint8_t { Operation, Fragment, Foreign } kind;
  std::size_t index;
};

struct Document {
  std::unique_ptr<std::string> source;  // the text, unless the caller keeps it alive (Parse's keep_copy)
  std::vector<Definition> definitions;
  std::vector<Operation> operations;
  std::vector<Fragment> fragments;
  std::vector<Foreign> foreign;
  std::deque<std::string> strings;  // decoded strings that differ from their source text
  // The items and fields of list and object literals, which hold no allocation of their own.
  std::unique_ptr<std::pmr::monotonic_buffer_resource> arena =
      std::make_unique<std::pmr::monotonic_buffer_resource>();
  const Fragment* FindFragment(std::string_view name) const;
};

inline constexpr int kMaxDepth = 200;  // nesting of selections, lists, objects and type wrappers

// On failure the document is empty and `error` holds the message with its location.
struct ParseResult {
  Document doc;
  std::optional<Error> error;
};
// keep_copy false: the nodes point into `text`, which must outlive the document.
// Past a bound of `limits` the parse stops with a syntax error.
ParseResult Parse(std::string_view text, bool keep_copy = true, const DocumentLimits& limits = {});

std::string Print(const ValueNode& v);  // GraphQL text of a literal, as the reference printer does
std::string PrintType(const TypeNode& t);

}  // namespace graphql::ast

namespace graphql::detail {

// Shared by the schema builder, validation and execution.
const std::vector<const Directive*>& StandardDirectives();
const Type* SchemaMetaType();  // __Schema
const Type* TypeMetaType();    // __Type
TypePtr SchemaMetaTypePtr();
const Field& TypenameField();
const Field& SchemaField();
const Field& TypeField();
// Field of `parent` by name, including __typename on objects and __schema/__type on the query root.
const Field* LookupField(const Schema& schema, const Type& parent, std::string_view name);
// GraphQL literal text of a value of the given input type (default values in introspection).
std::string PrintLiteral(const Value& v, const Type& type);

// Stops early (with kCancelledMessage) once `*cancel` is true.
std::vector<Error> Validate(const Schema& schema, const ast::Document& doc, const std::atomic<bool>* cancel = nullptr);
// Execution of a document that passed validation (Execute without parse and validate).
void ExecuteValidated(const Schema& schema, const ast::Document& doc, const std::any& context,
                      std::string_view operation_name, ExecuteResult& result, const ExecuteOptions& options = {});

}  // namespace graphql::detail
