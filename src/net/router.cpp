#include "net/router.hpp"

#include "net/dump.hpp"

#include <algorithm>

namespace net {

struct Router::Entry {
  // Exactly one of route or group is set.
  std::vector<std::string> segments;  // template split at '/', "{name}" marks a variable
  std::vector<std::string> methods;
  HandlerFunc handler;
  Runs runs = Runs::kOnWorker;
  BodyRule body = BodyRule::kDefault;
  std::size_t body_limit = 0;
  std::unique_ptr<Router> group;
  // The handler inside every middleware of its router and the routers above; set by Compile.
  // When the request's body is still to be read, the chain stops where the handler would run.
  mutable HandlerFunc chain;
};

namespace {

std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  // A path always starts with '/'; every piece after a '/' is a segment, the empty one too,
  // so that "/a" and "/a/" stay different.
  if (!path.empty() && path[0] == '/') start = 1;
  else if (path.empty()) return out;
  while (true) {
    size_t slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

bool IsVariable(const std::string& seg) { return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}'; }

bool MatchSegments(const std::vector<std::string>& tmpl, const std::vector<std::string>& path,
                   std::map<std::string, std::string>& vars) {
  if (tmpl.size() != path.size()) return false;
  std::map<std::string, std::string> found;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (IsVariable(tmpl[i])) {
      if (path[i].empty()) return false;  // a variable matches one non-empty segment
      found[tmpl[i].substr(1, tmpl[i].size() - 2)] = path[i];
    } else if (tmpl[i] != path[i]) {
      return false;
    }
  }
  vars = std::move(found);
  return true;
}

}  // namespace

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string in(p);
  if (in[0] != '/') in.insert(in.begin(), '/');
  std::vector<std::string_view> stack;
  std::string_view view(in);
  size_t i = 0;
  while (i < view.size()) {
    size_t j = view.find('/', i);
    if (j == std::string_view::npos) j = view.size();
    std::string_view seg = view.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!stack.empty()) stack.pop_back();
    } else {
      stack.push_back(seg);
    }
    i = j + 1;
  }
  if (stack.empty()) return std::string(1, '/');
  std::string out;
  for (auto seg : stack) {
    out.push_back('/');
    out.append(seg);
  }
  if (in.back() == '/') out.push_back('/');
  return out;
}

Router::Router() = default;
Router::~Router() = default;

Router& Router::Handle(std::string path, HandlerFunc handler, std::vector<std::string> methods, Runs runs) {
  RouteOptions options;
  options.runs = runs;
  return Handle(std::move(path), std::move(handler), std::move(methods), options);
}

Router& Router::Handle(std::string path, HandlerFunc handler, std::vector<std::string> methods, RouteOptions options) {
  Entry e;
  e.segments = Split(prefix_ + path);
  e.methods = std::move(methods);
  e.handler = std::move(handler);
  e.runs = options.runs;
  if (options.upload) {
    e.body = BodyRule::kUpload;
  } else if (options.body_limit) {
    e.body = *options.body_limit == 0 ? BodyRule::kNone : BodyRule::kLimit;
    e.body_limit = *options.body_limit;
  } else {
    bool bodiless = !e.methods.empty() && std::all_of(e.methods.begin(), e.methods.end(), [](const std::string& m) {
      return m == "GET" || m == "HEAD" || m == "DELETE" || m == "OPTIONS";
    });
    e.body = bodiless ? BodyRule::kNone : BodyRule::kDefault;
  }
  entries_.push_back(std::move(e));
  Changed();
  return *this;
}

Router& Router::Group(std::string prefix) {
  Entry e;
  e.group = std::make_unique<Router>();
  e.group->prefix_ = prefix_ + prefix;
  e.group->parent_ = this;
  entries_.push_back(std::move(e));
  Changed();
  return *entries_.back().group;
}

void Router::Use(Middleware middleware) {
  middleware_.push_back(std::move(middleware));
  Changed();
}

void Router::Changed() {
  Router* root = this;
  while (root->parent_ != nullptr) root = root->parent_;
  root->compiled_.store(false, std::memory_order_release);
}

void Router::Compile() const {
  if (compiled_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(compile_mu_);
  if (compiled_.load(std::memory_order_relaxed)) return;
  std::vector<const std::vector<Middleware>*> outer;
  CompileInto(outer);
  compiled_.store(true, std::memory_order_release);
}

void Router::CompileInto(std::vector<const std::vector<Middleware>*>& outer) const {
  outer.push_back(&middleware_);
  for (const auto& e : entries_) {
    if (e.group) {
      e.group->CompileInto(outer);
      continue;
    }
    // The barrier: with the body still to come, the handler's turn is only noted.
    HandlerFunc chain = [h = &e.handler](Request& req, Response& res) {
      if (req.body_pending) {
        req.handler_reached = true;
        return;
      }
      (*h)(req, res);
    };
    // Innermost router first; within one router the first added is the outermost.
    for (auto level = outer.rbegin(); level != outer.rend(); ++level) {
      for (auto it = (*level)->rbegin(); it != (*level)->rend(); ++it) chain = (*it)(std::move(chain));
    }
    e.chain = std::move(chain);
  }
  outer.pop_back();
}

Router::Match Router::Find(Request& req, const std::vector<std::string>& path, const Entry*& hit) const {
  Match best = Match::kNone;
  for (const auto& e : entries_) {
    if (e.group) {
      if (req.path.compare(0, e.group->prefix_.size(), e.group->prefix_) != 0) continue;
      Match m = e.group->Find(req, path, hit);
      if (m == Match::kFull) return m;
      if (m == Match::kPathOnly) best = m;
      continue;
    }
    std::map<std::string, std::string> vars;
    if (!MatchSegments(e.segments, path, vars)) continue;
    if (!e.methods.empty() && std::find(e.methods.begin(), e.methods.end(), req.method) == e.methods.end()) {
      best = Match::kPathOnly;
      continue;
    }
    req.path_vars = std::move(vars);
    hit = &e;
    return Match::kFull;
  }
  return best;
}

namespace {

// The bytes a Location path may hold as they are; everything else is written as %XX, so that
// the decoded path can bring no line end, backslash or other byte a reader takes for something
// else into the header.
bool LocationByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string EncodePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (LocationByte(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The path cleaned, with the query kept. The query is as the client sent it, which the server
// has checked to hold no control bytes.
const HandlerFunc kRedirect = [](Request& req, Response& res) {
  std::string location = EncodePath(CleanPath(req.path));
  if (!req.query.empty()) {
    location.push_back('?');
    location += req.query;
  }
  res.headers.Set("Location", std::move(location));
  res.WriteHeader(301);
};

const HandlerFunc kMethodNotAllowed = [](Request&, Response& res) { res.WriteHeader(405); };

const HandlerFunc kNotFound = [](Request&, Response& res) {
  res.headers.Set("Content-Type", "text/plain; charset=utf-8");
  res.headers.Set("X-Content-Type-Options", "nosniff");
  res.WriteHeader(404);
  res.Write("404 page not found");
};

}  // namespace

Dispatch Router::Route(Request& req) const {
  auto writer = [](const HandlerFunc* h) { return Dispatch{h, Runs::kInline, h, BodyRule::kIgnored, 0}; };
  if (CleanPath(req.path) != req.path) return writer(&kRedirect);
  Compile();
  const Entry* hit = nullptr;
  switch (Find(req, Split(req.path), hit)) {
    case Match::kFull:
      if (hit->body == BodyRule::kUpload) req.context[kUploadRouteContext] = true;
      return {&hit->chain, hit->runs, &hit->handler, hit->body, hit->body_limit};
    case Match::kPathOnly:
      return writer(&kMethodNotAllowed);
    case Match::kNone:
      break;
  }
  return writer(&kNotFound);
}

void Router::Serve(Request& req, Response& res) const { (*Route(req).handler)(req, res); }

HandlerFunc Router::AsHandler() const {
  return [this](Request& req, Response& res) { Serve(req, res); };
}

}  // namespace net
