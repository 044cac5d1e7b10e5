#pragma once
// Local project conversion endpoints: project file <-> snapshot JSON, project file -> report.
#include <string>
#include <string_view>

#include "net/http.hpp"

namespace controllers {

// GET /v1/projects/json?name=<path>: the snapshot of the project file.
void ConvertProjectToJSON(net::Request& req, net::Response& res);
// GET /v1/projects/report?name=<path>: the report document of the project file.
void ConvertProjectToReportJSON(net::Request& req, net::Response& res);
// POST /v1/projects/json {"name": path, "project_json": snapshot}: stores the snapshot.
void ConvertProjectFromJSON(net::Request& req, net::Response& res);

}  // namespace controllers
