// Validation of an executable document against a schema. Messages and locations follow the
// reference implementation, so that tools and clients see the errors they expect.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "graphql/ast.hpp"

namespace graphql::detail {
namespace {

using namespace graphql::ast;

// Tag types thrown to unwind the whole walk from any depth; Run catches each one and turns it into
// a single closing error.
struct TooMany {};
struct Cancelled {};
struct TooComplex {};

// Wraps text in double quotes as it stands, with no escaping, for the names quoted in every
// message.
std::string Q(std::string_view s) { return "\"" + std::string(s) + "\""; }


// "Did you mean" suggestions as the reference implementation makes them: options within an
// edit distance (case changes and transpositions count one) of 40% of the input, closest first.
std::optional<int> LexicalDistance(std::string_view input, std::string_view option, int threshold) {
  // Equal strings are distance 0, and strings that differ only in ASCII letter case are distance
  // 1. Otherwise the longer of the two lowered strings goes in a, and a length gap above the
  // threshold is refused at once, since the distance is never smaller than that gap.
  if (input == option) return 0;
  auto lower = [](std::string_view x) {
    std::string l(x);
    for (char& c : l)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return l;
  };
  std::string a = lower(option), b = lower(input);
  if (a == b) return 1;
  if (a.size() < b.size()) std::swap(a, b);
  const int al = static_cast<int>(a.size()), bl = static_cast<int>(b.size());
  if (al - bl > threshold) return std::nullopt;
  // Three rolling rows are kept, not two, because the transposition step reads the row two back.
  // Example: input "nmae" against "name" reaches cell rows[1][1]+1 = 1 at i=3, j=3, so the result
  // is 1.
  std::vector<int> rows[3];
  for (auto& r : rows) r.assign(bl + 1, 0);
  for (int j = 0; j <= bl; ++j) rows[0][j] = j;
  for (int i = 1; i <= al; ++i) {
    std::vector<int>& up = rows[(i - 1) % 3];
    std::vector<int>& cur = rows[i % 3];
    int smallest = cur[0] = i;
    for (int j = 1; j <= bl; ++j) {
      int cost = a[i - 1] == b[j - 1] ? 0 : 1;
      int cell = std::min({up[j] + 1, cur[j - 1] + 1, up[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        cell = std::min(cell, rows[(i - 2) % 3][j - 2] + 1);
      smallest = std::min(smallest, cell);
      cur[j] = cell;
    }
    // Stops as soon as every cell of a row is above the threshold and returns no distance for this
    // option.
    if (smallest > threshold) return std::nullopt;
  }
  int d = rows[al % 3][bl];
  return d <= threshold ? std::optional<int>(d) : std::nullopt;
}

std::vector<std::string> SuggestionList(std::string_view input, const std::vector<std::string_view>& options) {
  // Example: a 4-character input gives int(1.6)+1 = 2, and a 10-character input gives 4+1 = 5.
  const int threshold = static_cast<int>(input.size() * 0.4) + 1;
  std::vector<std::pair<int, std::string_view>> found;
  for (std::string_view o : options)
    if (auto d = LexicalDistance(input, o, threshold)) found.emplace_back(*d, o);
  // Pairs sort by distance first and then by option text, so ties come out in alphabetical order.
  std::stable_sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& [d, o] : found) out.emplace_back(o);
  return out;
}

// Quotes at most the first five suggestions and returns an empty string when there are none.
// Example: three names give ` Did you mean "a", "b", or "c"?`. When sub is given, such as "the
// enum value", it goes before the names.
std::string DidYouMean(const std::vector<std::string>& list, std::string_view sub = {}) {
  if (list.empty()) return {};
  std::string m = " Did you mean ";
  if (!sub.empty()) m += std::string(sub) + " ";
  std::vector<std::string> q;
  for (std::size_t i = 0; i < list.size() && i < 5; ++i) q.push_back("\"" + list[i] + "\"");
  if (q.size() == 1) return m + q[0] + "?";
  if (q.size() == 2) return m + q[0] + " or " + q[1] + "?";
  for (std::size_t i = 0; i + 1 < q.size(); ++i) m += q[i] + ", ";
  return m + "or " + q.back() + "?";
}

// Only object types count as composite, and a null type is never composite. Interfaces and unions
// therefore never pass here.
bool IsComposite(const Type* t) { return t && t->kind() == TypeKind::Object; }

// A use of a variable, with the type expected where it appears.
struct Usage {
  std::string_view name;
  Loc loc;
  const Type* type = nullptr;
  // Set when the argument position has its own default, which lets a nullable variable fill a
  // non-null argument; type is null when the position's type is unknown.
  bool location_default = false;
};
struct Spread {
  std::string_view name;
  Loc loc;
  int level = 0;  // selection sets between the definition's root and the spread
};
// What one operation or fragment uses.
struct DefInfo {
  std::vector<Usage> usages;
  std::vector<Spread> spreads;
  int depth = 0;  // deepest selection set nesting of its own
};

// Fields selected in a set (fragments expanded), grouped by response key, in order of appearance.
struct FieldEntry {
  // parent is null when the enclosing type is unknown or not composite, and def is null when no
  // field of that name was found.
  const Selection* node;
  const Type* parent;
  const Field* def;
  int origin;  // 0: written in the set itself; k: came through the k-th fragment spread
};
// Keeps response keys in order of first appearance while index_ maps each key to its slot. The
// reference that Add returns is valid only until the next Add of a new key, because list_ may
// grow.
class FieldGroups {
 public:
  std::vector<FieldEntry>& Add(std::string_view key) {
    // A new key is given the slot that list_ is about to append, so the index and the list stay in
    // step.
    auto [it, fresh] = index_.try_emplace(key, list_.size());
    if (fresh) list_.emplace_back(key, std::vector<FieldEntry>{});
    return list_[it->second].second;
  }
  const std::vector<FieldEntry>* Find(std::string_view key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &list_[it->second].second;
  }
  std::size_t size() const { return list_.size(); }
  // Indexes by position in first-appearance order and yields the key together with its entries.
  auto& operator[](std::size_t i) { return list_[i]; }
  auto begin() { return list_.begin(); }
  auto end() { return list_.end(); }

 private:
  std::vector<std::pair<std::string_view, std::vector<FieldEntry>>> list_;
  // Groups by key: collecting stays linear however many response keys a set has.
  std::unordered_map<std::string_view, std::size_t> index_;
};

struct Conflict {
  std::string_view key;
  std::string reason;
  // nodes1 holds the nodes from the first side of the comparison and nodes2 those from the second,
  // including the nodes of nested sub-conflicts.
  std::vector<const Selection*> nodes1, nodes2;
};

// Bounded by the nesting limit of the parser plus the depth check on fragment chains.
bool TypesConflict(const Type* a, const Type* b) {
  // Wrapper shapes must match exactly: a list against a non-list, or non-null against nullable,
  // conflicts. Leaf types conflict unless they are the same type object. Two composite types never
  // conflict here, because their subfields are compared separately. Examples: [Int] against Int
  // conflicts, String! against String conflicts, and two different object types do not.
  if (a->kind() == TypeKind::List) return b->kind() == TypeKind::List ? TypesConflict(a->of_type().get(), b->of_type().get()) : true;
  if (b->kind() == TypeKind::List) return true;
  if (a->kind() == TypeKind::NonNull)
    return b->kind() == TypeKind::NonNull ? TypesConflict(a->of_type().get(), b->of_type().get()) : true;
  if (b->kind() == TypeKind::NonNull) return true;
  if (a->IsLeaf() || b->IsLeaf()) return a != b;
  return false;
}

// Holds the schema and document by reference and collects errors and per-definition facts. Run is
// the only entry point, and it is meant to be called once per instance.
class Validator {
 public:
  // cancel may be null, in which case no cancellation is polled.
  Validator(const Schema& s, const Document& d, const std::atomic<bool>* cancel) : s_(s), d_(d), cancel_(cancel) {}

  std::vector<Error> Run() {
    try {
      RunAll();
    } catch (const TooMany&) {
      errs_.push_back({"Too many validation errors, error limit reached. Validation aborted.", {}, {}});
    } catch (const TooComplex&) {
      errs_.push_back({"Too many overlapping fields to compare. Validation aborted.", {}, {}});
    } catch (const Cancelled&) {
      // A cancellation drops every error found so far, so the caller sees only the cancellation
      // message.
      errs_.clear();
      errs_.push_back({std::string(kCancelledMessage), {}, {}});
    }
    // Errors from an aborted run are kept and come before the closing message.
    return std::move(errs_);
  }

 private:
  // Report throws once 100 errors are stored, so a run returns at most 101 errors, including the
  // closing one.
  static constexpr std::size_t kMaxErrors = 100;
  // Groups of more fields under one response key than this are compared by merging (below);
  // smaller ones pair by pair.
  static constexpr std::size_t kPairwiseGroup = 16;
  // Pairs of fields compared one against the other in one document. Merging leaves only pairs
  // that mostly conflict (and so soon reach the error limit); a document that still needs more
  // than this is refused rather than compared for minutes.
  static constexpr std::size_t kMaxComparisons = 2'000'000;

  // The check comes before the push, so the 101st report is the one that throws TooMany.
  void Report(std::string msg, std::vector<Loc> locs) {
    if (errs_.size() >= kMaxErrors) throw TooMany{};
    errs_.push_back({std::move(msg), std::move(locs), {}});
  }

  // ---- document-level rules ----

  void RunAll() {
    for (const Definition& def : d_.definitions)
      if (def.kind == Definition::Kind::Foreign) {
        const Foreign& f = d_.foreign[def.index];
        Report("The " + f.name + " definition is not executable.", {f.loc});
      }
    {
      // Keys are views into the document's strings. Each later duplicate is reported together with
      // the location of the first operation of that name.
      std::unordered_map<std::string_view, Loc> names;
      for (const Operation& op : d_.operations) {
        if (op.name.empty()) continue;
        auto [it, fresh] = names.emplace(op.name, op.name_loc);
        if (!fresh) Report("There can be only one operation named " + Q(op.name) + ".", {it->second, op.name_loc});
      }
    }
    // An anonymous operation is allowed only when it is the sole operation, and every anonymous
    // one is reported otherwise.
    if (d_.operations.size() > 1)
      for (const Operation& op : d_.operations)
        if (op.name.empty()) Report("This anonymous operation must be the only defined operation.", {op.loc});
    {
      std::unordered_map<std::string_view, Loc> names;
      for (const Fragment& f : d_.fragments) {
        auto [it, fresh] = names.emplace(f.name, f.name_loc);
        if (!fresh) Report("There can be only one fragment named " + Q(f.name) + ".", {it->second, f.name_loc});
        // emplace does not overwrite, so a duplicated name always resolves to its first fragment
        // in every later lookup.
        frag_index_.emplace(f.name, &f - d_.fragments.data());
      }
    }

    // What each definition spreads, then cycles and how deep fragment chains reach, before any
    // rule follows spreads.
    op_info_.resize(d_.operations.size());
    // Sized before collecting so that infos stay parallel to d_.operations and d_.fragments; both
    // are indexed by the same position.
    frag_info_.resize(d_.fragments.size());
    // The root selection set of each definition counts as level 1.
    for (std::size_t i = 0; i < d_.operations.size(); ++i) CollectSpreads(d_.operations[i].set, op_info_[i], 1);
    for (std::size_t i = 0; i < d_.fragments.size(); ++i) CollectSpreads(d_.fragments[i].set, frag_info_[i], 1);
    CheckNoUnusedFragments();
    // Cycles do not stop validation. They only switch off the steps that expand spreads: the depth
    // check, the subscription check and the overlap checks in WalkSet.
    has_cycles_ = CheckFragmentCycles();
    // The depth walk assumes no cycles. When an operation is too deep, the run ends here, after
    // the structural errors and before any typed or variable checks.
    if (!has_cycles_ && !CheckDepth()) return;
    // Follows spreads: only once they are known to end, and not too deep.
    if (!has_cycles_)
      for (const Operation& op : d_.operations)
        if (op.type == OpType::Subscription) CheckSubscription(op);

    // Definitions are walked in document order, so typed errors follow the order of the source.
    for (const Definition& def : d_.definitions) {
      if (def.kind == Definition::Kind::Operation) WalkOperation(d_.operations[def.index], op_info_[def.index]);
      if (def.kind == Definition::Kind::Fragment) WalkFragment(d_.fragments[def.index], frag_info_[def.index]);
    }
    // Comes last because every usage list, including the fragments' own lists, must already be
    // filled by the walks above.
    for (std::size_t i = 0; i < d_.operations.size(); ++i) CheckVariables(d_.operations[i], op_info_[i]);
  }

  // Finds the first fragment with this name, or returns null when none exists.
  const Fragment* FindFragment(std::string_view name) const {
    auto it = frag_index_.find(name);
    return it == frag_index_.end() ? nullptr : &d_.fragments[it->second];
  }
  DefInfo* FragInfo(std::string_view name) {
    auto it = frag_index_.find(name);
    return it == frag_index_.end() ? nullptr : &frag_info_[it->second];
  }

  // Only fields add a level: an inline fragment's set keeps its level. Example: `{ a { ...F } }`
  // records the spread at level 2 and a depth of 2. Spreads inside inline fragments are collected
  // too.
  void CollectSpreads(const SelectionSet& set, DefInfo& info, int level) {
    info.depth = std::max(info.depth, level);
    for (const Selection& sel : set.items) {
      if (sel.kind == Selection::Kind::FragmentSpread)
        info.spreads.push_back({sel.name, sel.loc, level});
      else if (sel.set.present)
        CollectSpreads(sel.set, info, sel.kind == Selection::Kind::Field ? level + 1 : level);
    }
  }

  // The fields are collected with no parent type, so only response keys matter. A subscription
  // that selects the same key twice forms one group and passes.
  void CheckSubscription(const Operation& op) {
    FieldGroups groups;
    std::unordered_set<std::string_view> visited;
    int origin = 0;
    CollectFields(op.set, nullptr, groups, visited, origin, 0, true);
    if (groups.size() <= 1) return;
    std::vector<Loc> locs;
    // All fields under the second and later keys are reported, and the first key is taken as the
    // allowed one.
    for (std::size_t i = 1; i < groups.size(); ++i)
      for (const FieldEntry& e : groups[i].second) locs.push_back(e.node->loc);
    Report(op.name.empty() ? "Anonymous Subscription must select only one top level field."
                           : "Subscription " + Q(op.name) + " must select only one top level field.",
           std::move(locs));
  }

  // Fragments reachable from a set of spreads (iterative: chains may be long).
  std::vector<const Fragment*> Reachable(const std::vector<Spread>& roots) {
    // Walks depth-first in source order. The seen set stops repeats and cycles, and unknown names
    // are skipped without a report.
    std::vector<const Fragment*> out;
    std::unordered_set<std::string_view> seen;
    std::vector<std::string_view> stack;
    for (const Spread& sp : roots) stack.push_back(sp.name);
    std::reverse(stack.begin(), stack.end());
    while (!stack.empty()) {
      std::string_view n = stack.back();
      stack.pop_back();
      if (!seen.insert(n).second) continue;
      const Fragment* f = FindFragment(n);
      if (!f) continue;
      out.push_back(f);
      const DefInfo& fi = frag_info_[f - d_.fragments.data()];
      // Pushed in reverse, so the first spread written is the first one popped.
      for (auto it = fi.spreads.rbegin(); it != fi.spreads.rend(); ++it) stack.push_back(it->name);
    }
    return out;
  }

  // A fragment that is reachable only from other unused fragments is also unused. Use is tracked
  // by name, so duplicate fragments with a used name all count as used.
  void CheckNoUnusedFragments() {
    std::unordered_set<std::string_view> used;
    for (const DefInfo& oi : op_info_)
      for (const Fragment* f : Reachable(oi.spreads)) used.insert(f->name);
    for (const Fragment& f : d_.fragments)
      if (!used.count(f.name)) Report("Fragment " + Q(f.name) + " is never used.", {f.loc});
  }

  // The reference algorithm, with an explicit stack instead of recursion.
  bool CheckFragmentCycles() {
    // Runs a depth-first search over spreads. visited makes each fragment's spreads explored once
    // across all roots. path holds the spreads taken from the current root, and path_index maps
    // each fragment on the current stack to where its spreads begin in path.
    bool found = false;
    std::vector<char> visited(d_.fragments.size(), 0);
    std::unordered_map<std::string_view, std::size_t> path_index;
    std::vector<const Spread*> path;
    struct Frame {
      std::size_t frag;
      std::size_t next;
    };
    for (std::size_t root = 0; root < d_.fragments.size(); ++root) {
      if (visited[root]) continue;
      std::vector<Frame> stack;
      auto enter = [&](std::size_t f) {
        visited[f] = 1;
        path_index[d_.fragments[f].name] = path.size();
        stack.push_back({f, 0});
      };
      enter(root);
      while (!stack.empty()) {
        Frame& fr = stack.back();
        const DefInfo& fi = frag_info_[fr.frag];
        // On any return to a frame after its first visit, the spread pushed in the previous round
        // is popped, whether or not it entered a child.
        if (fr.next > 0) path.pop_back();  // the spread whose subtree just finished
        if (fr.next >= fi.spreads.size()) {
          path_index.erase(d_.fragments[fr.frag].name);
          stack.pop_back();
          continue;
        }
        // The index is advanced before any enter, because enter may grow the stack and leave fr
        // dangling.
        const Spread& sp = fi.spreads[fr.next++];
        path.push_back(&sp);
        auto cyc = path_index.find(sp.name);
        if (cyc == path_index.end()) {
          auto fit = frag_index_.find(sp.name);
          if (fit != frag_index_.end() && !visited[fit->second]) {
            enter(fit->second);
            continue;
          }
        } else {
          found = true;
          std::string via;
          std::vector<Loc> locs;
          // Example: A spreads B and B spreads A. From root A, path holds `...B` and then `...A`,
          // and A sits at position 0. Both spread locations are reported, with the message 'Cannot
          // spread fragment "A" within itself via "B".' A fragment that spreads itself gets no
          // "via" part.
          for (std::size_t i = cyc->second; i < path.size(); ++i) {
            locs.push_back(path[i]->loc);
            if (i + 1 < path.size()) via += (via.empty() ? "" : ", ") + Q(path[i]->name);
          }
          Report("Cannot spread fragment " + Q(sp.name) + " within itself" + (via.empty() ? "." : " via " + via + "."),
                 std::move(locs));
        }
        // Nothing entered: drop the spread again on the next round.
      }
    }
    return found;
  }

  // Fragment chains may nest selections far deeper than any one definition: refuse documents
  // whose selections, followed through their fragments (each spread counting as a level), go
  // deeper than the parser's limit, so that no later step recurses without bound.
  bool CheckDepth() {
    // A depth of -1 marks a fragment not yet computed. Each fragment is finished in post-order,
    // once all of its spread targets are known.
    std::vector<int> depth(d_.fragments.size(), -1);
    auto frag_depth = [&](std::size_t root) {
      std::vector<std::pair<std::size_t, std::size_t>> stack{{root, 0}};
      while (!stack.empty()) {
        auto& [f, next] = stack.back();
        const DefInfo& fi = frag_info_[f];
        if (next < fi.spreads.size()) {
          auto it = frag_index_.find(fi.spreads[next++].name);
          // Only unfinished targets are pushed. This ends only because RunAll calls it when no
          // cycle exists, and a diamond reuses the memoized depth.
          if (it != frag_index_.end() && depth[it->second] < 0) stack.push_back({it->second, 0});
          continue;
        }
        // A fragment's depth is the larger of its own depth and each spread's level plus its
        // target's depth. Example: F = `{ b { c } }` has depth 2, so a spread of F at level 2
        // gives 4.
        int dmax = fi.depth;
        for (const Spread& sp : fi.spreads) {
          auto it = frag_index_.find(sp.name);
          if (it != frag_index_.end()) dmax = std::max(dmax, sp.level + depth[it->second]);
        }
        depth[f] = dmax;
        stack.pop_back();
      }
      return depth[root];
    };
    for (std::size_t i = 0; i < d_.operations.size(); ++i) {
      int dmax = op_info_[i].depth;
      for (const Spread& sp : op_info_[i].spreads) {
        auto it = frag_index_.find(sp.name);
        if (it != frag_index_.end()) dmax = std::max(dmax, sp.level + frag_depth(it->second));
      }
      // The first operation over the limit is reported, and the check stops there.
      if (dmax > kMaxDepth) {
        Report("Operation selections are nested too deeply (more than " + std::to_string(kMaxDepth) +
                   " levels through fragments).",
               {d_.operations[i].loc});
        return false;
      }
    }
    return true;
  }

  // Suggestions are drawn from the names of all schema types.
  std::string SuggestType(std::string_view name) const {
    std::vector<std::string_view> names;
    for (const Type* t : s_.types()) names.push_back(t->name());
    return DidYouMean(SuggestionList(name, names));
  }

  // ---- typed walk ----

  const Type* RootType(OpType t) const {
    switch (t) {
      case OpType::Query: return s_.query();
      case OpType::Mutation: return s_.mutation();
      case OpType::Subscription: return nullptr;
    }
    return nullptr;
  }

  void WalkOperation(const Operation& op, DefInfo& info) {
    // Indexed by OpType's numeric value, so it relies on Query, Mutation and Subscription being 0,
    // 1 and 2 in that order.
    static const char* const kLoc[] = {"QUERY", "MUTATION", "SUBSCRIPTION"};
    // Usages are rebuilt from scratch by the directive and selection walks that follow.
    info.usages.clear();
    CheckDirectives(op.directives, kLoc[static_cast<int>(op.type)], info);
    for (const VariableDef& v : op.variables) CheckDirectives(v.directives, "VARIABLE_DEFINITION", info);
    WalkSet(op.set, RootType(op.type), info);
  }

  void WalkFragment(const Fragment& f, DefInfo& info) {
    const Type* t = s_.FindType(f.type_condition);
    if (!t) {
      Report("Unknown type " + Q(f.type_condition) + "." + SuggestType(f.type_condition), {f.type_loc});
    } else if (!IsComposite(t)) {
      Report("Fragment " + Q(f.name) + " cannot condition on non composite type " + Q(f.type_condition) + ".",
             {f.type_loc});
    }
    CheckDirectives(f.directives, "FRAGMENT_DEFINITION", info);
    // An unknown or non-composite type condition walks the set with a null parent. This suppresses
    // field-level errors that would otherwise be reported against a wrong type.
    WalkSet(f.set, IsComposite(t) ? t : nullptr, info);
  }

  void WalkSet(const SelectionSet& set, const Type* parent, DefInfo& info) {
    // Cancellation is polled once per selection set on the way down.
    if (cancel_ && cancel_->load(std::memory_order_relaxed)) throw Cancelled{};
    // Each selection set is checked on its own as the walk reaches it. This needs an acyclic
    // document because collecting fields expands spreads.
    if (!has_cycles_) CheckOverlap(set, parent);
    for (const Selection& sel : set.items) {
      switch (sel.kind) {
        case Selection::Kind::Field: WalkField(sel, parent, info); break;
        case Selection::Kind::InlineFragment: {
          // An inline fragment without a type condition keeps the enclosing type.
          const Type* t = parent;
          if (!sel.type_condition.empty()) {
            t = s_.FindType(sel.type_condition);
            if (!t) {
              Report("Unknown type " + Q(sel.type_condition) + "." + SuggestType(sel.type_condition), {sel.type_loc});
            } else if (!IsComposite(t)) {
              Report("Fragment cannot condition on non composite type " + Q(sel.type_condition) + ".", {sel.type_loc});
              t = nullptr;
            } else if (parent && t != parent) {
              Report("Fragment cannot be spread here as objects of type " + Q(parent->name()) +
                         " can never be of type " + Q(t->name()) + ".",
                     {sel.loc});
            }
          }
          CheckDirectives(sel.directives, "INLINE_FRAGMENT", info);
          WalkSet(sel.set, t, info);
          break;
        }
        // Only the spread's type fit and its directives are checked here. The fragment's
        // selections are validated once, when WalkFragment reaches its definition.
        case Selection::Kind::FragmentSpread: {
          const Fragment* f = FindFragment(sel.name);
          if (!f) {
            Report("Unknown fragment " + Q(sel.name) + ".", {sel.name_loc});
          } else if (parent) {
            const Type* ft = s_.FindType(f->type_condition);
            if (IsComposite(ft) && ft != parent)
              Report("Fragment " + Q(sel.name) + " cannot be spread here as objects of type " + Q(parent->name()) +
                         " can never be of type " + Q(ft->name()) + ".",
                     {sel.loc});
          }
          CheckDirectives(sel.directives, "FRAGMENT_SPREAD", info);
          break;
        }
      }
    }
  }

  void WalkField(const Selection& sel, const Type* parent, DefInfo& info) {
    // named is the innermost named type under any list or non-null wrappers, or null when the
    // field is unknown.
    const Field* def = parent ? LookupField(s_, *parent, sel.name) : nullptr;
    const Type* named = def && def->type ? &def->type->Named() : nullptr;
    if (named) {
      if (named->IsLeaf()) {
        if (sel.set.present)
          Report("Field " + Q(sel.name) + " must not have a selection since type " + Q(def->type->ToString()) +
                     " has no subfields.",
                 {sel.set.loc});
      } else if (!sel.set.present) {
        Report("Field " + Q(sel.name) + " of type " + Q(def->type->ToString()) +
                   " must have a selection of subfields. Did you mean \"" + std::string(sel.name) + " { ... }\"?",
               {sel.loc});
      }
    }
    // Unknown fields are reported only under a known parent, with suggestions taken from that
    // parent's field names.
    if (parent && !def) {
      std::vector<std::string_view> names;
      for (const Field& f : parent->fields()) names.push_back(f.name);
      Report("Cannot query field " + Q(sel.name) + " on type " + Q(parent->name()) + "." +
                 DidYouMean(SuggestionList(sel.name, names)),
             {sel.loc});
    }
    // owner stays empty for an unknown field, so CheckArguments reports no unknown arguments
    // there. Argument values are still walked, so variable usages are recorded.
    std::string owner = parent && def ? "field " + Q(parent->name() + "." + def->name) : std::string();
    CheckArguments(sel.args, def ? &def->args : nullptr, owner, info);
    CheckDirectives(sel.directives, "FIELD", info);
    // Under a leaf or unknown type the nested set is walked untyped, so its inner errors are not
    // reported against a wrong type.
    if (sel.set.present) WalkSet(sel.set, named && !named->IsLeaf() ? named : nullptr, info);
    // Missing required arguments are reported after the nested walk, so they come after nested
    // errors in the output.
    if (def) CheckRequired(sel.args, def->args, sel.loc, [&](const InputValue& a) {
      return "Field " + Q(def->name) + " argument " + Q(a.name) + " of type " + Q(a.type->ToString()) +
             " is required, but it was not provided.";
    });
  }

  template <class Msg>
  void CheckRequired(const std::vector<Argument>& given, const std::vector<InputValue>& defs, Loc loc, Msg msg) {
    for (const InputValue& a : defs) {
      if (!a.type || a.type->kind() != TypeKind::NonNull || a.default_value) continue;
      bool present = std::any_of(given.begin(), given.end(), [&](const Argument& g) { return g.name == a.name; });
      if (!present) Report(msg(a), {loc});
    }
  }

  // owner: "field \"T.f\"" or "directive \"@d\"" for unknown-argument messages.
  void CheckArguments(const std::vector<Argument>& args, const std::vector<InputValue>* defs, const std::string& owner,
                      DefInfo& info) {
    // Each duplicated name is reported once, with the locations of all its occurrences. The done
    // list stops the later copies from being reported again.
    if (args.size() > 1) {
      std::vector<std::string_view> done;
      for (std::size_t i = 0; i < args.size(); ++i) {
        if (std::find(done.begin(), done.end(), args[i].name) != done.end()) continue;
        std::vector<Loc> locs{args[i].loc};
        for (std::size_t j = i + 1; j < args.size(); ++j)
          if (args[j].name == args[i].name) locs.push_back(args[j].loc);
        if (locs.size() > 1) {
          done.push_back(args[i].name);
          Report("There can be only one argument named " + Q(args[i].name) + ".", std::move(locs));
        }
      }
    }
    for (const Argument& a : args) {
      const InputValue* def = nullptr;
      if (defs) {
        for (const InputValue& d : *defs)
          if (d.name == a.name) def = &d;
        // Unknown arguments are reported only when the definitions are known and an owner is
        // named. An unknown directive has null defs, so its arguments are only walked.
        if (!def && !owner.empty()) {
          std::vector<std::string_view> names;
          for (const InputValue& d : *defs) names.push_back(d.name);
          Report("Unknown argument " + Q(a.name) + " on " + owner + "." + DidYouMean(SuggestionList(a.name, names)),
                 {a.loc});
        }
      }
      // The definition's default becomes location_default on any variable usage, so a nullable
      // variable may fill a non-null argument that has a default.
      CheckValue(a.value, def ? def->type.get() : nullptr, def && def->default_value, info);
    }
  }

  void CheckDirectives(const std::vector<ast::Directive>& dirs, const char* location, DefInfo& info) {
    // Only known, non-repeatable directives are checked for duplicates. Each later copy is paired
    // with the first earlier one. Example: three @skip give two reports, (1st, 2nd) and (1st,
    // 3rd).
    for (std::size_t i = 0; i < dirs.size(); ++i) {
      const graphql::Directive* def = s_.FindDirective(dirs[i].name);
      if (!def || def->repeatable) continue;
      for (std::size_t j = 0; j < i; ++j)
        if (dirs[j].name == dirs[i].name) {
          Report("The directive \"@" + std::string(dirs[i].name) + "\" can only be used once at this location.",
                 {dirs[j].loc, dirs[i].loc});
          break;
        }
    }
    // Unknown or misplaced directives still have their arguments walked, so the variables used in
    // them are counted.
    for (const ast::Directive& d : dirs) {
      const graphql::Directive* def = s_.FindDirective(d.name);
      if (!def) {
        Report("Unknown directive \"@" + std::string(d.name) + "\".", {d.loc});
      } else if (std::find(def->locations.begin(), def->locations.end(), location) == def->locations.end()) {
        Report("Directive \"@" + std::string(d.name) + "\" may not be used on " + location + ".", {d.loc});
      }
      CheckArguments(d.args, def ? &def->args : nullptr, "directive \"@" + std::string(d.name) + "\"", info);
      if (def) CheckRequired(d.args, def->args, d.loc, [&](const InputValue& a) {
        return "Directive \"@" + def->name + "\" argument " + Q(a.name) + " of type " + Q(a.type->ToString()) +
               " is required, but it was not provided.";
      });
    }
  }

  // ---- values ----

  void CheckValue(const ValueNode& v, const Type* type, bool location_default, DefInfo& info) {
    // type may be null when the expected type is unknown. Then only variable usages are collected
    // and no value errors are raised. Variables are never checked against types here;
    // CheckVariables does that later.
    switch (v.kind) {
      case ValueKind::Variable:
        info.usages.push_back({v.raw(), v.loc, type, location_default});
        return;
      case ValueKind::Null:
        if (type && type->kind() == TypeKind::NonNull)
          Report("Expected value of type " + Q(type->ToString()) + ", found null.", {v.loc});
        return;
      case ValueKind::List: {
        // One non-null wrapper is stripped first. A list given where a list is expected checks
        // each item against the item type.
        const Type* t = type && type->kind() == TypeKind::NonNull ? type->of_type().get() : type;
        if (t && t->kind() == TypeKind::List) {
          ForEachItem(v, [&](const ValueNode& item) { CheckValue(item, t->of_type().get(), false, info); });
          return;
        }
        // A list given where no list is expected is reported against the named type. Its items are
        // still walked, untyped, to record variables.
        CheckLeaf(v, type);
        ForEachItem(v, [&](const ValueNode& item) { CheckValue(item, nullptr, false, info); });
        return;
      }
      case ValueKind::Object: {
        const Type* t = type ? &type->Named() : nullptr;
        // An object literal given for a type that is not an input object is reported once, and its
        // fields are then walked untyped.
        if (t && t->kind() != TypeKind::InputObject) {
          CheckLeaf(v, type);
          t = nullptr;
        }
        if (t) {
          // Required input fields are those that are non-null without a default. A missing one is
          // reported at the object literal's location.
          for (const InputValue& f : t->input_fields()) {
            if (!f.type || f.type->kind() != TypeKind::NonNull || f.default_value) continue;
            bool present =
                std::any_of(v.fields().begin(), v.fields().end(), [&](const ObjectField& of) { return of.name == f.name; });
            if (!present)
              Report("Field " + Q(t->name() + "." + f.name) + " of required type " + Q(f.type->ToString()) +
                         " was not provided.",
                     {v.loc});
          }
        }
        for (std::size_t i = 0; i < v.fields().size(); ++i) {
          const ObjectField& of = v.fields()[i];
          // A repeated field name is reported once per later copy, paired with the first copy.
          for (std::size_t j = 0; j < i; ++j)
            if (v.fields()[j].name == of.name) {
              Report("There can be only one input field named " + Q(of.name) + ".", {v.fields()[j].loc, of.loc});
              break;
            }
          const InputValue* fd = t ? t->FindInputField(of.name) : nullptr;
          if (t && !fd) {
            std::vector<std::string_view> names;
            for (const InputValue& f : t->input_fields()) names.push_back(f.name);
            Report("Field " + Q(of.name) + " is not defined by type " + Q(t->name()) + "." +
                       DidYouMean(SuggestionList(of.name, names)),
                   {of.loc});
          }
          CheckValue(of.value, fd ? fd->type.get() : nullptr, false, info);
        }
        return;
      }
      default:
        // A single value given where a list is expected lands here, and CheckLeaf judges it by the
        // named item type. Example: `ids: 5` for [Int] passes.
        CheckLeaf(v, type);
    }
  }

  void CheckLeaf(const ValueNode& v, const Type* type) {
    // With no known type there is nothing to compare. A non-leaf named type, such as an input
    // object given a scalar, gets the plain "found" message.
    if (!type) return;
    const Type& named = type->Named();
    if (!named.IsLeaf()) {
      Report("Expected value of type " + Q(type->ToString()) + ", found " + Print(v) + ".", {v.loc});
      return;
    }
    std::string why = LiteralError(v, named);
    if (!why.empty())
      Report("Expected value of type " + Q(type->ToString()) + ", found " + Print(v) + "; " + why, {v.loc});
  }

  // Returns the reason text, or an empty string when the literal fits the leaf type.
  std::string LiteralError(const ValueNode& v, const Type& t) {
    const std::string& n = t.name();
    if (t.kind() == TypeKind::Enum) {
      std::vector<std::string_view> names;
      for (const EnumValue& e : t.enum_values()) names.push_back(e.name);
      // A non-enum literal, such as a string, is suggested against the enum values by its printed
      // text.
      if (v.kind != ValueKind::Enum) {
        std::string text = Print(v);
        return "Enum " + Q(n) + " cannot represent non-enum value: " + text + "." +
               DidYouMean(SuggestionList(text, names), "the enum value");
      }
      if (!t.FindEnumValue(v.raw()))
        return "Value " + Q(v.raw()) + " does not exist in " + Q(n) + " enum." +
               DidYouMean(SuggestionList(v.raw(), names), "the enum value");
      return {};
    }
    switch (t.scalar()) {
      case Type::Scalar::Int: {
        if (v.kind != ValueKind::Int) return "Int cannot represent non-integer value: " + Print(v);
        std::int64_t x = 0;
        // from_chars into int64 fails with result_out_of_range on overflow, so Int here accepts
        // the full signed 64-bit range.
        auto res = std::from_chars(v.raw().data(), v.raw().data() + v.raw().size(), x);
        if (res.ec != std::errc())
          return "Int cannot represent non 64-bit signed integer value: " + std::string(v.raw());
        return {};
      }
      case Type::Scalar::Float: {
        if (v.kind != ValueKind::Int && v.kind != ValueKind::Float)
          return "Float cannot represent non numeric value: " + Print(v);
        double x = 0;
        // Int literals are accepted for Float. A literal beyond double range fails from_chars, and
        // the isfinite check rejects any result that is not finite.
        auto res = std::from_chars(v.raw().data(), v.raw().data() + v.raw().size(), x);
        if (res.ec != std::errc() || !std::isfinite(x)) return "Float cannot represent non numeric value: " + Print(v);
        return {};
      }
      case Type::Scalar::String:
        if (v.kind != ValueKind::String) return "String cannot represent a non string value: " + Print(v);
        return {};
      case Type::Scalar::Boolean:
        if (v.kind != ValueKind::Boolean) return "Boolean cannot represent a non boolean value: " + Print(v);
        return {};
      case Type::Scalar::DateTime:
        if (v.kind != ValueKind::String) return "DateTime cannot represent a non string value: " + Print(v);
        // DateTime needs a string literal whose decoded text json::ParseRFC3339 accepts.
        if (!json::ParseRFC3339(v.str())) return "DateTime cannot represent an invalid RFC 3339 date-time: " + Print(v);
        return {};
      // Scalars of kind None accept any literal.
      case Type::Scalar::None:
        break;
    }
    return {};
  }

  // ---- variables ----

  const Type* ResolveTypeName(const TypeNode& t) const {
    // Strips list and non-null wrappers down to the named node.
    const TypeNode* n = &t;
    while (n->kind != TypeNode::Kind::Named) n = n->of.get();
    return s_.FindType(n->name);
  }
  const TypeNode& NamedNode(const TypeNode& t) const {
    const TypeNode* n = &t;
    while (n->kind != TypeNode::Kind::Named) n = n->of.get();
    return *n;
  }

  // A schema type made of the variable's declared wrappers around its named type, kept alive for
  // the value checks of its default.
  TypePtr Materialize(const TypeNode& t) {
    // Returns null when the named type is unknown, and any wrapper around a null result is null
    // too, so a single unknown name voids the whole type.
    switch (t.kind) {
      case TypeNode::Kind::Named: {
        const Type* named = s_.FindType(t.name);
        if (!named) return nullptr;
        return TypePtr(TypePtr(), named);  // not owned: the schema keeps it alive
      }
      case TypeNode::Kind::List: {
        TypePtr of = Materialize(*t.of);
        return of ? ListOf(of) : nullptr;
      }
      case TypeNode::Kind::NonNull: {
        TypePtr of = Materialize(*t.of);
        return of ? NonNull(of) : nullptr;
      }
    }
    return nullptr;
  }

  // sub is the variable's declared type and super is the type of the position. A non-null position
  // needs a non-null variable, a non-null variable fits a nullable position, lists must meet
  // lists, and named types compare by name. Example: [Int!]! fits [Int], while Int does not fit
  // Int!.
  static bool SubType(const TypeNode& sub, const Type* super) {
    if (super->kind() == TypeKind::NonNull) {
      return sub.kind == TypeNode::Kind::NonNull && SubType(*sub.of, super->of_type().get());
    }
    if (sub.kind == TypeNode::Kind::NonNull) return SubType(*sub.of, super);
    if (super->kind() == TypeKind::List) return sub.kind == TypeNode::Kind::List && SubType(*sub.of, super->of_type().get());
    if (sub.kind == TypeNode::Kind::List) return false;
    return sub.name == super->name();
  }

  void CheckVariables(const Operation& op, DefInfo& info) {
    // Unique names.
    std::vector<std::string_view> done;
    // Each duplicated name is reported once, listing its first definition and every later one.
    for (std::size_t i = 0; i < op.variables.size(); ++i) {
      std::string_view n = op.variables[i].name;
      if (std::find(done.begin(), done.end(), n) != done.end()) continue;
      std::vector<Loc> locs;
      for (std::size_t j = i; j < op.variables.size(); ++j)
        if (op.variables[j].name == n) locs.push_back({op.variables[j].loc.line, op.variables[j].loc.column + 1});
      if (locs.size() > 1) {
        done.push_back(n);
        Report("There can be only one variable named \"$" + std::string(n) + "\".", std::move(locs));
      }
    }
    // Stays null for unknown or non-input types, so position checks for those variables are
    // skipped.
    std::vector<TypePtr> var_types(op.variables.size());
    for (std::size_t i = 0; i < op.variables.size(); ++i) {
      const VariableDef& v = op.variables[i];
      const TypeNode& nn = NamedNode(v.type);
      const Type* named = s_.FindType(nn.name);
      if (!named) {
        Report("Unknown type " + Q(nn.name) + "." + SuggestType(nn.name), {nn.loc});
      } else if (!named->IsInput()) {
        Report("Variable \"$" + std::string(v.name) + "\" cannot be non-input type " + Q(PrintType(v.type)) + ".",
               {v.type.loc});
      } else {
        var_types[i] = Materialize(v.type);
        if (v.default_value) {
          DefInfo scratch;
          // A scratch info is used so that variables written inside a default are not counted as
          // usages of the operation.
          CheckValue(*v.default_value, var_types[i].get(), false, scratch);
        }
      }
    }

    // Usages include those of every fragment reachable from the operation, each fragment counted
    // once even if spread several times. The pointers stay valid because no usage list changes
    // after this point.
    std::vector<const Usage*> usages;
    for (const Usage& u : info.usages) usages.push_back(&u);
    for (const Fragment* f : Reachable(info.spreads))
      for (const Usage& u : frag_info_[f - d_.fragments.data()].usages) usages.push_back(&u);

    auto find_def = [&](std::string_view n) -> int {
      for (std::size_t i = 0; i < op.variables.size(); ++i)
        if (op.variables[i].name == n) return static_cast<int>(i);
      return -1;
    };
    // Each usage of an undefined variable is reported on its own, with the operation's location
    // added.
    for (const Usage* u : usages)
      if (find_def(u->name) < 0)
        Report(op.name.empty() ? "Variable \"$" + std::string(u->name) + "\" is not defined."
                               : "Variable \"$" + std::string(u->name) + "\" is not defined by operation " +
                                     Q(op.name) + ".",
               {u->loc, op.loc});
    for (const VariableDef& v : op.variables) {
      bool used = std::any_of(usages.begin(), usages.end(), [&](const Usage* u) { return u->name == v.name; });
      if (!used)
        Report(op.name.empty() ? "Variable \"$" + std::string(v.name) + "\" is never used."
                               : "Variable \"$" + std::string(v.name) + "\" is never used in operation " +
                                     Q(op.name) + ".",
               {v.loc});
    }
    // When a non-null position meets a nullable variable, the variable is allowed only with a
    // default that is not null, or when the position has its own default. It is then compared
    // against the inner type. Example: `$n: Int = 5` at `limit: Int!` compares Int with Int and
    // passes; `$n: Int` with no default is reported.
    for (const Usage* u : usages) {
      int i = find_def(u->name);
      if (i < 0 || !u->type || !var_types[i]) continue;
      const VariableDef& v = op.variables[i];
      const Type* loc_type = u->type;
      if (loc_type->kind() == TypeKind::NonNull && v.type.kind != TypeNode::Kind::NonNull) {
        bool non_null_default = v.default_value && v.default_value->kind != ValueKind::Null;
        if (!non_null_default && !u->location_default) {
          ReportPosition(v, *u);
          continue;
        }
        loc_type = loc_type->of_type().get();
      }
      if (!SubType(v.type, loc_type)) ReportPosition(v, *u);
    }
  }

  void ReportPosition(const VariableDef& v, const Usage& u) {
    Report("Variable \"$" + std::string(v.name) + "\" of type " + Q(PrintType(v.type)) +
               " used in position expecting type " + Q(u.type->ToString()) + ".",
           {v.loc, u.loc});
  }

  // ---- overlapping fields ----

  void CollectFields(const SelectionSet& set, const Type* parent, FieldGroups& out,
                     std::unordered_set<std::string_view>& visited, int& next_origin, int origin, bool top) {
    for (const Selection& sel : set.items) {
      switch (sel.kind) {
        case Selection::Kind::Field: {
          const Field* def = parent ? LookupField(s_, *parent, sel.name) : nullptr;
          out.Add(sel.ResponseKey()).push_back({&sel, parent, def, origin});
          break;
        }
        case Selection::Kind::InlineFragment: {
          const Type* t = sel.type_condition.empty() ? parent : s_.FindType(sel.type_condition);
          CollectFields(sel.set, IsComposite(t) ? t : nullptr, out, visited, next_origin, origin, false);
          break;
        }
        case Selection::Kind::FragmentSpread: {
          if (!visited.insert(sel.name).second) break;
          const Fragment* f = FindFragment(sel.name);
          if (!f) break;
          const Type* t = s_.FindType(f->type_condition);
          CollectFields(f->set, IsComposite(t) ? t : nullptr, out, visited, next_origin,
                        top ? ++next_origin : origin, false);
          break;
        }
      }
    }
  }

  // Builds a text form of a selection set for identity keys. Spreads appear by name and inline
  // fragments by type condition; directives are not included. Example: `title { id }` becomes
  // "title:title(){id:id() }".
  static void Canon(std::string& out, const SelectionSet& set) {
    out += '{';
    for (const Selection& sel : set.items) {
      switch (sel.kind) {
        case Selection::Kind::Field: Canon(out, sel); break;
        case Selection::Kind::FragmentSpread: out += "..."; out += sel.name; break;
        case Selection::Kind::InlineFragment:
          out += "...on ";
          out += sel.type_condition;
          Canon(out, sel.set);
          break;
      }
      out += ' ';
    }
    out += '}';
  }
  static void Canon(std::string& out, const Selection& field) {
    out += field.ResponseKey();
    out += ':';
    out += field.name;
    out += '(';
    // Arguments appear in written order, so the same arguments in another order give a different
    // text, unlike SameArguments.
    for (const Argument& a : field.args) {
      out += a.name;
      out += ':';
      out += Print(a.value);
      out += ',';
    }
    out += ')';
    if (field.set.present) Canon(out, field.set);
  }

  // Copies of one field (same parent, same text) conflict exactly as the first copy does: keep
  // one of each, so that a document repeating a field many times costs no quadratic work.
  static void Dedupe(std::vector<FieldEntry>& entries) {
    std::unordered_set<std::string> seen;
    std::vector<FieldEntry> kept;
    for (const FieldEntry& e : entries) {
      // The key joins the parent pointer, the origin and the text. Copies from different fragments
      // therefore stay apart, which keeps the same-fragment skip in CheckOverlap intact. The first
      // copy of each key is kept.
      std::string c = std::to_string(reinterpret_cast<std::uintptr_t>(e.parent)) + "/" + std::to_string(e.origin) + "/";
      Canon(c, *e.node);
      if (seen.insert(std::move(c)).second) kept.push_back(e);
    }
    entries = std::move(kept);
  }
  static void Dedupe(FieldGroups& groups) {
    for (auto& [key, entries] : groups)
      if (entries.size() >= 3) Dedupe(entries);
  }

  void ReportConflict(const Conflict& c) {
    // Locations list the first side's nodes before the second side's.
    std::vector<Loc> locs;
    for (const Selection* n : c.nodes1) locs.push_back(n->loc);
    for (const Selection* n : c.nodes2) locs.push_back(n->loc);
    Report("Fields " + Q(c.key) + " conflict because " + c.reason +
               ". Use different aliases on the fields to fetch both if this was intentional.",
           std::move(locs));
  }

  void CheckOverlap(const SelectionSet& set, const Type* parent) {
    FieldGroups groups;
    std::unordered_set<std::string_view> visited;
    int next_origin = 0;
    CollectFields(set, parent, groups, visited, next_origin, 0, true);
    for (auto& [key, entries] : groups) {
      // Groups over kPairwiseGroup entries go to the merging search. Smaller ones are deduplicated
      // and then compared pair by pair.
      if (entries.size() > kPairwiseGroup) {
        CheckMerged(key, entries);
        continue;
      }
      if (entries.size() >= 3) Dedupe(entries);
      for (std::size_t i = 0; i < entries.size(); ++i)
        for (std::size_t j = i + 1; j < entries.size(); ++j) {
          const FieldEntry& a = entries[i];
          const FieldEntry& b = entries[j];
          // Pairs inside one fragment are reported where that fragment is defined.
          if (a.origin != 0 && a.origin == b.origin) continue;
          if (auto c = FindConflict(false, key, a, b)) ReportConflict(*c);
        }
    }
  }

  // ---- overlapping fields, by merging ----
  //
  // Many fields under one response key: instead of comparing every pair, fields of identical
  // text are taken once, fields that agree on parent, name and arguments are merged and only
  // their sub-selections are compared, again grouped by response key, down the tree. What is
  // left to compare pair by pair are fields that differ at their own level, which conflict
  // (unless of exclusive parents) and so reach the error limit soon. The pairs of distinct
  // top-level fields found in conflict are then reported exactly as the pair-by-pair check
  // reports them.

  // Fields under one response key, each standing for the top-level fields listed in `tags`.
  struct Tagged {
    FieldEntry entry;
    // Indices into the tops of one CheckMerged call. The list is shared, so every sub-field
    // collected from a class points to the same list.
    std::shared_ptr<const std::vector<std::uint32_t>> tags;
  };
  using PairSet = std::set<std::pair<std::uint32_t, std::uint32_t>>;

  // Like the Dedupe key but without the origin, so copies from different fragments collapse, and
  // Top.mixed records that they did.
  static std::string ClassKey(const FieldEntry& e) {
    std::string c = std::to_string(reinterpret_cast<std::uintptr_t>(e.parent)) + "/";
    Canon(c, *e.node);
    return c;
  }
  // Covers parent, name and arguments, but not alias or sub-selection. Two fields with the same
  // key share one definition, so between them only their sub-selections can conflict.
  static std::string LevelKey(const FieldEntry& e) {
    std::string c = std::to_string(reinterpret_cast<std::uintptr_t>(e.parent)) + "/";
    c += e.node->name;
    c += '(';
    for (const Argument& a : e.node->args) {
      c += a.name;
      c += ':';
      c += Print(a.value);
      c += ',';
    }
    c += ')';
    return c;
  }

  void CheckMerged(std::string_view key, const std::vector<FieldEntry>& entries) {
    // One per distinct text, remembering the fragments it came through: pairs inside one
    // fragment are reported where the fragment is defined.
    struct Top {
      FieldEntry entry;
      bool mixed;
    };
    std::vector<Top> tops;
    std::unordered_map<std::string, std::uint32_t> by_text;
    for (const FieldEntry& e : entries) {
      auto [it, fresh] = by_text.try_emplace(ClassKey(e), static_cast<std::uint32_t>(tops.size()));
      // A text seen under more than one origin is marked mixed, so its pairs are never skipped as
      // lying inside one fragment.
      if (fresh) tops.push_back({e, false});
      else if (tops[it->second].entry.origin != e.origin) tops[it->second].mixed = true;
    }
    // With fewer than two distinct texts every field is identical, so none can conflict.
    if (tops.size() < 2) return;
    std::vector<Tagged> items;
    items.reserve(tops.size());
    for (std::uint32_t i = 0; i < tops.size(); ++i)
      items.push_back({tops[i].entry, std::make_shared<const std::vector<std::uint32_t>>(1, i)});
    // A pair is skipped only when both texts came solely through the same fragment.
    Skip skip = [&](std::uint32_t a, std::uint32_t b) {
      const Top& x = tops[a];
      const Top& y = tops[b];
      return !x.mixed && !y.mixed && x.entry.origin != 0 && x.entry.origin == y.entry.origin;
    };
    PairSet pairs;
    FindTagPairs(key, items, pairs, skip);
    // The search only proposes pairs. Each pair is confirmed with a full FindConflict on the two
    // top-level fields, which also produces the same message as the pair-by-pair path. The ordered
    // set reports pairs in index order.
    for (auto [a, b] : pairs) {
      if (skip(a, b)) continue;
      if (auto c = FindConflict(false, key, tops[a].entry, tops[b].entry)) ReportConflict(*c);
    }
  }

  using Skip = std::function<bool(std::uint32_t, std::uint32_t)>;

  // Pairs every top-level field behind x with every one behind y, stored smaller index first. A
  // field is never paired with itself.
  void AddPairs(const Tagged& x, const Tagged& y, PairSet& out, const Skip& skip) {
    for (std::uint32_t a : *x.tags)
      for (std::uint32_t b : *y.tags) {
        if (out.size() > kMaxErrors) return;
        if (a == b || skip(a, b)) continue;
        out.emplace(std::min(a, b), std::max(a, b));
      }
  }

  // Adds the pairs of top-level fields whose fields among `items` (one response key, not
  // exclusive) conflict; stops once more pairs are known than can be reported.
  void FindTagPairs(std::string_view key, std::vector<Tagged>& items, PairSet& out, const Skip& skip) {
    if (out.size() > kMaxErrors) return;
    // Identical texts once, standing for all their top-level fields.
    std::vector<Tagged> classes;
    {
      std::unordered_map<std::string, std::size_t> by_text;
      std::vector<std::vector<std::uint32_t>> merged;
      // Identical texts become one class whose tags are the union of their top-level fields.
      for (Tagged& t : items) {
        auto [it, fresh] = by_text.try_emplace(ClassKey(t.entry), classes.size());
        if (fresh) {
          classes.push_back(t);
          merged.emplace_back(t.tags->begin(), t.tags->end());
        } else {
          auto& m = merged[it->second];
          m.insert(m.end(), t.tags->begin(), t.tags->end());
        }
      }
      if (classes.size() < 2) return;
      for (std::size_t i = 0; i < classes.size(); ++i) {
        auto& m = merged[i];
        // When nothing was merged the tags are already unique, and the shared list is kept as is.
        if (m.size() == classes[i].tags->size()) continue;
        std::sort(m.begin(), m.end());
        m.erase(std::unique(m.begin(), m.end()), m.end());
        classes[i].tags = std::make_shared<const std::vector<std::uint32_t>>(std::move(m));
      }
    }
    // Fields that agree on parent, name and arguments.
    std::vector<std::vector<std::size_t>> levels;
    {
      std::unordered_map<std::string, std::size_t> by_level;
      for (std::size_t i = 0; i < classes.size(); ++i) {
        auto [it, fresh] = by_level.try_emplace(LevelKey(classes[i].entry), levels.size());
        if (fresh) levels.emplace_back();
        levels[it->second].push_back(i);
      }
    }
    // Across those: pair by pair.
    for (std::size_t l1 = 0; l1 < levels.size(); ++l1)
      for (std::size_t l2 = l1 + 1; l2 < levels.size(); ++l2)
        for (std::size_t i : levels[l1])
          for (std::size_t j : levels[l2]) {
            if (out.size() > kMaxErrors) return;
            // Classes are full texts under one parent, so a conflict between two representatives
            // holds for every top-level pair they stand for.
            if (FindConflict(false, key, classes[i].entry, classes[j].entry)) AddPairs(classes[i], classes[j], out, skip);
          }
    // Within each: the same field, so only the merged sub-selections can conflict.
    for (const auto& level : levels) {
      if (level.size() < 2) continue;
      const FieldEntry& first = classes[level.front()].entry;
      if (!first.node->set.present) continue;
      const Type* t = first.def ? first.def->type.get() : nullptr;
      // All classes in a level share the parent and field name, so the first entry's type serves
      // for all of them.
      const Type* named = t && !t->Named().IsLeaf() ? &t->Named() : nullptr;
      std::vector<std::pair<std::string_view, std::vector<Tagged>>> subs;
      std::unordered_map<std::string_view, std::size_t> sub_index;
      for (std::size_t i : level) {
        FieldGroups g;
        std::unordered_set<std::string_view> visited;
        int origin = 0;
        // The sub-fields of every class are pooled by sub-key, each tagged with its class's
        // top-level fields, and then searched recursively.
        CollectFields(classes[i].entry.node->set, named, g, visited, origin, 0, false);
        for (auto& [k, list] : g) {
          auto [it, fresh] = sub_index.try_emplace(k, subs.size());
          if (fresh) subs.emplace_back(k, std::vector<Tagged>{});
          for (const FieldEntry& e : list) subs[it->second].second.push_back({e, classes[i].tags});
        }
      }
      for (auto& [k, list] : subs) {
        if (list.size() < 2) continue;
        PairSet found;
        FindTagPairs(k, list, found, skip);
        for (auto p : found) {
          if (out.size() > kMaxErrors) return;
          out.insert(p);
        }
      }
    }
  }

  // Arguments compare regardless of order, by name and printed value, and the counts must be
  // equal.
  static bool SameArguments(const Selection& a, const Selection& b) {
    if (a.args.size() != b.args.size()) return false;
    for (const Argument& x : a.args) {
      auto it = std::find_if(b.args.begin(), b.args.end(), [&](const Argument& y) { return y.name == x.name; });
      if (it == b.args.end() || Print(it->value) != Print(x.value)) return false;
    }
    return true;
  }

  std::optional<Conflict> FindConflict(bool exclusive, std::string_view key, const FieldEntry& a, const FieldEntry& b) {
    // The same selection reached twice, for instance through an inline fragment, never conflicts
    // with itself.
    if (a.node == b.node) return std::nullopt;
    // comparisons_ counts every call, nested ones included, across the whole document.
    // Cancellation is polled every 4096 comparisons.
    if (++comparisons_ > kMaxComparisons) throw TooComplex{};
    if ((comparisons_ & 4095) == 0 && cancel_ && cancel_->load(std::memory_order_relaxed)) throw Cancelled{};
    // Exclusivity is passed down to nested comparisons. Under different known object parents,
    // differing names and arguments are allowed, and only the return types must agree.
    bool excl = exclusive || (a.parent && b.parent && a.parent != b.parent);
    if (!excl) {
      if (a.node->name != b.node->name)
        return Conflict{key, Q(a.node->name) + " and " + Q(b.node->name) + " are different fields", {a.node}, {b.node}};
      if (!SameArguments(*a.node, *b.node)) return Conflict{key, "they have differing arguments", {a.node}, {b.node}};
    }
    const Type* t1 = a.def ? a.def->type.get() : nullptr;
    const Type* t2 = b.def ? b.def->type.get() : nullptr;
    if (t1 && t2 && TypesConflict(t1, t2))
      return Conflict{key, "they return conflicting types " + Q(t1->ToString()) + " and " + Q(t2->ToString()),
                      {a.node}, {b.node}};
    // Subfields are compared only under response keys that both sides select, each side collected
    // under its own type.
    if (a.node->set.present && b.node->set.present) {
      FieldGroups g1, g2;
      std::unordered_set<std::string_view> v1, v2;
      int o1 = 0, o2 = 0;
      const Type* n1 = t1 && !t1->Named().IsLeaf() ? &t1->Named() : nullptr;
      const Type* n2 = t2 && !t2->Named().IsLeaf() ? &t2->Named() : nullptr;
      CollectFields(a.node->set, n1, g1, v1, o1, 0, false);
      CollectFields(b.node->set, n2, g2, v2, o2, 0, false);
      Dedupe(g1);
      Dedupe(g2);
      std::vector<Conflict> subs;
      for (auto& [k, e1] : g1) {
        const std::vector<FieldEntry>* e2 = g2.Find(k);
        if (!e2) continue;
        for (const FieldEntry& x : e1)
          for (const FieldEntry& y : *e2)
            if (auto c = FindConflict(excl, k, x, y)) subs.push_back(std::move(*c));
      }
      // All sub-conflicts merge into one, with reasons joined by " and " and nodes gathered after
      // the two parent fields. Example: 'subfields "y" conflict because "a" and "b" are different
      // fields'.
      if (!subs.empty()) {
        Conflict c{key, {}, {a.node}, {b.node}};
        for (std::size_t i = 0; i < subs.size(); ++i) {
          if (i) c.reason += " and ";
          c.reason += "subfields " + Q(subs[i].key) + " conflict because " + subs[i].reason;
          c.nodes1.insert(c.nodes1.end(), subs[i].nodes1.begin(), subs[i].nodes1.end());
          c.nodes2.insert(c.nodes2.end(), subs[i].nodes2.begin(), subs[i].nodes2.end());
        }
        return c;
      }
    }
    return std::nullopt;
  }

  const Schema& s_;
  const Document& d_;
  std::vector<Error> errs_;
  // Maps each name to the first fragment with that name. Keys view the document's strings, so the
  // document must outlive the validator.
  std::unordered_map<std::string_view, std::size_t> frag_index_;
  std::vector<DefInfo> op_info_, frag_info_;
  // Set once in RunAll, before any walk, and read by WalkSet to skip overlap checks.
  bool has_cycles_ = false;
  const std::atomic<bool>* cancel_;
  std::size_t comparisons_ = 0;
};

}  // namespace

// Builds a fresh validator for each call. The schema and document must outlive the call, and
// cancel may be null.
std::vector<Error> Validate(const Schema& schema, const ast::Document& doc, const std::atomic<bool>* cancel) {
  return Validator(schema, doc, cancel).Run();
}

}  // namespace graphql::detail
