// Two service processes with one project file open: each allocates from counters of its own,
// and what one reserves must still be free in the file the other writes.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client.hpp"
#include "service.hpp"

namespace e2e {
namespace {

namespace bj = boost::json;

std::string OpenRequest(const std::string& path) {
  return "mutation { dbOpen(name: " + bj::serialize(bj::value(path)) + ", uuid: \"x\") { status } }";
}

std::string CreateGroup(std::int64_t id, const std::string& description) {
  return "mutation { groupCreateOrUpdate(id: " + std::to_string(id) + ", description: \"" + description +
         "\") { id } }";
}

// Process A opens the file while it is empty; process B then stores records, in turns with A's
// reserve-then-create (the way the desktop application creates a record under a known
// identifier). Every identifier A reserves is free at that moment, so no record of B's is
// overwritten.
TEST(TwoProcessesTest, AReservationNeverHandsOutAnIdentifierTheOtherProcessStored) {
  TempDir dirA, dirB;
  const std::string file = dirA.File("shared.tvn");
  auto a = Service::Local(dirA.Path());
  auto b = Service::Local(dirB.Path());
  LiveClient ca(a->Port()), cb(b->Port());
  ASSERT_EQ(ca.Data(OpenRequest(file)), Parse(R"({"dbOpen":{"status":"open"}})"));
  ASSERT_EQ(cb.Data(OpenRequest(file)), Parse(R"({"dbOpen":{"status":"open"}})"));

  std::map<std::int64_t, std::string> stored;
  std::vector<std::string> faults;  // reservations of a stored identifier, records stored over
  auto create = [&](LiveClient& c, std::int64_t id, const std::string& description) {
    bj::value r = c.Data(CreateGroup(id, description));
    ASSERT_TRUE(r.is_object());
    std::int64_t got = r.at("groupCreateOrUpdate").at("id").as_int64();
    if (stored.count(got) != 0) faults.push_back(description + " stored over " + stored[got]);
    stored[got] = description;
  };
  for (int i = 0; i < 20; ++i) create(cb, 0, "b" + std::to_string(i));
  for (int i = 0; i < 30; ++i) {
    bj::value r = ca.Data("{ groupMaxId(next: true) }");
    ASSERT_TRUE(r.is_object());
    std::int64_t reserved = r.at("groupMaxId").as_int64();
    if (stored.count(reserved) != 0) faults.push_back("reserved " + std::to_string(reserved));
    create(ca, reserved, "a" + std::to_string(i));
    create(cb, 0, "b" + std::to_string(20 + i));
  }
  std::string all;
  for (const std::string& f : faults) all += f + "; ";
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults: " << all;

  // Both processes read every record as it was written.
  for (LiveClient* c : {&ca, &cb}) {
    bj::value list = c->Data("{ groupQueryList { id description } }");
    ASSERT_TRUE(list.is_object());
    std::map<std::int64_t, std::string> read;
    for (const bj::value& g : list.at("groupQueryList").as_array()) {
      read[g.at("id").as_int64()] = std::string(g.at("description").as_string());
    }
    EXPECT_EQ(read, stored);
  }
}

}  // namespace
}  // namespace e2e
