// Text messages reach the reader loop byte for byte whatever their UTF-8: the loops mend bad
// bytes themselves. A WebSocket library that checks text (as Beast does unless our stand-in
// takes its place) would instead close the connection with 1007 at the first bad byte.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "net/thread.hpp"
#include "net/websocket.hpp"
#include "support.hpp"
#include "support/result.hpp"

namespace {

class TextFramesTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    router_.Handle("/ws", [](net::Request& req, net::Response& res) {
      auto upgraded = net::Upgrade(req, res, [](const net::Request&) { return true; });
      if (!upgraded.ok()) return;
      std::shared_ptr<net::WebSocket> ws = *std::move(upgraded);
      // Echoes every message with its kind.
      EXPECT_TRUE(net::StartThread([ws] {
                  std::string msg;
                  bool binary = false;
                  while (ws->Read(msg, &binary).ok()) {
                    if (!ws->WriteText((binary ? "b:" : "t:") + msg).ok()) break;
                  }
                }).ok());
    });
    server_ = std::make_unique<nettest::TestServer>(router_, GetParam());
  }
  void TearDown() override { server_.reset(); }

  net::Router router_;
  std::unique_ptr<nettest::TestServer> server_;
};

TEST_P(TextFramesTest, InvalidUTF8TextReachesTheReaderUnchanged) {
  const std::string cases[] = {
      "lone byte \xff",
      "\x80 continuation first",
      "truncated at the end \xe2\x82",
      "overlong \xc0\xaf slash",
      "surrogate \xed\xa0\x80 half",
      "beyond U+10FFFF \xf4\x90\x80\x80",
      std::string("nul \0 and \xfe", 11),
      "\xc3",
  };
  net::WsClient c(server_->Client());
  ASSERT_OK(c.Connect("127.0.0.1", server_->Port(), "/ws"));
  for (const std::string& text : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    ASSERT_OK(c.WriteText(text));
    std::string got;
    ASSERT_OK(c.Read(got)) << "close code " << c.CloseCode();
    EXPECT_EQ(got, "t:" + text);
  }
  // The connection is still the same working one after all of them.
  ASSERT_OK(c.WriteText("caf\xc3\xa9"));
  std::string got;
  ASSERT_OK(c.Read(got));
  EXPECT_EQ(got, "t:caf\xc3\xa9");
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, TextFramesTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
