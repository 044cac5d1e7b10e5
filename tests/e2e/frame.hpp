#pragma once
// The request frame of the live interface, shared by the tests' clients and the benchmarks.
#include <optional>
#include <string>
#include <string_view>

#include "json/writer.hpp"

namespace e2e {

// The GraphQL request under msg_id, status 0; the access token under auth when one is given.
inline std::string Frame(std::string_view id, std::string_view request,
                         std::optional<std::string_view> auth = std::nullopt) {
  std::string frame;
  json::Writer w(frame);
  w.BeginObject();
  w.Key("msg_id");
  w.String(id);
  w.Key("status");
  w.Int(0);
  if (auth) {
    w.Key("auth");
    w.String(*auth);
  }
  w.Key("json_data");
  w.String(request);
  w.EndObject();
  return frame;
}

}  // namespace e2e
