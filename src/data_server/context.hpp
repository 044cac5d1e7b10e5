#pragma once
// How a resolver finds the connection it runs for. One schema serves every connection: the
// request context of each request carries the connection's environment, and the resolvers take
// it from there instead of holding it themselves.
#include <any>

#include "data_server/env/user_env.hpp"
#include "graphql/graphql.hpp"

namespace data_server {

// The request context of a request run for `e`: a plain pointer, held inline by std::any, so a
// request costs no allocation and no reference count for it. `e` outlives the request.
inline std::any ContextOf(env::UserEnv& e) { return std::any(&e); }

// The environment a request run without one acts as: no project, no right, no writer, and it
// cannot open a project; every field that needs one fails as it would on a fresh connection.
env::UserEnv& DetachedEnv();

// The environment of the connection whose request runs the resolver.
inline env::UserEnv& EnvOf(const graphql::ResolveParams& p) {
  if (auto* const* e = std::any_cast<env::UserEnv*>(&p.context); e && *e) return **e;
  return DetachedEnv();
}

}  // namespace data_server
