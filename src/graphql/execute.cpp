// Execution: argument coercion, resolvers, null propagation, and the encoded response.
//
// The data is written straight into one buffer. A non-null field that ends up null truncates
// the buffer back to the start of the enclosing nullable value; an object whose fields were
// written in request order is rewritten with its keys in ascending byte order once complete.
#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "graphql/ast.hpp"
#include "json/writer.hpp"

namespace graphql {

namespace detail {
// Makes the values of compact input objects (Value keeps how it holds them to itself).
class InputObjects {
 public:
  static Value Of(std::shared_ptr<const InputObject> o) {
    Value v;
    v.v_ = std::move(o);
    return v;
  }
};
}  // namespace detail

namespace {

using namespace graphql::ast;

// The input objects of one list literal, in one allocation with their fields.
struct InputObjectBlock {
  std::vector<std::string> names;  // the type's field names, which the fields' names view
  std::vector<InputObject::Field> fields;
  std::vector<InputObject> objects;
};

using Vars = std::map<std::string_view, Value>;

// ---- coercion of literals ----

// lazy false: every list is made whole, deferred ones too (the values of an item read again
// must not view its nodes, which are dropped once it is coerced).
Value CoerceLiteral(const ValueNode& v, const Type& type, const Vars* vars, bool lazy = true);

// The fields an object literal gives its input object, in the type's order: each given field
// that is not null, else the field's default; `push(k, value)` takes the k-th field's value.
template <class Push>
void CoerceFields(const ValueNode& item, const std::vector<InputValue>& defs, const Vars* vars, bool lazy, Push push) {
  for (std::size_t k = 0; k < defs.size(); ++k) {
    const InputValue& def = defs[k];
    const ObjectField* given = nullptr;
    for (const ObjectField& f : item.fields())
      if (f.name == def.name) given = &f;
    Value fv = given ? CoerceLiteral(given->value, *def.type, vars, lazy) : Value();
    if (fv.IsNull() && def.default_value) fv = *def.default_value;
    else if (fv.IsNull()) continue;
    push(k, std::move(fv));
  }
}

// One input object made alone; the type's field names, which its fields view, are the list's.
struct LoneInputObject {
  std::shared_ptr<const std::vector<std::string>> names;
  std::vector<InputObject::Field> fields;
  InputObject object;
};

// A deferred list literal of input objects: each item is parsed again and coerced when it is
// read, and what it gives is what the item gives in a list coerced at once (see CoerceObjectList),
// so that neither the nodes nor the values of a literal of millions of objects are ever all held.
// The document, which the list views, outlives every reader: values do not leave the request.
class LiteralObjectList final : public LazyList {
 public:
  LiteralObjectList(const ValueNode& list, TypePtr of) : list_(list), of_(std::move(of)) {
    auto names = std::make_shared<std::vector<std::string>>();
    for (const InputValue& def : of_->Named().input_fields()) {
      names->push_back(def.name);
      defaults_ += def.default_value.has_value();
    }
    names_ = std::move(names);
  }
  std::size_t size() const override { return list_.ListSize(); }
  Value At(std::size_t i) const override {
    const std::vector<InputValue>& defs = of_->Named().input_fields();
    // One per thread, reused: coercing an item makes no lazy list, so At never runs inside At.
    thread_local ItemParse parse;
    const ValueNode& item = parse.Item(list_, i);
    auto one = std::make_shared<LoneInputObject>();
    one->names = names_;
    one->fields.reserve(std::min(defs.size(), item.fields().size() + defaults_));
    CoerceFields(item, defs, nullptr, false,
                 [&](std::size_t k, Value fv) { one->fields.push_back({(*one->names)[k], std::move(fv)}); });
    one->object.fields = std::span<const InputObject::Field>(one->fields);
    return detail::InputObjects::Of(std::shared_ptr<const InputObject>(one, &one->object));
  }

 private:
  ValueNode list_;
  TypePtr of_;
  std::shared_ptr<const std::vector<std::string>> names_;
  std::size_t defaults_ = 0;
};


// The items of a list literal of input objects: the object literals become compact input
// objects with the fields their maps would hold (the given ones that are not null, else the
// field's default), the other items (null, variables) are coerced one by one.
List CoerceObjectList(std::span<const ValueNode> literal, const Type& of, const Vars* vars, bool lazy) {
  const Type& t = of.Named();
  const std::vector<InputValue>& defs = t.input_fields();
  std::size_t defaults = 0;
  for (const InputValue& def : defs) defaults += def.default_value.has_value();
  std::size_t objects = 0, most = 0;
  for (const ValueNode& item : literal) {
    if (item.kind != ValueKind::Object) continue;
    ++objects;
    most += std::min(defs.size(), item.fields().size() + defaults);
  }
  auto block = std::make_shared<InputObjectBlock>();
  block->names.reserve(defs.size());
  for (const InputValue& def : defs) block->names.push_back(def.name);
  block->fields.reserve(most);
  block->objects = std::vector<InputObject>(objects);
  std::vector<std::size_t> starts;
  starts.reserve(objects + 1);
  List items;
  items.reserve(literal.size());
  for (const ValueNode& item : literal) {
    if (item.kind != ValueKind::Object) {
      items.push_back(CoerceLiteral(item, of, vars, lazy));
      continue;
    }
    starts.push_back(block->fields.size());
    CoerceFields(item, defs, vars, lazy,
                 [&](std::size_t k, Value fv) { block->fields.push_back({block->names[k], std::move(fv)}); });
    items.emplace_back();  // set below, once the fields are all in place
  }
  starts.push_back(block->fields.size());
  std::size_t i = 0;
  for (std::size_t n = 0; n < literal.size(); ++n) {
    if (literal[n].kind != ValueKind::Object) continue;
    InputObject& o = block->objects[i];
    o.fields = std::span<const InputObject::Field>(block->fields.data() + starts[i], starts[i + 1] - starts[i]);
    items[n] = detail::InputObjects::Of(std::shared_ptr<const InputObject>(block, &o));
    ++i;
  }
  return items;
}

Value CoerceLiteral(const ValueNode& v, const Type& type, const Vars* vars, bool lazy) {
  if (v.kind == ValueKind::Variable) {
    if (!vars) return Value();
    auto it = vars->find(v.raw());
    return it == vars->end() ? Value() : it->second;
  }
  if (v.kind == ValueKind::Null) return Value();
  const Type& t = type.kind() == TypeKind::NonNull ? *type.of_type() : type;
  switch (t.kind()) {
    case TypeKind::List: {
      List items;
      const Type& of = *t.of_type();
      if (v.deferred && lazy && of.Named().kind() == TypeKind::InputObject) {
        return Value::Lazy(std::make_shared<const LiteralObjectList>(v, t.of_type()));
      } else if (v.deferred) {
        // Items hold no variable: each is made whole from its nodes before they are dropped.
        items.reserve(v.ListSize());
        ForEachItem(v, [&](const ValueNode& item) { items.push_back(CoerceLiteral(item, of, nullptr, false)); });
      } else if (v.kind == ValueKind::List && of.Named().kind() == TypeKind::InputObject) {
        items = CoerceObjectList(v.list(), of, vars, lazy);
      } else if (v.kind == ValueKind::List) {
        items.reserve(v.list().size());
        for (const ValueNode& item : v.list()) items.push_back(CoerceLiteral(item, of, vars, lazy));
      } else {
        items.push_back(CoerceLiteral(v, *t.of_type(), vars, lazy));
      }
      return Value(std::move(items));
    }
    case TypeKind::InputObject: {
      Map m;
      for (const ObjectField& f : v.fields()) {
        const InputValue* def = t.FindInputField(f.name);
        if (!def) continue;
        Value fv = CoerceLiteral(f.value, *def->type, vars, lazy);
        if (!fv.IsNull()) m.emplace(std::string(f.name), std::move(fv));
      }
      for (const InputValue& def : t.input_fields())
        if (def.default_value && !m.count(def.name)) m.emplace(def.name, *def.default_value);
      return Value(std::move(m));
    }
    case TypeKind::Enum:
      return v.kind == ValueKind::Enum ? Value(std::string(v.raw())) : Value();
    default:
      break;
  }
  switch (t.scalar()) {
    case Type::Scalar::Int:
      if (v.kind == ValueKind::Int) {
        std::int64_t x = 0;
        auto res = std::from_chars(v.raw().data(), v.raw().data() + v.raw().size(), x);
        if (res.ec == std::errc()) return Value(x);
      }
      break;
    case Type::Scalar::Float:
      if (v.kind == ValueKind::Int || v.kind == ValueKind::Float) {
        double x = 0;
        auto res = std::from_chars(v.raw().data(), v.raw().data() + v.raw().size(), x);
        if (res.ec == std::errc()) return Value(x);
      }
      break;
    case Type::Scalar::String:
      if (v.kind == ValueKind::String) return Value(std::string(v.str()));
      break;
    case Type::Scalar::Boolean:
      if (v.kind == ValueKind::Boolean) return Value(v.boolean);
      break;
    case Type::Scalar::DateTime:
      if (v.kind == ValueKind::String) {
        if (auto tm = json::ParseRFC3339(v.str())) return Value(*tm);
      }
      break;
    case Type::Scalar::None:
      break;
  }
  return Value();
}


struct Plan;
struct PlanField {
  std::string_view key;
  std::string key_json;  // "\"key\":"
  const Field* def = nullptr;
  bool is_typename = false;
  std::vector<const Selection*> nodes;
  std::unique_ptr<Plan> sub;  // fields of the object this field returns, made on first use
};
struct Plan {
  std::vector<PlanField> fields;
  // Field index by response key, while fields are collected: merging stays linear however many
  // keys a selection has.
  std::unordered_map<std::string_view, std::uint32_t> index;
  std::vector<std::uint32_t> order;  // field indexes by ascending key
  bool sorted = true;
  // Every field is read from its parent (no resolver): nothing observes the order in which
  // they run, so they are written straight in key order.
  bool pure = false;
};

enum class St { Ok, Failed };

struct PathItem {
  std::string_view key;
  std::int64_t index;
  bool is_index;
};

constexpr std::string_view kPrefix = "{\"data\":";

// Thrown between fields to stop a request: it fails whole, with this message.
struct Stop {
  std::string message;
};

class Executor {
 public:
  Executor(const Schema& s, const Document& d, const std::any& ctx, std::vector<Error>& errors,
           const ExecuteOptions& options)
      : s_(s), d_(d), ctx_(ctx), errors_(errors), opts_(options) {
    // The first of a name, as a lookup through the document finds it.
    for (const Fragment& f : d.fragments) fragments_.try_emplace(f.name, &f);
  }

  // Returns false when the request fails before any field runs.
  bool CoerceVariables(const Operation& op) {
    bool ok = true;
    for (const VariableDef& v : op.variables) {
      if (v.default_value) {
        TypePtr t = TypeOf(v.type);
        if (t) vars_.emplace(v.name, Coerce(*v.default_value, *t));
      } else if (v.type.kind == TypeNode::Kind::NonNull) {
        errors_.push_back({"Variable \"$" + std::string(v.name) + "\" of required type " + Q(PrintType(v.type)) +
                               " was not provided.",
                           {v.loc},
                           {}});
        ok = false;
      }
    }
    return ok;
  }

  // Writes the data object; false when a non-null root field nulled the whole of it.
  bool Run(const Type& root, const Operation& op, std::string& out) {
    out_ = &out;
    Plan plan;
    std::unordered_set<std::string_view> visited;
    Collect(root, op.set, plan, visited);
    Finish(plan);
    return ExecuteObject(root, plan, Value()) == St::Ok;
  }

 private:
  static std::string Q(std::string_view s) { return "\"" + std::string(s) + "\""; }

  TypePtr TypeOf(const TypeNode& t) {
    switch (t.kind) {
      case TypeNode::Kind::Named: {
        const Type* n = s_.FindType(t.name);
        return n ? TypePtr(TypePtr(), n) : nullptr;
      }
      case TypeNode::Kind::List: {
        TypePtr of = TypeOf(*t.of);
        return of ? ListOf(of) : nullptr;
      }
      case TypeNode::Kind::NonNull: {
        TypePtr of = TypeOf(*t.of);
        return of ? NonNull(of) : nullptr;
      }
    }
    return nullptr;
  }

  // ---- field collection ----

  bool Included(const std::vector<ast::Directive>& dirs) {
    for (const ast::Directive& d : dirs) {
      bool skip = d.name == "skip";
      if (!skip && d.name != "include") continue;
      for (const Argument& a : d.args) {
        if (a.name != "if") continue;
        const Value* v = nullptr;
        Value lit;
        if (a.value.kind == ValueKind::Variable) {
          auto it = vars_.find(a.value.raw());
          if (it != vars_.end()) v = &it->second;
        } else if (a.value.kind == ValueKind::Boolean) {
          lit = Value(a.value.boolean);
          v = &lit;
        }
        if (v && v->IsBool() && v->AsBool() == skip) return false;
      }
    }
    return true;
  }

  void Collect(const Type& type, const SelectionSet& set, Plan& plan, std::unordered_set<std::string_view>& visited) {
    for (const Selection& sel : set.items) {
      if (!Included(sel.directives)) continue;
      switch (sel.kind) {
        case Selection::Kind::Field: {
          std::string_view key = sel.ResponseKey();
          auto [slot, fresh] = plan.index.try_emplace(key, static_cast<std::uint32_t>(plan.fields.size()));
          if (fresh) {
            PlanField f;
            f.key = key;
            f.key_json.reserve(key.size() + 3);
            json::AppendEscaped(f.key_json, key);
            f.key_json += ':';
            f.is_typename = sel.name == "__typename";
            f.def = detail::LookupField(s_, type, sel.name);
            plan.fields.push_back(std::move(f));
          }
          plan.fields[slot->second].nodes.push_back(&sel);
          break;
        }
        case Selection::Kind::InlineFragment:
          if (!sel.type_condition.empty() && s_.FindType(sel.type_condition) != &type) break;
          Collect(type, sel.set, plan, visited);
          break;
        case Selection::Kind::FragmentSpread: {
          if (!visited.insert(sel.name).second) break;
          auto found = fragments_.find(sel.name);
          const Fragment* f = found == fragments_.end() ? nullptr : found->second;
          if (!f || s_.FindType(f->type_condition) != &type) break;
          Collect(type, f->set, plan, visited);
          break;
        }
      }
    }
  }

  static void Finish(Plan& plan) {
    std::unordered_map<std::string_view, std::uint32_t>().swap(plan.index);
    plan.order.resize(plan.fields.size());
    for (std::uint32_t i = 0; i < plan.order.size(); ++i) plan.order[i] = i;
    std::sort(plan.order.begin(), plan.order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return plan.fields[a].key < plan.fields[b].key; });
    plan.sorted = true;
    for (std::uint32_t i = 0; i < plan.order.size(); ++i)
      if (plan.order[i] != i) plan.sorted = false;
    plan.pure = std::all_of(plan.fields.begin(), plan.fields.end(),
                            [](const PlanField& f) { return f.is_typename || (f.def && !f.def->resolve); });
  }

  Plan& SubPlan(PlanField& pf, const Type& type) {
    if (!pf.sub) {
      pf.sub = std::make_unique<Plan>();
      std::unordered_set<std::string_view> visited;
      for (const Selection* n : pf.nodes) Collect(type, n->set, *pf.sub, visited);
      Finish(*pf.sub);
    }
    return *pf.sub;
  }

  Value Coerce(const ValueNode& v, const Type& type) const { return CoerceLiteral(v, type, &vars_); }

  // Only the arguments the request gave; null counts as absent.
  Args CoerceArgs(const Field& def, const Selection& sel) {
    Args args;
    for (const InputValue& a : def.args) {
      const Argument* given = nullptr;
      for (const Argument& g : sel.args)
        if (g.name == a.name) given = &g;
      if (given && given->value.kind == ValueKind::Variable && !vars_.count(given->value.raw())) given = nullptr;
      if (!given) {
        if (a.default_value && !a.default_value->IsNull()) args.emplace(a.name, *a.default_value);
        continue;
      }
      Value v = Coerce(given->value, *a.type);
      if (!v.IsNull()) args.emplace(a.name, std::move(v));
    }
    return args;
  }

  // ---- execution ----

  // Between fields: stops the request when nobody waits for it any more or its result has grown
  // past the bound (errors counted as they will be written).
  void Check() {
    if (opts_.cancel && opts_.cancel->load(std::memory_order_relaxed)) throw Stop{std::string(kCancelledMessage)};
    if (opts_.max_reply_bytes && out_->size() + error_bytes_ > opts_.max_reply_bytes) {
      throw Stop{std::string(kTooLargeMessage) + std::to_string(opts_.max_reply_bytes) + " bytes."};
    }
    if (opts_.on_growth) opts_.on_growth(out_->size() + error_bytes_);
  }

  void AddError(std::string msg, const PlanField& pf) {
    error_bytes_ += msg.size() + 64 + path_.size() * 8;
    Error e;
    e.message = std::move(msg);
    e.locations.push_back(pf.nodes.front()->loc);
    e.path.reserve(path_.size());
    for (const PathItem& p : path_) {
      if (p.is_index) e.path.emplace_back(p.index);
      else e.path.emplace_back(std::string(p.key));
    }
    errors_.push_back(std::move(e));
  }

  St ExecuteObject(const Type& type, Plan& plan, const Value& source) {
    std::string& out = *out_;
    const std::size_t start = out.size();
    if (plan.pure && !plan.fields.empty()) {
      out += '{';
      for (std::size_t k = 0; k < plan.order.size(); ++k) {
        if (k) out += ',';
        if (ExecuteField(type, plan.fields[plan.order[k]], source) == St::Failed) {
          out.resize(start);
          return St::Failed;
        }
      }
      out += '}';
      return St::Ok;
    }
    const std::size_t base = segs_.size();
    out += '{';
    for (std::size_t i = 0; i < plan.fields.size(); ++i) {
      if (i) out += ',';
      const std::size_t seg = out.size();
      if (ExecuteField(type, plan.fields[i], source) == St::Failed) {
        segs_.resize(base);
        out.resize(start);
        return St::Failed;
      }
      segs_.push_back({seg, out.size()});
    }
    out += '}';
    if (!plan.sorted) {
      scratch_.clear();
      scratch_ += '{';
      for (std::size_t k = 0; k < plan.order.size(); ++k) {
        if (k) scratch_ += ',';
        auto [b, e] = segs_[base + plan.order[k]];
        scratch_.append(out, b, e - b);
      }
      scratch_ += '}';
      out.resize(start);
      out += scratch_;
    }
    segs_.resize(base);
    return St::Ok;
  }

  St ExecuteField(const Type& parent, PlanField& pf, const Value& source) {
    Check();
    std::string& out = *out_;
    out += pf.key_json;
    if (pf.is_typename) {
      json::AppendEscaped(out, parent.name());
      return St::Ok;
    }
    const Field& def = *pf.def;
    path_.push_back({pf.key, 0, false});
    const std::size_t mark = out.size();
    St st;
    if (!def.resolve && def.get && source.IsRecord()) {
      // The common case of a record field: no arguments, no resolver.
      std::optional<Value> v;
      try {
        v.emplace(def.get(source.RecordPtr()));
      } catch (const std::bad_alloc&) {
        throw;
      } catch (const std::exception& e) {
        AddError(e.what(), pf);
      } catch (...) {
        AddError("Internal error while resolving the field.", pf);
      }
      st = v ? Complete(*def.type, parent, pf, *v) : St::Failed;
    } else {
      Value v;
      bool failed = false;
      try {
        if (def.resolve) {
          Args args = def.args.empty() ? Args() : CoerceArgs(def, *pf.nodes.front());
          Result r = def.resolve(ResolveParams{source, args, ctx_, s_});
          if (r.error) {
            AddError(std::move(*r.error), pf);
            failed = true;
          } else {
            v = std::move(r.value);
          }
        } else if (const Value* m = source.Find(def.name)) {
          v = *m;
        }
      } catch (const Stop&) {
        throw;
      } catch (const std::bad_alloc&) {
        throw;
      } catch (const std::exception& e) {
        AddError(e.what(), pf);
        failed = true;
      } catch (...) {
        AddError("Internal error while resolving the field.", pf);
        failed = true;
      }
      st = failed ? St::Failed : Complete(*def.type, parent, pf, v);
    }
    if (st == St::Failed && def.type->kind() != TypeKind::NonNull) {
      out.resize(mark);
      out += "null";
      st = St::Ok;
    }
    path_.pop_back();
    return st;
  }

  St Complete(const Type& type, const Type& parent, PlanField& pf, const Value& v) {
    std::string& out = *out_;
    if (type.kind() == TypeKind::NonNull) {
      if (v.IsNull()) {
        AddError("Cannot return null for non-nullable field " + parent.name() + "." + pf.def->name + ".", pf);
        return St::Failed;
      }
      return CompleteInner(*type.of_type(), parent, pf, v);
    }
    if (v.IsNull()) {
      out += "null";
      return St::Ok;
    }
    return CompleteInner(type, parent, pf, v);
  }

  St CompleteInner(const Type& type, const Type& parent, PlanField& pf, const Value& v) {
    std::string& out = *out_;
    switch (type.kind()) {
      case TypeKind::List: {
        if (!v.IsList()) {
          AddError("Expected Iterable, but did not find one for field \"" + parent.name() + "." + pf.def->name + "\".",
                   pf);
          return St::Failed;
        }
        const Type& of = *type.of_type();
        // A lazy list's items are made one at a time and dropped once written.
        const bool lazy = v.IsLazyList();
        const List* items = lazy ? nullptr : &v.AsList();
        const std::size_t n = lazy ? v.ListSize() : items->size();
        out += '[';
        path_.push_back({{}, 0, true});
        for (std::size_t i = 0; i < n; ++i) {
          if (i) out += ',';
          if ((i & 255) == 255) Check();
          path_.back().index = static_cast<std::int64_t>(i);
          const std::size_t mark = out.size();
          Value made;
          if (lazy) made = v.ListItem(i);
          if (Complete(of, parent, pf, lazy ? made : (*items)[i]) == St::Failed) {
            if (of.kind() == TypeKind::NonNull) {
              path_.pop_back();
              return St::Failed;
            }
            out.resize(mark);
            out += "null";
          }
        }
        path_.pop_back();
        out += ']';
        return St::Ok;
      }
      case TypeKind::Object:
        if (!v.IsRecord() && !v.IsMap()) {
          AddError("Expected a value of type \"" + type.name() + "\" for field \"" + parent.name() + "." +
                       pf.def->name + "\".",
                   pf);
          return St::Failed;
        }
        return ExecuteObject(type, SubPlan(pf, type), v);
      case TypeKind::Enum:
        if (v.IsString() && type.FindEnumValue(v.AsString())) {
          json::AppendEscaped(out, v.AsString());
          return St::Ok;
        }
        AddError("Enum \"" + type.name() + "\" cannot represent value: " + Describe(v), pf);
        return St::Failed;
      case TypeKind::Scalar:
        Serialize(type, v);
        return St::Ok;
      default:
        out += "null";
        return St::Ok;
    }
  }

  static std::string Describe(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::String: {
        std::string s;
        json::AppendEscaped(s, v.AsString());
        return s;
      }
      case Value::Kind::Int: return std::to_string(v.AsInt());
      case Value::Kind::Bool: return v.AsBool() ? "true" : "false";
      default: return "a value of another kind";
    }
  }

  void AppendInt(std::int64_t x) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, x);
    out_->append(buf, res.ptr - buf);
  }

  // A value the scalar cannot carry (an Int outside 32 bits, a text for a number...) is null.
  void Serialize(const Type& type, const Value& v) {
    std::string& out = *out_;
    const Value::Kind k = v.kind();
    switch (type.scalar()) {
      case Type::Scalar::Int: {
        std::int64_t x = 0;
        bool ok = true;
        if (k == Value::Kind::Int) {
          x = v.AsInt();
        } else if (k == Value::Kind::Bool) {
          x = v.AsBool();
        } else if (k == Value::Kind::Float && std::trunc(v.AsFloat()) == v.AsFloat() && std::abs(v.AsFloat()) < 3e9) {
          x = static_cast<std::int64_t>(v.AsFloat());
        } else {
          ok = false;
        }
        if (ok && x >= INT32_MIN && x <= INT32_MAX) AppendInt(x);
        else out += "null";
        return;
      }
      case Type::Scalar::Float: {
        double x;
        if (k == Value::Kind::Float) x = v.AsFloat();
        else if (k == Value::Kind::Int) x = static_cast<double>(v.AsInt());
        else if (k == Value::Kind::Bool) x = v.AsBool();
        else x = NAN;
        if (std::isfinite(x)) json::AppendDouble(out, x);
        else out += "null";
        return;
      }
      case Type::Scalar::String:
        switch (k) {
          case Value::Kind::String: json::AppendEscaped(out, v.AsString()); return;
          case Value::Kind::Int:
            out += '"';
            AppendInt(v.AsInt());
            out += '"';
            return;
          case Value::Kind::Bool: out += v.AsBool() ? "\"true\"" : "\"false\""; return;
          case Value::Kind::Float: {
            std::string t;
            json::AppendDouble(t, v.AsFloat());
            json::AppendEscaped(out, t);
            return;
          }
          case Value::Kind::Time: json::AppendEscaped(out, json::FormatRFC3339(v.AsTime())); return;
          default: out += "null"; return;
        }
      case Type::Scalar::Boolean:
        if (k == Value::Kind::Bool) out += v.AsBool() ? "true" : "false";
        else if (k == Value::Kind::Int) out += v.AsInt() ? "true" : "false";
        else out += "null";
        return;
      case Type::Scalar::DateTime:
        if (k == Value::Kind::Time) {
          out += '"';
          json::AppendRFC3339(out, v.AsTime());
          out += '"';
        } else if (k == Value::Kind::String) {
          json::AppendEscaped(out, v.AsString());
        } else {
          out += "null";
        }
        return;
      case Type::Scalar::None:
        out += "null";
        return;
    }
  }

  const Schema& s_;
  const Document& d_;
  const std::any& ctx_;
  std::vector<Error>& errors_;
  const ExecuteOptions& opts_;
  std::unordered_map<std::string_view, const Fragment*> fragments_;
  std::size_t error_bytes_ = 0;
  Vars vars_;
  std::string* out_ = nullptr;
  std::vector<PathItem> path_;
  std::vector<std::pair<std::size_t, std::size_t>> segs_;
  std::string scratch_;
};

// r.json already holds {"data": and the data when `data_ok`; closes the object.
void Finish(ExecuteResult& r, bool data_ok) {
  if (!data_ok) {
    r.json.resize(kPrefix.size());
    r.json += "null";
  }
  if (!r.errors.empty()) {
    std::string errors;
    json::Writer w(errors);
    w.BeginArray();
    for (const Error& e : r.errors) {
      w.BeginObject();
      w.Key("message");
      w.String(e.message);
      w.Key("locations");
      w.BeginArray();
      for (const Location& l : e.locations) {
        w.BeginObject();
        w.Key("line");
        w.Int(l.line);
        w.Key("column");
        w.Int(l.column);
        w.EndObject();
      }
      w.EndArray();
      if (!e.path.empty()) {
        w.Key("path");
        w.BeginArray();
        for (const PathElement& p : e.path) {
          if (auto* s = std::get_if<std::string>(&p)) w.String(*s);
          else w.Int(std::get<std::int64_t>(p));
        }
        w.EndArray();
      }
      w.EndObject();
    }
    w.EndArray();
    r.json += ",\"errors\":";
    r.json += errors;
  }
  r.json += '}';
}

// The request fails whole with one error; whatever it had built is freed.
ExecuteResult FailWhole(std::string message) {
  ExecuteResult r;
  r.errors.push_back({std::move(message), {}, {}});
  r.json = kPrefix;
  Finish(r, false);
  return r;
}

ExecuteResult Run(const Schema& schema, std::string_view request, const std::any& context,
                  std::string_view operation_name, const ExecuteOptions& options) {
  ExecuteResult r;
  r.json = kPrefix;
  ParseResult parsed = Parse(request, false, options.limits);  // `request` outlives this call
  if (parsed.error) {
    r.errors.push_back(std::move(*parsed.error));
    Finish(r, false);
    return r;
  }
  r.errors = detail::Validate(schema, parsed.doc, options.cancel);
  if (!r.errors.empty()) {
    Finish(r, false);
    return r;
  }
  detail::ExecuteValidated(schema, parsed.doc, context, operation_name, r, options);
  return r;
}

}  // namespace

ExecuteResult Execute(const Schema& schema, std::string_view request, const std::any& context,
                      std::string_view operation_name, const ExecuteOptions& options) {
  try {
    return Run(schema, request, context, operation_name, options);
  } catch (const std::bad_alloc&) {
    // Everything the request held is gone with the unwinding; the next one starts afresh.
    return FailWhole(std::string(kOutOfMemoryMessage));
  }
}

namespace detail {

void ExecuteValidated(const Schema& schema, const ast::Document& doc, const std::any& context,
                      std::string_view operation_name, ExecuteResult& r, const ExecuteOptions& options) {
  // Sized like this thread's previous result: one allocation instead of a chain of doublings,
  // each of which would touch fresh pages for large results.
  thread_local std::size_t last_size = 0;
  r.json.reserve(std::max<std::size_t>(256, last_size + last_size / 8));
  r.json = kPrefix;
  struct Remember {
    ExecuteResult& r;
    ~Remember() { last_size = std::min<std::size_t>(r.json.size(), 8 << 20); }
  } remember{r};
  const Operation* op = nullptr;
  if (operation_name.empty()) {
    if (doc.operations.size() == 1) op = &doc.operations.front();
    else if (doc.operations.empty()) r.errors.push_back({"Must provide an operation.", {}, {}});
    else r.errors.push_back({"Must provide operation name if query contains multiple operations.", {}, {}});
  } else {
    for (const Operation& o : doc.operations)
      if (o.name == operation_name) op = &o;
    if (!op) r.errors.push_back({"Unknown operation named \"" + std::string(operation_name) + "\".", {}, {}});
  }
  if (!op) {
    Finish(r, false);
    return;
  }
  const Type* root = nullptr;
  switch (op->type) {
    case OpType::Query: root = schema.query(); break;
    case OpType::Mutation: root = schema.mutation(); break;
    case OpType::Subscription: break;
  }
  if (!root) {
    static const char* const kind[] = {"query", "mutation", "subscription"};
    r.errors.push_back({std::string("Schema is not configured to execute ") + kind[static_cast<int>(op->type)] +
                            " operation.",
                        {op->loc},
                        {}});
    Finish(r, false);
    return;
  }
  Executor ex(schema, doc, context, r.errors, options);
  if (!ex.CoerceVariables(*op)) {
    Finish(r, false);
    return;
  }
  bool ok;
  try {
    ok = ex.Run(*root, *op, r.json);
  } catch (Stop& stop) {
    r = FailWhole(std::move(stop.message));
    return;
  }
  Finish(r, ok);
}

}  // namespace detail

}  // namespace graphql
