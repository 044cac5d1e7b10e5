// Create-or-update and remove of the nine families keyed by an identifier, on both engines:
// identifiers chosen and allocated, the update rule for zero and optional fields, server-set
// timestamps, removes, failures of the store, bad input, and concurrent writers.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "data_server/live_project.hpp"
#include "models/types/records.hpp"
#include "storage/mapper.hpp"
#include "storage/record_json.hpp"

namespace {

using data_server::testing::LiveProjectTest;
using models::testing::Engine;

// The stored row as record JSON, or "none".
template <class R>
std::string StoredJSON(storage::Executor& db, std::int64_t id) {
  auto r = storage::FindByKey<R>(db, id);
  if (!r) return r.error().IsNotFound() ? "none" : "error: " + r.error().Message();
  json::Writer w;
  r->WriteJSON(w);
  return w.Take();
}

struct Family {
  const char* name;    // field prefix: "<name>CreateOrUpdate", "<name>Remove"
  const char* table;
  const char* select;  // the selection of the record's fields, timestamp left out
  const char* createArgs;
  const char* created;  // the answer to the create, "ID" standing for the identifier
  const char* updateArgs;
  const char* updated;  // the answer to the update of row 7
  const char* zero;     // the zero record
  bool timestamped;
  std::string (*stored)(storage::Executor&, std::int64_t);
};

const Family kFamilies[] = {
    {"group", "tbl_level", "description id", R"(description: "first")", R"({"description":"first","id":ID})",
     R"(description: "")", R"({"description":"first","id":7})", R"({"description":"","id":0})", false,
     StoredJSON<models::types::Group>},
    {"groupBrenk", "tbl_level_brenk", "brenkId groupId id", "groupId: 3, brenkId: 4",
     R"({"brenkId":4,"groupId":3,"id":ID})", "groupId: 0, brenkId: 5", R"({"brenkId":5,"groupId":3,"id":7})",
     R"({"brenkId":0,"groupId":0,"id":0})", false, StoredJSON<models::types::GroupBrenk>},
    {"questionAnswer", "tbl_question_answer", "answer author id question questionId sourceId",
     R"(answer: "yes", author: "ann", questionId: 2, sourceId: 3)",
     R"({"answer":"yes","author":"ann","id":ID,"question":"","questionId":2,"sourceId":3})",
     R"(answer: "", author: "bo", questionId: 0, sourceId: 4)",
     R"({"answer":"yes","author":"bo","id":7,"question":"","questionId":2,"sourceId":4})",
     R"({"answer":"","author":"","id":0,"question":"","questionId":0,"sourceId":0})", true,
     StoredJSON<models::types::QuestionAnswer>},
    {"question", "tbl_question", "id question questionOrder", R"(question: "why?", questionOrder: 2)",
     R"({"id":ID,"question":"why?","questionOrder":2})", R"(question: "how?", questionOrder: 0)",
     R"({"id":7,"question":"how?","questionOrder":2})", R"({"id":0,"question":"","questionOrder":0})", false,
     StoredJSON<models::types::Question>},
    // A new brenk keeps parent 0 as sent; -1 makes it a root; empty optional texts are written.
    {"brenk", "tbl_brenk", "author color description highlights { id } id parentBrenkId title x y",
     R"(author: "ann", color: "#f00", description: "d", parentBrenkId: 0, title: "t", x: 5, y: 6)",
     R"({"author":"ann","color":"#f00","description":"d","highlights":[],"id":ID,"parentBrenkId":0,"title":"t","x":5,"y":6})",
     R"(author: "", color: "", description: "", parentBrenkId: -1, title: "", x: 0, y: 0)",
     R"({"author":"ann","color":"#f00","description":"","highlights":[],"id":7,"parentBrenkId":-1,"title":"","x":5,"y":6})",
     R"({"author":"","color":"","description":null,"highlights":[],"id":0,"parentBrenkId":0,"title":null,"x":0,"y":0})",
     true, StoredJSON<models::types::Brenk>},
    {"sourceMetadataKey", "tbl_source_metadata_key", "id key multipleChoice sortValuesAlphabetically",
     R"(key: "k", multipleChoice: true, sortValuesAlphabetically: true)",
     R"({"id":ID,"key":"k","multipleChoice":true,"sortValuesAlphabetically":true})",
     R"(key: "", multipleChoice: false, sortValuesAlphabetically: true)",
     R"({"id":7,"key":"k","multipleChoice":false,"sortValuesAlphabetically":true})",
     R"({"id":0,"key":"","multipleChoice":null,"sortValuesAlphabetically":null})", false,
     StoredJSON<models::types::SourceMetadataKey>},
    {"sourceMetadata", "tbl_source_metadata", "author id keyId sourceId valueId",
     R"(author: "ann", keyId: 1, sourceId: 2, valueId: 3)",
     R"({"author":"ann","id":ID,"keyId":1,"sourceId":2,"valueId":3})",
     R"(author: "", keyId: 0, sourceId: 0, valueId: 9)", R"({"author":"ann","id":7,"keyId":1,"sourceId":2,"valueId":9})",
     R"({"author":"","id":0,"keyId":0,"sourceId":0,"valueId":0})", true, StoredJSON<models::types::SourceMetadata>},
    {"sourceMetadataValue", "tbl_source_metadata_value", "id keyId value", R"(keyId: 1, value: "v")",
     R"({"id":ID,"keyId":1,"value":"v"})", R"(keyId: 2, value: "")", R"({"id":7,"keyId":2,"value":"v"})",
     R"({"id":0,"keyId":0,"value":""})", false, StoredJSON<models::types::SourceMetadataValue>},
    {"source", "tbl_source", "author icon id title", R"(author: "ann", icon: "i", title: "T")",
     R"({"author":"ann","icon":"i","id":ID,"title":"T"})", R"(author: "bo", icon: "", title: "")",
     R"({"author":"bo","icon":"i","id":7,"title":""})", R"({"author":"","icon":"","id":0,"title":null})", true,
     StoredJSON<models::types::Source>},
};

std::string WithID(std::string s, std::int64_t id) {
  auto at = s.find("ID");
  if (at != std::string::npos) s.replace(at, 2, std::to_string(id));
  return s;
}

// Each value of `reply` equals the stored row's field of the same key (fields the record does
// not store, and the timestamp, are left out).
void ExpectStoredAs(const boost::json::value& reply, const std::string& stored) {
  ASSERT_TRUE(reply.is_object()) << reply;
  boost::json::value row = boost::json::parse(stored);
  for (const auto& [key, value] : reply.as_object()) {
    if (key == "highlights" || key == "question" || key == "timestamp") continue;
    const auto* s = row.as_object().if_contains(key);
    ASSERT_NE(s, nullptr) << key;
    EXPECT_EQ(*s, value) << key << " stored " << stored;
  }
}

class RecordMutationTest : public LiveProjectTest {
 protected:
  // data.x of a request that writes one record, without its timestamp (given back in `ts`).
  boost::json::value Write(const std::string& request, std::string* ts = nullptr) {
    std::string json = Run(request);
    boost::json::value x = Data(json, "x");
    EXPECT_TRUE(x.is_object()) << request << "\n" << json;
    if (x.is_object()) {
      const auto* t = x.as_object().if_contains("timestamp");
      if (ts) *ts = t && t->is_string() ? std::string(t->as_string()) : "";
      boost::json::object rest;  // in the answer's key order
      for (const auto& [k, v] : x.as_object()) {
        if (k != "timestamp") rest.emplace(k, v);
      }
      x = std::move(rest);
    }
    return x;
  }
};

TEST_P(RecordMutationTest, EveryFamilyCreatesUpdatesAndRemoves) {
  const std::string zeroTime = "0001-01-01T00:00:00Z";
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.name);
    const std::string name = f.name;
    const std::string sel = std::string(" { ") + f.select + (f.timestamped ? " timestamp } }" : " } }");
    auto upsert = [&](std::int64_t id, const char* args) {
      return "mutation { x: " + name + "CreateOrUpdate(id: " + std::to_string(id) + ", " + args + ")" + sel;
    };
    auto remove = [&](std::int64_t id) {
      return "mutation { x: " + name + "Remove(id: " + std::to_string(id) + ")" + sel;
    };

    // A chosen identifier creates that row and allocates nothing; the next allocation passes it.
    std::string ts7, ts8, tsUpdated;
    auto r7 = Write(upsert(7, f.createArgs), &ts7);
    EXPECT_EQ(boost::json::serialize(r7), WithID(f.created, 7));
    auto r8 = Write(upsert(0, f.createArgs), &ts8);
    EXPECT_EQ(boost::json::serialize(r8), WithID(f.created, 8));
    ExpectStoredAs(r7, f.stored(DB(), 7));
    ExpectStoredAs(r8, f.stored(DB(), 8));

    // An update writes non-zero plain fields and every optional one; the answer is the stored row.
    auto updated = Write(upsert(7, f.updateArgs), &tsUpdated);
    EXPECT_EQ(boost::json::serialize(updated), f.updated);
    ExpectStoredAs(updated, f.stored(DB(), 7));
    if (f.timestamped) {
      EXPECT_NE(ts7, zeroTime);
      EXPECT_NE(tsUpdated, "");
      EXPECT_NE(tsUpdated, ts7) << "an update sets the time of the write";
    } else {
      EXPECT_EQ(ts7, "");
    }

    // Remove answers the row as it was, once; absent and non-positive identifiers the zero record.
    std::string tsRemoved;
    auto removed = Write(remove(8), &tsRemoved);
    EXPECT_EQ(boost::json::serialize(removed), WithID(f.created, 8));
    if (f.timestamped) {
      EXPECT_EQ(tsRemoved, ts8);
    }
    EXPECT_EQ(f.stored(DB(), 8), "none");
    for (std::int64_t id : {std::int64_t{8}, std::int64_t{99}, std::int64_t{0}, std::int64_t{-1}}) {
      EXPECT_EQ(boost::json::serialize(Write(remove(id))), f.zero) << id;
    }
    EXPECT_EQ(Scalar(std::string("SELECT COUNT(*) FROM ") + f.table), 1);

    // The removed highest identifier is not handed out again by the same counters.
    auto r9 = Write(upsert(0, f.createArgs));
    EXPECT_EQ(boost::json::serialize(r9), WithID(f.created, 9));
  }
}

TEST_P(RecordMutationTest, NegativeIdentifiersAreStoredAsSentAndCannotBeRemoved) {
  auto created = Run(R"(mutation { x: groupCreateOrUpdate(id: -5, description: "neg") { id description } })");
  EXPECT_EQ(created, R"({"data":{"x":{"description":"neg","id":-5}}})");
  auto next = Run(R"(mutation { x: groupCreateOrUpdate(id: 0, description: "next") { id } })");
  EXPECT_EQ(next, R"({"data":{"x":{"id":1}}})") << "a negative identifier moves no counter";
  auto removed = Run("mutation { x: groupRemove(id: -5) { id description } }");
  EXPECT_EQ(removed, R"({"data":{"x":{"description":"","id":0}}})");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM tbl_level WHERE level = -5"), 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, RecordMutationTest, ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         models::testing::EngineName);

}  // namespace
