#pragma once
// A field of a GraphQL root as introspection shows it, and the text of an introspected type.
#include <boost/json.hpp>
#include <string>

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

}  // namespace data_server::testing
