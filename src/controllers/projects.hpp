#pragma once
#include <cstddef>
// The project REST handlers of cloud mode: create, copy, upload (project file or JSON), remove,
// export as JSON or report, and download as a project file. They sit behind the token guard
// (the internal key for RemoveProjectOfUser), which gives them the calling user.
#include <string>

#include "net/http.hpp"

namespace controllers {

// POST /v1/projects: a registry entry as JSON; the caller becomes its owner.
void CreateProject(net::Request& req, net::Response& res);
// POST /v1/projects/saveas {"name", "orig_project_uuid"}.
void CopyProject(net::Request& req, net::Response& res);
// POST /v1/projects/file: a project file in the multipart field "tvnFile".
void UploadFile(net::Request& req, net::Response& res);
// POST /v1/projects/json {"name", "project_json"}.
void UploadJSON(net::Request& req, net::Response& res);
// DELETE /v1/projects/{uuid}: the caller's own project.
void RemoveProject(net::Request& req, net::Response& res);
// DELETE /v1/internal/{user_uuid}/{project_uuid}.
void RemoveProjectOfUser(net::Request& req, net::Response& res);
// GET /v1/projects/{uuid}/json, /{uuid}/report, /{uuid}/file.
void GetProjectJSON(net::Request& req, net::Response& res);
void GetReportJSON(net::Request& req, net::Response& res);
void DownloadProject(net::Request& req, net::Response& res);

// The directory of the temporary project files, relative to the working directory; it must exist.
inline constexpr const char* kTempProjectsDir = "temp-projects";

// At start: removes from kTempProjectsDir the temporary project files (and the journals beside
// them) that an earlier process left, killed in the middle of an upload or a download. A file that
// a running process still uses (another instance in the same working directory) holds a lock
// and stays; files of other names are not ours and stay too. Gives how many files went.
std::size_t RemoveLeftTempProjectFiles();

}  // namespace controllers
