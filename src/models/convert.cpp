#include "models/convert.hpp"

#include <boost/uuid/uuid_io.hpp>
#include <iostream>

#include "models/config.hpp"

namespace models {

namespace {

constexpr std::string_view kSourcePostgres = "Unable to open source POSTGRES db.";

struct End {
  std::string_view driver;
  std::string_view name;
  std::string_view project;
  std::string_view failure;  // printed when this end does not open
};

// Opens the source, then the target, converts, and closes the target before the source, each
// wrapper also when its open failed.
storage::Status Copy(const End& from, const End& to) {
  DBWrapper source = NewDBWrapper(std::string(from.driver));
  if (auto err = source.Open(from.name, from.project)) {
    std::cout << from.failure << std::endl;
    source.Close();
    return err;
  }
  DBWrapper target = NewDBWrapper(std::string(to.driver));
  storage::Status result;
  if (auto err = target.Open(to.name, to.project)) {
    std::cout << to.failure << std::endl;
    result = std::move(err);
  } else {
    result = convert(source, target);
  }
  target.Close();
  source.Close();
  return result;
}

template <class Document>
std::pair<std::optional<Document>, std::string> Export(const boost::uuids::uuid& projectUUID) {
  DBWrapper db = NewDBWrapper(std::string(kDriverPostgres));
  if (db.Open("", boost::uuids::to_string(projectUUID))) {
    db.Close();
    return {std::nullopt, std::string(kSourcePostgres)};
  }
  std::optional<Document> doc(std::in_place);
  doc->Load(*db.DB());
  db.Close();
  return {std::move(doc), std::string()};
}

}  // namespace

storage::Status convert(DBWrapper& source, DBWrapper& target) {
  if (!source.DB()) return storage::Error("source database is not open");
  if (!target.DB()) return storage::Error("target database is not open");
  TolvaneProject project;
  if (auto err = project.Load(*source.DB())) return err;
  return project.Persist(*target.DB());
}

storage::Status ConvertFileToProject(std::string_view filePath, std::string_view projectUUID) {
  return Copy({kDriverSQLite, filePath, "", "Unable to open source SQLITE db."},
              {kDriverPostgres, "", projectUUID, "Unable to open target POSTGRES db"});
}

storage::Status ConvertProjectToFile(std::string_view projectUUID, std::string_view filePath) {
  return Copy({kDriverPostgres, "", projectUUID, kSourcePostgres},
              {kDriverSQLite, filePath, "", "Unable to open target SQLITE db."});
}

storage::Status ConvertProjectToProject(std::string_view fromUUID, std::string_view toUUID) {
  return Copy({kDriverPostgres, "", fromUUID, kSourcePostgres},
              {kDriverPostgres, "", toUUID, "Unable to open target POSTGRES db."});
}

std::pair<std::optional<TolvaneProject>, std::string> ConvertProjectToJSON(
    const boost::uuids::uuid& projectUUID) {
  return Export<TolvaneProject>(projectUUID);
}

std::pair<std::optional<TolvaneProjectWithReportData>, std::string> ConvertProjectToReportJSON(
    const boost::uuids::uuid& projectUUID) {
  return Export<TolvaneProjectWithReportData>(projectUUID);
}

}  // namespace models
