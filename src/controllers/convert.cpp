#include "controllers/convert.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <system_error>

#include "models/db_wrapper.hpp"
#include "models/snapshot.hpp"
#include "utils/reply.hpp"

namespace controllers {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-string unescaping: "%XX" and "+" for a blank; nullopt for a malformed escape.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

void RespondStatus(net::Response& res, bool ok, std::string message) {
  utils::Respond(res, utils::Message(ok, std::move(message)));
}

// Opens the project file for one request and closes it whatever happens after the open was tried.
struct ProjectFile {
  models::DBWrapper db = models::NewDBWrapper(std::string(models::kDriverSQLite));
  bool tried = false;
  bool Open(std::string_view path) {
    tried = true;
    return !db.Open(path, "");
  }
  ~ProjectFile() {
    if (tried) (void)db.Close();
  }
};

template <class Document>
void Export(net::Request& req, net::Response& res) {
  auto name = FirstQueryValue(req.query, "name");
  if (!name) return RespondStatus(res, false, "Unable to acquire name from url");
  ProjectFile file;
  if (!file.Open(*name)) return RespondStatus(res, false, "Unable to open database");
  Document doc;
  (void)doc.Load(*file.db.DB());
  utils::RespondAnything(res, doc);
}

}  // namespace

std::optional<std::string> FirstQueryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq));
    if (!key || *key != name) continue;
    auto value = Unescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (value) return value;
  }
  return std::nullopt;
}

void ConvertProjectToJSON(net::Request& req, net::Response& res) { Export<models::TolvaneProject>(req, res); }

void ConvertProjectToReportJSON(net::Request& req, net::Response& res) {
  Export<models::TolvaneProjectWithReportData>(req, res);
}

void ConvertProjectFromJSON(net::Request& req, net::Response& res) {
  boost::json::object body;
  {
    std::error_code ec;
    boost::json::value parsed = boost::json::parse(req.body, ec);
    if (!ec && parsed.is_object()) body = std::move(parsed.as_object());
  }
  const boost::json::value* name = body.if_contains("name");
  if (name == nullptr || name->is_null()) return RespondStatus(res, false, "Missing name of new project.");
  const boost::json::value* projectJSON = body.if_contains("project_json");
  if (projectJSON == nullptr || projectJSON->is_null()) {
    return RespondStatus(res, false, "Missing project_json of new project.");
  }
  auto project = models::TolvaneProject::FromJSON(*projectJSON);
  if (!project) return RespondStatus(res, false, "Format of project_json does not fit.");
  // A path must be a text; anything else is refused before a file is touched.
  if (!name->is_string()) return RespondStatus(res, false, "Name of new project must be a text.");

  ProjectFile file;
  if (!file.Open(std::string_view(name->as_string()))) return RespondStatus(res, false, "Unable to open database");
  if (project->Persist(*file.db.DB())) return RespondStatus(res, false, "Unable to persist json");
  RespondStatus(res, true, "Project json persisted successfully.");
}

}  // namespace controllers
