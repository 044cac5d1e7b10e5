#include "models/convert.hpp"

#include <boost/uuid/uuid_io.hpp>
#include <new>

#include "models/config.hpp"
#include "utils/log.hpp"
#include "utils/memory_budget.hpp"

namespace models {

namespace {

constexpr std::string_view kSourcePostgres = "Unable to open source POSTGRES db.";

struct End {
  std::string_view driver;
  std::string_view name;
  std::string_view project;
  std::string_view failure;  // printed when this end does not open
  bool untrusted = false;    // a project file that came from a client
};

// A file from a client is opened with the engine's settings for databases of unknown origin and
// checked whole before the handle's migration, repairs and reads touch it.
storage::Result<void> OpenEnd(DBWrapper& w, const End& end) {
  if (!end.untrusted) return w.Open(end.name, end.project);
  auto conn = storage::OpenSQLiteUntrusted(std::string(end.name));
  if (!conn) return conn.error();
  return w.OpenOn(std::move(*conn), end.name, end.project);
}

// The memory budget's refusal (thrown where the rows read are counted) as the conversion's
// failure, so that the callers' clean-up runs: the wrappers and the target's transaction are
// released on the way out.
template <class Work>
auto NoThrow(Work&& work, auto failed) -> decltype(work()) {
  try {
    return work();
  } catch (const utils::MemoryRefused& refused) {
    return failed(refused.what());
  } catch (const std::bad_alloc&) {
    return failed("Not enough memory to complete the request.");
  }
}

// Opens the source, then the target, converts, and closes the target before the source, each
// wrapper also when its open failed.
storage::Result<void> CopyWithin(const End& from, const End& to) {
  DBWrapper source = NewDBWrapper(std::string(from.driver));
  if (auto err = OpenEnd(source, from); !err.ok()) {
    utils::PrintLine(from.failure);
    (void)source.Close();
    // A client's file that does not open is refused input, not a fault of the service.
    if (from.untrusted) return storage::Error(err.error().Message(), storage::Error::Code::kInvalid);
    return err;
  }
  DBWrapper target = NewDBWrapper(std::string(to.driver));
  storage::Result<void> result;
  if (auto err = target.Open(to.name, to.project); !err.ok()) {
    utils::PrintLine(to.failure);
    result = std::move(err);
  } else {
    result = convert(source, target);
  }
  // Closing failures are not reported: the conversion's outcome is.
  (void)target.Close();
  (void)source.Close();
  return result;
}

storage::Result<void> Copy(const End& from, const End& to) {
  return NoThrow([&] { return CopyWithin(from, to); },
                 [](std::string why) { return storage::Result<void>(storage::Error(std::move(why))); });
}

template <class Document>
std::pair<std::optional<Document>, std::string> ExportWithin(const boost::uuids::uuid& projectUUID) {
  DBWrapper db = NewDBWrapper(std::string(kDriverPostgres));
  if (auto opened = db.Open("", boost::uuids::to_string(projectUUID)); !opened.ok()) {
    // The reply says only this much; what failed is for the service log.
    utils::Log(std::string(kSourcePostgres) + " " + boost::uuids::to_string(projectUUID) + ": " + opened.error().Message());
    (void)db.Close();
    return {std::nullopt, std::string(kSourcePostgres)};
  }
  std::optional<Document> doc(std::in_place);
  // A list that cannot be read is written as null; a read the service stopped fails the whole.
  auto loaded = doc->Load(*db.DB());
  (void)db.Close();
  if (!loaded.ok() && StoppedByService(loaded.error())) {
    utils::Log("export of " + boost::uuids::to_string(projectUUID) + " stopped: " + loaded.error().Message());
    // The service's own bounds say which; a given-up request has nobody to tell.
    const bool bound = loaded.error().GetCode() == storage::Error::Code::kInvalid;
    return {std::nullopt, bound ? loaded.error().Message() : std::string("The export was stopped: its client has left.")};
  }
  return {std::move(doc), std::string()};
}

template <class Document>
std::pair<std::optional<Document>, std::string> Export(const boost::uuids::uuid& projectUUID) {
  return NoThrow([&] { return ExportWithin<Document>(projectUUID); },
                 [](std::string why) { return std::pair<std::optional<Document>, std::string>(std::nullopt, std::move(why)); });
}

}  // namespace

storage::Result<void> convert(DBWrapper& source, DBWrapper& target) {
  if (!source.DB()) return storage::Error("source database is not open");
  if (!target.DB()) return storage::Error("target database is not open");
  // List by list: a project of a hundred thousand highlights is never held whole.
  return TolvaneProject::Copy(*source.DB(), *target.DB());
}

storage::Result<void> ConvertFileToProject(std::string_view filePath, std::string_view projectUUID) {
  return Copy({kDriverSQLite, filePath, "", "Unable to open source SQLITE db.", /*untrusted=*/true},
              {kDriverPostgres, "", projectUUID, "Unable to open target POSTGRES db"});
}

storage::Result<void> ConvertProjectToFile(std::string_view projectUUID, std::string_view filePath) {
  return Copy({kDriverPostgres, "", projectUUID, kSourcePostgres},
              {kDriverSQLite, filePath, "", "Unable to open target SQLITE db."});
}

storage::Result<void> ConvertProjectToProject(std::string_view fromUUID, std::string_view toUUID) {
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
