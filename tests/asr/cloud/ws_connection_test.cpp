// The connection's message edges on both routes: close codes on the wire,
// pings, raw frames, empty messages, a peer that stops reading, and frames
// that break the protocol.
#include <gtest/gtest.h>

#include "ws_test_support.hpp"

namespace dovize::asr::cloud::testing {
namespace {

using dovize::testing::WsPeer;
using dovize::testing::WsPeerScript;

class WsConnectionTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { set_mode(GetParam()); }
  void TearDown() override { set_mode("none"); }
};

Task<std::unique_ptr<WsConnection>> open(std::string url) {
  const WsConnectOptions options = trusting_test_ca();
  auto r = co_await ws_connect(std::string_view(url), options);
  if (!r.ok()) throw std::runtime_error("connect: " + r.error);
  co_return std::move(r.connection);
}

TEST_P(WsConnectionTest, CloseCodesAndReasonsReachThePeer) {
  struct Case {
    std::optional<WsCloseFrame> frame;
    uint16_t code;
    std::string reason;
  };
  const Case cases[] = {
      {WsCloseFrame{1000, "finished"}, 1000, "finished"},
      {WsCloseFrame{4001, "custom"}, 4001, "custom"},
  };
  for (const auto& c : cases) {
    WsPeer peer({}, &test_ca());
    run([&]() -> Task<int> {
      auto conn = co_await open(peer.url());
      auto s = co_await conn->send(WsMessage::closing(c.frame));
      if (!s.ok()) throw std::runtime_error(s.error());
      co_return 0;
    }());
    auto got = peer.client_close();
    ASSERT_TRUE(got.has_value()) << c.code;
    EXPECT_EQ(got->first, c.code);
    EXPECT_EQ(got->second, c.reason);
  }
  // A Close message without a frame: the HTTP client's WebSocket has no such
  // form and sends 1000; the tunnel route sends a close frame without a
  // status (which the peer reads as none).
  {
    WsPeer peer({}, &test_ca());
    run([&]() -> Task<int> {
      auto conn = co_await open(peer.url());
      auto s = co_await conn->send(WsMessage::closing());
      if (!s.ok()) throw std::runtime_error(s.error());
      co_return 0;
    }());
    auto got = peer.client_close();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->first, std::string(GetParam()) == "auto" ? 1000 : 0);
    EXPECT_EQ(got->second, "");
  }
  // close() without a frame sent closes normally.
  WsPeer peer({}, &test_ca());
  run([&]() -> Task<int> {
    auto conn = co_await open(peer.url());
    co_await conn->close();
    co_return 0;
  }());
  auto got = peer.client_close();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, 1000);
  EXPECT_EQ(got->second, "");
}

TEST_P(WsConnectionTest, PeerCloseArrivesWithItsCode) {
  WsPeerScript script;
  script.mode = WsPeerScript::Mode::CloseWith;
  script.close_code = 4001;
  script.close_reason = "bye";
  WsPeer peer(script, &test_ca());
  auto trace = run([&]() -> Task<std::string> {
    auto conn = co_await open(peer.url());
    auto m = co_await conn->receive();
    if (!m.ok() || !*m || (*m)->kind != WsMessage::Kind::Close || !(*m)->close) co_return "no close";
    co_return std::to_string((*m)->close->code) + " " + (*m)->close->reason;
  }());
  EXPECT_EQ(trace, "4001 bye");
}

TEST_P(WsConnectionTest, RawFrameRefusedThenTextGoesOut) {
  WsPeer peer({}, &test_ca());
  auto trace = run([&]() -> Task<std::string> {
    auto conn = co_await open(peer.url());
    auto refused = co_await conn->send(WsMessage::frame("\x81\x00"));
    std::string out = refused.ok() ? "sent" : refused.error();
    auto s = co_await conn->send(WsMessage::text("after"));
    auto m = co_await conn->receive();
    out += "|" + std::string(s.ok() && m.ok() && *m ? (*m)->data : "lost");
    co_return out;
  }());
  EXPECT_EQ(trace, std::string(kWsRawFrameText) + "|after");
}

TEST_P(WsConnectionTest, PingsAreAnsweredAndReported) {
  WsPeerScript script;
  script.mode = WsPeerScript::Mode::Ping;
  WsPeer peer(script, &test_ca());
  auto trace = run([&]() -> Task<std::string> {
    auto conn = co_await open(peer.url());
    co_await conn->send(WsMessage::text("x"));
    auto first = co_await conn->receive();
    auto second = co_await conn->receive();
    std::string out;
    for (auto* m : {&first, &second})
      out += (m->ok() && **m) ? ((**m)->kind == WsMessage::Kind::Ping ? "ping:" : "text:") + (**m)->data + ";" : "?;";
    co_return out;
  }());
  EXPECT_EQ(trace, "text:x;ping:are you there;");
  // The peer reads the answer after the client reported the ping.
  EXPECT_TRUE(peer.has_received("pong:are you there"));
}

TEST_P(WsConnectionTest, IdleLimitRestartsOnControlFrames) {
  WsPeerScript script;
  script.mode = WsPeerScript::Mode::Silent;
  WsPeer peer(script, &test_ca());
  auto trace = run([&]() -> Task<std::string> {
    auto conn = co_await open(peer.url());
    auto m = co_await conn->receive(200ms);
    co_return m.ok() ? std::string("message") : m.error();
  }());
  EXPECT_EQ(trace, kWsIdleTimeoutText);
}

TEST_P(WsConnectionTest, StalledPeerFailsTheSendAtTheCallersLimit) {
  (void)runtime();
  (void)test_ca();
  const size_t fds_before = open_fds();
  const size_t tasks_before = runtime().live_tasks();
  {
    WsPeerScript script;
    script.mode = WsPeerScript::Mode::Stall;
    WsPeer peer(script, &test_ca());
    auto timed_out = run([&]() -> Task<bool> {
      auto conn = co_await open(peer.url());
      const std::string chunk(64 * 1024, 'a');
      for (int i = 0; i < 2000; ++i) {
        auto sent = co_await with_timeout(conn->send(WsMessage::binary(chunk)), 300ms);
        if (!sent) co_return true;
        if (!sent->ok()) co_return false;
      }
      co_return false;
    }());
    EXPECT_TRUE(timed_out);
  }
  // Nothing stays behind once the connection and the peer are gone.
  for (int i = 0; i < 200 && (open_fds() > fds_before || runtime().live_tasks() > tasks_before); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_LE(open_fds(), fds_before);
  EXPECT_LE(runtime().live_tasks(), tasks_before);
}

INSTANTIATE_TEST_SUITE_P(Routes, WsConnectionTest, ::testing::Values("none", "auto"));

// Frames that break the protocol end the read with an error (plain ws, so
// the peer can write raw bytes after the upgrade), on both routes and
// whether or not the peer is still there to take the client's close frame:
// never as the quiet end of the stream.
TEST(WsConnectionProtocol, BrokenFramesEndTheRead) {
  struct Case {
    std::string garbage;
    std::string error;
  };
  const Case cases[] = {
      // a reserved bit set
      {std::string("\xC1\x01x", 3), "error:The WebSocket frame contained illegal reserved bits"},
      // text that is not UTF-8
      {std::string("\x81\x02\xC3\x28", 4), "error:The WebSocket frame payload was not valid utf8"},
      // an unknown opcode
      {std::string("\x8F\x00", 2), "error:The WebSocket frame contained an illegal opcode"},
      // A text frame announcing 2^40 bytes: far over the message limit.
      {std::string("\x81\x7F\x00\x00\x01\x00\x00\x00\x00\x00", 10),
       "error:The WebSocket message exceeded the locally configured limit"},
  };
  for (const char* mode : {"none", "auto"}) {
    set_mode(mode);
    for (const bool hang_up : {false, true}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(mode) + (hang_up ? " hang-up " : " ") + c.error);
        WsPeerScript script;
        script.mode = WsPeerScript::Mode::Garbage;
        script.garbage = c.garbage;
        script.hang_up_after_garbage = hang_up;
        WsPeer peer(script);
        auto trace = run([&]() -> Task<std::string> {
          auto r = co_await ws_connect(std::string_view(peer.url()));
          if (!r.ok()) co_return "connect:" + r.error;
          auto m = co_await r.connection->receive();
          if (!m.ok()) co_return "error:" + m.error();
          co_return *m ? std::string("message") : std::string("end of stream");
        }());
        EXPECT_EQ(trace, c.error);
      }
    }
  }
  set_mode("none");
}

}  // namespace
}  // namespace dovize::asr::cloud::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new dovize::asr::cloud::testing::WholeRunLog);
  return RUN_ALL_TESTS();
}
