// Text messages reach the session's handler byte for byte whatever their UTF-8: the handlers
// mend bad bytes themselves. A WebSocket library that checks text (as Beast does unless our stand-in
// takes its place) would instead close the connection with 1007 at the first bad byte.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "net/ws_session.hpp"
#include "support.hpp"
#include "support/result.hpp"

namespace {

class TextFramesTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // Echoes every message with its kind.
    struct Echo final : net::WsHandler {
      void OnMessage(net::WsSession& s, std::string& msg, bool binary) override {
        (void)s.Send((binary ? "b:" : "t:") + msg);
      }
      void OnEnd(net::WsSession&, const std::string&) override {}
    };
    router_.Handle("/ws", [](net::Request& req, net::Response& res) {
      (void)net::UpgradeSession(req, res, [](const net::Request&) { return true; }, std::make_shared<Echo>());
    });
    server_ = std::make_unique<nettest::TestServer>(router_, GetParam());
  }
  void TearDown() override { server_.reset(); }

  net::Router router_;
  std::unique_ptr<nettest::TestServer> server_;
};

TEST_P(TextFramesTest, InvalidUTF8TextReachesTheHandlerUnchanged) {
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
