// The member recognition service against a loopback stand-in over TLS: the
// speech token and the socket address, the handshake, the streaming session,
// the batch run and the registry entry.
#include "asr/cloud/member_asr.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "asr/cloud/member_asr_provider.hpp"
#include "peers/faulty_http_peer.hpp"
#include "peers/member_peer.hpp"
#include "ws_test_support.hpp"

namespace dovize::asr::cloud::testing {
namespace {

using dovize::testing::MemberPeer;
using dovize::testing::MemberSocketScript;
using dovize::testing::Route;
using dovize::testing::WsPeerIo;
using namespace member;

// The socket address takes its scheme from the API base and, for hosts inside the domain suffix,
// its host too. The port, path and query of the given address survive, and text that is not a ws
// or wss URL comes back untouched.
TEST(MemberAddress, RulesOfTheSocketAddress) {
  const std::string api = "https://api.dovize.app";
  struct Case {
    const char* address;
    const char* want;
  };
  // The suffix passed below is ".dovize.app" with its leading dot, which decides two rows:
  // asr-3.dovize.app ends with it and becomes api.dovize.app, while evil-dovize.app ends with
  // "dovize.app" but not with the dot, so it counts as a foreign host and stays as it is.
  const Case cases[] = {
      {"ws://api.dovize.app/v1/speech/ws?token=t", "wss://api.dovize.app/v1/speech/ws?token=t"},
      {"wss://asr-3.dovize.app/v1/speech/ws?token=t", "wss://api.dovize.app/v1/speech/ws?token=t"},
      {"ws://asr-3.dovize.app:8443/x", "wss://api.dovize.app:8443/x"},
      {"wss://asr.example.com/v1/speech/ws?token=t", "wss://asr.example.com/v1/speech/ws?token=t"},
      {"wss://evil-dovize.app/x", "wss://evil-dovize.app/x"},
      {"not a url", "not a url"},
      {"http://x", "http://x"},
  };
  // The capture has to exist before the loop runs, because the log checks after the loop look at
  // lines written by these calls.
  log::ScopedCapture capture;
  for (const auto& c : cases) EXPECT_EQ(member_asr_ws_url(c.address, api, ".dovize.app"), c.want) << c.address;
  EXPECT_TRUE(
      capture.contains("[ASR] DarovorurevuMember: rewriting Dovize WS host from asr-3.dovize.app to api.dovize.app"));
  // A host outside the suffix is left alone silently, so its name must not turn up in a rewrite
  // line.
  EXPECT_FALSE(capture.contains("asr.example.com"));
  // An API host outside the domain rewrites nothing.
  EXPECT_EQ(member_asr_ws_url("wss://asr-3.dovize.app/x", "https://127.0.0.1:9", ".dovize.app"),
            "wss://asr-3.dovize.app/x");

  // With an https base the default address is wss, and traceId is appended after the token when
  // one is given.
  EXPECT_EQ(member_default_ws_url(api, "tok-1.A_b", std::string("tr-1")),
            "wss://api.dovize.app/v1/speech/ws?token=tok-1.A_b&traceId=tr-1");
  // An http base gives ws, its explicit port is kept, and an absent trace id leaves out the whole
  // traceId parameter rather than sending it empty.
  EXPECT_EQ(member_default_ws_url("http://127.0.0.1:5", "tok", std::nullopt),
            "ws://127.0.0.1:5/v1/speech/ws?token=tok");
  // A token that is not plain URL text stays one query value.
  EXPECT_EQ(member_default_ws_url(api, "a&b=c d", std::string("t#1")),
            "wss://api.dovize.app/v1/speech/ws?token=a%26b%3Dc+d&traceId=t%231");
}

// The front sends hotwords as bare strings and the context under its own key names; the socket
// wants word objects and different keys. Both conversions pass an absent value through as absent.
TEST(MemberAddress, FrontHotwordsAndContextInTheSocketsForm) {
  // Each string becomes an object with a "word" key. The second entry holds an escaped quote,
  // which has to be escaped again on output or the result would not be valid JSON.
  EXPECT_EQ(member_hotwords_from_list_text(std::string(R"({"hotwords":["A","引号\""]})")),
            R"({"hotwords":[{"word":"A"},{"word":"引号\""}]})");
  // Text already in the socket's form must come back byte for byte, so that converting twice does
  // no harm.
  const std::string already = R"({"hotwords":[{"word":"A"}]})";
  EXPECT_EQ(member_hotwords_from_list_text(already), already);
  EXPECT_EQ(member_hotwords_from_list_text(std::nullopt), std::nullopt);

  // "revision" goes out as "voice_input_revision", and "enabled":true appears although the front
  // did not send it: the presence of a context is what enables correction.
  auto c = member_context_from_front(nlohmann::ordered_json{
      {"revision", "1.4"}, {"organize_level", "light"}, {"dictionary", "- a"}, {"personal_preference", "brief"}});
  ASSERT_TRUE(c);
  EXPECT_EQ(member_correction_context_json(*c),
            R"({"enabled":true,"voice_input_revision":"1.4","organize_level":"light","dictionary":"- a",)"
            R"("personal_preference":"brief"})");
  EXPECT_FALSE(member_context_from_front(std::nullopt));
}

// GoogleTest builds a new fixture for each test, so the peer's recorded requests, upgrades and
// frames start empty and the tests can check absolute counts.
class MemberAsrTest : public ::testing::Test {
 protected:
  // The log checks below look for mode=none and proxy_mode=none, so the mode is set before a test
  // makes its first connection.
  void SetUp() override { set_mode("none"); }
  // The API base is the loopback peer, which lies outside the domain suffix, so no host is
  // rewritten in these tests. The certificate authority is the one the peer is built with, and the
  // 1500 ms limits keep the cases that wait out a silent peer short.
  MemberAsrOptions options() const {
    MemberAsrOptions o;
    o.api_base = peer.base();
    o.domain_suffix = ".dovize.app";
    o.ca_file = test_ca().ca_file();
    o.limits.confirmation = 1500ms;
    o.limits.readiness = 1500ms;
    o.limits.ready_wait = 1500ms;
    o.limits.result = 1500ms;
    return o;
  }
  // The blanks around "zh" are deliberate: the configuration checks expect "zh", so they also
  // prove that the language is trimmed before it is sent.
  static MemberConnectRequest request() {
    MemberConnectRequest r;
    r.session_token = "session-secret-1";
    r.model_id = "dovize-asr";
    r.language = " zh ";
    r.trace_id = "trace-1";
    return r;
  }
  // The handshake's outcome: "Ready", "Buffering" or the error text.
  std::string connect(MemberConnectRequest r) {
    // The lambda is a temporary whose captures the coroutine reads through its closure. It lives
    // until the end of the full expression, and run returns only with the coroutine's result, so
    // the references stay valid; storing the task and running it later would leave them dangling.
    return run([&]() -> Task<std::string> {
      auto c = co_await member_asr_connect(r, options());
      if (!c) co_return c.error();
      // The readiness name is copied out before the connection is moved into the close call, after
      // which c must not be read.
      std::string out(readiness_name(c->readiness));
      co_await member_asr_close_session(std::move(*c));
      co_return out;
    }());
  }
  std::string connect() { return connect(request()); }

  MemberPeer peer{test_ca()};
};

// This follows one handshake from end to end: the token request with its headers and body, the
// upgrade address built from the reply, the configuration message and the log lines for each
// stage.
TEST_F(MemberAsrTest, TokenRequestAndTheDefaultAddress) {
  log::ScopedCapture capture;
  EXPECT_EQ(connect(), "Ready");
  auto tokens = peer.token_requests();
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].method, "POST");
  EXPECT_EQ(tokens[0].target, "/v1/speech/token");
  EXPECT_EQ(tokens[0].header("authorization"), "Bearer session-secret-1");
  EXPECT_EQ(tokens[0].header("content-type"), "application/json");
  EXPECT_EQ(tokens[0].header("x-trace-id"), "trace-1");
  EXPECT_EQ(tokens[0].body, R"({"model":"dovize-asr"})");
  // No wsUrl in the reply: the API base's socket with the token and the service's trace id.
  EXPECT_EQ(peer.upgrades(), std::vector<std::string>{"/v1/speech/ws?token=tok-1&traceId=trace-srv"});
  EXPECT_EQ(peer.configs(), std::vector<std::string>{R"({"type":"config","language":"zh"})"});
  EXPECT_TRUE(capture.contains("token_http_response path=/v1/speech/token status=200 OK"));
  EXPECT_TRUE(capture.contains("retry=false"));
  EXPECT_TRUE(capture.contains("token_ready path=/v1/speech/token"));
  EXPECT_TRUE(capture.contains("has_ws_url=false"));
  EXPECT_TRUE(capture.contains("[ASR] DarovorurevuMember: connected, sessionId=s-1"));
  EXPECT_TRUE(capture.contains("websocket_connect_success"));
  EXPECT_TRUE(capture.contains("status=101 Switching Protocols"));
  EXPECT_TRUE(capture.contains("[ASR] DarovorurevuMember: readiness=Ready"));
  EXPECT_TRUE(capture.contains("has_hotwords=false has_language=true has_member_correction=false"));
  // Neither the login token, sent in the authorization header, nor the speech token, sent in the
  // socket's query, may reach the log. The upgrade address contains the latter, so logging that
  // address whole would fail here.
  EXPECT_FALSE(capture.contains("session-secret-1"));
  EXPECT_FALSE(capture.contains("tok-1"));

  // Blank model and trace id: no body and no trace header.
  auto r = request();
  // Two spaces count as no model, just as one space counts as no trace id; the request then has an
  // empty body instead of a JSON object with a blank name.
  r.model_id = "  ";
  r.trace_id = " ";
  r.language = "";
  EXPECT_EQ(connect(r), "Ready");
  tokens = peer.token_requests();
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[1].body, "");
  EXPECT_EQ(tokens[1].headers.count("x-trace-id"), 0u);
  EXPECT_EQ(peer.configs().back(), R"({"type":"config"})");
}

// A refused or unreadable token reply ends the handshake before any upgrade, with a text chosen
// from the status and, for a 403, from the error code in the body.
TEST_F(MemberAsrTest, RefusedTokenRequestsOpenNoSocket) {
  struct Case {
    Route route;
    std::string want;
  };
  // The two 403 rows differ in their body: a JSON quota_exceeded code selects the quota text,
  // while an HTML page has no code to read and falls back to the general access text. The 200 rows
  // fail as well, one for a missing token and one for not being JSON.
  const Case cases[] = {
      {{401, R"({"error":"expired"})"}, "AUTH_EXPIRED: Login expired. Please sign in again"},
      {{403, R"({"error":"quota_exceeded"})"}, "QUOTA_EXCEEDED: Monthly speech recognition quota is used up"},
      {{403, "<html>no</html>", "text/html"}, "Access denied. Check your account status and speech recognition quota"},
      {{503, "{}"}, "Server error. Please try again later"},
      {{200, R"({"wsUrl":"wss://x"})"}, "Failed to parse token response: "},
      {{200, "not json"}, "Failed to parse token response: "},
  };
  log::ScopedCapture capture;
  for (const auto& c : cases) {
    peer.set_token(c.route);
    const std::string got = connect();
    EXPECT_TRUE(got.starts_with(c.want)) << got;
    // A wanted text ending in ": " is a prefix that the parser's own message follows. That message
    // is not pinned down, but it must not be empty.
    if (c.want.ends_with(": ")) {
      EXPECT_GT(got.size(), c.want.size()) << "the reader's text follows";
    }
  }
  EXPECT_TRUE(peer.upgrades().empty());
  // One request each: a refusal is not a second attempt.
  EXPECT_EQ(peer.token_requests().size(), std::size(cases));
  EXPECT_TRUE(capture.contains("[ASR] DarovorurevuMember: speech token rejected with 401, treating as auth expired"));
  EXPECT_TRUE(capture.contains("status=401 Unauthorized"));
}

// A connection dropped without an answer is a transport failure and is retried once, unlike an
// HTTP refusal, which is an answer and final.
TEST_F(MemberAsrTest, AResetTokenRequestIsSentOnceMore) {
  Route reset;
  reset.drop_first = 1;
  peer.queue_token(reset);
  log::ScopedCapture capture;
  EXPECT_EQ(connect(), "Ready");
  EXPECT_EQ(peer.token_requests().size(), 2u);
  // The comparison yields a bool that is added as 0 or 1, so this counts matching lines and
  // catches a retry that is logged twice, which a plain contains check would miss.
  size_t retries = 0;
  for (const auto& line : capture.lines())
    retries += line.find("[DarovorurevuMemberAsrToken] transport_retry provider=darovorurevu_api proxy_mode=none") !=
               std::string::npos;
  EXPECT_EQ(retries, 1u);
  EXPECT_TRUE(capture.contains("retry=true"));
  // The closing parenthesis matters: the path= field logs the bare path legitimately, while the
  // path followed by a parenthesis would come from a URL quoted inside an error text.
  EXPECT_FALSE(capture.contains("/v1/speech/token)")) << "no URL in the retry line";

  // Both sends reset: the network text of the second failure.
  Route r1, r2;
  // Two queued drops use up the first send and its retry. The total then goes from 2 to 4, which
  // shows that no third send follows.
  r1.drop_first = r2.drop_first = 1;
  peer.queue_token(r1);
  peer.queue_token(r2);
  const std::string got = connect();
  EXPECT_TRUE(got.starts_with("Failed to get speech recognition token: ")) << got;
  EXPECT_EQ(peer.token_requests().size(), 4u);
}

// The token request against a service that stalls, drips or breaks off:
// each ends within its limit with the network's text, and the next request
// is answered. The one retry of a transport failure shares the limit: a
// peer that used it all up is not asked again.
TEST_F(MemberAsrTest, EachPeerFaultEndsTheTokenRequestWithinItsLimit) {
  using dovize::testing::HttpFault;
  dovize::testing::FaultyHttpPeer service({200, "application/json", R"({"token":"tok-9","traceId":"t"})", ""});
  MemberAsrOptions o = options();
  o.api_base = service.url("");
  // This short limit covers the first send and its retry together, so a fault that stalls until
  // the limit leaves no time to ask again.
  o.limits.deadline = 500ms;
  for (HttpFault fault : dovize::testing::kHttpFaults) {
    SCOPED_TRACE(dovize::testing::http_fault_name(fault));
    service.set_fault(fault);
    // One service is shared by all the faults, so requests are counted as a difference from this
    // value.
    const auto before = service.requests();
    const auto start = std::chrono::steady_clock::now();
    const std::string got = run([&]() -> Task<std::string> {
      auto token = co_await request_speech_token(request(), o);
      co_return token ? "ok" : token.error();
    }());
    // The bound is far above the 500 ms limit on purpose: it catches a request that hangs without
    // failing on a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    // The two mid-body faults break the connection and so fail at once, leaving time for the
    // retry, hence up to two requests. The remaining faults hold the request until the limit,
    // hence exactly one request and the timeout text.
    const bool timed_out = fault != HttpFault::close_mid_body && fault != HttpFault::reset_mid_body;
    if (timed_out)
      EXPECT_EQ(service.requests() - before, 1u);
    else
      EXPECT_LE(service.requests() - before, 2u);
    EXPECT_EQ(got, std::string("Failed to get speech recognition token: ") +
                       (timed_out ? "Connection timed out; check your network" : "Network request failed"));
  }
  // With the fault removed the same service must answer, which shows that the failed requests left
  // nothing behind that blocks the next one.
  service.set_fault(HttpFault::none);
  auto token = run([&]() -> Task<Result<SpeechToken>> { co_return co_await request_speech_token(request(), o); }());
  ASSERT_TRUE(token) << token.error();
  EXPECT_EQ(token->trace_id, "t");
}

// A 503 on the upgrade is retryable and a 404 is not. The second attempt repeats the token request
// too, so token requests and upgrades rise together.
TEST_F(MemberAsrTest, UpgradeRefusalsAndTheSecondAttempt) {
  peer.set_token({200, peer.token_body()});
  MemberSocketScript busy;
  busy.reject_status = 503;
  // With 1 the peer refuses the first upgrade and accepts the next; the -1 used further down
  // refuses them without end.
  busy.reject_first = 1;
  peer.set_script(busy);
  log::ScopedCapture capture;
  EXPECT_EQ(connect(), "Ready");
  EXPECT_EQ(peer.token_requests().size(), 2u) << "each attempt asks for a new token";
  EXPECT_EQ(peer.upgrades().size(), 2u);
  EXPECT_TRUE(capture.contains("websocket_connect_failed attempt=1/2 mode=none"));
  EXPECT_TRUE(capture.contains("retryable=true error=HTTP error: 503 Service Unavailable"));
  EXPECT_TRUE(capture.contains("[ASR] DarovorurevuMember: websocket_connect_recovered attempt=2 mode=none"));

  MemberSocketScript missing;
  missing.reject_status = 404;
  missing.reject_first = -1;
  peer.set_script(missing);
  EXPECT_EQ(connect(), "WebSocket connection failed: HTTP error: 404 Not Found");
  // The count rises from 2 to 3, a single attempt: a retry after the 404 would have made it 4.
  EXPECT_EQ(peer.token_requests().size(), 3u);
  EXPECT_EQ(peer.upgrades().size(), 3u);

  // Too little time left for a second attempt: the floor is the whole
  // deadline, so whatever the first attempt took, no second one starts.
  peer.set_script(busy);
  // With endless refusals the upgrade count tells whether a second attempt ran: 4 means one more
  // than before, 5 would mean two more.
  busy.reject_first = -1;
  peer.set_script(busy);
  auto o = options();
  o.limits.deadline = 10s;
  o.limits.second_attempt_floor = 10s;
  const std::string got = run([&]() -> Task<std::string> {
    auto c = co_await member_asr_connect(request(), o);
    co_return c ? std::string("open") : c.error();
  }());
  EXPECT_EQ(got, "WebSocket connection failed: HTTP error: 503 Service Unavailable");
  EXPECT_EQ(peer.upgrades().size(), 4u);
}

// Each row scripts what the peer says before and after the configuration message. The same kind of
// fault gives a different text in each phase, so a user-visible error shows which phase failed.
TEST_F(MemberAsrTest, ConfirmationAndReadinessOutcomes) {
  peer.set_token({200, peer.token_body()});
  struct Case {
    std::vector<std::string> opening;
    std::vector<std::string> after_config;
    std::string want;
  };
  const std::string connected = R"({"type":"connected","sessionId":"s-9"})";
  // Points to watch in the rows: an unexpected first message such as "hello" is logged and the
  // handshake goes on; "status" is skipped while waiting for readiness; an empty error code leaves
  // out the parentheses; and an empty list makes the client wait out the limit of that phase.
  const Case cases[] = {
      {{R"({"type":"error","message":"denied"})"}, {}, "Connection rejected: denied"},
      {{"not json"}, {}, "Failed to parse message: "},
      {{R"({"type":"hello"})"}, {R"({"type":"ready"})"}, "Ready"},
      {{connected}, {R"({"type":"status"})", R"({"type":"buffering_ready"})"}, "Buffering"},
      {{connected}, {R"({"type":"final","isFinal":true})"}, "Speech recognition ended before audio upload completed"},
      {{connected}, {R"({"type":"error","code":"E1","message":"bad"})"}, "Speech recognition error: bad (E1)"},
      {{connected}, {R"({"type":"error","code":"","message":"bad"})"}, "Speech recognition error: bad"},
      {{connected}, {"{"}, "Failed to parse speech recognition service readiness: "},
      {{}, {}, "Timed out waiting for connection confirmation"},
      {{connected}, {}, "Timed out waiting for the speech recognition service to become ready"},
  };
  log::ScopedCapture capture;
  for (const auto& c : cases) {
    MemberSocketScript s;
    s.opening = c.opening;
    s.after_config = c.after_config;
    peer.set_script(s);
    const std::string got = connect();
    EXPECT_TRUE(got.starts_with(c.want)) << got;
  }
  EXPECT_TRUE(capture.contains("[ASR] DarovorurevuMember: unexpected first message type: hello"));
  EXPECT_TRUE(capture.contains("[ASR] DarovorurevuMember: ignoring message while waiting for readiness: status"));
  EXPECT_TRUE(capture.contains("[ASR] DarovorurevuMember: readiness=Buffering"));
  // A close frame in place of the confirmation is passed over: the
  // configuration then finds the socket closed.
  MemberSocketScript closing;
  // A handler conducts the conversation itself, so here no confirmation is sent before the close.
  closing.handler = [](WsPeerIo& io) { io.close(1000, ""); };
  peer.set_script(closing);
  const std::string got = connect();
  EXPECT_TRUE(got.starts_with("Failed to send config message: ")) << got;
}

// A configuration above 245760 bytes first loses its hotwords, keeping language and correction
// context. If it is still too large the handshake fails, since the context is not cut down
// silently.
TEST_F(MemberAsrTest, TheConfigurationSizeLimit) {
  peer.set_token({200, peer.token_body()});
  auto r = request();
  // 250000 bytes of hotwords exceed the limit on their own, so dropping them is enough to bring
  // the message under it.
  r.hotwords = std::string(250000, 'h');
  r.correction = MemberCorrectionContext{true,         "1.4",        std::string("light"), std::string("- 词"),
                                         std::nullopt, std::nullopt, std::nullopt};
  // The same message is built here to learn its exact size for the log check. The language must be
  // the trimmed "zh": using the request's " zh " would make the size two bytes too large.
  MemberConfigMessage whole;
  whole.hotwords = r.hotwords;
  whole.language = "zh";
  whole.member_correction = r.correction;
  const size_t whole_size = member_config_to_json(whole)->size();
  log::ScopedCapture capture;
  EXPECT_EQ(connect(r), "Ready");
  ASSERT_EQ(peer.configs().size(), 1u);
  EXPECT_EQ(peer.configs()[0],
            R"({"type":"config","language":"zh","member_correction":{"enabled":true,"voice_input_revision":"1.4",)"
            R"("organize_level":"light","dictionary":"- 词"}})");
  EXPECT_TRUE(capture.contains("config message too large (" + std::to_string(whole_size) +
                               " bytes > 245760 limit), dropping hotwords only"));
  EXPECT_TRUE(capture.contains("has_hotwords=false has_language=true has_member_correction=true"));

  // Without hotwords to drop the context itself is too large; the limit itself still goes.
  r.hotwords.reset();
  r.correction->dictionary = std::string(250000, 'd');
  EXPECT_EQ(connect(r), "Member speech correction context is too large. Reduce dictionary, memory, or skills content");
  r.language = "";
  // The dictionary is sized to land exactly on the limit. The message with an empty dictionary
  // takes 124 bytes, so 245636 letters are added; 'd' needs no JSON escaping and adds one byte
  // each. An empty language keeps its key out of the message, as in the measured text.
  r.correction->dictionary =
      std::string(245760 - std::string(R"({"type":"config","member_correction":{"enabled":true,)"
                                       R"("voice_input_revision":"1.4","organize_level":"light",)"
                                       R"("dictionary":""}})")
                               .size(),
                  'd');
  EXPECT_EQ(connect(r), "Ready");
  EXPECT_EQ(peer.configs().back().size(), 245760u);
}

// The streaming session: a script that answers each audio frame.
TEST_F(MemberAsrTest, StreamingSessionEventsAndAccessors) {
  peer.set_token({200, peer.token_body()});
  MemberSocketScript s;
  // The reads set the pace: each waits for the client's next message, so the first group of
  // replies follows the audio and the second follows the end message.
  s.handler = [](WsPeerIo& io) {
    io.write(true, R"({"type":"connected"})");
    io.read();  // the configuration
    io.write(true, R"({"type":"buffering_ready"})");
    io.read();  // audio
    // The broken text, the ping and the non-final result without a text must produce no event; the
    // client's first event is therefore the partial "ab".
    io.write(true, "not json");
    io.ping("p");
    io.write(true, R"({"type":"result","text":"ab","isFinal":false})");
    io.write(true, R"({"type":"result","isFinal":false})");
    // The flag decides, not the type: a "final" message with isFinal false surfaces as a partial,
    // and only the next one, with isFinal true, as a final event.
    io.write(true, R"({"type":"final","text":"A","isFinal":false})");
    io.write(true, R"({"type":"final","text":"B","isFinal":true,"timings":{"modelMs":420},)"
                   R"("originalText":"o","correctedText":"c"})");
    io.read();  // the end message
    io.write(true, R"({"type":"unknown"})");
    // Unlike the non-final result without a text above, this one is reported, as a final event
    // with empty text, because it marks the end.
    io.write(true, R"({"type":"result","isFinal":true})");
    io.write(true, R"({"type":"error","code":"E1","message":"bad"})");
    io.close(1000, "bye");
  };
  peer.set_script(s);
  std::vector<std::string> seen;
  run([&]() -> Task<void> {
    // With no trace id given the session makes its own, which the uuid check below relies on.
    auto c = co_await member_asr_open_session(std::nullopt, "session-secret-1", "", std::nullopt, "", options());
    if (!c) {
      seen.push_back(c.error());
      co_return;
    }
    auto session = make_member_streaming_session(std::move(*c));
    const std::vector<int16_t> samples{1, -2, 0x1234};
    auto shown = [](const Result<std::optional<AsrStreamEvent>>& e) -> std::string {
      if (!e) return "failed:" + e.error();
      if (!*e) return "none";
      // The array is indexed by the enum's numeric value, so its order has to match the
      // declaration of the event kinds.
      const char* kinds[] = {"partial", "final", "error"};
      return std::string(kinds[static_cast<int>((*e)->kind)]) + ":" + (*e)->text;
    };
    if (auto st = co_await session->send_audio(samples); !st) seen.push_back(st.error());
    for (int i = 0; i < 3; ++i) seen.push_back(shown(co_await session->next_event(std::nullopt)));
    // Model time and text pair are handed over once: the first take returns 420 and o/c, and the
    // second take finds nothing.
    const auto model = session->take_model_time();
    const auto pair = session->take_text_pair();
    seen.push_back("model:" + (model ? std::to_string(*model) : "none") +
                   " pair:" + (pair ? pair->first + "/" + pair->second : "none"));
    seen.push_back(std::string("again:") + (session->take_model_time() ? "model" : "none") +
                   (session->take_text_pair() ? "pair" : "none"));
    const auto trace = session->trace_id();
    // A version 4 UUID has 36 characters with its version digit at index 14, just after the second
    // hyphen.
    seen.push_back(std::string("trace:") + (trace && trace->size() == 36 && (*trace)[14] == '4' ? "uuid" : "other"));
    // The end message releases the peer's last read, so the events after this point cannot arrive
    // before it.
    if (auto st = co_await session->finish(); !st) seen.push_back(st.error());
    seen.push_back(shown(co_await session->next_event(std::nullopt)));
    seen.push_back(std::string("cleared:") + (session->take_model_time() ? "model" : "none"));
    seen.push_back(shown(co_await session->next_event(std::nullopt)));
    seen.push_back(shown(co_await session->next_event(std::nullopt)));
    // Once the peer has closed, further calls repeat the closing error, so a caller that keeps
    // polling is told of the end and not given an empty result.
    seen.push_back(shown(co_await session->next_event(50ms)));
    co_await session->close();
    co_await session->close();  // the socket is gone: still fine
  }());
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "partial:ab", "partial:A", "final:B", "model:420 pair:o/c", "again:nonenone", "trace:uuid",
                      "final:", "cleared:none", "error:bad",
                      "error:Member ASR connection closed before transcription completed. Please try again",
                      "error:Member ASR connection closed before transcription completed. Please try again"}))
      << ::testing::PrintToString(seen);
  // The samples went out as one little-endian frame, the end as its 14 bytes.
  EXPECT_EQ(peer.frames(), std::vector<size_t>{6});
  EXPECT_EQ(peer.ends(), 1);
}

// The batch run sends the recording in frames of at most 61440 bytes, then joins the final texts
// that come after the end message, passing over partial results, unreadable text and unknown
// types.
TEST_F(MemberAsrTest, BatchRunFramesAndCollection) {
  peer.set_token({200, peer.token_body()});
  MemberSocketScript s;
  // Texts "A", "" and "B" join to "AB". The timings and the text pair come from the first message
  // that has them, even though its text is empty: 7 and o1/c1 are kept, not 9 and o2/c2.
  s.after_end = {
      R"({"type":"result","text":"ignored","isFinal":false})",
      R"({"type":"final","text":"A","isFinal":false})",
      "garbage",
      R"({"type":"pong"})",
      R"({"type":"mystery"})",
      R"({"type":"final","text":"","isFinal":false,"timings":{"modelMs":7},"originalText":"o1","correctedText":"c1"})",
      R"({"type":"final","text":"B","isFinal":true,"timings":{"modelMs":9},"originalText":"o2","correctedText":"c2"})"};
  peer.set_script(s);
  MemberRunInput in;
  // 122880 bytes are exactly two full frames, so no empty third frame may follow. At 16 kHz and
  // two bytes a sample that is 32000 bytes a second, or 3.84 s, logged as 3.8s.
  in.audio = std::string(122880, '\x01');
  in.session_token = "session-secret-1";
  in.model_id = "dovize-asr";
  log::ScopedCapture capture;
  // The options are a temporary, which lives until run has returned because both calls stand in
  // one full expression.
  auto result = run(member_asr_run(in, options()));
  ASSERT_TRUE(result.ok()) << result.error();
  const MemberTranscription& out = *result;
  EXPECT_EQ(out.text, "AB");
  EXPECT_EQ(out.model_ms, 7u);
  ASSERT_TRUE(out.correction);
  EXPECT_EQ(out.correction->first, "o1");
  EXPECT_EQ(out.correction->second, "c1");
  // The token reply has no trace id: the run's own, sent with the token request.
  ASSERT_TRUE(out.trace_id);
  EXPECT_EQ(out.trace_id->size(), 36u);
  EXPECT_EQ(peer.token_requests().back().header("x-trace-id"), *out.trace_id);
  EXPECT_EQ(peer.frames(), (std::vector<size_t>{61440, 61440}));
  EXPECT_EQ(peer.ends(), 1);
  auto close = peer.client_close();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->first, 1000);
  EXPECT_EQ(close->second, "");
  EXPECT_TRUE(capture.contains("[ASR] DarovorurevuMember: starting transcription, audio=122880 bytes (3.8s)"));
  EXPECT_TRUE(capture.contains("[ASR] DarovorurevuMember: failed to parse: "));
  EXPECT_TRUE(capture.contains("[ASR] DarovorurevuMember: unknown message type: mystery"));
  EXPECT_TRUE(capture.contains("[ASR] DarovorurevuMember: transcription complete, 2 chars"));
}

// A service that is only buffering gets audio before it reports ready. The later cases cover the
// ways a run can fail after that, and empty audio, which is not a failure.
TEST_F(MemberAsrTest, BatchRunAfterBufferingAndItsFailures) {
  peer.set_token({200, peer.token_body()});
  MemberSocketScript s;
  s.after_config = {R"({"type":"buffering_ready"})"};
  // Ready comes only after the first audio, so a run that held back all audio until ready would
  // time out here. The repeated buffering message must not be taken for ready.
  s.after_first_audio = {R"({"type":"buffering_ready"})", R"({"type":"ready"})"};
  s.after_end = {R"({"type":"final","text":"A","isFinal":false})", R"({"type":"result","text":"R","isFinal":true})"};
  peer.set_script(s);
  MemberRunInput in;
  in.audio = std::string(100000, '\x02');
  in.session_token = "session-secret-1";
  auto result = run(member_asr_run(in, options()));
  ASSERT_TRUE(result.ok()) << result.error();
  const MemberTranscription& out = *result;
  EXPECT_EQ(out.text, "R") << "a final result replaces the texts before it";
  EXPECT_FALSE(out.model_ms);
  // 100000 bytes split into one full frame of 61440 and a remainder of 38560, sent short and not
  // padded.
  EXPECT_EQ(peer.frames(), (std::vector<size_t>{61440, 38560}));

  struct Case {
    MemberSocketScript script;
    std::string audio;
    std::string want;
  };
  MemberSocketScript closes, silent, error, never_ready, empty;
  closes.after_end = {};
  closes.close_after_end = true;
  // The peer neither answers nor closes, so the result limit ends the run, and the text names the
  // host and port that stayed silent.
  silent.after_end = {};
  error.after_end = {R"({"type":"error","message":"engine down"})"};
  // The frame for this case is still sent, since buffering permits audio; the run then fails
  // waiting for ready. That is why it counts among the four extra frames below.
  never_ready.after_config = {R"({"type":"buffering_ready"})"};
  empty.after_end = {R"({"type":"final","isFinal":true})"};
  const Case cases[] = {
      {closes, "ab", "Member ASR connection closed before transcription completed. Please try again"},
      {silent, "ab",
       "127.0.0.1:" + std::to_string(peer.port()) + " did not answer in time. Check your network and try again"},
      {error, "ab", "Speech recognition error: engine down"},
      {never_ready, "ab", "Timed out waiting for the speech recognition service to become ready"},
      {empty, "", ""},
  };
  for (const auto& c : cases) {
    peer.set_script(c.script);
    in.audio = c.audio;
    const std::string got = run([&]() -> Task<std::string> {
      auto r = co_await member_asr_run(in, options());
      co_return r ? "text:" + r->text : r.error();
    }());
    // An empty wanted text stands for success with no words, which the lambda reports as "text:",
    // so it cannot be confused with an error whose message is empty.
    EXPECT_EQ(got, c.want.empty() ? "text:" : c.want);
  }
  // Empty audio sends only the end message.
  EXPECT_EQ(peer.frames().size(), 2u + 4u);
}

// The registry entry serves both uses: recognise_recorded is called directly and returns the text,
// while connect is a coroutine that yields a live session. Both need a login token.
TEST_F(MemberAsrTest, RegistryEntryStreamsAndRecognisesRecordings) {
  peer.set_token({200, peer.token_body()});
  MemberSocketScript s;
  s.after_end = {R"({"type":"final","text":"你好","isFinal":true,"timings":{"modelMs":33},)"
                 R"("originalText":"ni hao","correctedText":"你好"})"};
  peer.set_script(s);
  CloudAsrRegistry registry;
  register_member_asr_provider(registry, options());
  auto entry = registry.find("dovize_member");
  ASSERT_TRUE(entry);

  RecordedAudioRequest recorded;
  recorded.provider = "dovize_member";
  // 48000 samples at 48 kHz are one second. After conversion to 16 kHz they become 16000 samples
  // of two bytes, the 32000 bytes checked below.
  const std::vector<int16_t> samples(48000, 100);
  recorded.samples = samples;
  recorded.sample_rate = 48000;
  recorded.session_token = "session-secret-1";
  recorded.hotwords = R"({"hotwords":["甲","乙"]})";
  recorded.language = "zh";
  recorded.correction_context = nlohmann::ordered_json{{"revision", "1.4"}, {"organize_level", "raw"}};
  // The timings and the text pair come back through this object, as the call itself returns just
  // the text.
  recorded.details = std::make_shared<RecordedAudioDetails>();
  auto text = entry->recognise_recorded(recorded);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, "你好");
  EXPECT_TRUE(recorded.details->recognition_ms);
  EXPECT_EQ(recorded.details->model_ms, 33u);
  ASSERT_TRUE(recorded.details->text_pair);
  EXPECT_EQ(recorded.details->text_pair->first, "ni hao");
  EXPECT_EQ(peer.audio_bytes(), 32000u) << "one second at 16 kHz";
  ASSERT_EQ(peer.configs().size(), 1u);
  // The hotwords travel as a string that itself holds JSON, hence the escaped quotes, and the
  // front's bare words have been turned into word objects on the way. The correction context is a
  // real nested object.
  EXPECT_EQ(peer.configs()[0],
            R"({"type":"config","hotwords":"{\"hotwords\":[{\"word\":\"甲\"},{\"word\":\"乙\"}]}","language":"zh",)"
            R"("member_correction":{"enabled":true,"voice_input_revision":"1.4","organize_level":"raw"}})");
  recorded.session_token.reset();
  EXPECT_EQ(entry->recognise_recorded(recorded).error(), "Please sign in");

  LiveConnectRequest live;
  live.provider = "dovize_member";
  live.session_token = "session-secret-1";
  live.model_id = "dovize-asr";
  // The results of sending and finishing are dropped because a failure there would still show: the
  // event would be missing or carry another text than the one expected.
  std::string outcome = run([&]() -> Task<std::string> {
    auto session = co_await entry->connect(live);
    if (!session) co_return session.error();
    const std::vector<int16_t> chunk(3200, 1);
    (void)co_await (*session)->send_audio(chunk);
    (void)co_await (*session)->finish();
    auto e = co_await (*session)->next_event(5000ms);
    co_await (*session)->close();
    if (!e || !*e) co_return "no event";
    co_return (*e)->text;
  }());
  EXPECT_EQ(outcome, "你好");
  EXPECT_TRUE(peer.token_requests().back().body == R"({"model":"dovize-asr"})");
  // A missing login token is reported by connect as an error result, with the same text as for a
  // recording.
  live.session_token.reset();
  outcome = run([&]() -> Task<std::string> {
    auto session = co_await entry->connect(live);
    co_return session ? std::string("open") : session.error();
  }());
  EXPECT_EQ(outcome, "Please sign in");
}

}  // namespace
}  // namespace dovize::asr::cloud::testing
