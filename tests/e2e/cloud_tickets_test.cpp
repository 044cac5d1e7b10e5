// One-time tickets: the table operations, the grant handler, and grants from the running service.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "cloud.hpp"
#include "controllers/cloud.hpp"
#include "controllers/tickets.hpp"

namespace e2e {
namespace {

// A ticket is exactly 16 ASCII letters or digits.
const std::regex kTicketText("[a-zA-Z0-9]{16}");

// The ticket's user, or nullopt when the table refuses the ticket as unknown.
std::optional<std::string> Take(controllers::TicketTable& table, const std::string& ticket) {
  // Any error other than not-found fails the test here, so callers only ever see a user or
  // nullopt.
  auto user = controllers::TakeTicket(table, ticket);
  if (user) return *user;
  EXPECT_TRUE(user.error().IsNotFound()) << user.error().Message();
  return std::nullopt;
}

TEST(TicketTableTest, ASecondGrantInvalidatesTheFirstAndATicketWorksOnce) {
  controllers::TicketTable table;
  std::string first = controllers::GrantTicketFor(table, "user-a");
  std::string second = controllers::GrantTicketFor(table, "user-a");
  std::string other = controllers::GrantTicketFor(table, "user-b");
  EXPECT_NE(first, second);
  EXPECT_TRUE(std::regex_match(first, kTicketText)) << first;
  // The second grant for user-a made the first ticket invalid.
  EXPECT_EQ(Take(table, first), std::nullopt);
  EXPECT_EQ(Take(table, second), std::optional<std::string>("user-a"));
  // A taken ticket is gone, so a second take of it fails.
  EXPECT_EQ(Take(table, second), std::nullopt);
  EXPECT_EQ(Take(table, other), std::optional<std::string>("user-b"));
  // Taking the last tickets also clears the user index, so neither map keeps stale entries.
  EXPECT_TRUE(table.tickets.empty());
  EXPECT_TRUE(table.by_user.empty());
}

TEST(TicketTableTest, ATicketExpiresAfterItsTimeAndIsRemovedByLaterGrants) {
  controllers::TicketTable table;
  // A zero lifetime means the ticket has expired by the time it is taken.
  std::string stale = controllers::GrantTicketFor(table, "user-a", std::chrono::milliseconds(0));
  EXPECT_EQ(Take(table, stale), std::nullopt);
  stale = controllers::GrantTicketFor(table, "user-b", std::chrono::milliseconds(0));
  std::string fresh = controllers::GrantTicketFor(table, "user-c", std::chrono::minutes(1));
  // Granting to user-c swept out user-b's expired ticket, so only the fresh one remains.
  EXPECT_EQ(controllers::TicketCount(table), 1u) << "the expired ticket went with the next grant";
  EXPECT_EQ(Take(table, stale), std::nullopt);
  auto expiry = controllers::TicketExpiry(table, fresh);
  ASSERT_TRUE(expiry.has_value());
  EXPECT_EQ(Take(table, fresh), std::optional<std::string>("user-c"));
  // RestoreTicket puts a taken ticket back with its user and old expiry, so it can be taken once
  // more.
  controllers::RestoreTicket(table, fresh, "user-c", *expiry);
  EXPECT_EQ(Take(table, fresh), std::optional<std::string>("user-c"));
  controllers::RestoreTicket(table, fresh, "user-c", *expiry);
  std::string newer = controllers::GrantTicketFor(table, "user-c");
  // Here a newer ticket exists for user-c, so restoring the old one leaves it out. The newer
  // ticket is the only one that works.
  controllers::RestoreTicket(table, fresh, "user-c", *expiry);  // a newer grant wins
  EXPECT_EQ(Take(table, fresh), std::nullopt);
  EXPECT_EQ(Take(table, newer), std::optional<std::string>("user-c"));
  // The expiry map is empty too, so nothing is left in any of the three structures.
  EXPECT_TRUE(table.expires.empty());
}

TEST(TicketTableTest, ConcurrentGrantsLeaveOneTicketPerUser) {
  controllers::TicketTable table;
  constexpr int kThreads = 8;
  constexpr int kGrants = 400;
  std::vector<std::thread> threads;
  std::vector<std::string> last(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kGrants; ++i) {
        // Half the threads share one user; the others have one each.
        std::string user = t % 2 == 0 ? "shared" : "user-" + std::to_string(t);
        last[static_cast<std::size_t>(t)] = controllers::GrantTicketFor(table, user);
        // Every seventh grant is taken at once, and i = 399 is one of them, so a user may end with
        // no ticket. That is why the size check is an upper bound.
        if (i % 7 == 0) (void)controllers::TakeTicket(table, last[static_cast<std::size_t>(t)]);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(table.tickets.size(), 1u + kThreads / 2);
  // Checked both ways: every user entry points to a ticket that maps back to the same user.
  EXPECT_EQ(table.tickets.size(), table.by_user.size());
  for (const auto& [user, ticket] : table.by_user) {
    ASSERT_EQ(table.tickets.count(ticket), 1u) << user;
    EXPECT_EQ(table.tickets.at(ticket), user);
  }
}

TEST(TicketHandlerTest, AGrantWithoutAUserIsRefused) {
  // Installs a fresh global table for the handler, and it is reset at the end so that later tests
  // do not inherit it.
  controllers::tickets = std::make_shared<controllers::TicketTable>();
  // Variant 0 has no UserUUID at all. Variant 1 holds the user as a std::string instead of a
  // boost::uuids::uuid. Both must be refused.
  for (int variant = 0; variant < 2; ++variant) {
    net::Request req;
    if (variant == 1) req.context["UserUUID"] = std::string("3a7f1c2e-9b4d-4e8a-b6c5-0d1e2f3a4b5c");
    net::Response res;
    controllers::GrantTicket(req, res);
    // A refusal still answers 200, with "status": false in the JSON body.
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "{\"message\":\"Invalid uuid\",\"status\":false}\n");
  }
  EXPECT_TRUE(controllers::tickets->tickets.empty());

  net::Request req;
  req.context["UserUUID"] = boost::uuids::random_generator()();
  net::Response res;
  controllers::GrantTicket(req, res);
  boost::json::object reply = boost::json::parse(res.body).as_object();
  EXPECT_EQ(reply.at("status"), true);
  EXPECT_EQ(reply.at("message"), "One time ticket granted.");
  std::string ticket(reply.at("ticket").as_string());
  EXPECT_EQ(Take(*controllers::tickets, ticket),
            std::optional<std::string>(boost::uuids::to_string(std::any_cast<boost::uuids::uuid>(req.context["UserUUID"]))));
  controllers::tickets.reset();
}

TEST(TicketRedactionTest, TicketValuesLeaveTheRequestLine) {
  // The cases cover a repeated name (both values go), a percent-encoded name, and a bare name
  // without a value (it gains =[redacted]). Names that only contain "ticket" are kept, as are
  // targets with no query or an empty one.
  const std::pair<const char*, const char*> cases[] = {
      {"/v1/tolvane?ticket=abc", "/v1/tolvane?ticket=[redacted]"},
      {"/v1/tolvane?a=1&ticket=abc&b=2", "/v1/tolvane?a=1&ticket=[redacted]&b=2"},
      {"/v1/tolvane?ticket=abc&ticket=def", "/v1/tolvane?ticket=[redacted]&ticket=[redacted]"},
      {"/v1/tolvane?%74icket=abc", "/v1/tolvane?%74icket=[redacted]"},
      {"/v1/tolvane?ticket", "/v1/tolvane?ticket=[redacted]"},
      {"/v1/tolvane?tickets=abc&xticket=d", "/v1/tolvane?tickets=abc&xticket=d"},
      {"/v1/tolvane", "/v1/tolvane"},
      {"/v1/tolvane?", "/v1/tolvane?"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(controllers::RedactTicket(in), out) << in;
}

class CloudTicketsTest : public SharedCloudServiceTest {};

std::string TokenFor(const std::string& user) {
  return "Bearer " + MakeToken("HS256", R"({"sub":")" + user + R"("})");
}

TEST_F(CloudTicketsTest, ConcurrentGrantsGiveDistinctWellFormedTickets) {
  constexpr int kClients = 8;
  constexpr int kGrants = 25;
  std::vector<std::vector<std::string>> got(kClients);
  std::vector<std::thread> threads;
  boost::uuids::random_generator gen;
  std::vector<std::string> users;
  for (int c = 0; c < kClients; ++c) users.push_back(boost::uuids::to_string(gen()));
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      // Each thread has its own client and connection, so the grants really overlap.
      net::HttpClient http("127.0.0.1", service_->Port(), service_->Tls());
      net::Headers h;
      // Even clients all use users[0], so four of them ask for tickets for one user at the same
      // time; odd clients use their own user.
      h.Add("Authorization", TokenFor(users[static_cast<std::size_t>(c % 2 == 0 ? 0 : c)]));
      for (int i = 0; i < kGrants; ++i) {
        net::HttpReply r;
        // A failed or non-200 request is skipped without a ticket, and the count check below
        // catches it.
        if (!http.Do("GET", "/v1/tolvane/ticket", h, {}, r).ok() || r.status != 200) continue;
        got[static_cast<std::size_t>(c)].push_back(std::string(boost::json::parse(r.body).at("ticket").as_string()));
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  std::size_t count = 0;
  for (const auto& list : got) {
    for (const auto& t : list) {
      EXPECT_TRUE(std::regex_match(t, kTicketText)) << t;
      all.insert(t);
      ++count;
    }
  }
  // All 8 × 25 = 200 grants must have succeeded.
  EXPECT_EQ(count, static_cast<std::size_t>(kClients * kGrants));
  // The set is as large as the count, so no ticket was handed out twice, not even to the shared
  // user.
  EXPECT_EQ(all.size(), count);
  // Waits up to 5 s for the handler's "granting ticket" line on standard output.
  EXPECT_NE(service_->Proc().WaitForLine([](const std::string& l) { return l == "granting ticket"; },
                                         std::chrono::seconds(5)),
            std::nullopt);
}

}  // namespace
}  // namespace e2e
