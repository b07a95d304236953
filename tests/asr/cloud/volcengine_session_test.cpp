// The Volcengine session and its connect against scripted loopback peers
// speaking the binary protocol: the frames on the wire, the upgrade, the
// acknowledgement wait, the two connect attempts, the I/O task's bounds and
// heartbeat, the transcript rules, and one dictation through the front.
#include "asr/cloud/volcengine_asr.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <random>
#include <sstream>

#include "asr/cloud/live_providers.hpp"
#include "asr/cloud/session_recorded.hpp"
#include "asr/front/routing.hpp"
#include "asr/cloud/volcengine_records.hpp"
#include "asr/local/sample_values.hpp"
#include "asr/front/streaming.hpp"
#include "volcengine_peer.hpp"
#include "ws_test_support.hpp"

namespace dovize::asr::cloud::testing {
namespace {

using dovize::testing::WsPeer;
using dovize::testing::WsPeerIo;
using dovize::testing::WsPeerScript;

// Used both as API key and as access token, so the single entry that SetUp adds to
// forbidden_in_logs covers both kinds of credential.
constexpr const char* kKey = "volc-secret-key";
// The error event expected from next_event once the connection has ended. It also comes after a
// delivered final text, as the end of WholeSessionOnTheWire shows.
constexpr const char* kClosed = "Volcengine ASR connection closed before transcription completed. Please try again";

// A response body: the result text with utterances of the given
// definiteness (none: no utterances member).
std::string result_json(const std::string& text, std::vector<bool> definite = {}, int code = 0) {
  // Each utterance repeats the full text, so {true, false} with "x" gives two utterances of "x",
  // the first definite and the second interim.
  nlohmann::json utterances = nlohmann::json::array();
  for (bool d : definite) utterances.push_back({{"text", text}, {"definite", d}});
  nlohmann::json result = {{"text", text}};
  // An empty list leaves the member out instead of sending an empty array. TranscriptRules relies
  // on this for the "cd" result, which counts as definite.
  if (!definite.empty()) result["utterances"] = utterances;
  // The sequence inside the JSON stays 1. The number that varies from frame to frame is the one
  // response_frame puts in the binary header.
  return nlohmann::json{{"code", code}, {"message", ""}, {"sequence", 1}, {"result", result}}.dump();
}

// Flattens a wait to one string so that a whole run compares as a list. "failed:" is a wait that
// returned an error, "error:" is an event the session delivered, and "none" is a wait that ended
// without an event. A partial "ab" with nothing committed reads "partial:ab:0".
std::string shown(const Result<std::optional<AsrStreamEvent>>& r) {
  if (!r.ok()) return "failed:" + r.error();
  if (!*r) return "none";
  const auto& e = **r;
  switch (e.kind) {
    case AsrStreamEvent::Kind::Partial:
      return "partial:" + e.text + ":" + std::to_string(e.committed_chars);
    case AsrStreamEvent::Kind::Completed:
      return "final:" + e.text;
    case AsrStreamEvent::Kind::Error:
      return "error:" + e.text;
  }
  // Reached for a kind outside the three above; it gives the function a value on that path too.
  return "?";
}

// The frames of the binary messages the peer received, in order.
std::vector<ClientFrame> client_frames(const WsPeer& peer) {
  // The peer records a message as its kind, a colon and the data, and "binary:" is 7 characters
  // long. Pings and text messages are passed over. A frame that read_client_frame rejects is left
  // out, but has already failed the test there.
  std::vector<ClientFrame> out;
  for (const auto& m : peer.received())
    if (m.rfind("binary:", 0) == 0)
      if (auto f = read_client_frame(std::string_view(m).substr(7))) out.push_back(std::move(*f));
  return out;
}

// The header names of a raw upgrade request, in order, and their values.
std::vector<std::pair<std::string, std::string>> header_lines(const std::string& raw) {
  // A list of pairs, not a map, because the tests compare the order of the headers and look them
  // up by position.
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(raw);
  std::string line;
  std::getline(in, line);  // the request line
  while (std::getline(in, line)) {
    // getline splits at the line feed, so the carriage return of each CRLF is still at the end.
    // Without this step the blank line would not look empty and the loop would run past the
    // headers.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    const auto colon = line.find(':');
    // Expects "Name: value" with one space: for "Host: x" the colon is at 4 and the value starts
    // at 6.
    out.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  return out;
}

// Common ground for the session tests and, through VolcengineRecordedTest, for the tests of
// finished recordings: one known key, short bounds and connect arguments aimed at a loopback peer.
class VolcengineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected connect log lines contain "mode=none", so they depend on this setting.
    set_mode("none");
    forbidden_in_logs().push_back(kKey);
  }
  // Shorter waits make a silent peer fail a test in seconds. The result is a copy, so a test can
  // tighten further fields without affecting the others.
  static VolcengineLimits limits() {
    VolcengineLimits l;
    l.read = 3s;
    l.config_ack = 3s;
    return l;
  }
  // Picks the path and the streaming flag together. ConfigurationAcknowledgement replaces the
  // endpoint afterwards to show which of the two decides about the wait.
  static VolcengineConnectArgs args(const WsPeer& peer, bool streaming) {
    VolcengineConnectArgs a;
    a.credentials = VolcengineApiKey{kKey};
    a.endpoint = peer.url(streaming ? "/api/v3/sauc/bigmodel_async" : "/api/v3/sauc/bigmodel_nostream");
    a.streaming = streaming;
    // The session must send this value as its Host header; WholeSessionOnTheWire compares the two.
    a.speech_host = "127.0.0.1:" + std::to_string(peer.port());
    return a;
  }
};

// Client and peer move in lockstep: the peer reads one audio frame before each partial, and the
// client waits for that partial before it sends the next chunk. The order of the events is
// therefore fixed, and the recorded frames can be checked by index.
TEST_F(VolcengineTest, WholeSessionOnTheWire) {
  WsPeerScript script;
  script.mode = WsPeerScript::Mode::Handler;
  script.handler = [](WsPeerIo& io) {
    io.read();  // the configuration
    io.write(false, ack_frame());
    io.read();
    io.write(false, response_frame(result_json("ab", {false}), 2));
    io.read();
    io.write(false, response_frame(result_json("abc", {false}), 3));
    // Takes the third audio frame. The empty send and the keepalive must put no message on the
    // wire, or the next read would take an audio frame for the last one and the final text would
    // go out too early.
    io.read();
    io.read();  // the last frame
    // Flag `last` turns sequence 4 into -4, the value expected in the "Received last package" log
    // line.
    io.write(false, response_frame(result_json("abcd", {true}), 4, true));
    io.close(1000, "done");
  };
  WsPeer peer(script);
  log::ScopedCapture capture;
  auto a = args(peer, false);
  a.hotwords = "热词";
  // A small, a negative and the largest positive sample make a mistake in sign or byte order
  // visible: the bytes are 01 00 FE FF FF 7F.
  const std::vector<int16_t> chunk{1, -2, 0x7FFF};
  std::vector<std::string> seen;
  run([&]() -> Task<void> {
    auto opened = co_await volcengine_connect(a, limits());
    if (!opened) {
      seen.push_back("connect:" + opened.error());
      co_return;
    }
    // The reference points into `opened`, which lives in the coroutine until it returns, so it
    // stays valid for all the calls below.
    auto& s = **opened;
    (void)co_await s.send_audio(chunk);
    seen.push_back(shown(co_await s.next_event(std::nullopt)));
    (void)co_await s.send_audio(chunk);
    seen.push_back(shown(co_await s.next_event(std::nullopt)));
    (void)co_await s.send_audio({});  // nothing queued, the count stays
    (void)co_await s.send_audio(chunk);
    (void)co_await s.keepalive(0s);  // no traffic of its own
    // Success adds nothing to `seen`; a failure adds an entry and so breaks the comparison below.
    if (auto st = co_await s.finish(); !st) seen.push_back("finish:" + st.error());
    seen.push_back(shown(co_await s.next_event(std::nullopt)));
    seen.push_back(shown(co_await s.next_event(std::nullopt)));  // the service has closed
    // After the end of the connection a send must be refused with its own text, while a second
    // finish still succeeds.
    auto after = co_await s.send_audio(chunk);
    seen.push_back(after.ok() ? "sent" : after.error());
    seen.push_back((co_await s.finish()).ok() ? "finish ok" : "finish failed");
    // Closed twice on purpose: close must tolerate an ended connection and a repeated call.
    co_await s.close();
    co_await s.close();
  }());
  EXPECT_EQ(seen, (std::vector<std::string>{"partial:ab:0", "partial:abc:0", "final:abcd",
                                            "error:" + std::string(kClosed), "Stream is closed", "finish ok"}));

  auto frames = client_frames(peer);
  // The configuration, three audio chunks and the last frame. The assertion stops the test here,
  // before the fixed indexes below are used.
  ASSERT_EQ(frames.size(), 5u);
  const std::string first = peer.received()[0].substr(7);
  // Byte 1 holds type 1 and flags 1, and the last four bytes are the big-endian sequence 1.
  EXPECT_EQ(first.substr(0, 8), bytes({0x11, 0x11, 0x11, 0x00, 0x00, 0x00, 0x00, 0x01}));
  // The first argument is true here because args(peer, false) chose the no-stream path.
  EXPECT_EQ(frames[0].payload, volcengine_request_json(volcengine_full_client_request(true, "热词")));
  const auto pcm = pcm16_le_bytes(chunk);
  // Audio continues the numbering that the configuration began with 1, so chunks one to three
  // carry 2, 3 and 4. The empty send used up no number.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(frames[i].type, 2);
    EXPECT_EQ(frames[i].flags, 0x1);
    EXPECT_EQ(frames[i].sequence, i + 1);
    EXPECT_EQ(frames[i].payload, std::string(pcm.begin(), pcm.end()));
  }
  const std::string last = peer.received()[4].substr(7);
  // Byte 1 is type 2 with flags 3. The next number would be 5, and the last frame negates it: -5
  // is FF FF FF FB in two's complement.
  EXPECT_EQ(last.substr(0, 8), bytes({0x11, 0x23, 0x11, 0x00, 0xFF, 0xFF, 0xFF, 0xFB}));
  // An empty payload is still gzipped, so the size field holds the length of the gzip wrapper and
  // not 0.
  EXPECT_EQ(read_be32(last, 8), gzip("").size());
  EXPECT_EQ(frames[4].payload, "");

  // The upgrade: the credential, resource and id headers first, the fixed
  // speech host as Host, then the handshake headers.
  auto raw = peer.raw_requests();
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0].rfind("GET /api/v3/sauc/bigmodel_nostream HTTP/1.1\r\n", 0), 0u) << raw[0];
  auto headers = header_lines(raw[0]);
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(h.first);
  EXPECT_EQ(names,
            (std::vector<std::string>{"X-Api-Key", "X-Api-Resource-Id", "X-Api-Request-Id", "X-Api-Connect-Id", "Host",
                                      "Upgrade", "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version"}));
  // Guards the positions used below, since EXPECT_EQ on the names would let the test go on with a
  // shorter list.
  ASSERT_EQ(headers.size(), 9u);
  EXPECT_EQ(headers[0].second, kKey);
  EXPECT_EQ(headers[1].second, "volc.seedasr.sauc.duration");
  // A UUID as text has 36 characters; its version digit follows groups of 8 and 4 digits and two
  // hyphens, which puts it at index 14.
  EXPECT_EQ(headers[2].second.size(), 36u);
  EXPECT_EQ(headers[2].second[14], '4');  // version 4
  EXPECT_NE(headers[2].second, headers[3].second);
  EXPECT_EQ(headers[4].second, a.speech_host);
  // The handshake key is 16 random bytes, and base64 turns those into 24 characters.
  EXPECT_EQ(headers[7].second.size(), 24u);
  EXPECT_TRUE(capture.contains("[VolcengineASR] Connected, status: 101 Switching Protocols, X-Tt-Logid: , reqid: " +
                               headers[2].second + ", connect_id: " + headers[3].second))
      << capture.joined();
  // The count is in bytes: two characters of three UTF-8 bytes each make 6.
  EXPECT_TRUE(capture.contains("[VolcengineASR] Hotwords: provided=true bytes=6"));
  EXPECT_TRUE(capture.contains("[VolcengineASR] Config acknowledged (code=0)"));
  EXPECT_TRUE(capture.contains("[VolcengineASR] Received last package (protocol_sequence=Some(-4))"));
}

// One audio chunk and the last frame, then the peer's scripted frames; the
// events the session yields until Final, Error or the end.
TEST_F(VolcengineTest, TranscriptRules) {
  // The code is a string where a number belongs. The expected error is taken from
  // volcengine_parse_response itself, so the case does not depend on the parser's wording.
  const std::string unreadable = response_frame(R"({"code":"x"})", 2);
  struct Case {
    const char* name;
    bool streaming;
    std::vector<std::string> frames;  // "text:" prefix: a text message
    std::vector<std::string> events;
  };
  // In the streaming case the definite "ab" is kept without an event, and the interim "x" is shown
  // but not kept. The text message is skipped, "cd" without utterances is kept, and "ef" completes
  // "abcdef". The partial reports 0 committed characters even though "ab" is already held.
  const Case cases[] = {
      {"non-streaming: the latest result replaces",
       false,
       {response_frame(result_json("ab", {false}), 2), response_frame(result_json("abc", {false}), 3),
        response_frame(result_json("abcd", {true}), 4, true)},
       {"partial:ab:0", "partial:abc:0", "final:abcd"}},
      {"streaming: definite results join, interim ones only show",
       true,
       {response_frame(result_json("ab", {true}), 2), response_frame(result_json("x", {true, false}), 3),
        "text:ignored", response_frame(result_json("cd"), 4), response_frame(result_json("ef", {true}), 5, true)},
       {"partial:x:0", "final:abcdef"}},
      {"a last response without text hands over what came before",
       true,
       {response_frame(result_json("ab", {true}), 2), response_frame(result_json(""), 3, true)},
       {"final:ab"}},
      {"a last acknowledgement without any result is an empty final",
       false,
       {server_frame(9, 0x3, 1, -3, "")},
       {"final:"}},
      {"a last response still interim ends the session with its text",
       false,
       {response_frame(result_json("ab", {false}), 2), response_frame(result_json("abc", {false}), 3, true)},
       {"partial:ab:0", "final:abc"}},
      {"code 20000000 is success and white space stays",
       false,
       {response_frame(result_json(" a b ", {true}, 20000000), 2, true)},
       {"final: a b "}},
      {"a service code is an error event",
       false,
       {response_frame(result_json("", {}, 45000002), 2)},
       {"error:No valid audio was received. Please record again"}},
      {"an unreadable frame fails one wait, the session goes on",
       false,
       {unreadable, response_frame(result_json("z", {true}), 3, true)},
       {"failed:Failed to parse response: " + volcengine_parse_response(unreadable).error(), "final:z"}},
      {"an error frame fails one wait",
       false,
       {server_frame(15, 0x1, 0, 2, R"({"error":"quota"})", 55000031), response_frame(result_json("z"), 3, true)},
       {"failed:Failed to parse response: Volcengine server is busy. Please try again later", "final:z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsPeerScript script;
    script.mode = WsPeerScript::Mode::Handler;
    const bool nostream = !c.streaming;
    const auto frames = c.frames;
    script.handler = [nostream, frames](WsPeerIo& io) {
      io.read();
      // Connecting waits for an acknowledgement on the no-stream path alone, so the streaming
      // script goes straight on to the audio.
      if (nostream) io.write(false, ack_frame());
      // This read and the next take the audio chunk and the last frame, so the scripted results
      // start after finish has been sent.
      io.read();
      io.read();
      // The first argument of write tells a text message (true) from a binary one (false). The
      // prefix is 5 characters long and is not sent.
      for (const auto& f : frames)
        if (f.rfind("text:", 0) == 0)
          io.write(true, f.substr(5));
        else
          io.write(false, f);
      // Keeps the connection open until the client ends it. Returning early would add a closed
      // connection to what the session sees, and the client's Close frame might go unread.
      while (io.read()) {
      }
    };
    WsPeer peer(script);
    std::vector<std::string> events;
    run([&]() -> Task<void> {
      auto opened = co_await volcengine_connect(args(peer, c.streaming), limits());
      if (!opened) {
        events.push_back("connect:" + opened.error());
        co_return;
      }
      auto& s = **opened;
      // 160 samples are 10 ms at 16 kHz; the content does not matter, because the peer's answers
      // are scripted.
      const std::vector<int16_t> chunk(160, 3);
      (void)co_await s.send_audio(chunk);
      (void)co_await s.finish();
      // The cases expect at most three events, so six waits leave room for a surplus one to show
      // up, and a session that never finishes cannot loop forever.
      for (int i = 0; i < 6; ++i) {
        auto ev = co_await s.next_event(std::nullopt);
        events.push_back(shown(ev));
        // A failed wait does not end the loop: two cases expect the session to deliver its final
        // text after one.
        if (ev.ok() && *ev && (*ev)->kind != AsrStreamEvent::Kind::Partial) break;
      }
      co_await s.close();
    }());
    EXPECT_EQ(events, c.events);
    EXPECT_TRUE(peer.client_close());  // close sent its Close frame
  }
}

TEST_F(VolcengineTest, ConfigurationAcknowledgement) {
  struct Case {
    const char* name;
    const char* path;
    std::function<void(WsPeerIo&)> after_config;
    std::string outcome;
  };
  // The last case sends no acknowledgement at all, so it can reach "open" only if connecting skips
  // the wait. Its path has the model name in the middle, which shows that the name is searched for
  // and not compared as an ending.
  const Case cases[] = {
      {"the service closes", "/api/v3/sauc/bigmodel_nostream", [](WsPeerIo& io) { io.close(1000, "bye"); },
       "WebSocket closed during config"},
      {"a service code", "/api/v3/sauc/bigmodel_nostream",
       [](WsPeerIo& io) { io.write(false, response_frame(result_json("", {}, 45000151), 1)); },
       "Audio format is invalid. Please record again"},
      {"an error frame is only logged; the wait runs out", "/api/v3/sauc/bigmodel_nostream",
       [](WsPeerIo& io) { io.write(false, server_frame(15, 0x1, 0, 1, "boom", 45000001)); },
       "<peer> did not answer in time. Check your network and try again"},
      {"bigmodel_async anywhere in the endpoint: no wait", "/x/bigmodel_async/y", [](WsPeerIo&) {}, "open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsPeerScript script;
    script.mode = WsPeerScript::Mode::Handler;
    auto after = c.after_config;
    script.handler = [after](WsPeerIo& io) {
      io.read();
      after(io);
      while (io.read()) {
      }
    };
    WsPeer peer(script);
    auto a = args(peer, false);  // the endpoint decides, not the flag
    a.endpoint = peer.url(c.path);
    auto l = limits();
    // Bounds the case whose wait has to run out. The error frame in that case does not end the
    // wait, so the timeout text is what comes back.
    l.config_ack = 300ms;
    log::ScopedCapture capture;
    std::string outcome = run([&]() -> Task<std::string> {
      auto opened = co_await volcengine_connect(a, l);
      if (!opened) co_return opened.error();
      co_await (*opened)->close();
      co_return "open";
    }());
    const std::string address = "127.0.0.1:" + std::to_string(peer.port());
    // The peer's port changes from run to run, so its address is replaced by a fixed word before
    // the comparison.
    if (auto at = outcome.find(address); at != std::string::npos) outcome.replace(at, address.size(), "<peer>");
    EXPECT_EQ(outcome, c.outcome);
    // The case is recognised by its name; renaming it would silently drop this check.
    if (std::string(c.name).starts_with("an error frame")) {
      EXPECT_TRUE(capture.contains("[VolcengineASR] Parse error during config ack: Request parameters are invalid"))
          << capture.joined();
    }
  }
}

TEST_F(VolcengineTest, ConnectAttempts) {
  struct Case {
    unsigned status;
    std::chrono::milliseconds deadline;
    size_t attempts;
    std::string text;
  };
  // A 401 is final and gets one attempt, a 503 is retried. With a deadline of 800 ms, the pause of
  // 350 ms would leave at most 450 ms, and the second attempt is not made.
  const Case cases[] = {
      {401, 30s, 1, "Volcengine authentication failed. Check credential settings"},
      {503, 30s, 2, "Volcengine service is temporarily unavailable. Please try again later"},
      {503, 800ms, 1, "Volcengine service is temporarily unavailable. Please try again later"},  // too little left
  };
  for (const auto& c : cases) {
    // Two cases share the status 503, so the deadline is needed to tell them apart in a failure
    // report.
    SCOPED_TRACE(std::to_string(c.status) + " " + std::to_string(c.deadline.count()));
    WsPeerScript script;
    script.mode = WsPeerScript::Mode::Reject;
    script.reject_status = c.status;
    WsPeer peer(script);
    auto l = limits();
    l.deadline = c.deadline;
    log::ScopedCapture capture;
    const auto start = std::chrono::steady_clock::now();
    std::string outcome = run([&]() -> Task<std::string> {
      auto opened = co_await volcengine_connect(args(peer, true), l);
      co_return opened ? std::string("open") : opened.error();
    }());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(outcome, c.text);
    auto raw = peer.raw_requests();
    ASSERT_EQ(raw.size(), c.attempts);
    EXPECT_TRUE(capture.contains("[VolcengineASR] WebSocket connection failed after 2 attempts: " + c.text));
    if (c.attempts == 2) {
      // The pause between the attempts is the lower bound. No upper bound is checked, so a slow
      // machine does not fail the test.
      EXPECT_GE(took, 350ms);
      // Positions 2 and 3 are the request id and the connect id, in the header order that
      // WholeSessionOnTheWire pins down. Each attempt must bring new ones.
      auto first = header_lines(raw[0]);
      auto second = header_lines(raw[1]);
      EXPECT_NE(first[2].second, second[2].second);  // request ids
      EXPECT_NE(first[3].second, second[3].second);  // connect ids
      EXPECT_TRUE(capture.contains("websocket_connect_failed attempt=2/2 mode=none retryable=true raw="));
    } else {
      EXPECT_FALSE(capture.contains("attempt=2/2"));
    }
  }
}

// A first refusal that may be retried, then the upgrade: the session keeps
// the ids of the attempt that succeeded.
TEST_F(VolcengineTest, SecondAttemptRecovers) {
  WsPeerScript script;
  script.mode = WsPeerScript::Mode::Silent;
  // One upgrade is refused with the status below, and the next is accepted by a peer that then
  // stays silent. The test uses the streaming path, where connecting needs no acknowledgement, so
  // the silence does not hold it up.
  script.reject_first = 1;
  script.reject_status = 429;
  WsPeer peer(script);
  log::ScopedCapture capture;
  std::string outcome = run([&]() -> Task<std::string> {
    auto opened = co_await volcengine_connect(args(peer, true), limits());
    if (!opened) co_return opened.error();
    co_await (*opened)->close();
    co_return "open";
  }());
  EXPECT_EQ(outcome, "open");
  auto raw = peer.raw_requests();
  ASSERT_EQ(raw.size(), 2u);
  auto second = header_lines(raw[1]);
  EXPECT_NE(header_lines(raw[0])[2].second, second[2].second);
  EXPECT_TRUE(capture.contains("[VolcengineASR] websocket_connect_recovered attempt=2 mode=none"));
  EXPECT_TRUE(capture.contains("reqid: " + second[2].second + ", connect_id: " + second[3].second)) << capture.joined();
}

TEST_F(VolcengineTest, AttemptTimeoutsAndRefusedRequests) {
  // A listener that never accepts: the upgrade is never answered.
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port. The system completes the TCP connection from the
  // listen queue without an accept, so the time runs out in the upgrade and not in the connect.
  boost::asio::ip::tcp::acceptor mute(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  VolcengineConnectArgs a;
  a.credentials = VolcengineAppIdToken{"app", kKey};
  a.endpoint = "ws://127.0.0.1:" + std::to_string(mute.local_endpoint().port()) + "/api/v3/sauc/bigmodel_async";
  auto l = limits();
  // These bounds leave room for exactly two attempts: 500 ms for the first and 350 ms of pause
  // leave at most 150 ms of the 1000 ms deadline, which is still above the 100 ms floor for a
  // retry.
  l.attempt = 500ms;
  l.deadline = 1000ms;
  l.retry_floor = 100ms;
  log::ScopedCapture capture;
  std::string outcome = run([&]() -> Task<std::string> {
    auto opened = co_await volcengine_connect(a, l);
    co_return opened ? std::string("open") : opened.error();
  }());
  EXPECT_EQ(outcome, "127.0.0.1:" + std::to_string(mute.local_endpoint().port()) +
                         " did not answer in time. Check your network and try again");
  EXPECT_TRUE(capture.contains("websocket_connect_failed attempt=1/2 mode=none retryable=true error=timeout"));
  EXPECT_TRUE(capture.contains("websocket_connect_failed attempt=2/2 mode=none retryable=true error=timeout"));
  // The first attempt has its full bound; the second only what is left of
  // the deadline after the 350 ms pause.
  std::vector<long> bounds;
  // The bound of each attempt is read from its start line in the log. " timeout_ms=" is 12
  // characters long, and stol stops at the first character that is not a digit.
  for (const auto& line : capture.lines()) {
    const auto at = line.find("websocket_connect_start attempt=");
    const auto t = line.find(" timeout_ms=");
    if (at != std::string::npos && t != std::string::npos) bounds.push_back(std::stol(line.substr(t + 12)));
  }
  ASSERT_EQ(bounds.size(), 2u) << capture.joined();
  EXPECT_EQ(bounds[0], 500);
  // At most 150 ms can be left, that is 1000 - 500 - 350, so the value must be below 151.
  EXPECT_LT(bounds[1], 500 - 350 + 1);

  // A request that cannot be built fails at once; a value is named by its
  // header only.
  a.endpoint = "not a uri";
  auto bad_uri = run([&]() -> Task<std::string> { co_return (co_await volcengine_connect(a, l)).error(); }());
  EXPECT_TRUE(bad_uri.starts_with("Invalid WebSocket URI: ")) << bad_uri;
  a.endpoint = "ws://127.0.0.1:1/api/v3/sauc/bigmodel_async";
  // The line break would let the value run on into a header line of its own. The request must be
  // refused, and the message must not repeat the value, which contains the key.
  a.credentials = VolcengineApiKey{std::string(kKey) + "\r\nX-Evil: 1"};
  auto bad_value = run([&]() -> Task<std::string> { co_return (co_await volcengine_connect(a, l)).error(); }());
  EXPECT_EQ(bad_value, "Invalid value of header X-Api-Key");
}

// Sends only queue, so a write that gets stuck cannot be reported by the send that caused it. The
// test pins where it appears instead: once as a failed wait, then as the closed event, then as a
// refused send.
TEST_F(VolcengineTest, StalledPeerWriteTimeout) {
  WsPeerScript script;
  script.mode = WsPeerScript::Mode::Stall;  // never reads after the upgrade
  WsPeer peer(script);
  auto l = limits();
  l.write = 300ms;
  std::vector<std::string> seen;
  run([&]() -> Task<void> {
    auto opened = co_await volcengine_connect(args(peer, true), l);
    if (!opened) {
      seen.push_back("connect:" + opened.error());
      co_return;
    }
    auto& s = **opened;
    // Incompressible audio, far more than the socket buffers hold: every
    // send is only queued.
    std::mt19937 gen(7);
    // One second at 16 kHz, or 32,000 bytes that gzip cannot shrink; 200 of these make about 6.4
    // MB. The fixed seed gives the same noise in each run.
    std::vector<int16_t> noise(16000);
    size_t sent = 0;
    for (int i = 0; i < 200; ++i) {
      for (auto& v : noise) v = static_cast<int16_t>(gen());
      if ((co_await s.send_audio(noise)).ok()) ++sent;
    }
    seen.push_back(std::to_string(sent));
    seen.push_back(shown(co_await s.next_event(std::nullopt)));
    seen.push_back(shown(co_await s.next_event(std::nullopt)));
    auto after = co_await s.send_audio(noise);
    seen.push_back(after.ok() ? "sent" : after.error());
    co_await s.close();
  }());
  // The timeout text is a constant and does not follow the 300 ms set in this test.
  EXPECT_EQ(seen, (std::vector<std::string>{"200", "failed:WebSocket error: WebSocket write timeout (5s)",
                                            "error:" + std::string(kClosed), "Stream is closed"}));
}

TEST_F(VolcengineTest, HeartbeatAndReadTimeout) {
  WsPeerScript script;
  script.mode = WsPeerScript::Mode::Silent;
  WsPeer peer(script);
  auto l = limits();
  // The heartbeat must be well below the read bound: at 100 ms against 400 ms, pings go out before
  // the read timeout ends the session.
  l.heartbeat = 100ms;
  l.read = 400ms;
  std::vector<std::string> seen;
  log::ScopedCapture capture;
  run([&]() -> Task<void> {
    auto opened = co_await volcengine_connect(args(peer, true), l);
    if (!opened) co_return;
    auto& s = **opened;
    // A short allowance gives up without an event; the read bound does not.
    seen.push_back(shown(co_await s.next_event(50ms)));
    seen.push_back(shown(co_await s.next_event(std::nullopt)));
    seen.push_back(shown(co_await s.next_event(std::nullopt)));  // closed: no second wait
    co_await s.close();
  }());
  EXPECT_EQ(seen, (std::vector<std::string>{"none",
                                            "failed:127.0.0.1:" + std::to_string(peer.port()) +
                                                " did not answer in time. Check your network and try again",
                                            "error:" + std::string(kClosed)}));
  EXPECT_TRUE(peer.has_received("ping:"));
  EXPECT_TRUE(capture.contains("[VolcengineASR] Heartbeat ping sent"));
  EXPECT_TRUE(capture.contains("[VolcengineASR] Read timeout (10s)"));
  // After the timeout close does nothing; releasing the session ends the
  // connection.
  EXPECT_TRUE(peer.wait_for_connection_end());
  // Only the configuration frame and the pings went out.
  for (const auto& m : peer.received())
    EXPECT_TRUE(m.rfind("ping:", 0) == 0 || m == peer.received()[0]) << m.substr(0, 20);
}

// A dictation with Volcengine chosen: the entry opens the session against
// the speech host it was given, the front streams the recording, finishes
// and hands over the final text.
TEST_F(VolcengineTest, DictationThroughTheFront) {
  WsPeerScript script;
  script.mode = WsPeerScript::Mode::Handler;
  // Answers after the last frame and not after a fixed number of chunks, so the script does not
  // depend on how the front cuts the audio.
  script.handler = [](WsPeerIo& io) {
    io.read();  // the configuration
    io.write(false, ack_frame());
    std::string heard;
    for (;;) {
      auto m = io.read();
      if (!m) return;
      auto f = read_client_frame(m->data);
      if (!f) return;
      if (f->flags == 0x3) break;
    }
    io.write(false, response_frame(result_json("你好世界", {true}), 9, true));
    while (io.read()) {
    }
  };
  // With a certificate the peer speaks TLS; the client side has to trust the same test authority,
  // which the options below arrange.
  WsPeer peer(script, &test_ca());
  CloudAsrRegistry registry;
  LiveProviderOptions options;
  options.volcengine = limits();
  options.volcengine_host = "127.0.0.1:" + std::to_string(peer.port());
  options.ws = trusting_test_ca();
  register_live_providers(registry, options);
  FrontContext ctx;
  ctx.blocking = std::make_shared<BlockingPool>();
  // A plain pointer: the registry has to outlive the spawned session, which is joined further down
  // while the registry is still in scope.
  ctx.registry = &registry;
  ctx.timings.second = 100ms;
  StreamingAsrRequest request;
  request.settings.asr.provider = "volcengine";
  request.settings.asr.volcengine.app_id = "app-id";
  request.settings.asr.volcengine.access_token = std::string(kKey);
  request.settings.asr.volcengine.model = "bigmodel_nostream";
  auto audio = std::make_shared<audio::LiveAudioChannel>(100);
  // 9,600 samples are 200 ms at 48 kHz. All four blocks are queued before the session starts, well
  // within the channel's 100.
  for (int i = 0; i < 4; ++i) audio->try_send(audio::CapturedAudio{std::vector<int16_t>(9600, 300), std::nullopt});
  auto buffer = std::make_shared<StreamingAudioBuffer>();
  auto [stop_sender, stop_signal] = make_streaming_stop_signal();
  auto task = runtime().spawn(cloud_streaming_session(audio, request, buffer, std::move(stop_signal), ctx));
  // The stop comes while recorded blocks may still be waiting. The sample count below proves that
  // they are sent before the last frame and not dropped.
  stop_sender.send("keyboard_presshold");
  auto r = task.join(20s);
  ASSERT_TRUE(r && r->ok());
  // The failure message is evaluated only when the assertion fails. Otherwise std::get would ask
  // for the alternative that the variant does not hold, and would throw.
  ASSERT_TRUE(std::holds_alternative<StreamingOutcome>(**r)) << std::get<StreamingFailure>(**r).message;
  EXPECT_EQ(std::get<StreamingOutcome>(**r).text, "你好世界");
  auto frames = client_frames(peer);
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[0].payload, volcengine_request_json(volcengine_full_client_request(true, std::nullopt)));
  size_t samples = 0;
  // Leaves out the configuration at the front and the last frame at the back. Each sample is two
  // bytes.
  for (size_t i = 1; i + 1 < frames.size(); ++i) samples += frames[i].payload.size() / 2;
  EXPECT_EQ(samples, 4u * 3200);  // four 200 ms blocks at 16 kHz
  EXPECT_EQ(frames.back().flags, 0x3);
  auto raw = peer.raw_requests();
  ASSERT_EQ(raw.size(), 1u);
  // With an app id and token, two headers take the place of X-Api-Key at the start of the request.
  EXPECT_EQ(raw[0].rfind("GET /api/v3/sauc/bigmodel_nostream HTTP/1.1\r\nX-Api-App-Key: app-id\r\nX-Api-Access-Key: " +
                             std::string(kKey) + "\r\n",
                         0),
            0u)
      << raw[0];
  // The registry entry is there for dictation; one already there stays.
  auto fake = std::make_shared<CloudAsrProvider>("volcengine");
  CloudAsrRegistry other;
  // Registering after this must not replace the provider already held under the same name; the
  // lookup compares the pointers.
  other.add(fake);
  register_live_providers(other);
  EXPECT_EQ(other.find("volcengine"), fake);
}

// ---------------------------------------------------------------- finished recordings

TEST(VolcengineRecordedWait, ThirtySecondsOrOneAndAHalfTimesTheAudio) {
  // Counts are samples at 16 kHz and partial seconds round up. 320,000 samples are 20 s, and 20 x
  // 1.5 is exactly the minimum of 30; one more sample gives 31. 480,000 samples are 30 s and give
  // 45.
  const std::pair<size_t, uint64_t> cases[] = {{0, 30},      {160000, 30},       {320000, 30},          {320001, 31},
                                               {480000, 45}, {16000 * 100, 150}, {16000 * 300 + 1, 451}};
  for (const auto& [samples, secs] : cases) EXPECT_EQ(volcengine_recorded_wait_secs(samples), secs) << samples;
}

// A Volcengine service over TLS for finished recordings: acknowledges the
// configuration on the no-stream path, reads the audio until the last frame,
// then plays `after_last`.
class VolcengineRecordedTest : public VolcengineTest {
 protected:
  static WsPeerScript service(std::vector<std::string> after_last) {
    WsPeerScript script;
    script.mode = WsPeerScript::Mode::Handler;
    script.handler = [after_last](WsPeerIo& io) {
      auto first = io.read();  // the configuration
      if (!first) return;
      auto config = read_client_frame(first->data);
      if (!config) return;
      // The configuration itself tells which path the client chose, so one script serves both: an
      // acknowledgement goes out only where the client waits for it.
      if (nlohmann::json::parse(config->payload)["request"]["enable_nonstream"] == true) io.write(false, ack_frame());
      for (;;) {
        auto m = io.read();
        if (!m) return;
        auto f = read_client_frame(m->data);
        // An unreadable frame also ends the reading. read_client_frame has already failed the test
        // by then, and going on to the answers keeps the client from hanging.
        if (!f || f->flags == 0x3) break;
      }
      for (const auto& f : after_last) io.write(false, f);
      // Staying connected matters most with an empty `after_last`: the client must then run into
      // its own wait and not into a closed connection.
      while (io.read()) {
      }
    };
    return script;
  }
  static VolcengineRecordedOptions options(const WsPeer& peer) {
    VolcengineRecordedOptions o;
    o.limits = limits();
    o.ws = trusting_test_ca();
    o.speech_host = "127.0.0.1:" + std::to_string(peer.port());
    // Shrinks the second by which the wait is counted: the minimum of 30 becomes 300 ms, so the
    // timeout case ends quickly.
    o.second = 10ms;
    return o;
  }
  // Runs one whole transcription to its end and gives the text or the error as one string. The
  // sample count is at 48 kHz, while the wire carries 16 kHz, a third as many.
  static std::string outcome(const WsPeer& peer, size_t samples_48k, const std::string& model,
                             VolcengineRecordedOptions o, std::vector<std::string> terms = {}) {
    std::vector<int16_t> samples(samples_48k, 500);
    auto r = run(transcribe_volcengine_batch(std::move(samples), VolcengineApiKey{kKey}, model, std::move(terms), o));
    return r ? "text:" + *r : "error:" + r.error();
  }
};

TEST_F(VolcengineRecordedTest, SentInHalfSecondChunksWithTheDictionaryAsHotwords) {
  WsPeer peer(service({response_frame(result_json("你好", {false}), 2),
                       response_frame(result_json("你好世界", {true}), 3, true)}),
              &test_ca());
  log::ScopedCapture capture;
  // 3.2 s at 48 kHz: 51,200 samples at 16 kHz, six chunks of 8,000 and one of 3,200.
  EXPECT_EQ(outcome(peer, 153600, "bigmodel_nostream", options(peer), {"火山", "Dovize"}), "text:你好世界");
  auto frames = client_frames(peer);
  // The configuration, seven audio chunks and the last frame.
  ASSERT_EQ(frames.size(), 9u);
  EXPECT_EQ(frames[0].payload,
            volcengine_request_json(volcengine_full_client_request(true, R"({"hotwords":["火山","Dovize"]})")));
  std::vector<size_t> sizes;
  for (size_t i = 1; i < frames.size(); ++i) sizes.push_back(frames[i].payload.size());
  // Sizes are in bytes, two for each sample: 16,000 bytes are half a second, the remaining 3,200
  // samples make 6,400, and the last frame carries no audio.
  EXPECT_EQ(sizes, (std::vector<size_t>{16000, 16000, 16000, 16000, 16000, 16000, 6400, 0}));
  EXPECT_EQ(frames.back().flags, 0x3);
  ASSERT_EQ(peer.raw_requests().size(), 1u);
  EXPECT_EQ(peer.raw_requests()[0].rfind("GET /api/v3/sauc/bigmodel_nostream HTTP/1.1\r\n", 0), 0u);
  EXPECT_TRUE(peer.client_close());  // closed after the final text
  EXPECT_TRUE(capture.contains("[VolcengineASR] Using 2 hotwords for enhanced recognition"));
  EXPECT_TRUE(capture.contains("[VolcengineASR] Sending 51200 samples (3.2s audio) in 7 chunks"));
  // Counted in characters: the partial text has two, although it takes six bytes in UTF-8.
  EXPECT_TRUE(capture.contains("[VolcengineASR] Partial result: 2 chars"));
  EXPECT_TRUE(capture.contains("[VolcengineASR] Audio sent, waiting for transcription result..."));
}

TEST_F(VolcengineRecordedTest, ModelChoosesTheEndpointAndOutcomesGiveTheirTexts) {
  struct Case {
    const char* name;
    std::string model;
    std::vector<std::string> after_last;
    std::string path;
    std::string outcome;
  };
  // Only the exact name "bigmodel_nostream" leads to the no-stream path; the same name with spaces
  // around it goes to the streaming one. The expected errors also keep three endings apart: an
  // error event, a failed read and a wait that ran out.
  const Case cases[] = {
      {"another model streams",
       "bigmodel",
       {response_frame(result_json("ab", {true}), 2, true)},
       "/api/v3/sauc/bigmodel_async",
       "text:ab"},
      {"the model is compared untrimmed",
       " bigmodel_nostream ",
       {response_frame(result_json("c", {true}), 2, true)},
       "/api/v3/sauc/bigmodel_async",
       "text:c"},
      {"an error after a partial ends the wait with the error",
       "bigmodel_nostream",
       {response_frame(result_json("part", {false}), 2), response_frame(result_json("", {}, 45000002), 3)},
       "/api/v3/sauc/bigmodel_nostream",
       "error:Volcengine transcription error: No valid audio was received. Please record again"},
      {"an unreadable frame is a failed read",
       "bigmodel_nostream",
       {server_frame(15, 0x1, 0, 2, "x", 55000031)},
       "/api/v3/sauc/bigmodel_nostream",
       "error:Volcengine transcription failed: Failed to parse response: Volcengine server is busy. Please try again "
       "later"},
      {"no answer within the wait",
       "bigmodel_nostream",
       {},
       "/api/v3/sauc/bigmodel_nostream",
       "error:Volcengine transcription timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsPeer peer(service(c.after_last), &test_ca());
    auto o = options(peer);
    o.limits.read = 20s;  // the wait of the body runs out first
    // 4,800 samples are a tenth of a second, so the wait is the minimum of 30 shortened seconds,
    // 300 ms, far below the read bound of 20 s.
    EXPECT_EQ(outcome(peer, 4800, c.model, o), c.outcome);
    ASSERT_EQ(peer.raw_requests().size(), 1u);
    EXPECT_EQ(peer.raw_requests()[0].rfind("GET " + c.path + " HTTP/1.1\r\n", 0), 0u) << peer.raw_requests()[0];
    EXPECT_TRUE(peer.wait_for_connection_end());
  }
}

// The registry entry takes finished recordings (the batch road, the
// history's retry and the speed test), at any rate.
TEST_F(VolcengineRecordedTest, EntryRecognisesARecordingAtAnyRate) {
  WsPeer peer(service({response_frame(result_json("entry text", {true}), 2, true)}), &test_ca());
  LiveProviderOptions o;
  o.volcengine = limits();
  o.volcengine_host = "127.0.0.1:" + std::to_string(peer.port());
  o.ws = trusting_test_ca();
  o.recorded_second = 10ms;
  CloudAsrRegistry registry;
  register_live_providers(registry, o);
  // Holds the model but no credentials. They come with the request, which is why clearing them
  // there is enough to get the configuration error below.
  config::AppConfig settings;
  settings.asr.volcengine.model = "bigmodel_nostream";
  const std::vector<int16_t> samples(16000, 200);  // one second at 16 kHz
  RecordedAudioRequest request;
  request.provider = "volcengine";
  request.samples = samples;
  request.sample_rate = 16000;
  request.config = &settings;
  request.volcengine = VolcengineAppIdToken{"app-id", kKey};
  auto r = registry.find("volcengine")->recognise_recorded(request);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "entry text");
  size_t sent = 0;
  // Counts audio frames and skips the configuration. The last frame has the same type but an empty
  // payload, so it adds nothing. A recording already at 16 kHz must arrive with its sample count
  // unchanged.
  for (const auto& f : client_frames(peer))
    if (f.type == 2) sent += f.payload.size() / 2;
  EXPECT_EQ(sent, 16000u);
  request.volcengine.reset();
  EXPECT_EQ(registry.find("volcengine")->recognise_recorded(request).error(),
            "Please configure Volcengine API Key or App ID + Access Token");
}

}  // namespace
}  // namespace dovize::asr::cloud::testing

// The environment is registered before the run so that it encloses all the tests. GoogleTest takes
// ownership of it, so it is not deleted here.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new dovize::asr::cloud::testing::WholeRunLog);
  return RUN_ALL_TESTS();
}
