// Create-or-update and remove of the nine families keyed by an identifier, on both engines:
// identifiers chosen and allocated, the update rule for zero and optional fields, server-set
// timestamps, removes, failures of the store, bad input, and concurrent writers.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <boost/uuid/random_generator.hpp>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <functional>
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

TEST_P(RecordMutationTest, AWriteTheStoreRefusesIsAnErrorAndNotARecord) {
  ASSERT_EQ(Run(R"(mutation { x: groupCreateOrUpdate(id: 5, description: "kept") { id } })"),
            R"({"data":{"x":{"id":5}}})");
  if (IsSQLite()) {
    for (const char* op : {"INSERT", "UPDATE", "DELETE"}) {
      Exec(std::string("CREATE TRIGGER refuse_") + op + " BEFORE " + op +
           " ON tbl_level BEGIN SELECT RAISE(ABORT, 'writes refused here'); END");
    }
  } else {
    Exec("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
         "RAISE EXCEPTION 'writes refused here'; END $$");
    Exec("CREATE TRIGGER refuse BEFORE INSERT OR UPDATE OR DELETE ON tbl_level FOR EACH ROW EXECUTE FUNCTION refuse()");
  }
  const char* requests[] = {
      R"(groupCreateOrUpdate(id: 0, description: "new"))",
      R"(groupCreateOrUpdate(id: 9, description: "chosen"))",
      R"(groupCreateOrUpdate(id: 5, description: "changed"))",
      R"(groupRemove(id: 5))",
  };
  for (const char* request : requests) {
    SCOPED_TRACE(request);
    auto json = Run(std::string("mutation { x: ") + request + " { id description } }");
    EXPECT_EQ(Data(json, "x"), nullptr) << json;
    EXPECT_NE(json.find("writes refused here"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("path":["x"])"), std::string::npos) << json;
  }
  EXPECT_EQ(Texts("SELECT \"levelDescription\" FROM tbl_level ORDER BY level"), "kept");
}

TEST_P(RecordMutationTest, ARightWithoutAnOpenProjectTouchesNothing) {
  auto server = data_server::NewGraphqlServer(boost::uuids::random_generator()(), nullptr, nullptr, true);
  server->env->User().SetAccessRight("write");
  for (const char* request : {R"(groupCreateOrUpdate(id: 0, description: "d") { id })", "groupRemove(id: 3) { id }",
                              R"(brenkShortcutKeyCreateOrUpdate(shortcutKey: "F1", brenkId: 1) { brenkId })"}) {
    auto json = Run(*server, std::string("mutation { x: ") + request + " }");
    EXPECT_EQ(Data(json, "x"), nullptr) << json;
    EXPECT_NE(json.find("no project is open"), std::string::npos) << json;
  }
}

TEST_P(RecordMutationTest, BadInput) {
  // A value of the wrong type or a missing argument fails the whole request before any write.
  const char* invalid[] = {
      R"(groupCreateOrUpdate(id: "7", description: "x") { id })",
      R"(groupCreateOrUpdate(id: 7) { id })",
      R"(groupCreateOrUpdate(id: 7.5, description: "x") { id })",
      R"(sourceMetadataKeyCreateOrUpdate(id: 0, key: "k", multipleChoice: "yes", sortValuesAlphabetically: true) { id })",
      R"(brenkCreateOrUpdate(id: 0, author: 1, color: "", description: "", parentBrenkId: 0, title: "", x: 0, y: 0) { id })",
      R"(groupRemove(id: null) { id })",
      R"(groupCreateOrUpdate(id: 99999999999999999999, description: "x") { id })",
  };
  for (const char* request : invalid) {
    auto json = Run(std::string("mutation { x: ") + request + " }");
    EXPECT_EQ(json.rfind(R"({"data":null,"errors":[)", 0), 0u) << request << "\n" << json;
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM tbl_level") + Scalar("SELECT COUNT(*) FROM tbl_brenk") +
                Scalar("SELECT COUNT(*) FROM tbl_source_metadata_key"),
            0);

  // Texts are stored exactly as sent.
  const std::string longText = std::string(50000, 'a') + "\xE2\x82\xAC" + std::string(49997, 'b');
  const std::string texts[] = {
      R"(it's "quoted")", R"(back\slash \n not a newline)", "\xC3\xA9t\xC3\xA9 \xE6\xBC\xA2\xE5\xAD\x97 \xF0\x9F\x98\x80 e\xCC\x81",
      "line\nbreak\ttab", longText,
  };
  std::int64_t id = 100;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    std::string literal = boost::json::serialize(boost::json::string(text));
    auto json = Run("mutation { x: groupCreateOrUpdate(id: " + std::to_string(id) + ", description: " + literal +
                    ") { description } y: sourceCreateOrUpdate(id: 0, author: " + literal + ", icon: \"\", title: " +
                    literal + ") { title } }");
    auto x = Data(json, "x");
    ASSERT_TRUE(x.is_object()) << json.substr(0, 300);
    EXPECT_EQ(x.at("description").as_string(), text);
    EXPECT_EQ(Data(json, "y").at("title").as_string(), text);
    EXPECT_EQ(Texts("SELECT \"levelDescription\" FROM tbl_level WHERE level = " + std::to_string(id)), text);
    ++id;
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM tbl_source WHERE author = title"), 5);

  // A reference to a record that does not exist is stored as sent.
  EXPECT_EQ(Run("mutation { x: groupBrenkCreateOrUpdate(id: 0, groupId: 999, brenkId: -4) { brenkId groupId id } }"),
            R"({"data":{"x":{"brenkId":-4,"groupId":999,"id":1}}})");
}

// Integers outside 32 bits come back as null, so a record stored under such an identifier could
// never be addressed again, and one beyond the top once left the counter nothing to hand out on
// every later connection: they are refused. The counter stops at the largest identifier.
TEST_P(RecordMutationTest, IdentifiersBeyond32BitsAreRefused) {
  for (const char* id : {"9223372036854775807", "-9223372036854775808", "2147483648", "-2147483649"}) {
    SCOPED_TRACE(id);
    auto json = Run(std::string("mutation { x: groupCreateOrUpdate(id: ") + id + ", description: \"poison\") { id } }");
    EXPECT_EQ(Data(json, "x"), nullptr) << json;
    EXPECT_NE(json.find("is not a 32-bit integer"), std::string::npos) << json;
    json = Run(std::string("mutation { x: highlightBatchCreateOrUpdate(highlights: [{id: ") + id +
               ", sourceId: 1}]) { sourceIds } y: chatMessageCreateOrUpdate(id: " + id + ", author: \"a\", message: \"m\") { id } }");
    EXPECT_EQ(Data(json, "y"), nullptr) << json;
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM tbl_level"), 0);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM tbl_highlight"), 0);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM tbl_chat"), 0);
  // The counters were not touched.
  EXPECT_EQ(Run(R"(mutation { x: groupCreateOrUpdate(id: 0, description: "g") { id } })"), R"({"data":{"x":{"id":1}}})");
  EXPECT_EQ(Run(R"({ groupMaxId(next: true) highlightMaxId(next: false) })"),
            R"({"data":{"groupMaxId":2,"highlightMaxId":0}})");

  // The largest identifier itself is stored and read back; nothing is left above it, and
  // neither a create nor an allocation wraps around.
  const std::string max = "2147483647";
  EXPECT_EQ(Run("mutation { x: questionCreateOrUpdate(id: " + max + ", question: \"top\", questionOrder: 1) { id question } }"),
            R"({"data":{"x":{"id":2147483647,"question":"top"}}})");
  auto json = Run(R"(mutation { x: questionCreateOrUpdate(id: 0, question: "more", questionOrder: 1) { id } })");
  EXPECT_EQ(Data(json, "x"), nullptr) << json;
  EXPECT_NE(json.find("no identifier left in tbl_question"), std::string::npos) << json;
  json = Run(R"({ questionMaxId(next: true) })");
  EXPECT_NE(json.find("no identifier left in tbl_question"), std::string::npos) << json;
  EXPECT_EQ(Run(R"({ questionMaxId(next: false) })"), R"({"data":{"questionMaxId":2147483647}})");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM tbl_question"), 1);
  // An update under the largest identifier still works, and the remove takes that row.
  EXPECT_EQ(Run("mutation { x: questionCreateOrUpdate(id: " + max + ", question: \"\", questionOrder: 2) { question questionOrder } }"),
            R"({"data":{"x":{"question":"top","questionOrder":2}}})");
  EXPECT_EQ(Run("mutation { x: questionRemove(id: " + max + ") { question } }"), R"({"data":{"x":{"question":"top"}}})");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM tbl_question"), 0);
}

// Two connections on one project (two handles on one file, or two pools on one database):
// creates never update each other's rows. Connections on one project file share its counters;
// on PostgreSQL each has counters of its own here (a party shares them in cloud mode).
TEST_P(RecordMutationTest, TwoConnectionsCreateWithoutOverwriting) {
  auto other = Connect();
  // A client-chosen identifier ahead of the other connection's counter.
  ASSERT_EQ(Run(R"(mutation { x: groupCreateOrUpdate(id: 3, description: "mine") { id } })"), R"({"data":{"x":{"id":3}}})");
  std::vector<std::int64_t> got;
  for (int i = 0; i < 4; ++i) {
    auto json = Run(*other, R"(mutation { x: groupCreateOrUpdate(id: 0, description: "theirs") { id } })");
    got.push_back(Data(json, "x").at("id").as_int64());
  }
  const std::vector<std::int64_t> want = IsSQLite() ? std::vector<std::int64_t>{4, 5, 6, 7} : std::vector<std::int64_t>{1, 2, 4, 5};
  EXPECT_EQ(got, want);
  EXPECT_EQ(Texts("SELECT \"levelDescription\" FROM tbl_level WHERE level = 3"), "mine");

  // Both at once.
  constexpr int kPerConnection = 40;
  std::vector<std::string> replies[2];
  auto writer = [&](data_server::GraphqlServer& server, const char* who, std::vector<std::string>& out) {
    for (int i = 0; i < kPerConnection; ++i) {
      out.push_back(Run(server, std::string(R"(mutation { x: groupCreateOrUpdate(id: 0, description: ")") + who + "-" +
                                    std::to_string(i) + R"(") { id description } })"));
    }
  };
  std::thread a(writer, std::ref(*server_), "a", std::ref(replies[0]));
  std::thread b(writer, std::ref(*other), "b", std::ref(replies[1]));
  a.join();
  b.join();
  std::set<std::int64_t> ids;
  for (const auto& list : replies) {
    for (const std::string& json : list) {
      auto x = Data(json, "x");
      ASSERT_TRUE(x.is_object()) << json;
      std::int64_t id = x.at("id").as_int64();
      EXPECT_TRUE(ids.insert(id).second) << "identifier " << id << " given twice";
      EXPECT_EQ(Texts("SELECT \"levelDescription\" FROM tbl_level WHERE level = " + std::to_string(id)),
                std::string(x.at("description").as_string()));
    }
  }
  EXPECT_EQ(ids.size(), 2u * kPerConnection);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM tbl_level"), 5 + 2 * kPerConnection);
  other->Close(nullptr);
}

// Local mode: a connection that allocates identifiers and then creates under them (as the
// desktop application does) never stores over another connection's records on the same file,
// however the two interleave, and a connection opened later joins the same counters.
TEST_P(RecordMutationTest, ConnectionsOnOneFileShareItsCounters) {
  if (!IsSQLite()) GTEST_SKIP() << "project files are SQLite";
  Exec("INSERT INTO tbl_brenk (\"brenkId\", author, color, \"parentBrenkId\", x, y) VALUES (1, 'a', '#111', -1, 0, 0)");
  Exec("INSERT INTO tbl_source (\"sourceId\", title) VALUES (1, 's')");
  auto other = Connect();
  std::set<std::int64_t> ids;
  for (int round = 0; round < 25; ++round) {
    data_server::GraphqlServer& first = round % 2 ? *server_ : *other;
    data_server::GraphqlServer& second = round % 2 ? *other : *server_;
    auto a = Data(Run(first, "{ highlightMaxId(next: true) }"), "highlightMaxId").as_int64();
    auto b = Data(Run(second, "{ highlightMaxId(next: true) }"), "highlightMaxId").as_int64();
    EXPECT_NE(a, b);
    for (auto [server, id] : {std::pair<data_server::GraphqlServer*, std::int64_t>{&second, b}, {&first, a}}) {
      std::string json = Run(*server, "mutation { x: highlightCreateOrUpdate(id: " + std::to_string(id) +
                                          ", author: \"" + std::to_string(id) +
                                          "\", sourceId: 1, questionId: 1, brenkId: 1, start: 0, length: 1) { id } }");
      EXPECT_EQ(json, "{\"data\":{\"x\":{\"id\":" + std::to_string(id) + "}}}");
      EXPECT_TRUE(ids.insert(id).second) << "identifier " << id << " given twice";
    }
    // A create without identifier on one connection comes after both allocations.
    auto json = Run(first, "mutation { x: highlightCreateOrUpdate(id: 0, author: \"fresh\", sourceId: 1, questionId: 1, "
                           "brenkId: 1, start: 0, length: 1) { id } }");
    auto fresh = Data(json, "x").at("id").as_int64();
    EXPECT_GT(fresh, std::max(a, b));
    EXPECT_TRUE(ids.insert(fresh).second) << "identifier " << fresh << " given twice";
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM tbl_highlight"), 75);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM tbl_highlight WHERE author = CAST(\"highlightId\" AS TEXT)"), 50);

  // One that opens the file while another has it open allocates after it; once every
  // connection has closed the file, the next one seeds from what is stored.
  auto third = Connect();
  std::int64_t last = Data(Run(*server_, "{ highlightMaxId(next: true) }"), "highlightMaxId").as_int64();
  EXPECT_EQ(Data(Run(*third, "{ highlightMaxId(next: true) }"), "highlightMaxId").as_int64(), last + 1);
  third->Close(nullptr);
  other->Close(nullptr);
  server_->Close(nullptr);
  server_ = Connect();
  EXPECT_EQ(Data(Run(*server_, "{ highlightMaxId(next: false) }"), "highlightMaxId").as_int64(), 75);
}

INSTANTIATE_TEST_SUITE_P(Engines, RecordMutationTest, ::testing::Values(Engine::kSQLite, Engine::kPostgres),
                         models::testing::EngineName);

}  // namespace
