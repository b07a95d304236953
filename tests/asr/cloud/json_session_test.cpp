// The shared part of the JSON streaming sessions: texts, the upgrade
// request, the bounded connect and the read loop against scripted peers.
#include "asr/cloud/json_session.hpp"

#include <gtest/gtest.h>

#include "ws_test_support.hpp"

namespace dovize::asr::cloud::testing {
namespace {

using dovize::testing::WsPeer;
using dovize::testing::WsPeerScript;

const SessionLabels kSoniox{"Soniox ASR", "[SonioxASR]"};

TEST(JsonSession, HostHeaderTable) {
  struct Case {
    const char* endpoint;
    const char* host;
  };
  const Case cases[] = {
      {"wss://H:443/x", "H"}, {"ws://H:8080/x", "H:8080"}, {"https://H:443/x", "H"},  {"wss://H:80/x", "H:80"},
      {"ws://H:80/x", "H"},   {"wss://H/x", "H"},          {"ws://H:443/x", "H:443"}, {"http://H:80", "H"},
  };
  for (const auto& c : cases) {
    auto r = ws_upgrade_request(c.endpoint, kSoniox, std::nullopt);
    ASSERT_TRUE(r.ok()) << c.endpoint;
    EXPECT_EQ(r->headers.at(0), (std::pair<std::string, std::string>{"Host", c.host})) << c.endpoint;
  }
}

TEST(JsonSession, UpgradeRequestOrderAndRefusals) {
  auto r =
      ws_upgrade_request("wss://api.example/v1?x=1", kSoniox, std::pair<std::string, std::string>{"xi-api-key", "k"});
  ASSERT_TRUE(r.ok());
  std::vector<std::string> names;
  for (const auto& h : r->headers) names.push_back(h.first);
  // The caller's key header goes second, right after Host, and the upgrade headers follow in a
  // fixed order. This puts Sec-WebSocket-Key at index 4, which the length check below relies on.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "xi-api-key", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                             "Sec-WebSocket-Version"}));
  EXPECT_EQ(r->uri, "wss://api.example/v1?x=1");
  // A WebSocket key is 16 bytes in base64: five groups of three bytes give 20 characters, and the
  // last byte with its padding gives 4 more.
  EXPECT_EQ(r->headers[4].second.size(), 24u);
  // A bare path is a URI without a host: refused before anything is sent.
  auto bare = ws_upgrade_request("/transcribe-websocket", kSoniox, std::nullopt);
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error(), "Connection failed. Check your network and try again");  // "WebSocket" is a connection word
  auto invalid = ws_upgrade_request("ws://bad host/", kSoniox, std::nullopt);
  EXPECT_FALSE(invalid.ok());
}

TEST(JsonSession, Texts) {
  EXPECT_EQ(closed_before_done_text(kSoniox),
            "Soniox ASR connection closed before transcription completed. Please try again");
  EXPECT_EQ(stream_closed_text(kSoniox), "Soniox ASR stream is closed");
  EXPECT_EQ(kSoniox.short_label(), "Soniox");
  struct Case {
    Error e;
    const char* want;
  };
  // The details passed in ("broken", "bad json") do not reach the message: users get a plain
  // sentence for the kind of failure, and 403 turns into the permission text.
  const Case cases[] = {
      {session_errors::audio_send_failed(kSoniox, "broken"), "Failed to send data. Please try again"},
      {session_errors::parse_failed(kSoniox, "bad json"), "Failed to read the server response. Please try again"},
      {session_errors::connect_timeout(kSoniox), "Request timed out. Check your network and try again"},
      {session_errors::handshake_status(kSoniox, 403), "Permission denied. Check your credentials and access"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.message, c.want);
}

class JsonSessionRead : public ::testing::Test {
 protected:
  void SetUp() override { set_mode("none"); }
  // What the read ends with; the peer's address in it is "<peer>".
  std::string read_from(WsPeerScript script, std::chrono::milliseconds wait) {
    WsPeer peer(script);
    // The prefix tells which stage ended the run: request and connect for the steps before the
    // read, otherwise the kind of the read event.
    std::string outcome = run([&]() -> Task<std::string> {
      auto request = ws_upgrade_request(peer.url(), kSoniox, std::nullopt);
      if (!request.ok()) co_return "request:" + request.error();
      auto conn = co_await connect_session(*request, kSoniox);
      if (!conn.ok()) co_return "connect:" + conn.error();
      auto got = co_await read_session_message(**conn, kSoniox, wait);
      // Indexed by the numeric value of kind, so the order here must follow the enum's.
      const char* kinds[] = {"text", "closed", "failed"};
      co_return std::string(kinds[static_cast<int>(got.kind)]) + ":" + got.text;
    }());
    const std::string address = "127.0.0.1:" + std::to_string(peer.port());
    if (auto at = outcome.find(address); at != std::string::npos) outcome.replace(at, address.size(), "<peer>");
    return outcome;
  }
};

TEST_F(JsonSessionRead, PingsRestartTheWait) {
  WsPeerScript script;
  script.mode = WsPeerScript::Mode::PingsThenText;
  script.pings = 8;
  // 8 x 150 ms is 1200 ms, twice the wait. A wait counted from the start of the read would end as
  // failed after 600 ms, before the text comes.
  script.ping_gap = 150ms;
  // Eight pings 150 ms apart outlast a 600 ms wait that each one restarts.
  EXPECT_EQ(read_from(script, 600ms), "text:late");
}

TEST_F(JsonSessionRead, SilenceIsAnErrorEventNotAFailure) {
  WsPeerScript script;
  script.mode = WsPeerScript::Mode::Silent;
  log::ScopedCapture capture;
  EXPECT_EQ(read_from(script, 200ms), "failed:<peer> did not answer in time. Check your network and try again");
  // The log keeps the real address, which read_from replaces only in the outcome. The port is not
  // known here, so the line is checked in two pieces around it.
  EXPECT_TRUE(capture.contains("[SonioxASR] next_event failed: 127.0.0.1:"));
  EXPECT_TRUE(capture.contains(" did not answer in time. Check your network and try again"));
}

// Even a normal close, code 1000, counts as ending too early when it comes in place of a message.
// The code and reason go to the log, not into the text.
TEST_F(JsonSessionRead, CloseGivesTheClosedText) {
  WsPeerScript script;
  script.mode = WsPeerScript::Mode::CloseWith;
  script.close_code = 1000;
  script.close_reason = "bye";
  log::ScopedCapture capture;
  EXPECT_EQ(read_from(script, 2000ms),
            "closed:Soniox ASR connection closed before transcription completed. Please try again");
  EXPECT_TRUE(capture.contains("[SonioxASR] WebSocket closed: 1000 bye"));
}

TEST_F(JsonSessionRead, RefusedUpgradeReportsTheStatus) {
  WsPeerScript script;
  script.mode = WsPeerScript::Mode::Reject;
  script.reject_status = 403;
  // The connect prefix shows that a refused upgrade already fails in connect_session, so no read
  // is tried.
  EXPECT_EQ(read_from(script, 2000ms), "connect:Permission denied. Check your credentials and access");
}

}  // namespace
}  // namespace dovize::asr::cloud::testing

// GoogleTest takes ownership of the environment and deletes it, hence the plain new. It has to be
// registered before RUN_ALL_TESTS, which runs its set-up and tear-down around the tests.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new dovize::asr::cloud::testing::WholeRunLog);
  return RUN_ALL_TESTS();
}
