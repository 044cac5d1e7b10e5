#pragma once
// The body of an import request for tests that build large projects in memory.
#include <string_view>

#include "json/writer.hpp"

namespace e2e {

// Opens {"name": path, "project_json": {; the caller writes the project's arrays, then
// EndImport closes both objects.
inline void BeginImport(json::Writer& w, std::string_view path) {
  w.BeginObject();
  w.Key("name");
  w.String(path);
  w.Key("project_json");
  w.BeginObject();
}

inline void EndImport(json::Writer& w) {
  w.EndObject();
  w.EndObject();
}

}  // namespace e2e
