#include "data_server/graphql_server.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "data_server/context.hpp"
#include "data_server/mutations/mutation_helper.hpp"
#include "data_server/print.hpp"
#include "data_server/queries/query_helper.hpp"
#include "graphql/ast.hpp"
#include "utils/allocator.hpp"
#include "storage/cancel.hpp"
#include "utils/env.hpp"
#include "utils/uuid.hpp"

namespace data_server {

namespace {

graphql::BuildResult BuildSharedSchema() {
  mutations::InitResultTypes();
  queries::QueryHelper querier;
  mutations::MutationHelper mutator;
  auto query = querier.InitQueries();
  auto mutation = mutator.InitMutations();
  auto built = graphql::BuildSchema({.query = std::move(query), .mutation = std::move(mutation)});
  if (!built.schema) PrintLine(built.error);
  return built;
}

}  // namespace

const graphql::Schema* SharedSchema() {
  static const graphql::BuildResult built = BuildSharedSchema();
  return built.schema.get();
}

void InitSchema() { (void)SharedSchema(); }

env::UserEnv& DetachedEnv() {
  // Not local: it refuses to open a project, so no request can leave one open on it.
  static env::UserEnv detached(boost::uuids::uuid{}, nullptr, nullptr, /*local=*/false);
  return detached;
}

std::unique_ptr<GraphqlServer> NewGraphqlServer(boost::uuids::uuid user,
                                                std::shared_ptr<env::PartyManager> partyManager,
                                                std::shared_ptr<env::WS> ws, bool local) {
  auto s = std::make_unique<GraphqlServer>();
  s->env = env::NewUserEnv(user, std::move(partyManager), std::move(ws), local);
  s->schema = SharedSchema();
  static const std::uint64_t max_reply = NumberSetting("TOLVANE_MAX_REPLY_BYTES", kDefaultMaxReplyBytes);
  s->max_reply_bytes = static_cast<std::size_t>(max_reply);
  static const std::uint64_t max_items = NumberSetting("TOLVANE_MAX_LIST_ITEMS", kDefaultMaxListItems);
  static const std::uint64_t max_nodes = NumberSetting("TOLVANE_MAX_DOCUMENT_NODES", kDefaultMaxDocumentNodes);
  s->limits.max_list_items = static_cast<std::size_t>(max_items);
  s->limits.max_nodes = static_cast<std::size_t>(max_nodes);
  return s;
}

std::uint64_t NumberSetting(const std::string& name, std::uint64_t fallback) {
  return utils::NumberSetting(name.c_str(), fallback);
}

namespace {

std::string ErrorsText(const std::vector<graphql::Error>& errors) {
  std::string out = "errors: [";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) out += ' ';
    out += errors[i].message;
  }
  out += ']';
  return out;
}

}  // namespace

graphql::ExecuteResult GraphqlServer::ExecuteQuery(std::string_view request, const std::atomic<bool>* cancel,
                                                   utils::MemoryClaim* claim) {
  std::optional<utils::MemoryClaim> own;
  if (claim == nullptr) claim = &own.emplace();
  graphql::ExecuteResult result;
  if (!schema) {
    graphql::Error err;
    err.message = "the schema of this connection could not be built";
    result.errors.push_back(std::move(err));
    result.json = R"({"data":null,"errors":[{"message":"the schema of this connection could not be built"}]})";
  } else {
    graphql::ExecuteOptions options;
    options.cancel = cancel;
    options.max_reply_bytes = max_reply_bytes;
    // The result so far is a floor of what the request holds; the allocator's count of this
    // thread (records read for it, the result's growth) is the rest.
    options.on_growth = [claim, text = request.size()](std::size_t result_bytes) { claim->Poll(text + result_bytes); };
    options.limits = limits;
    storage::CancelScope stop_statements(cancel);
    result = graphql::Execute(*schema, request, ContextOf(*env), {}, options);
  }
  if (result.json.size() > utils::MemoryClaim::kFreeAllowance) {
    // A large result was grown step by step, and the records it was written from are gone:
    // hand their pages back now, before the reply is sent, not after.
    utils::ReleaseFreedMemory();
  }
  if (result.HasErrors()) Print(ErrorsText(result.errors));
  return result;
}

namespace {

// The fields of a mutation document that its execution runs at the top level, in order, as the
// executor collects them: through fragments on the root, without those that @skip or @include
// leave out, one per response key.
class RootFields {
 public:
  RootFields(const graphql::ast::Document& doc, const graphql::ast::Operation& op) : doc_(doc), op_(op) {}

  void Collect(const graphql::ast::SelectionSet& set, int depth = 0) {
    // Fragment cycles fail validation; until then they must not loop here.
    if (depth > graphql::ast::kMaxDepth) return;
    for (const graphql::ast::Selection& sel : set.items) {
      if (!Included(sel.directives)) continue;
      switch (sel.kind) {
        case graphql::ast::Selection::Kind::Field:
          if (std::find(keys_.begin(), keys_.end(), sel.ResponseKey()) == keys_.end()) {
            keys_.push_back(sel.ResponseKey());
            fields_.push_back(&sel);
          }
          break;
        case graphql::ast::Selection::Kind::InlineFragment:
          Collect(sel.set, depth + 1);
          break;
        case graphql::ast::Selection::Kind::FragmentSpread:
          if (const graphql::ast::Fragment* f = doc_.FindFragment(sel.name); f && Included(f->directives)) {
            Collect(f->set, depth + 1);
          }
          break;
      }
    }
  }

  const std::vector<const graphql::ast::Selection*>& Fields() const { return fields_; }

  // A literal, or the default of the variable it names (no variable has another value).
  const graphql::ast::ValueNode* Resolve(const graphql::ast::ValueNode& v) const {
    if (v.kind != graphql::ast::ValueKind::Variable) return &v;
    for (const graphql::ast::VariableDef& def : op_.variables) {
      if (def.name == v.raw()) return def.default_value ? &*def.default_value : nullptr;
    }
    return nullptr;
  }

  const graphql::ast::ValueNode* Argument(const graphql::ast::Selection& field, std::string_view name) const {
    for (const graphql::ast::Argument& a : field.args) {
      if (a.name == name) return Resolve(a.value);
    }
    return nullptr;
  }

 private:
  // A condition that cannot be read here counts as met: at worst a question is asked for nothing.
  bool Included(const std::vector<graphql::ast::Directive>& directives) const {
    for (const graphql::ast::Directive& d : directives) {
      if (d.name != "skip" && d.name != "include") continue;
      for (const graphql::ast::Argument& a : d.args) {
        const graphql::ast::ValueNode* v = a.name == "if" ? Resolve(a.value) : nullptr;
        if (v == nullptr || v->kind != graphql::ast::ValueKind::Boolean) continue;
        if (v->boolean == (d.name == "skip")) return false;
      }
    }
    return true;
  }

  const graphql::ast::Document& doc_;
  const graphql::ast::Operation& op_;
  std::vector<std::string_view> keys_;
  std::vector<const graphql::ast::Selection*> fields_;
};

}  // namespace

std::vector<boost::uuids::uuid> GraphqlServer::AccessQuestions(std::string_view request) const {
  std::vector<boost::uuids::uuid> projects;
  // A field name cannot be escaped: a request without this text opens nothing, and costs no
  // second parse.
  if (!schema || !env || env->IsLocal() || request.find("dbOpen") == std::string_view::npos) return projects;
  graphql::ast::ParseResult parsed = graphql::ast::Parse(request, false, limits);
  if (parsed.error) return projects;
  const graphql::ast::Document& doc = parsed.doc;
  // Without an operation name, only a document of one operation runs.
  if (doc.operations.size() != 1 || doc.operations.front().type != graphql::ast::OpType::Mutation) return projects;
  RootFields root(doc, doc.operations.front());
  root.Collect(doc.operations.front().set);
  for (const graphql::ast::Selection* field : root.Fields()) {
    // One past the bound tells the caller that the request holds too many.
    if (projects.size() > kMaxAskedAhead) break;
    if (field->name != "dbOpen") continue;
    // The resolver opens only with both texts, and asks only about a UUID.
    const graphql::ast::ValueNode* name = root.Argument(*field, "name");
    const graphql::ast::ValueNode* uuid = root.Argument(*field, "uuid");
    boost::uuids::uuid project{};
    if (name == nullptr || name->kind != graphql::ast::ValueKind::String || uuid == nullptr ||
        uuid->kind != graphql::ast::ValueKind::String || !utils::ParseUUID(uuid->str(), project)) {
      continue;
    }
    projects.push_back(project);
  }
  // A request that fails validation runs nothing, and must ask nothing.
  if (!projects.empty() && !graphql::detail::Validate(*schema, doc).empty()) projects.clear();
  return projects;
}

void GraphqlServer::Close(const utils::WSMessage* closing) { (void)env->Disconnect(closing); }

bool GraphqlServer::IsConnectedToDB() const { return env && env->IsOpen(); }

}  // namespace data_server
