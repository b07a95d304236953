// The Soniox realtime client: its configuration message, token assembly,
// and whole sessions against a scripted loopback peer.
#include "asr/cloud/soniox_asr.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "asr/cloud/live_providers.hpp"
#include "asr/front/streaming.hpp"
#include "audio/audio_utils.hpp"
#include "ws_test_support.hpp"

namespace dovize::asr::cloud::testing {
namespace {

using dovize::testing::WsPeer;
using dovize::testing::WsPeerIo;
using dovize::testing::WsPeerScript;

// Fixes the key to "k" and leaves the model empty, so the expected JSON shows the default model
// filled in rather than an empty name.
std::string config_text(const std::optional<std::string>& language, const std::vector<std::string>& terms) {
  return config::soniox_session_config_text(soniox_context_terms("k", "", language, terms));
}

// The whole message is compared as text, which pins the member order as well as the values. Terms
// are trimmed before repeats are dropped: "a" and " a " become one entry. The language keeps its
// primary part, so "zh-CN" gives the hint "zh".
TEST(SonioxConfig, MessageAndLanguageHints) {
  EXPECT_EQ(config_text("zh-CN", {"a", " a ", "b"}),
            R"({"api_key":"k","model":"stt-rt-v5","audio_format":"pcm_s16le","sample_rate":16000,"num_channels":1,)"
            R"("enable_endpoint_detection":true,"max_endpoint_delay_ms":500,"language_hints":["zh"],)"
            R"("context":{"terms":["a","b"]}})");
  struct Case {
    std::optional<std::string> language;
    std::vector<std::string> hints;
  };
  // "AUTO " and a blank count as no language once trimmed and case-folded. A tag is cut at "-" or
  // "_" and lower-cased, but "-en" has nothing before its separator and is kept whole instead of
  // giving an empty hint.
  const Case cases[] = {{"AUTO ", {}},     {std::nullopt, {}}, {" ", {}},
                        {"en_US", {"en"}}, {"-en", {"-en"}},   {"JA", {"ja"}}};
  for (const auto& c : cases) EXPECT_EQ(soniox_context_terms("k", " m ", c.language, {}).language_hints, c.hints);
  // Terms that are blank after trimming leave nothing to send, and then the context member is left
  // out of the message altogether rather than sent with an empty list.
  auto none = soniox_context_terms("k", " m ", std::nullopt, {"", "  "});
  EXPECT_EQ(none.model, "m");
  EXPECT_FALSE(none.context);
  EXPECT_EQ(config::soniox_session_config_text(none).find("context"), std::string::npos);
}

TEST(SonioxConfig, TermLimits) {
  std::vector<std::string> many;
  for (int i = 0; i < 501; ++i) many.push_back("t" + std::to_string(i));
  log::ScopedCapture capture;
  // 501 terms go in and t0 to t499 stay. Their length is 10 x 2 + 90 x 3 + 400 x 4 = 1890
  // characters, the figure the log line must give.
  auto c = soniox_context_terms("k", "", std::nullopt, many);
  ASSERT_TRUE(c.context);
  EXPECT_EQ(c.context->terms.size(), 500u);
  EXPECT_EQ(c.context->terms.back(), "t499");
  EXPECT_TRUE(capture.contains("[SonioxASR] Truncated context terms to 500 entries / 1890 chars"));
  // Characters are counted as scalar values; a term past 10,000 is dropped,
  // a shorter one after it still fits, and a repeat of a dropped term stays out.
  const std::string big(9998, 'x');
  // Running total: 9,998, then three more would make 10,001, so that term is dropped. "ab" brings
  // the total to exactly 10,000, which is still allowed, and "c" would pass it again.
  auto d = soniox_context_terms("k", "", std::nullopt, {big, "好好好", "ab", "好好好", "c"});
  ASSERT_TRUE(d.context);
  EXPECT_EQ(d.context->terms, (std::vector<std::string>{big, "ab"}));
}

// A parse failure is recorded with its text, and a default response is returned so that the caller
// can go on without reading the value of a failed result.
SonioxResponse parse(const std::string& text) {
  auto r = json::from_text<SonioxResponse>(text);
  EXPECT_TRUE(r.ok()) << text << ": " << r.error();
  return r.ok() ? *r : SonioxResponse{};
}

// Puts an event on one line as kind:text:committed characters. The kind's number indexes the
// array, so the array must keep the order of the enum's values.
std::string shown(const std::optional<AsrStreamEvent>& e) {
  if (!e) return "none";
  const char* kinds[] = {"partial", "final", "error"};
  return std::string(kinds[static_cast<int>(e->kind)]) + ":" + e->text + ":" + std::to_string(e->committed_chars);
}

// One state is carried through the messages: final tokens add to its text for good, while
// tentative ones are replaced by each message. An event shows both together, with the committed
// count covering the final part alone.
TEST(SonioxTokens, AssemblySequence) {
  SonioxTextState s;
  EXPECT_EQ(shown(soniox_assemble_tokens(s, parse(R"({"tokens":[{"text":"Hello","is_final":true},{"text":" wor"}]})"))),
            "partial:Hello wor:5");
  // The same tentative text again changes nothing, so no event comes out. Callers must expect
  // messages without an event.
  EXPECT_EQ(shown(soniox_assemble_tokens(s, parse(R"({"tokens":[{"text":" wor"}]})"))), "none");
  // The "<end>" marker never enters the text, and it does not close the state, as the check
  // further down shows. Its message still yields an event although the text is unchanged.
  EXPECT_EQ(shown(soniox_assemble_tokens(s, parse(R"({"tokens":[{"text":" wor"},{"text":"<end>","is_final":true}]})"))),
            "partial:Hello wor:5");
  EXPECT_EQ(shown(soniox_assemble_tokens(s, parse(R"({"tokens":[]})"))), "partial:Hello:5");  // the tentative part went
  EXPECT_FALSE(s.closed);
  // "<fin>" closes the state even without is_final. The final event trims the text, here the
  // trailing blank token, and reports 0 committed characters, because the count has a use in
  // partial events only.
  EXPECT_EQ(
      shown(soniox_assemble_tokens(
          s, parse(R"({"tokens":[{"text":" world","is_final":true},{"text":" ","is_final":true},{"text":"<fin>"}]})"))),
      "final:Hello world:0");
  EXPECT_TRUE(s.closed);

  SonioxTextState t;
  // "finished" without any token ends the state as well, and the text gathered earlier comes out
  // trimmed.
  t.final_text = " done ";
  EXPECT_EQ(shown(soniox_assemble_tokens(t, parse(R"({"finished":true})"))), "final:done:0");
  SonioxTextState empty;
  EXPECT_EQ(shown(soniox_assemble_tokens(empty, parse(R"({"tokens":[{"text":""}]})"))), "none");
  // The array forms.
  SonioxTextState a;
  // The same response can come as positional arrays: tokens first, each as text and final flag.
  // The count is 1 for a character of three UTF-8 bytes, so characters are counted and not bytes.
  EXPECT_EQ(shown(soniox_assemble_tokens(
                a, parse(R"([[["好",true],["的",false]],false,null,null,null,null,null,null,null])"))),
            "partial:好的:1");
}

TEST(SonioxTokens, ErrorsAndCodes) {
  SonioxTextState s;
  // An error wins over everything else in its message: the final token is not added to the text
  // and "finished" produces no final event, yet the state closes. The text is built from code,
  // type, message and request id.
  EXPECT_EQ(shown(soniox_assemble_tokens(
                s, parse(R"({"error_code":401,"error_type":"unauthenticated","error_message":"Invalid API key",)"
                         R"("request_id":"r1","tokens":[{"text":"x","is_final":true}],"finished":true})"))),
            "error:401 unauthenticated: Invalid API key (request_id: r1):0");
  EXPECT_TRUE(s.closed);
  EXPECT_TRUE(s.final_text.empty());
  SonioxTextState t;
  // The parts that are absent leave no separators behind, so a lone code is the whole text.
  EXPECT_EQ(shown(soniox_assemble_tokens(t, parse(R"({"error_code":503})"))), "error:503:0");
  SonioxTextState blank;
  // A code that is blank after trimming is no error, and the tokens beside it are handled as
  // usual.
  EXPECT_EQ(shown(soniox_assemble_tokens(blank, parse(R"({"error_code":"  ","tokens":[{"text":"a"}]})"))),
            "partial:a:0");
  struct Case {
    const char* json;
    std::optional<std::string> text;
  };
  // A code may be any JSON value. Null means absent, strings are trimmed, and the rest is written
  // out as compact JSON, so an unexpected shape still reaches the user as text.
  const Case codes[] = {{"null", std::nullopt}, {"true", "true"},   {"false", "false"},        {"12", "12"},
                        {"\" x \"", "x"},       {"[1,2]", "[1,2]"}, {"{\"a\":1}", "{\"a\":1}"}};
  for (const auto& c : codes) EXPECT_EQ(optional_code_text(nlohmann::ordered_json::parse(c.json)), c.text) << c.json;
  // A token text of the wrong type fails the whole parse and is not turned into a string. For a
  // value that is neither object nor array, the error names the type that was expected.
  auto bad = json::from_text<SonioxResponse>(R"({"tokens":[{"text":1}]})");
  ASSERT_FALSE(bad.ok());
  auto worse = json::from_text<SonioxResponse>(R"("text")");
  ASSERT_FALSE(worse.ok());
  EXPECT_NE(worse.error().find("struct SonioxResponse"), std::string::npos) << worse.error();
}

// ---------------------------------------------------------------- sessions

class SonioxSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { set_mode("none"); }
  // The clock is a pointer to the fixture's member, so sessions must end before the fixture does.
  // AllowanceSilenceAndPeerClose reaches the read limit without ever advancing this clock; the
  // keep-alive interval is what the tests move by hand.
  SonioxLimits limits() {
    SonioxLimits l;
    l.read = 1500ms;
    l.clock = &clock;
    return l;
  }
  // The endpoint is padded with blanks on purpose: the connect has to trim it before it takes the
  // URL apart. The model is left unset, so the default is sent.
  SonioxConnectArgs args(const WsPeer& peer) {
    SonioxConnectArgs a;
    a.language = "zh-CN";
    a.api_key = "soniox-secret-key";
    a.endpoint = " " + peer.url("/transcribe-websocket") + " ";
    a.terms = {"词"};
    return a;
  }
  FakeClock clock;
};

// Keeps two kinds of failure apart: "failed:" is a call that returned an error, while "error:" is
// an event the session delivered in the normal way.
std::string event_text(const Result<std::optional<AsrStreamEvent>>& r) {
  if (!r.ok()) return "failed:" + r.error();
  return shown(*r);
}

TEST_F(SonioxSessionTest, WholeSession) {
  forbidden_in_logs().push_back("soniox-secret-key");
  WsPeerScript script;
  script.mode = WsPeerScript::Mode::Handler;
  // The peer answers in step with the client. The first reply waits for the audio, and the last
  // one waits for all three messages that a single finish() sends.
  script.handler = [](WsPeerIo& io) {
    auto config = io.read();  // the configuration
    auto audio = io.read();
    io.write(true, R"({"tokens":[{"text":"你好","is_final":true},{"text":"世"}]})");
    for (int i = 0; i < 3; ++i) io.read();  // silence, finalize, end of audio
    io.write(true, R"({"tokens":[{"text":"世界","is_final":true},{"text":"<fin>","is_final":true}]})");
    // Reading on until the client leaves records whatever it might still send; the exact count of
    // five messages below depends on this.
    while (io.read()) {
    }
  };
  WsPeer peer(script);
  std::vector<std::string> events;
  std::string closed_send;
  run([&]() -> Task<void> {
    auto session = co_await soniox_connect(args(peer), limits());
    if (!session) {
      events.push_back("connect:" + session.error());
      co_return;
    }
    auto& s = **session;
    const std::vector<int16_t> samples{1, -2};
    if (auto st = co_await s.send_audio(samples); !st) events.push_back("send:" + st.error());
    // Empty audio succeeds but puts nothing on the wire: the recorded messages go straight from
    // the first samples to the silence.
    if (auto st = co_await s.send_audio({}); !st) events.push_back("send:" + st.error());
    events.push_back(event_text(co_await s.next_event(std::nullopt)));
    if (auto st = co_await s.finish(); !st) events.push_back("finish:" + st.error());
    events.push_back(event_text(co_await s.next_event(std::nullopt)));
    // The final event has closed the stream. From here sending audio is refused with an error,
    // whereas another finish() succeeds and sends nothing.
    auto after = co_await s.send_audio(samples);
    closed_send = after.ok() ? "ok" : after.error();
    if (auto st = co_await s.finish(); !st) events.push_back("finish:" + st.error());
    co_await s.close();
  }());
  EXPECT_EQ(events, (std::vector<std::string>{"partial:你好世:2", "final:你好世界:0"}));
  EXPECT_EQ(closed_send, "Soniox ASR stream is closed");
  auto got = peer.received();
  ASSERT_GE(got.size(), 5u);
  EXPECT_EQ(got[0], "text:" + config::soniox_session_config_text(
                                  soniox_context_terms("soniox-secret-key", "", "zh-CN", {"词"})));
  // Samples travel as little-endian 16-bit values, so 1 and -2 become 01 00 fe ff. The length 11
  // (7 for the prefix, 4 for the samples) is given because the literal contains a zero byte.
  EXPECT_EQ(got[1], std::string("binary:\x01\x00\xfe\xff", 11));
  // 6,400 zero bytes are 3,200 samples, 200 ms at 16 kHz.
  EXPECT_EQ(got[2], "binary:" + std::string(6400, '\0'));
  EXPECT_EQ(got[3], R"(text:{"type":"finalize"})");
  EXPECT_EQ(got[4], "text:");
  EXPECT_EQ(got.size(), 5u);  // nothing more after the final text, not even a second finish
  // The upgrade carries no key; the Host has the port.
  auto raw = peer.raw_requests();
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0].find("soniox-secret-key"), std::string::npos);
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  EXPECT_EQ(raw[0].rfind("GET /transcribe-websocket HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer.port()), 0), 0u)
      << raw[0];
}

TEST_F(SonioxSessionTest, KeepaliveOnlyAfterTheIntervalWithoutASend) {
  WsPeerScript script;
  script.mode = WsPeerScript::Mode::Silent;
  WsPeer peer(script);
  run([&]() -> Task<void> {
    auto session = co_await soniox_connect(args(peer), limits());
    if (!session) co_return;
    auto& s = **session;
    // The fake clock moves only here, so the intervals are exact. Any send restarts the interval:
    // the audio moves its start to 5 s, and the keep-alive falls due 10 s later, at exactly the
    // interval and not after it.
    clock.advance(5s);
    (void)co_await s.keepalive(10s);  // 5 s after the configuration: nothing
    const std::vector<int16_t> one{7};
    (void)co_await s.send_audio(one);
    clock.advance(9s);
    (void)co_await s.keepalive(10s);  // 9 s after the audio: nothing
    clock.advance(1s);
    (void)co_await s.keepalive(10s);  // 10 s: the keep-alive
    (void)co_await s.keepalive(10s);  // just sent: nothing
    co_await s.close();
  }());
  ASSERT_TRUE(peer.has_received(R"(text:{"type":"keepalive"})"));
  auto got = peer.received();
  // Configuration, audio and one keep-alive: the other three calls must have sent nothing.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], std::string("binary:\x07\x00", 9));
  EXPECT_EQ(got[2], R"(text:{"type":"keepalive"})");
}

TEST_F(SonioxSessionTest, AllowanceSilenceAndPeerClose) {
  WsPeerScript script;
  script.mode = WsPeerScript::Mode::Handler;
  // Each bare read holds the peer until the client's next message, which ties its silence and its
  // close to the right call on the other side.
  script.handler = [](WsPeerIo& io) {
    io.read();  // the configuration
    io.read();  // first audio
    io.write(true, R"({"tokens":[{"text":"a"}]})");
    io.read();  // second audio: nothing, the client's read runs out
    io.read();  // third audio
    io.close(4001, "bye");
  };
  WsPeer peer(script);
  std::vector<std::string> events;
  log::ScopedCapture capture;
  run([&]() -> Task<void> {
    auto session = co_await soniox_connect(args(peer), limits());
    if (!session) co_return;
    auto& s = **session;
    const std::vector<int16_t> one{1};
    // A short allowance gives up without an event, and the reading goes on.
    events.push_back(event_text(co_await s.next_event(50ms)));
    (void)co_await s.send_audio(one);
    events.push_back(event_text(co_await s.next_event(std::nullopt)));
    (void)co_await s.send_audio(one);
    events.push_back(event_text(co_await s.next_event(std::nullopt)));  // the 1.5 s read bound
    (void)co_await s.send_audio(one);
    events.push_back(event_text(co_await s.next_event(std::nullopt)));
    auto after = co_await s.send_audio(one);
    events.push_back(after.ok() ? "sent" : after.error());
    co_await s.close();
  }());
  // A timeout names the peer by host and port. It arrives as an error event and leaves the stream
  // open, so the next audio still gets through; the close before a final text is what ends it.
  const std::string no_answer =
      "127.0.0.1:" + std::to_string(peer.port()) + " did not answer in time. Check your network and try again";
  EXPECT_EQ(events, (std::vector<std::string>{
                        "none", "partial:a:0", "error:" + no_answer + ":0",
                        "error:Soniox ASR connection closed before transcription completed. Please try again:0",
                        "Soniox ASR stream is closed"}));
  EXPECT_TRUE(capture.contains("[SonioxASR] next_event failed: " + no_answer));
  EXPECT_TRUE(capture.contains("[SonioxASR] WebSocket closed: 4001 bye"));
}

TEST_F(SonioxSessionTest, RegistryEntryOpensSessions) {
  WsPeerScript script;
  script.mode = WsPeerScript::Mode::Silent;
  WsPeer peer(script);
  CloudAsrRegistry registry;
  LiveProviderOptions options;
  // The limits reach the session through the registry's options, so the entry must pass on the
  // ones it was registered with.
  options.soniox = limits();
  register_live_providers(registry, options);
  auto entry = registry.find("soniox");
  ASSERT_TRUE(entry);
  LiveConnectRequest request;
  request.provider = "soniox";
  request.api_key = "k2";
  request.endpoint = peer.url("/transcribe-websocket");
  request.model = "stt-rt-x";
  request.terms = {"only live"};
  request.for_test = true;  // the speed test sends no terms
  std::string outcome = run([&]() -> Task<std::string> {
    auto session = co_await entry->connect(request);
    if (!session) co_return session.error();
    co_await (*session)->close();
    co_return "open";
  }());
  EXPECT_EQ(outcome, "open");
  ASSERT_TRUE(peer.has_received(
      "text:" + config::soniox_session_config_text(soniox_context_terms("k2", "stt-rt-x", std::nullopt, {}))));
  // An entry already there stays.
  auto fake = std::make_shared<CloudAsrProvider>("soniox");
  // Registering does not overwrite: a provider added earlier under the same key is kept, which
  // lets a caller put its own in place first.
  CloudAsrRegistry other;
  other.add(fake);
  register_live_providers(other);
  EXPECT_EQ(other.find("soniox"), fake);
  // A refused upgrade and an unreachable peer are the connect pairs.
  WsPeerScript reject;
  reject.mode = WsPeerScript::Mode::Reject;
  reject.reject_status = 403;
  WsPeer refusing(reject);
  // Only the endpoint of the request changes. The HTTP status 403 of the refused upgrade comes
  // back as a readable message and not as a raw status.
  request.endpoint = refusing.url("/transcribe-websocket");
  outcome = run([&]() -> Task<std::string> {
    auto session = co_await entry->connect(request);
    co_return session ? std::string("open") : session.error();
  }());
  EXPECT_EQ(outcome, "Permission denied. Check your credentials and access");
}

// A finished recording through the registry: resampled once to 16 kHz,
// 3,200-sample chunks at real-time pace, finished, the final text awaited.
TEST_F(SonioxSessionTest, RecordedAudioThroughAPacedSession) {
  struct Case {
    std::string reply;  // after the end of audio; empty: nothing
    std::string want;
  };
  const Case cases[] = {
      {R"({"tokens":[{"text":"录音","is_final":true},{"text":"<fin>","is_final":true}]})", "text:录音"},
      {R"({"error_code":503,"error_message":"busy"})", "failed:Soniox ASR error: 503: busy"},
      {"", "failed:Soniox ASR timed out"},
  };
  for (const auto& c : cases) {
    WsPeerScript script;
    script.mode = WsPeerScript::Mode::Handler;
    script.handler = [&](WsPeerIo& io) {
      while (auto m = io.read()) {
        // An empty text message marks the end of the audio, so the reply is sent after the
        // finalize as well. With an empty reply the peer keeps reading and the client has to give
        // up by itself.
        if (m->text && m->data.empty() && !c.reply.empty()) io.write(true, c.reply);  // the end of audio
      }
    };
    WsPeer peer(script);
    CloudAsrRegistry registry;
    LiveProviderOptions options;
    options.soniox = limits();
    options.recorded_second = 10ms;
    register_live_providers(registry, options);
    config::AppConfig settings;
    settings.asr.soniox.api_key = " k3 ";
    settings.asr.soniox.endpoint = peer.url("/transcribe-websocket");
    // 28,800 samples at 48 kHz become 9,600 at 16 kHz, which makes three chunks of 3,200 samples
    // or 6,400 bytes. The silence has the same size, hence four equal messages below.
    const std::vector<int16_t> samples(28800, 1000);  // 0.6 s at 48 kHz
    RecordedAudioRequest r;
    r.provider = "soniox";
    r.samples = samples;
    r.sample_rate = 48000;
    r.config = &settings;
    r.dictionary_terms = {"词"};
    auto text = registry.find("soniox")->recognise_recorded(r);
    EXPECT_EQ(text.ok() ? "text:" + *text : "failed:" + text.error(), c.want);
    auto got = peer.received();
    ASSERT_GE(got.size(), 7u) << ::testing::PrintToString(got);
    EXPECT_EQ(got[0],
              "text:" + config::soniox_session_config_text(soniox_context_terms("k3", "", std::nullopt, {"词"})));
    for (int i = 1; i <= 4; ++i)
      EXPECT_EQ(got[i].size(), std::string("binary:").size() + 6400) << i;  // three chunks, the silence
    EXPECT_EQ(got[5], R"(text:{"type":"finalize"})");
    EXPECT_EQ(got[6], "text:");
  }
  config::AppConfig no_key;
  RecordedAudioRequest r;
  r.provider = "soniox";
  // The request holds a pointer, so the blank key set afterwards is still seen. The call must fail
  // on the settings alone; no peer is running here.
  r.config = &no_key;
  no_key.asr.soniox.api_key = "  ";
  CloudAsrRegistry registry;
  register_live_providers(registry);
  auto text = registry.find("soniox")->recognise_recorded(r);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), "Please configure Soniox API Key");
}

// A dictation with Soniox chosen: the front's live session streams to the
// peer, reads its interim tokens while sending and hands over the final text.
TEST_F(SonioxSessionTest, DictationThroughTheFront) {
  WsPeerScript script;
  script.mode = WsPeerScript::Mode::Handler;
  script.handler = [](WsPeerIo& io) {
    io.read();  // the configuration
    bool first = true;
    for (;;) {
      auto m = io.read();
      if (!m) return;
      // The exchange runs for audio messages only, because the test before it short-circuits. The
      // first one commits two characters; the later ones repeat the tentative text.
      if (!m->text && std::exchange(first, false))
        io.write(true, R"({"tokens":[{"text":"你好","is_final":true},{"text":"世"}]})");
      else if (!m->text)
        io.write(true, R"({"tokens":[{"text":"世"}]})");
      if (m->text && m->data.empty()) break;  // the end of the audio
    }
    io.write(true, R"({"tokens":[{"text":"世界","is_final":true},{"text":"<fin>"}]})");
    while (io.read()) {
    }
  };
  WsPeer peer(script);
  CloudAsrRegistry registry;
  LiveProviderOptions options;
  options.soniox.read = 1500ms;
  register_live_providers(registry, options);
  FrontContext ctx;
  ctx.blocking = std::make_shared<BlockingPool>();
  ctx.registry = &registry;
  ctx.timings.second = 100ms;
  StreamingAsrRequest request;
  request.settings.asr.provider = "soniox";
  request.settings.asr.soniox.api_key = "key";
  request.settings.asr.soniox.endpoint = peer.url("/transcribe-websocket");
  auto audio = std::make_shared<audio::LiveAudioChannel>(100);
  // The audio is queued before the session starts. The sample value 300 matters: no block can
  // equal the all-zero silence that the count below leaves out.
  for (int i = 0; i < 4; ++i) audio->try_send(audio::CapturedAudio{std::vector<int16_t>(9600, 300), std::nullopt});
  auto buffer = std::make_shared<StreamingAudioBuffer>();
  auto [stop_sender, stop_signal] = make_streaming_stop_signal();
  auto task = runtime().spawn(cloud_streaming_session(audio, request, buffer, std::move(stop_signal), ctx));
  // Gives the session time to connect and take up the queued blocks before the stop arrives.
  std::this_thread::sleep_for(400ms);
  stop_sender.send("keyboard_presshold");
  auto r = task.join(20s);
  ASSERT_TRUE(r && r->ok());
  // The failure's message is read only when the assertion fails; reading it from an outcome would
  // throw.
  ASSERT_TRUE(std::holds_alternative<StreamingOutcome>(**r)) << std::get<StreamingFailure>(**r).message;
  const auto& out = std::get<StreamingOutcome>(**r);
  EXPECT_EQ(out.text, "你好世界");
  // The outcome keeps the audio as captured, 4 x 9,600 samples, and not the resampled form sent to
  // the service.
  EXPECT_EQ(out.audio.size(), 4u * 9600);
  EXPECT_TRUE(peer.client_close());
  // Four 200 ms blocks at 16 kHz, the 200 ms of silence, the finalize and the end.
  auto got = peer.received();
  size_t blocks = 0;
  for (const auto& m : got)
    if (m == "binary:" + std::string(6400, '\0'))
      continue;
    else if (m.rfind("binary:", 0) == 0)
      ++blocks;
  EXPECT_EQ(blocks, 4u);
  EXPECT_EQ(got.back(), "text:");
}

// The development probe streams a WAV file through the Soniox client and
// prints the session's events as JSON lines; the key comes from the
// environment only.
TEST_F(SonioxSessionTest, ProbeToolPrintsEvents) {
  WsPeerScript script;
  script.mode = WsPeerScript::Mode::Handler;
  script.handler = [](WsPeerIo& io) {
    io.read();  // the configuration
    io.read();  // the first chunk
    io.write(true, R"({"tokens":[{"text":"你好","is_final":true},{"text":" \"x\""}]})");
    for (;;) {
      auto m = io.read();
      if (!m || (m->text && m->data.empty())) break;  // the end of the audio
    }
    io.write(true, R"({"tokens":[{"text":"世界","is_final":true},{"text":"<fin>"}]})");
    while (io.read()) {
    }
  };
  WsPeer peer(script);
  // The process id in the name keeps test runs at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("asr-probe-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto wav_path = (dir / "clip.wav").string();
  {
    const std::vector<int16_t> samples(48000 * 6 / 10, 100);  // 0.6 s at 48 kHz: three chunks at 16 kHz
    auto wav = audio::samples_to_wav(samples, 48000);
    ASSERT_TRUE(wav.ok());
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the probe opens it.
    std::ofstream(wav_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(wav->data()), static_cast<std::streamsize>(wav->size()));
  }
  ::setenv("DOVIZE_ASR_KEY", "probe-secret-key", 1);
  const std::string command = std::string(DOVIZE_ASR_PROBE_PATH) + " --provider soniox --mode none --fast --endpoint " +
                              peer.url("/transcribe-websocket") + " --wav " + wav_path + " 2>/dev/null";
  // The child inherits the environment as it is now, so the key has to be set before this call.
  // Only standard output is read.
  FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, out)) text.append(buf, n);
  // Waits for the probe to end; 0 means that it exited normally with code 0.
  const int status = ::pclose(out);
  ::unsetenv("DOVIZE_ASR_KEY");
  std::filesystem::remove_all(dir);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(text,
            "{\"event\":\"open\"}\n"
            "{\"event\":\"sent\",\"samples\":9600}\n"  // --fast reads nothing before the end
            "{\"event\":\"partial\",\"text\":\"你好 \\\"x\\\"\",\"committed_chars\":2}\n"
            "{\"event\":\"final\",\"text\":\"你好世界\"}\n");
  auto got = peer.received();
  ASSERT_GE(got.size(), 1u);
  EXPECT_NE(got[0].find(R"("api_key":"probe-secret-key")"), std::string::npos);
  EXPECT_EQ(peer.raw_requests().size(), 1u);
}

}  // namespace
}  // namespace dovize::asr::cloud::testing

// The test program has its own main because the environment must be added before the tests run.
// GoogleTest takes ownership of it, so it is not deleted here.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new dovize::asr::cloud::testing::WholeRunLog);
  return RUN_ALL_TESTS();
}
