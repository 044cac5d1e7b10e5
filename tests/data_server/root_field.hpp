#pragma once
// A field of a GraphQL root as introspection shows it, and the text of an introspected type.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <string_view>

#include "data_server/graphql_server.hpp"

namespace data_server::testing {

struct RootField {
  const char* name;
  const char* args;  // "name: Type" joined by ", ", in declared order
  const char* type;
  const char* description;
};

// "[Int!]" from an introspected type.
inline std::string TypeText(const boost::json::value& t) {
  const auto& o = t.as_object();
  std::string kind(o.at("kind").as_string());
  if (kind == "NON_NULL") return TypeText(o.at("ofType")) + "!";
  if (kind == "LIST") return "[" + TypeText(o.at("ofType")) + "]";
  return std::string(o.at("name").as_string());
}

// The arguments of an introspected field as "name: Type" joined by ", ", in declared order.
inline std::string ArgsText(const boost::json::value& field) {
  std::string args;
  for (const auto& a : field.at("args").as_array()) {
    if (!args.empty()) args += ", ";
    args += std::string(a.at("name").as_string()) + ": " + TypeText(a.at("type"));
  }
  return args;
}

// A root of the server's schema ("queryType", "mutationType") as introspection gives it: its
// name, and its fields with their description, type and arguments (each with its description
// and default value).
inline boost::json::value IntrospectRoot(GraphqlServer& server, std::string_view root) {
  const std::string typeRef = "kind name ofType { kind name ofType { kind name ofType { kind name } } }";
  auto r = server.ExecuteQuery("{ __schema { " + std::string(root) +
                               " { name description fields { name description args { name description defaultValue "
                               "type { " +
                               typeRef + " } } type { " + typeRef + " } } } } }");
  EXPECT_FALSE(r.HasErrors()) << r.json;
  return boost::json::parse(r.json).at("data").at("__schema").at(root);
}

}  // namespace data_server::testing
