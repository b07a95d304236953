// The ElevenLabs realtime client: its URL, the held-back chunks and the one
// commit, the transcript sequences and the error kinds, against a scripted
// loopback peer.
#include "asr/cloud/elevenlabs_asr.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "asr/front/batch.hpp"
#include "asr/cloud/live_providers.hpp"
#include "peers/http_server.hpp"
#include "ws_test_support.hpp"

namespace dovize::asr::cloud::testing {
namespace {

using dovize::testing::WsPeer;
using dovize::testing::WsPeerIo;
using dovize::testing::WsPeerScript;

TEST(ElevenLabsUrl, Table) {
  // The part shared by the first and the last address. It contains the default model, which both
  // get from a blank or empty model name.
  const std::string q = "model_id=scribe_v2_realtime&audio_format=pcm_16000&commit_strategy=manual&no_verbatim=true";
  EXPECT_EQ(elevenlabs_realtime_url(" https://H/v1/speech-to-text/realtime/ ", " ", "zh_CN", {"a b", "c"}),
            "wss://H/v1/speech-to-text/realtime?" + q + "&language_code=zh&keyterms=a+b&keyterms=c");
  // An address that already has a query gets the parameters appended with "&" and keeps its own in
  // front. http turns into ws, and "auto" leaves the language out.
  EXPECT_EQ(elevenlabs_realtime_url("http://h:8080/x?k=1", "m", "auto", {}),
            "ws://h:8080/x?k=1&model_id=m&audio_format=pcm_16000&commit_strategy=manual&no_verbatim=true");
  EXPECT_EQ(elevenlabs_realtime_url("", "", std::nullopt, {}),
            "wss://api.elevenlabs.io/v1/speech-to-text/realtime?" + q);
}

TEST(ElevenLabsMessages, Record) {
  // Null counts as absent and unknown members are ignored. A wrong type, a repeated key or
  // anything but an object fails, while an empty object is valid and has an empty message_type.
  auto m = json::from_text<ElevenLabsServerMessage>(R"({"message_type":"x","text":null,"other":1})");
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_FALSE(m->text);
  EXPECT_FALSE(json::from_text<ElevenLabsServerMessage>(R"({"text":1})").ok());
  EXPECT_FALSE(json::from_text<ElevenLabsServerMessage>(R"({"text":"a","text":"b"})").ok());
  EXPECT_FALSE(json::from_text<ElevenLabsServerMessage>(R"(["x"])").ok());
  auto empty = json::from_text<ElevenLabsServerMessage>("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->message_type, "");
}

// Writes an event as kind:text:committed_chars so that whole sequences can be compared as strings.
// The kind's numeric value indexes the array, so the names must stay in the order of the enum.
std::string shown(const Result<std::optional<AsrStreamEvent>>& r) {
  if (!r.ok()) return "failed:" + r.error();
  if (!*r) return "none";
  const char* kinds[] = {"partial", "final", "error"};
  return std::string(kinds[static_cast<int>((*r)->kind)]) + ":" + (*r)->text + ":" +
         std::to_string((*r)->committed_chars);
}

class ElevenLabsSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { set_mode("none"); }
  ElevenLabsConnectArgs args(const WsPeer& peer) {
    ElevenLabsConnectArgs a;
    a.language = "zh";
    a.api_key = "xi-secret-key";
    a.endpoint = peer.url("/v1/speech-to-text/realtime");
    a.keyterms = {"a", "b"};
    return a;
  }
  // Bounds the wait for a message. It is short enough for the time-out case to finish quickly, but
  // a scripted peer has to speak within it.
  ElevenLabsLimits limits() {
    ElevenLabsLimits l;
    l.read = 1500ms;
    return l;
  }
};

TEST_F(ElevenLabsSessionTest, ChunksCommitAndTranscripts) {
  forbidden_in_logs().push_back("xi-secret-key");
  WsPeerScript script;
  script.mode = WsPeerScript::Mode::Handler;
  // The reads pace the script: the transcripts go out once the first chunk has arrived, and the
  // last message once the commit has.
  script.handler = [](WsPeerIo& io) {
    io.write(true, R"({"message_type":"session_started"})");
    io.read();  // the first chunk, sent with the second send_audio
    // A blank partial and the unknown kind further down produce no event, which is why three
    // events are expected from the messages before the commit.
    io.write(true, R"({"message_type":"partial_transcript","text":"  "})");
    io.write(true, R"({"message_type":"committed_transcript","text":"Hello"})");
    io.write(true, R"({"message_type":"committed_transcript_with_timestamps","text":" world"})");
    io.write(true, R"({"message_type":"partial_transcript","text":" again"})");
    io.write(true, R"({"message_type":"unknown_kind"})");
    io.read();  // the committed chunk
    // Has no text of its own. After finish it still completes the session, and the final text is
    // the committed parts plus the last partial.
    io.write(true, R"({"message_type":"committed_transcript"})");
    // Keeps reading until the client leaves, so that its close is seen by the peer.
    while (io.read()) {
    }
  };
  WsPeer peer(script);
  std::vector<std::string> events;
  run([&]() -> Task<void> {
    auto session = co_await elevenlabs_realtime_connect(args(peer), limits());
    if (!session) {
      events.push_back("connect:" + session.error());
      co_return;
    }
    auto& s = **session;
    // A chunk is held until the next one arrives, because the commit flag must go on the last
    // chunk and the session cannot know earlier which one that is.
    const std::vector<int16_t> first{1, -2}, second{3};
    (void)co_await s.send_audio(first);   // held
    (void)co_await s.send_audio({});      // nothing, still held
    (void)co_await s.send_audio(second);  // sends the first
    for (int i = 0; i < 3; ++i) events.push_back(shown(co_await s.next_event(std::nullopt)));
    (void)co_await s.finish();  // sends the second with the commit
    events.push_back(shown(co_await s.next_event(std::nullopt)));
    co_await s.close();
    events.push_back(shown(co_await s.next_event(std::nullopt)));  // repeated, even after close
    auto after = co_await s.send_audio(second);
    events.push_back(after.ok() ? "sent" : after.error());
  }());
  // committed_chars tells how much of the text is settled: 5 after "Hello", 11 after " world", and
  // still 11 when a partial follows, whose text holds just the new words. The final event reports
  // 0.
  EXPECT_EQ(events, (std::vector<std::string>{"partial:Hello:5", "partial:Hello world:11", "partial: again:11",
                                              "final:Hello world again:0", "final:Hello world again:0",
                                              "ElevenLabs ASR stream is closed"}));
  auto got = peer.received();
  // Two messages for three sends and a finish: the empty send produces none, and finish sends the
  // held chunk instead of an additional empty one.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(
      got[0],
      R"(text:{"message_type":"input_audio_chunk","audio_base_64":"AQD+/w==","sample_rate":16000,"commit":false})");
  EXPECT_EQ(got[1],
            R"(text:{"message_type":"input_audio_chunk","audio_base_64":"AwA=","sample_rate":16000,"commit":true})");
  auto raw = peer.raw_requests();
  ASSERT_EQ(raw.size(), 1u);
  // rfind with position 0 tests whether the request starts with this text, so headers after the
  // key are left open.
  EXPECT_EQ(raw[0].rfind("GET /v1/speech-to-text/realtime?model_id=scribe_v2_realtime&audio_format=pcm_16000"
                         "&commit_strategy=manual&no_verbatim=true&language_code=zh&keyterms=a&keyterms=b HTTP/1.1\r\n"
                         "Host: 127.0.0.1:" +
                             std::to_string(peer.port()) + "\r\nxi-api-key: xi-secret-key\r\n",
                         0),
            0u)
      << raw[0];
  EXPECT_TRUE(peer.client_close());
}

TEST_F(ElevenLabsSessionTest, ErrorKindsTimeoutsAndRefusals) {
  struct Case {
    std::string message;
    std::string want;
  };
  // An error text joins message_type, error_type and message. detail is used when message is
  // absent, as in the third case; in the second, message is present but blank, so detail is not
  // used and the kind stands alone.
  const Case cases[] = {
      {R"({"message_type":"auth_error","error_type":"t","message":"bad key"})", "error:auth_error: t: bad key:0"},
      {R"({"message_type":"error","message":" ","detail":"d"})", "error:error:0"},
      {R"({"message_type":"quota_exceeded","detail":"d"})", "error:quota_exceeded: d:0"},
      {R"({"text":5})", "error:Failed to read the server response. Please try again:0"},
  };
  for (const auto& c : cases) {
    WsPeerScript script;
    script.mode = WsPeerScript::Mode::Handler;
    script.handler = [&c](WsPeerIo& io) {
      io.write(true, c.message);
      // The peer stays connected, so the second outcome below comes from the session's own state
      // and not from the peer hanging up.
      while (io.read()) {
      }
    };
    WsPeer peer(script);
    std::vector<std::string> events;
    run([&]() -> Task<void> {
      auto session = co_await elevenlabs_realtime_connect(args(peer), limits());
      if (!session) co_return;
      events.push_back(shown(co_await (*session)->next_event(std::nullopt)));
      // A short wait of its own: an open session with nothing to read returns no event after it,
      // while a closed one reports the closed connection.
      events.push_back(shown(co_await (*session)->next_event(50ms)));
      co_await (*session)->close();
    }());
    // Also catches a failed connect, which leaves the list empty.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], c.want);
    // After an error kind the session is closed; a parse failure leaves it open.
    EXPECT_EQ(events[1],
              c.want.rfind("error:Failed", 0) == 0
                  ? "none"
                  : "error:ElevenLabs ASR connection closed before transcription completed. Please try again:0");
  }
  // After finish, a blank total yields nothing and the read bound runs out.
  WsPeerScript script;
  script.mode = WsPeerScript::Mode::Handler;
  script.handler = [](WsPeerIo& io) {
    io.write(true, R"({"message_type":"committed_transcript","text":" "})");
    while (io.read()) {
    }
  };
  WsPeer peer(script);
  auto outcome = run([&]() -> Task<std::string> {
    auto session = co_await elevenlabs_realtime_connect(args(peer), limits());
    if (!session) co_return "connect:" + session.error();
    (void)co_await (*session)->finish();
    auto e = shown(co_await (*session)->next_event(std::nullopt));
    co_await (*session)->close();
    co_return e;
  }());
  EXPECT_EQ(outcome, "error:127.0.0.1:" + std::to_string(peer.port()) +
                         " did not answer in time. Check your network and try again:0");
  // A control character in the key is refused before anything is sent; the
  // text names the header, not its value.
  auto bad = args(peer);
  // A line feed inside a header value could start a new header, so the connection must fail, and
  // without repeating the key.
  bad.api_key = "xi-\nsecret";
  outcome = run([&]() -> Task<std::string> {
    auto session = co_await elevenlabs_realtime_connect(bad, limits());
    co_return session ? std::string("open") : session.error();
  }());
  EXPECT_EQ(outcome.find("secret"), std::string::npos) << outcome;
  EXPECT_NE(outcome, "open");
}

// The one "elevenlabs" entry: live sessions with the small key-term limits,
// finished recordings played into a live session for realtime models, and
// the batch request for "scribe_v2".
TEST_F(ElevenLabsSessionTest, TheWholeEntry) {
  forbidden_in_logs().push_back("xi-secret-key");
  WsPeerScript script;
  script.mode = WsPeerScript::Mode::Handler;
  script.handler = [](WsPeerIo& io) {
    for (;;) {
      // Skips chunks until the committed one. The live session below closes without committing, so
      // its connection ends in the return.
      auto m = io.read();
      if (!m) return;
      if (m->data.find(R"("commit":true)") != std::string::npos) break;
    }
    io.write(true, R"({"message_type":"committed_transcript","text":" recorded text "})");
    while (io.read()) {
    }
  };
  WsPeer peer(script);
  dovize::testing::HttpServer batch([](const dovize::testing::ReceivedRequest&) {
    return dovize::testing::Reply{200, R"({"text":"batch text"})", "application/json", {}};
  });
  CloudAsrRegistry registry;
  LiveProviderOptions options;
  options.elevenlabs = limits();
  options.recorded.client = [] {
    net::ClientBuilder b;
    b.proxy_rule = net::ProxyRule::direct;
    return *b.build();
  };
  register_live_providers(registry, options);
  auto entry = registry.find("elevenlabs");
  ASSERT_TRUE(entry);

  // A live session: the dictionary's terms through the small limits.
  LiveConnectRequest live;
  live.provider = "elevenlabs";
  live.api_key = "xi-secret-key";
  live.endpoint = peer.url("/v1/speech-to-text/realtime");
  // The 21-character term is over the limit of 20 and drops out. The check below includes the text
  // after the last term, so an additional term would be noticed.
  live.terms = {"a b", std::string(21, 'x'), "c"};
  auto opened = run([&]() -> Task<std::string> {
    auto session = co_await entry->connect(live);
    if (!session) co_return session.error();
    co_await (*session)->close();
    co_return "open";
  }());
  EXPECT_EQ(opened, "open");
  ASSERT_EQ(peer.raw_requests().size(), 1u);
  EXPECT_NE(peer.raw_requests()[0].find("no_verbatim=true&keyterms=a+b&keyterms=c HTTP/1.1"), std::string::npos)
      << peer.raw_requests()[0];

  // Finished recordings through the front's road.
  FrontContext ctx;
  ctx.blocking = std::make_shared<BlockingPool>();
  ctx.registry = &registry;
  config::AppConfig settings;
  settings.asr.elevenlabs.api_key = " xi-secret-key ";
  settings.asr.elevenlabs.endpoint = peer.url("/v1/speech-to-text/realtime");
  // A blank model means the default realtime one, so the recording goes through a live session and
  // not through the batch request.
  settings.asr.elevenlabs.model = " ";
  const std::vector<int16_t> samples(19200, 40);  // 0.4 s at 48 kHz: two 200 ms chunks
  auto recognise = [&]() {
    RecordedAudioRequest request;
    request.provider = "elevenlabs";
    request.samples = samples;
    request.sample_rate = 48000;
    request.config = &settings;
    auto r = runtime().spawn(asr::recognise_recorded(request, ctx)).join(20s);
    if (!r || !r->ok()) return std::string("did not end");
    // Three layers: the join may run out of time, the task may fail, and the recognition itself
    // may return an error. The last is reported with its text.
    return **r ? ***r : "failed:" + (*r)->error();
  };
  EXPECT_EQ(recognise(), "recorded text");
  std::vector<std::string> chunks;
  // The list covers both connections to this peer, but the first one sent no audio, so the text
  // messages are those of the recording.
  for (const auto& m : peer.received())
    if (m.rfind("text:", 0) == 0) chunks.push_back(m.substr(5));
  ASSERT_EQ(chunks.size(), 2u);  // the first held back until the second, the second committed
  for (size_t i = 0; i < 2; ++i) {
    auto j = nlohmann::json::parse(chunks[i]);
    EXPECT_EQ(j["commit"], i == 1);
    // Each chunk is 200 ms at 16 kHz: 3200 samples, 6400 bytes, 2134 groups of three and so 8536
    // characters.
    EXPECT_EQ(j["audio_base_64"].get<std::string>().size(), 4u * ((6400 + 2) / 3));  // 3200 samples each
  }
  EXPECT_EQ(peer.raw_requests().size(), 2u);
  EXPECT_TRUE(batch.requests().empty());

  // The padded name still selects the batch request. The count of live connections stays at two,
  // so the two roads are not both taken.
  settings.asr.elevenlabs.model = " scribe_v2 ";
  settings.asr.elevenlabs.endpoint = batch.url("/v1/speech-to-text");
  EXPECT_EQ(recognise(), "batch text");
  EXPECT_EQ(batch.requests().size(), 1u);
  EXPECT_EQ(peer.raw_requests().size(), 2u);

  settings.asr.elevenlabs.model = "scribe_v2_realtime";
  // The blank key is refused before a connection is opened, as the unchanged count shows.
  settings.asr.elevenlabs.api_key = "  ";
  EXPECT_EQ(recognise(), "failed:Please configure ElevenLabs API Key");
  EXPECT_EQ(peer.raw_requests().size(), 2u);
}

}  // namespace
}  // namespace dovize::asr::cloud::testing

// The environment is added before the tests run, so that it is set up ahead of the first and torn
// down after the last. The framework takes ownership of the object, so it is not deleted here.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new dovize::asr::cloud::testing::WholeRunLog);
  return RUN_ALL_TESTS();
}
