// The OpenAI realtime transcription client: its URL, session update and
// server events, and whole sessions against a scripted loopback peer.
#include "asr/cloud/openai_realtime_asr.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "asr/cloud/live_providers.hpp"
#include "config/app_config.hpp"
#include "ws_test_support.hpp"

namespace dovize::asr::cloud::testing {
namespace {

using dovize::testing::WsPeer;
using dovize::testing::WsPeerIo;
using dovize::testing::WsPeerScript;

// Rows pair an endpoint as a user may type it with the URL the client opens. In the second row the
// outer spaces and the final slash go, https becomes wss, model and the user's intent are dropped,
// and a%20b comes back as a+b. The slash before the question mark stays there, while the third row
// loses its slash because it ends the text. Text that does not parse as a URL is kept and gets the
// intent parameter with ? or &, unless it already holds one.
TEST(OpenAiRealtimeUrl, Table) {
  struct Case {
    const char* endpoint;
    const char* url;
  };
  const Case cases[] = {
      {"wss://api.openai.com/v1/realtime", "wss://api.openai.com/v1/realtime?intent=transcription"},
      {" https://h:8443/v1/realtime/?model=x&foo=a%20b&intent=y/ ",
       "wss://h:8443/v1/realtime/?foo=a+b&intent=transcription"},
      {"http://h/v1/realtime/", "ws://h/v1/realtime?intent=transcription"},
      {"wss://h/p?a=%E4%BD%A0&b", "wss://h/p?a=%E4%BD%A0&b=&intent=transcription"},
      {"not a url intent=x", "not a url intent=x"},
      {"not a url", "not a url?intent=transcription"},
      {"not a url?x=1", "not a url?x=1&intent=transcription"},
  };
  for (const auto& c : cases) EXPECT_EQ(openai_realtime_url(c.endpoint), c.url) << c.endpoint;
  // Form encoding leaves * - . _ bare, turns a space into + and writes other bytes as upper-case
  // escapes, so the two UTF-8 bytes of é give %C3%A9.
  EXPECT_EQ(form_urlencode("a b*-._~/é"), "a+b*-._%7E%2F%C3%A9");
  // Broken escapes such as %zz and a cut-off %4 pass through as they stand instead of failing the
  // decode.
  EXPECT_EQ(form_urldecode("a+b%2F%C3%A9%zz%4"), "a b/é%zz%4");
}

TEST(OpenAiRealtimeSessionUpdate, Text) {
  // A blank model falls back to gpt-realtime-whisper, and zh_CN is cut to its language part, zh.
  // The comparison is on the whole text, so key order counts too.
  EXPECT_EQ(openai_realtime_session_update(" ", "zh_CN"),
            R"({"type":"session.update","session":{"type":"transcription","audio":{"input":{"format":)"
            R"({"type":"audio/pcm","rate":24000},"transcription":{"model":"gpt-realtime-whisper","language":"zh"},)"
            R"("turn_detection":null}}}})");
  struct Case {
    std::optional<std::string> language;
    bool present;
  };
  // The language key is left out for auto, for empty or absent values and for codes that are not
  // plain letters, such as en1. A three-letter code and a code with a region are accepted. The
  // loop checks the key's presence, not its value.
  const Case cases[] = {{"auto", false}, {"", false},   {std::nullopt, false},
                        {"en1", false},  {"yue", true}, {"EN-us", true}};
  for (const auto& c : cases) {
    auto text = openai_realtime_session_update("m", c.language);
    EXPECT_EQ(text.find("\"language\"") != std::string::npos, c.present) << c.language.value_or("<none>");
    EXPECT_NE(text.find(R"("turn_detection":null)"), std::string::npos);
  }
}

TEST(OpenAiRealtimeEvents, RecordsAndErrorTexts) {
  using openai_realtime::ServerEvent;
  // The blank param is treated as absent, so the text is just code and message.
  auto e = json::from_text<ServerEvent>(R"({"type":"error","error":{"code":"c","message":"m","param":" "}})");
  ASSERT_TRUE(e.ok()) << e.error();
  EXPECT_EQ(openai_realtime_error_text(e->error), "c: m");
  auto full =
      json::from_text<ServerEvent>(R"({"type":"error","error":{"type":"t","code":"c","message":"m","param":"p"}})");
  ASSERT_TRUE(full.ok());
  // The parts come out in the fixed order code, type, message, param, whatever their order in the
  // JSON.
  EXPECT_EQ(openai_realtime_error_text(full->error), "c: t: m: param=p");
  EXPECT_EQ(openai_realtime_error_text(std::nullopt), "unknown error");
  EXPECT_EQ(openai_realtime_error_text(openai_realtime::ServerError{}), "unknown error");
  // An event may also be an array whose values fill the fields by position: type first, then
  // delta. Fields past the end of a short array stay unset.
  auto array = json::from_text<ServerEvent>(R"(["x.delta","d"])");
  ASSERT_TRUE(array.ok()) << array.error();
  EXPECT_EQ(array->delta, "d");
  EXPECT_FALSE(array->transcript);
  auto empty = json::from_text<ServerEvent>("[]");
  ASSERT_FALSE(empty.ok());
  EXPECT_NE(empty.error().find("struct ServerEvent with 4 elements"), std::string::npos) << empty.error();
  // Five values are one more than the record has fields, so the array is refused even though the
  // extras are null.
  EXPECT_FALSE(json::from_text<ServerEvent>(R"(["a",null,null,null,null])").ok());
  // The type is the one required field, and a repeated key is an error rather than the last value
  // winning.
  EXPECT_FALSE(json::from_text<ServerEvent>(R"({"delta":"d"})").ok());
  EXPECT_FALSE(json::from_text<ServerEvent>(R"({"type":"a","type":"b"})").ok());
  // A null counts as absent, an unknown key is skipped with its whole value, and trailing white
  // space is allowed.
  auto nulls = json::from_text<ServerEvent>(R"({"type":"a","delta":null,"x":[1]} )");
  ASSERT_TRUE(nulls.ok());
  EXPECT_FALSE(nulls->delta);
}

class OpenAiRealtimeSessionTest : public ::testing::Test {
 protected:
  // Proxy mode is reset before each test so that the client reaches the loopback peer directly,
  // whatever an earlier test left set.
  void SetUp() override { set_mode("none"); }
  // Short limits keep the silent-peer case to about a second and a half, yet leave a local
  // exchange ample time.
  OpenAiRealtimeLimits limits() {
    OpenAiRealtimeLimits l;
    l.setup = 1500ms;
    l.read = 1500ms;
    return l;
  }
  // The endpoint carries a slash, a model and an extra parameter on purpose, so that the request
  // line the peer records also shows the URL rewriting at work. No model is set, which selects the
  // default one.
  OpenAiRealtimeConnectArgs args(const WsPeer& peer) {
    OpenAiRealtimeConnectArgs a;
    a.language = "en_US";
    a.api_key = "sk-openai-secret";
    a.endpoint = peer.url("/v1/realtime/?model=x&foo=a+b");
    return a;
  }
};

// Flattens the three layers of a result into one string that can be compared: a failure, an empty
// optional, or an event as kind:text:committed, for example "partial: Hel:0". The enum value
// indexes the array of names, so their order must follow the enum's.
std::string shown(const Result<std::optional<AsrStreamEvent>>& r) {
  if (!r.ok()) return "failed:" + r.error();
  if (!*r) return "none";
  const char* kinds[] = {"partial", "final", "error"};
  return std::string(kinds[static_cast<int>((*r)->kind)]) + ":" + (*r)->text + ":" +
         std::to_string((*r)->committed_chars);
}

TEST_F(OpenAiRealtimeSessionTest, WholeSession) {
  // Registered before the first connect, so that the key is already on the forbidden list when the
  // session starts to log.
  forbidden_in_logs().push_back("sk-openai-secret");
  WsPeerScript script;
  script.mode = WsPeerScript::Mode::Handler;
  // The script runs in step with the client: a read waits for the client's next message before the
  // peer goes on. Changing the number or order of reads shifts the replies that follow.
  script.handler = [](WsPeerIo& io) {
    io.write(true, R"({"type":"session.updated"})");  // early: ignored
    io.ping("p1");
    io.write(true, R"({"type":"session.created"})");
    io.read();  // the update
    io.write(true, R"({"type":"session.updated"})");
    io.read();  // an append
    io.write(true, R"({"type":"conversation.item.input_audio_transcription.delta","delta":" Hel"})");
    // The blank delta adds nothing and yields no event. Had it been appended, the next partial
    // would read " Hel  lo" instead of " Hello".
    io.write(true, R"({"type":"conversation.item.input_audio_transcription.delta","delta":"  "})");
    io.write(true, R"({"type":"input_audio_buffer.committed"})");
    // This delta has its text under transcript instead of delta, and the client still appends it.
    io.write(true, R"({"type":"conversation.item.input_audio_transcription.delta","transcript":"lo"})");
    io.read();  // the commit
    // Without a transcript here, the final text is built from the gathered deltas and trimmed: "
    // Hello" becomes "Hello".
    io.write(true, R"({"type":"conversation.item.input_audio_transcription.completed"})");
    // Reading on keeps the peer from hanging up by itself right after the completed event.
    while (io.read()) {
    }
  };
  WsPeer peer(script);
  std::vector<std::string> events;
  run([&]() -> Task<void> {
    auto session = co_await openai_realtime_connect(args(peer), limits());
    if (!session) {
      events.push_back("connect:" + session.error());
      co_return;
    }
    auto& s = **session;
    (void)co_await s.finish();  // no audio yet: no commit
    (void)co_await s.send_audio({});
    // Equal samples stay equal when resampled, which makes the expected audio exact: 1000 is
    // 0x03E8, sent low byte first as E8 03, five times over.
    const std::vector<int16_t> samples(3, 1000);
    if (auto st = co_await s.send_audio(samples); !st) events.push_back("send:" + st.error());
    // The first two calls give the partials. The committed event between them brings no event of
    // its own, so a further call here would wait on the peer.
    events.push_back(shown(co_await s.next_event(std::nullopt)));
    events.push_back(shown(co_await s.next_event(std::nullopt)));
    (void)co_await s.finish();
    events.push_back(shown(co_await s.next_event(std::nullopt)));
    // After the final event the stream has ended: asking for more gives an error event, and
    // sending more audio fails as well.
    events.push_back(shown(co_await s.next_event(std::nullopt)));
    auto after = co_await s.send_audio(samples);
    events.push_back(after.ok() ? "sent" : after.error());
    co_await s.close();
  }());
  EXPECT_EQ(events,
            (std::vector<std::string>{
                "partial: Hel:0", "partial: Hello:0", "final:Hello:0",
                "error:OpenAI Realtime ASR connection closed before transcription completed. Please try again:0",
                "OpenAI Realtime ASR stream is closed"}));
  auto got = peer.received();
  EXPECT_EQ(got.at(0), "pong:p1");  // the ping during the setup wait
  got.erase(got.begin());
  // With the pong removed, exactly three messages remain: update, append, commit. The early finish
  // and the empty send would show up here as extra entries.
  ASSERT_EQ(got.size(), 3u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[0], "text:" + openai_realtime_session_update("", "en_US"));
  // Three 16 kHz samples become at most five at 24 kHz: ten bytes.
  EXPECT_EQ(got[1], R"(text:{"type":"input_audio_buffer.append","audio":"6APoA+gD6APoAw=="})");
  EXPECT_EQ(got[2], R"(text:{"type":"input_audio_buffer.commit"})");
  auto raw = peer.raw_requests();
  ASSERT_EQ(raw.size(), 1u);
  // Searching backwards from position 0 can match at the start alone, so this is a prefix test on
  // the request line and its first two headers.
  EXPECT_EQ(raw[0].rfind("GET /v1/realtime/?foo=a+b&intent=transcription HTTP/1.1\r\nHost: 127.0.0.1:" +
                             std::to_string(peer.port()) + "\r\nAuthorization: Bearer sk-openai-secret\r\n",
                         0),
            0u)
      << raw[0];
}

TEST_F(OpenAiRealtimeSessionTest, SetupFailuresAndServerErrors) {
  struct Case {
    std::function<void(WsPeerIo&)> handler;
    std::string want;
  };
  std::vector<Case> cases;
  // During the setup an error event fails the connect, and its text gets a prefix that the same
  // event lacks once the session is open.
  cases.push_back(
      {[](WsPeerIo& io) { io.write(true, R"({"type":"error","error":{"code":"bad_key","message":"no"}})"); },
       "OpenAI Realtime ASR error: bad_key: no"});
  // Neither the close code nor its reason reaches the user; the general connection text stands in
  // for both.
  cases.push_back(
      {[](WsPeerIo& io) { io.close(4000, " gone "); }, "Connection failed. Check your network and try again"});
  cases.push_back({[](WsPeerIo& io) { io.write(true, "{"); }, "Failed to read the server response. Please try again"});
  // A service silent through the setup is named ("<peer>" for its address).
  cases.push_back({[](WsPeerIo& io) {
                     // The peer keeps reading instead of returning, so the connection stays up and
                     // the client's own setup limit has to end the wait.
                     while (io.read()) {
                     }
                   },
                   "<peer> did not answer in time. Check your network and try again"});
  for (auto& c : cases) {
    WsPeerScript script;
    script.mode = WsPeerScript::Mode::Handler;
    script.handler = c.handler;
    WsPeer peer(script);
    auto outcome = run([&]() -> Task<std::string> {
      auto session = co_await openai_realtime_connect(args(peer), limits());
      co_return session ? std::string("open") : session.error();
    }());
    // The port differs from peer to peer, so the address is replaced before comparing with the
    // fixed text.
    const std::string address = "127.0.0.1:" + std::to_string(peer.port());
    if (auto at = outcome.find(address); at != std::string::npos) outcome.replace(at, address.size(), "<peer>");
    EXPECT_EQ(outcome, c.want);
  }
  // In a session, an error event is the error text alone and closes it.
  WsPeerScript script;
  script.mode = WsPeerScript::Mode::Handler;
  script.handler = [](WsPeerIo& io) {
    io.write(true, R"({"type":"session.created"})");
    io.read();
    io.write(true, R"({"type":"session.updated"})");
    // An unknown event type is skipped, so the first event the caller sees is the error after it.
    // That one has no error object, hence "unknown error".
    io.write(true, R"({"type":"something.else"})");
    io.write(true, R"({"type":"error"})");
    while (io.read()) {
    }
  };
  WsPeer peer(script);
  auto outcome = run([&]() -> Task<std::string> {
    auto session = co_await openai_realtime_connect(args(peer), limits());
    if (!session) co_return "connect:" + session.error();
    std::string out = shown(co_await (*session)->next_event(std::nullopt));
    co_await (*session)->close();
    co_return out;
  }());
  EXPECT_EQ(outcome, "error:unknown error:0");
}

// Connects through the registry's entry instead of calling the client directly, which shows that
// limits, key, endpoint and model are passed on. The request names no language, so the expected
// update has none.
TEST_F(OpenAiRealtimeSessionTest, RegistryEntry) {
  WsPeerScript script;
  script.mode = WsPeerScript::Mode::Handler;
  script.handler = [](WsPeerIo& io) {
    io.write(true, R"({"type":"session.created"})");
    io.read();
    io.write(true, R"({"type":"session.updated"})");
    while (io.read()) {
    }
  };
  WsPeer peer(script);
  CloudAsrRegistry registry;
  LiveProviderOptions options;
  options.openai = limits();
  register_live_providers(registry, options);
  auto entry = registry.find("openai_realtime");
  ASSERT_TRUE(entry);
  LiveConnectRequest request;
  request.provider = "openai_realtime";
  request.api_key = "k";
  request.endpoint = peer.url("/v1/realtime");
  request.model = "m2";
  auto outcome = run([&]() -> Task<std::string> {
    auto session = co_await entry->connect(request);
    if (!session) co_return session.error();
    co_await (*session)->close();
    co_return "open";
  }());
  EXPECT_EQ(outcome, "open");
  EXPECT_TRUE(peer.has_received("text:" + openai_realtime_session_update("m2", std::nullopt)));
  EXPECT_TRUE(peer.client_close());
}

// The peer of a recorded replay: the setup, then a delta for every append
// and, unless told to hang, the completed transcript after the commit.
void recorded_peer(WsPeerIo& io, bool complete, std::atomic<int>& appends) {
  io.write(true, R"({"type":"session.created"})");
  io.read();
  io.write(true, R"({"type":"session.updated"})");
  for (;;) {
    auto m = io.read();
    if (!m) return;
    if (m->data.find("input_audio_buffer.append") != std::string::npos) {
      // The count is atomic because the test's own code reads it while the peer's handler may
      // still be running.
      ++appends;
      io.write(true, R"({"type":"conversation.item.input_audio_transcription.delta","delta":"x"})");
    } else if (m->data.find("input_audio_buffer.commit") != std::string::npos) {
      if (complete)
        io.write(true, R"({"type":"conversation.item.input_audio_transcription.completed","transcript":" done "})");
      // When told to hang, the peer sends 20 deltas 50 ms apart, about one second of traffic. A
      // limit that restarted with each message would not fire during that time, so the caller's
      // total wait is what gets tested.
      for (int i = 0; i < 20 && !complete; ++i) {
        io.write(true, R"({"type":"conversation.item.input_audio_transcription.delta","delta":"y"})");
        std::this_thread::sleep_for(50ms);
      }
    }
  }
}

TEST_F(OpenAiRealtimeSessionTest, RecordedAudioAtRealTimePace) {
  std::atomic<int> appends{0};
  WsPeerScript script;
  script.mode = WsPeerScript::Mode::Handler;
  script.handler = [&](WsPeerIo& io) { recorded_peer(io, true, appends); };
  WsPeer peer(script);
  CloudAsrRegistry registry;
  LiveProviderOptions options;
  options.openai = limits();
  register_live_providers(registry, options);
  config::AppConfig settings;
  settings.asr.openai_realtime.api_key = " k ";
  settings.asr.openai_realtime.endpoint = peer.url("/v1/realtime");
  // One second at 48 kHz, which makes five chunks of 9600 samples.
  const std::vector<int16_t> second(48000, 500);
  RecordedAudioRequest request;
  request.provider = "openai_realtime";
  request.samples = second;
  request.sample_rate = 48000;
  request.config = &settings;
  const auto t0 = std::chrono::steady_clock::now();
  auto text = registry.find("openai_realtime")->recognise_recorded(request);  // blocking, as on the front's pool
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(text.ok()) << text.error();
  // The completed transcript is trimmed and replaces the five "x" deltas.
  EXPECT_EQ(*text, "done");
  EXPECT_EQ(appends, 5);                        // five 200 ms chunks
  // Five chunks have four gaps between them, and 4 x 200 ms is the 800 ms lower bound.
  EXPECT_GE(took, 800ms);                       // paced: the chunks go out 200 ms apart
  EXPECT_TRUE(peer.wait_for_connection_end());  // the session went with the body
  // No key: refused before connecting.
  settings.asr.openai_realtime.api_key = " ";
  EXPECT_EQ(registry.find("openai_realtime")->recognise_recorded(request).error(), "Please configure OpenAI API Key");
}

TEST_F(OpenAiRealtimeSessionTest, RecordedAudioWithoutCompletionTimesOut) {
  std::atomic<int> appends{0};
  WsPeerScript script;
  script.mode = WsPeerScript::Mode::Handler;
  script.handler = [&](WsPeerIo& io) { recorded_peer(io, false, appends); };
  WsPeer peer(script);
  auto l = limits();
  l.recorded_wait = 600ms;  // the 30 s budget, shrunk
  const auto t0 = std::chrono::steady_clock::now();
  // 9600 samples at 48 kHz are 200 ms, a single chunk, so nearly all the time measured is the wait
  // after the commit. The deltas received by then are not returned as a partial result.
  auto text = run(openai_realtime_transcribe_recorded(args(peer), std::vector<int16_t>(9600, 1), 48000, l));
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), "OpenAI Realtime ASR timed out");
  EXPECT_GE(took, 600ms);
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace dovize::asr::cloud::testing

// The log environment has to be added before the tests run, which is why this program has its own
// main. GoogleTest takes ownership of the environment, so it is not deleted here.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new dovize::asr::cloud::testing::WholeRunLog);
  return RUN_ALL_TESTS();
}
