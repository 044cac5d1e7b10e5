#pragma once
// A live-interface client for the tests: frames in, parsed replies out.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdint>
#include <string>

#include "frame.hpp"
#include "net/client/client.hpp"
#include "support/result.hpp"

namespace e2e {

class LiveClient {
 public:
  explicit LiveClient(uint16_t port) {
    EXPECT_OK(ws_.Connect("127.0.0.1", port, "/"));
  }

  // Sends raw frame text and gives the parsed reply frame (null on a failed read).
  boost::json::value SendRaw(std::string_view frame) {
    EXPECT_OK(ws_.WriteText(frame));
    std::string reply;
    auto read = ws_.Read(reply, nullptr, std::chrono::seconds(30));
    EXPECT_OK(read);
    if (!read.ok()) return nullptr;
    EXPECT_FALSE(reply.empty());
    EXPECT_EQ(reply.back(), '\n') << "every frame ends with one line end";
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(reply, ec);
    EXPECT_FALSE(ec) << reply;
    return v;
  }

  // Sends a GraphQL request under msg_id and gives the reply's "json_data" after checking the
  // echoed msg_id and status 200.
  boost::json::value Ask(std::string_view request, std::string_view id = "q") {
    boost::json::value reply = SendRaw(Frame(id, request));
    if (!reply.is_object()) return nullptr;
    EXPECT_EQ(reply.at("msg_id"), boost::json::value(id));
    EXPECT_EQ(reply.at("status"), boost::json::value(200));
    return reply.at("json_data");
  }

  // The "data" of a request that must succeed without errors.
  boost::json::value Data(std::string_view request) {
    boost::json::value r = Ask(request);
    if (!r.is_object()) return nullptr;
    EXPECT_EQ(r.as_object().if_contains("errors"), nullptr) << boost::json::serialize(r);
    return r.as_object()["data"];
  }

  net::WsClient& Socket() { return ws_; }

 private:
  net::WsClient ws_;
};

inline boost::json::value Parse(std::string_view text) { return boost::json::parse(text); }

}  // namespace e2e
