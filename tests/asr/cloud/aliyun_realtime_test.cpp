// Alibaba Cloud realtime recognition: Qwen realtime and Fun-ASR realtime
// sessions against scripted loopback DashScope sockets, with the hotword
// vocabulary on a loopback customization service.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "asr/cloud/aliyun_fun_asr.hpp"
#include "asr/cloud/aliyun_fun_asr_vocabulary.hpp"
#include "asr/cloud/aliyun_qwen_asr.hpp"
#include "asr/cloud/live_providers.hpp"
#include "core/log.hpp"
#include "peers/chunked_http_peer.hpp"
#include "peers/http_server.hpp"
#include "ws_test_support.hpp"

namespace dovize::asr::cloud::testing {
namespace {

// The outcome with the peer's address written "<peer>".
std::string with_peer_named(std::string outcome, const dovize::testing::WsPeer& peer) {
  // The peer's port differs from run to run, so the address is replaced to keep the expected texts
  // fixed. The first occurrence alone is replaced.
  const std::string address = "127.0.0.1:" + std::to_string(peer.port());
  if (auto at = outcome.find(address); at != std::string::npos) outcome.replace(at, address.size(), "<peer>");
  return outcome;
}

using dovize::testing::HttpServer;
using dovize::testing::LoopbackServer;
using dovize::testing::ReceivedRequest;
using dovize::testing::Reply;
using dovize::testing::WsPeer;
using dovize::testing::WsPeerIo;
using dovize::testing::WsPeerScript;

// Flattens the three outcomes of next_event into one comparable text: "failed:" for an error
// result, "none" when the allowance ran out without an event, otherwise the kind and its text. The
// order of kinds must match the numeric values of the event enum, because the kind is used as the
// index.
std::string shown(const Result<std::optional<AsrStreamEvent>>& r) {
  if (!r.ok()) return "failed:" + r.error();
  if (!*r) return "none";
  const char* kinds[] = {"partial", "final", "error"};
  return std::string(kinds[static_cast<int>((*r)->kind)]) + ":" + (*r)->text;
}

// The peer's received texts with each event id checked and replaced by "E".
std::vector<std::string> without_event_ids(std::vector<std::string> got) {
  // The pattern accepts a random (version 4) UUID: the third group starts with 4 and the fourth
  // with 8, 9, a or b. An id of another form is not replaced, so the comparison with "E" then
  // fails.
  static const std::regex id(R"("event_id":"evt_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")");
  for (auto& g : got) g = std::regex_replace(g, id, R"("event_id":"E")");
  return got;
}

// Wraps a function that plays the server's side of one conversation, message by message.
WsPeerScript handler_script(std::function<void(WsPeerIo&)> handler) {
  WsPeerScript s;
  s.mode = WsPeerScript::Mode::Handler;
  s.handler = std::move(handler);
  return s;
}

// Reads until the client's side ends. A handler that returned early would end the stream itself,
// which is a different case for the client, so most scripts finish with this.
void drain(WsPeerIo& io) {
  while (io.read()) {
  }
}

// ---------------------------------------------------------------- Qwen

TEST(QwenRealtime, ModelUrlAndLanguageRules) {
  // A blank model becomes the default, and the short name gains its realtime suffix. Other names
  // are trimmed and passed on.
  EXPECT_EQ(qwen_model_id("  "), "qwen3-asr-flash-realtime");
  EXPECT_EQ(qwen_model_id(" qwen3-asr-flash "), "qwen3-asr-flash-realtime");
  EXPECT_EQ(qwen_model_id(" qwen3-asr-x "), "qwen3-asr-x");
  EXPECT_EQ(qwen_realtime_url("wss://dashscope.aliyuncs.com/api-ws/v1/realtime", qwen_model_id("qwen3-asr-flash")),
            "wss://dashscope.aliyuncs.com/api-ws/v1/realtime?model=qwen3-asr-flash-realtime");
  // An endpoint that already has a query gets the model appended with "&" instead of a second "?".
  EXPECT_EQ(qwen_realtime_url("wss://h/p?region=cn", "m"), "wss://h/p?region=cn&model=m");

  const std::pair<std::optional<std::string>, std::optional<std::string>> languages[] = {
      {"zh_CN", "zh"},         {" EN-us ", "en"},         {"Yue", "yue"},
      {"auto", std::nullopt},  {"", std::nullopt},        {std::nullopt, std::nullopt},
      {"e1-US", std::nullopt}, {"engl-US", std::nullopt}, {"z", std::nullopt}};
  // The part before "-" or "_" is trimmed and lowercased, and it counts when it has two or three
  // letters. That drops "e1" for its digit, "engl" and "z" for their length, and "auto", so that
  // no language is sent.
  for (const auto& [setting, subtag] : languages)
    EXPECT_EQ(primary_language_subtag(setting), subtag) << setting.value_or("<none>");

  // User info, query and fragment can carry keys, so the form for logs keeps just scheme, host,
  // port and path.
  EXPECT_EQ(url_for_log("wss://user:key@h:1/p/q?model=m&token=t#f"), "wss://h:1/p/q");
}

TEST(QwenRealtime, ConnectionErrorTexts) {
  // The choice rests on words and status numbers found anywhere in the text, and the order of the
  // checks matters: "timeout after 429" holds both a timeout and a rate limit, and the rate limit
  // wins. A 503 gets the general sentence, not the one for service errors.
  const std::pair<const char*, const char*> cases[] = {
      {"HTTP error: 401 Unauthorized", "Aliyun ASR authentication failed. Check your API key"},
      {"failed for *** with 403",
       "Aliyun ASR access was denied. Check your API key, model permissions, or service status"},
      {"timeout after 429", "Aliyun ASR is rate limited. Please try again later"},
      {"read Timeout", "Aliyun ASR connection timed out. Check your network"},
      {"连接超时", "Aliyun ASR connection timed out. Check your network"},
      {"could not resolve host", "Aliyun ASR DNS lookup failed. Check your network"},
      {"Server error: x", "Aliyun ASR returned a service error. Check model permissions or try again later"},
      {"HTTP error: 503 Service Unavailable", "Aliyun ASR connection failed. Check your network and try again"},
      {"unauthorized", "Aliyun ASR connection failed. Check your network and try again"},  // the tests keep case
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(qwen_realtime_error_message(text), want) << text;
}

TEST(QwenRealtime, SessionConfigAndSummaries) {
  EXPECT_EQ(qwen_session_config_json("zh", "术语", true),
            R"({"modalities":["text"],"input_audio_format":"pcm","sample_rate":16000,)"
            R"("input_audio_transcription":{"language":"zh","corpus":{"text":"术语"}},)"
            R"("turn_detection":{"silence_duration_ms":800,"threshold":0.2,"type":"server_vad"},"heartbeat":true})");
  // With no language and no corpus the transcription object stays in the message but is empty, and
  // turning voice detection off sends an explicit null.
  EXPECT_EQ(qwen_session_config_json(std::nullopt, "", false),
            R"({"modalities":["text"],"input_audio_format":"pcm","sample_rate":16000,)"
            R"("input_audio_transcription":{},"turn_detection":null,"heartbeat":true})");
  // Counts characters, not bytes: two Chinese characters and "ab" give 4, although they take 8
  // bytes in UTF-8. Missing text and invalid JSON both give 0.
  EXPECT_EQ(qwen_corpus_chars(R"({"session":{"input_audio_transcription":{"corpus":{"text":"术语ab"}}}})"), 4u);
  EXPECT_EQ(qwen_corpus_chars(R"({"session":{"input_audio_transcription":{}}})"), 0u);
  EXPECT_EQ(qwen_corpus_chars("not json"), 0u);
  // The summary holds the type and the byte length of the raw message, never its content. A type
  // that is not a string is shown as unknown, and broken JSON as unparseable.
  EXPECT_EQ(qwen_event_summary(R"({"type":"session.created"})"), "type=session.created bytes=26");
  EXPECT_EQ(qwen_event_summary(R"({"type":5})"), "type=unknown bytes=10");
  EXPECT_EQ(qwen_event_summary("{x"), "type=unparseable bytes=2");
}

// Short waits keep the stall tests quick. One attempt (2000 ms) fits well inside the whole
// deadline (5000 ms), which leaves room for the retry that ConnectAttempts counts. The registry
// test uses these limits too.
QwenRealtimeLimits qwen_limits() {
  QwenRealtimeLimits l;
  l.setup_wait = 800ms;
  l.read = 1000ms;
  l.deadline = 5000ms;
  l.attempt = 2000ms;
  return l;
}

// Shared setup for the Qwen sessions: short limits, connect arguments with a known key, and a
// helper that reduces a connection attempt to one text.
class QwenSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_mode("none");
    // This must stay the same text as the key in args(), or the entry no longer covers the key
    // that the sessions use.
    forbidden_in_logs().push_back("sk-qwen-secret");
  }
  static QwenRealtimeLimits limits() { return qwen_limits(); }
  // Model and language are given in their raw setting forms on purpose, so the requests also show
  // the conversion to "qwen3-asr-flash-realtime" and "zh".
  static QwenRealtimeConnectArgs args(const std::string& endpoint, bool vad = true) {
    QwenRealtimeConnectArgs a;
    a.api_key = "sk-qwen-secret";
    a.endpoint = endpoint;
    a.model = "qwen3-asr-flash";
    a.language = "zh_CN";
    a.vad = vad;
    return a;
  }
  // Gives "open" or the error text. The lambda is a temporary that lives to the end of the full
  // expression, so its captured references stay valid while run() drives the coroutine; storing
  // the task and running it later would break that.
  static std::string connect_outcome(const std::string& endpoint, QwenRealtimeLimits l = limits()) {
    return run([&]() -> Task<std::string> {
      auto s = co_await qwen_realtime_connect(args(endpoint), l);
      co_return s ? std::string("open") : s.error();
    }());
  }
};

// The order is fixed: the client sends session.update after it has seen session.created, and
// connecting finishes when session.updated arrives. The read in between takes that update off the
// stream so that later reads see the next message.
void qwen_handshake(WsPeerIo& io) {
  io.write(true, R"({"type":"session.created"})");
  io.read();  // session.update
  io.write(true, R"({"type":"session.updated"})");
}

// Follows one session from connect to close with voice detection off. Partial texts are passed on
// as they come, completed transcripts are held back, and session.finished releases them joined as
// one final text, here "A" and "B" as "AB".
TEST_F(QwenSessionTest, WholeSessionJoinsCompletedTranscripts) {
  WsPeer peer(handler_script([](WsPeerIo& io) {
    io.write(true, R"({"type":"input_audio_buffer.speech_started"})");  // before created: read on
    io.ping("p1");
    qwen_handshake(io);
    io.read();  // the append
    io.write(true, R"({"type":"conversation.item.input_audio_transcription.delta","transcript":"A"})");
    // This delta without a transcript, the error event without an error object and the completed
    // transcript give the caller nothing; the second next_event reads past all three and returns
    // "B?".
    io.write(true, R"({"type":"conversation.item.input_audio_transcription.delta"})");
    io.write(true, R"({"type":"error"})");
    io.write(true, R"({"type":"conversation.item.input_audio_transcription.completed","transcript":"A"})");
    io.ping("p2");
    // The error field is a plain string here, so it does not turn the event into an error.
    io.write(true, R"({"type":"response.audio_transcript.delta","transcript":"B?","error":"not an object"})");
    io.write(true, R"({"type":"conversation.item.input_audio_transcription.completed","transcript":"B"})");
    io.read();  // commit
    io.read();  // finish
    io.write(true, R"({"type":"session.finished"})");
    drain(io);
  }));
  std::vector<std::string> events;
  run([&]() -> Task<void> {
    // Voice detection is off, which is what makes finish() send a commit before session.finish;
    // the script above therefore reads twice.
    auto session = co_await qwen_realtime_connect(args(peer.url("/api-ws/v1/realtime"), false), limits());
    if (!session) {
      events.push_back("connect:" + session.error());
      co_return;
    }
    auto& s = **session;
    // Empty audio succeeds without sending anything: the peer's list below has a single append.
    if (auto st = co_await s.send_audio({}); !st) events.push_back(st.error());
    // The samples go out as little-endian 16-bit values: 1, -2 and 300 are the bytes 01 00 FE FF
    // 2C 01, which is "AQD+/ywB" in base64.
    const std::vector<int16_t> samples{1, -2, 300};
    if (auto st = co_await s.send_audio(samples); !st) events.push_back(st.error());
    events.push_back(shown(co_await s.next_event(std::nullopt)));
    events.push_back(shown(co_await s.next_event(std::nullopt)));
    if (auto st = co_await s.finish(); !st) events.push_back(st.error());
    events.push_back(shown(co_await s.next_event(std::nullopt)));
    // The stream is over after the final text, so another read fails instead of waiting, and
    // sending audio is refused.
    events.push_back(shown(co_await s.next_event(std::nullopt)));
    auto after = co_await s.send_audio(samples);
    events.push_back(after ? std::string("sent") : after.error());
    (void)co_await s.finish();  // closed: nothing sent
    co_await s.close();
    co_await s.close();
  }());
  EXPECT_EQ(events,
            (std::vector<std::string>{"partial:A", "partial:B?", "final:AB",
                                      "failed:Aliyun realtime stream closed before session.finished: connection closed",
                                      "Stream is closed"}));
  // The list is complete, so it also shows that the second finish() and the repeated close() added
  // no message. Each pong stands where its ping was answered.
  auto got = without_event_ids(peer.received());
  EXPECT_EQ(got, (std::vector<std::string>{
                     "pong:p1",
                     R"(text:{"event_id":"E","type":"session.update","session":{"modalities":["text"],)"
                     R"("input_audio_format":"pcm","sample_rate":16000,"input_audio_transcription":{"language":"zh"},)"
                     R"("turn_detection":null,"heartbeat":true}})",
                     R"(text:{"event_id":"E","type":"input_audio_buffer.append","audio":"AQD+/ywB"})", "pong:p2",
                     R"(text:{"event_id":"E","type":"input_audio_buffer.commit"})",
                     R"(text:{"event_id":"E","type":"session.finish"})"}));
  auto raw = peer.raw_requests();
  ASSERT_EQ(raw.size(), 1u);
  // rfind with position 0 tests for a prefix. The prefix fixes the order of the headers and stops
  // before the websocket key, which differs for each connection.
  EXPECT_EQ(raw[0].rfind("GET /api-ws/v1/realtime?model=qwen3-asr-flash-realtime HTTP/1.1\r\n"
                         "Authorization: Bearer sk-qwen-secret\r\nOpenAI-Beta: realtime=v1\r\n"
                         "Host: 127.0.0.1:" +
                             std::to_string(peer.port()) +
                             "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ",
                         0),
            0u)
      << raw[0];
}

// A commit is needed when the server does not find the end of speech itself and there is audio to
// commit. The three cases switch one condition at a time, and just the last one has a commit.
TEST_F(QwenSessionTest, FinishSendsCommitOnlyWithoutVadAfterAudio) {
  struct Case {
    bool vad;
    bool audio;
    std::vector<std::string> types;
  };
  const Case cases[] = {
      {true, true, {"session.update", "input_audio_buffer.append", "session.finish"}},
      {false, false, {"session.update", "session.finish"}},
      {false, true, {"session.update", "input_audio_buffer.append", "input_audio_buffer.commit", "session.finish"}},
  };
  for (const auto& c : cases) {
    WsPeer peer(handler_script([](WsPeerIo& io) {
      qwen_handshake(io);
      drain(io);
    }));
    run([&]() -> Task<void> {
      auto session = co_await qwen_realtime_connect(args(peer.url("/"), c.vad), limits());
      if (!session) co_return;
      const std::vector<int16_t> samples(4, 7);
      if (c.audio) (void)co_await (*session)->send_audio(samples);
      (void)co_await (*session)->finish();
      co_await (*session)->close();
    }());
    ASSERT_TRUE(peer.client_close());
    std::vector<std::string> types;
    for (const auto& g : peer.received()) {
      // The peer also records entries that are not text messages; those are skipped, and substr(5)
      // removes the "text:" mark before parsing.
      if (!g.starts_with("text:")) continue;
      types.push_back(nlohmann::json::parse(g.substr(5)).at("type").get<std::string>());
    }
    EXPECT_EQ(types, c.types) << c.vad << c.audio;
  }
}

// The length of each want list sets how many events are read, so the entries after a failure show
// whether the session went on or was closed by it.
TEST_F(QwenSessionTest, EventsAndEndingsWhileReading) {
  struct Case {
    std::function<void(WsPeerIo&)> serve;
    std::vector<std::string> want;
  };
  std::vector<Case> cases;
  cases.push_back({[](WsPeerIo& io) {
                     // An error event reaches the caller as an event with default texts, and the
                     // session goes on: the following session.finished still gives a final, though
                     // with an empty text.
                     io.write(true, R"({"type":"error","error":{}})");
                     io.write(true, R"({"type":"session.finished"})");
                   },
                   {"error:unknown: Unknown error",
                    "final:", "failed:Aliyun realtime stream closed before session.finished: connection closed"}});
  // The close code and reason are reported unchanged, spaces included. The next case closes
  // normally with a blank reason, which is reported simply as a closed connection.
  cases.push_back({[](WsPeerIo& io) { io.close(4001, " quota "); },
                   {"failed:Aliyun realtime stream closed before session.finished: code=4001, reason= quota ",
                    "failed:Aliyun realtime stream closed before session.finished: connection closed"}});
  cases.push_back({[](WsPeerIo& io) { io.close(1000, " "); },
                   {"failed:Aliyun realtime stream closed before session.finished: connection closed"}});
  // A message that cannot be parsed fails one read without closing the session, so the next read
  // still delivers the final.
  cases.push_back({[](WsPeerIo& io) {
                     io.write(true, "[1,");
                     io.write(true, R"({"type":"session.finished"})");
                   },
                   {"failed:Failed to parse server event: ", "final:"}});
  // Nothing arrives within the 1000 ms read limit. Unlike an allowance that runs out, this stall
  // ends the session, as the second read shows.
  cases.push_back({[](WsPeerIo& io) { drain(io); },
                   {"failed:<peer> did not answer in time. Check your network and try again",
                    "failed:Aliyun realtime stream closed before session.finished: connection closed"}});
  for (auto& c : cases) {
    WsPeer peer(handler_script([&](WsPeerIo& io) {
      qwen_handshake(io);
      c.serve(io);
      drain(io);
    }));
    std::vector<std::string> events;
    run([&]() -> Task<void> {
      auto session = co_await qwen_realtime_connect(args(peer.url("/")), limits());
      if (!session) {
        events.push_back("connect:" + session.error());
        co_return;
      }
      for (size_t i = 0; i < c.want.size(); ++i) {
        auto text = shown(co_await (*session)->next_event(std::nullopt));
        // The rest of this message comes from the JSON parser, so it is cut off and just the
        // prefix is compared.
        if (text.starts_with("failed:Failed to parse server event: "))
          text = std::string("failed:Failed to parse server event: ");
        // A stall names the peer's address.
        const std::string address = "127.0.0.1:" + std::to_string(peer.port());
        if (auto at = text.find(address); at != std::string::npos) text.replace(at, address.size(), "<peer>");
        events.push_back(text);
      }
      co_await (*session)->close();
    }());
    EXPECT_EQ(events, c.want);
  }
}

TEST_F(QwenSessionTest, AllowanceRunsOutWithoutClosing) {
  WsPeer peer(handler_script([](WsPeerIo& io) {
    qwen_handshake(io);
    // With voice detection on and no audio, finish() sends a single message, so one read is enough
    // here.
    io.read();  // the finish
    io.write(true, R"({"type":"session.finished"})");
    drain(io);
  }));
  std::vector<std::string> events;
  run([&]() -> Task<void> {
    auto session = co_await qwen_realtime_connect(args(peer.url("/")), limits());
    if (!session) co_return;
    // The server is silent after the handshake, so the 50 ms allowance passes and the result is
    // empty, not a failure. The session has to remain usable, which finish() and the final event
    // then prove.
    events.push_back(shown(co_await (*session)->next_event(50ms)));
    (void)co_await (*session)->finish();
    events.push_back(shown(co_await (*session)->next_event(std::nullopt)));
  }());
  EXPECT_EQ(events, (std::vector<std::string>{"none", "final:"}));
}

TEST_F(QwenSessionTest, HandshakeFailures) {
  struct Case {
    std::function<void(WsPeerIo&)> serve;
    std::string want;
  };
  std::vector<Case> cases;
  // An error object without code or message is filled with "unknown" and "Unknown error". An error
  // before session.created reads "Server error", and one after the update reads "Session update
  // error".
  cases.push_back({[](WsPeerIo& io) { io.write(true, R"({"type":"error","error":{}})"); },
                   "Server error: unknown - Unknown error"});
  // A close reason becomes the error text itself; the next case has an empty reason and gets a
  // fixed sentence.
  cases.push_back({[](WsPeerIo& io) { io.close(4000, "bye"); }, "bye"});
  cases.push_back({[](WsPeerIo& io) { io.close(1000, ""); }, "Connection was closed by the server"});
  // The pairs' user texts are the localiser's keyword-class sentences.
  cases.push_back({[](WsPeerIo& io) { drain(io); }, "<peer> did not answer in time. Check your network and try again"});
  // Text that is not JSON is skipped while waiting for session.created, so the handshake goes on
  // and fails at the later error event.
  cases.push_back({[](WsPeerIo& io) {
                     io.write(true, "not json");
                     io.write(true, R"({"type":"session.created"})");
                     io.read();
                     io.write(true, R"({"type":"error","error":{"code":"bad","message":"m"}})");
                   },
                   "Session update error: bad - m"});
  // session.created alone does not open the session: without session.updated the wait still runs
  // out.
  cases.push_back({[](WsPeerIo& io) {
                     io.write(true, R"({"type":"session.created"})");
                     drain(io);
                   },
                   "<peer> did not answer in time. Check your network and try again"});
  for (auto& c : cases) {
    WsPeer peer(handler_script([&](WsPeerIo& io) {
      c.serve(io);
      drain(io);
    }));
    EXPECT_EQ(with_peer_named(connect_outcome(peer.url("/")), peer), c.want);
  }
  // The end of the stream before session.created.
  WsPeer ends(handler_script([](WsPeerIo&) {}));
  // The handler returns at once, so the stream ends without any reason the client could report.
  EXPECT_EQ(connect_outcome(ends.url("/")), "Connection failed. Check your network and try again");
}

TEST_F(QwenSessionTest, ConnectAttempts) {
  // A refusal the classifier does not retry: one attempt.
  WsPeerScript refuse;
  // The peer refuses the websocket upgrade with an HTTP status. A 401 would fail the same way
  // again, so one request is expected; the 503 below may pass, so it gets a second one.
  refuse.mode = WsPeerScript::Mode::Reject;
  refuse.reject_status = 401;
  WsPeer unauthorized(refuse);
  EXPECT_EQ(connect_outcome(unauthorized.url("/")), "Aliyun ASR authentication failed. Check your API key");
  EXPECT_EQ(unauthorized.raw_requests().size(), 1u);
  // 503 is retried once.
  refuse.reject_status = 503;
  WsPeer unavailable(refuse);
  EXPECT_EQ(connect_outcome(unavailable.url("/")), "Aliyun ASR connection failed. Check your network and try again");
  EXPECT_EQ(unavailable.raw_requests().size(), 2u);
  // Two attempts that time out.
  std::atomic<int> connections{0};
  // Accepts the connection but does not answer the upgrade. The 1500 ms sleep is longer than the
  // whole 1400 ms deadline, so the client gives up on its own limits and not because the socket
  // closed.
  LoopbackServer silent([&](boost::asio::ip::tcp::socket&) {
    ++connections;
    std::this_thread::sleep_for(1500ms);
  });
  QwenRealtimeLimits l = limits();
  // The first attempt ends after 300 ms and leaves about 1100 ms, more than the 200 ms a retry
  // needs. With the 50 ms pause the second ends near 650 ms. A third would still fit, so the count
  // of 2 shows the limit of one retry.
  l.deadline = 1400ms;
  l.attempt = 300ms;
  l.retry_pause = 50ms;
  l.least_for_retry = 200ms;
  const std::string address = "127.0.0.1:" + std::to_string(silent.port());
  EXPECT_EQ(connect_outcome("ws://" + address + "/", l),
            address + " did not answer in time. Check your network and try again");
  EXPECT_EQ(connections.load(), 2);
  // A bad URL fails at once.
  EXPECT_NE(connect_outcome("not a url"), "open");
}

// ---------------------------------------------------------------- Fun-ASR

TEST(FunAsrRealtime, UrlAndMessages) {
  // A blank endpoint gives the default, and the realtime address, with or without trailing
  // slashes, is replaced by the inference one. Any other endpoint is trimmed of spaces but keeps
  // its trailing slash.
  const std::pair<const char*, const char*> urls[] = {
      {"", "wss://dashscope.aliyuncs.com/api-ws/v1/inference"},
      {"   ", "wss://dashscope.aliyuncs.com/api-ws/v1/inference"},
      {"wss://dashscope.aliyuncs.com/api-ws/v1/realtime", "wss://dashscope.aliyuncs.com/api-ws/v1/inference"},
      {" wss://dashscope.aliyuncs.com/api-ws/v1/realtime// ", "wss://dashscope.aliyuncs.com/api-ws/v1/inference"},
      {"wss://dashscope.aliyuncs.com/api-ws/v1/inference/", "wss://dashscope.aliyuncs.com/api-ws/v1/inference/"},
      {" wss://h/x/ ", "wss://h/x/"},
  };
  for (const auto& [endpoint, url] : urls) EXPECT_EQ(fun_asr_ws_url(endpoint), url) << endpoint;
  // The message is split where vocabulary_id belongs, at the end of the parameters. A missing or
  // blank id leaves the field out, while " v1" is sent with its space.
  const std::string head = R"({"header":{"action":"run-task","streaming":"duplex","task_id":"task_1"},)"
                           R"("payload":{"function":"recognition","input":{},"model":"fun-asr-realtime",)"
                           R"("parameters":{"format":"pcm","sample_rate":16000)";
  const std::string tail = R"(},"task":"asr","task_group":"audio"}})";
  EXPECT_EQ(fun_asr_run_task_message("task_1", "fun-asr-realtime", std::nullopt), head + tail);
  EXPECT_EQ(fun_asr_run_task_message("task_1", "fun-asr-realtime", "  "), head + tail);
  EXPECT_EQ(fun_asr_run_task_message("task_1", "fun-asr-realtime", " v1"), head + R"(,"vocabulary_id":" v1")" + tail);
  EXPECT_EQ(fun_asr_finish_task_message("task_1"),
            R"({"header":{"action":"finish-task","streaming":"duplex","task_id":"task_1"},"payload":{"input":{}}})");
}

// Shared setup for the Fun-ASR sessions. It adds a loopback customization service that answers
// with a fixed vocabulary id and records its requests, so tests can compare what was created with
// what was deleted.
class FunAsrSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_mode("none");
    forbidden_in_logs().push_back("sk-fun-secret");
  }
  // Leads vocabulary calls to the loopback service. The direct rule keeps the client away from any
  // proxy set on the machine, which could not reach this address.
  FunAsrVocabularyRoute vocabulary() {
    FunAsrVocabularyRoute r;
    r.client = [] {
      net::ClientBuilder b;
      b.proxy_rule = net::ProxyRule::direct;
      return *b.build();
    };
    r.base_url = customization.url("/");
    return r;
  }
  // A start that gets no answer ends after 800 ms and a silent read after 1000 ms, which keeps the
  // stall cases short.
  static FunAsrLimits limits() {
    FunAsrLimits l;
    l.read = 1000ms;
    l.task_start = 800ms;
    return l;
  }
  // The user's terms: a repeat of the first after trimming.
  static std::vector<std::string> terms() { return {"Dovize", " Dovize "}; }
  FunAsrConnectArgs args(const std::string& endpoint) { return args(endpoint, terms()); }
  FunAsrConnectArgs args(const std::string& endpoint, std::vector<std::string> hotwords) {
    FunAsrConnectArgs a;
    a.api_key = "sk-fun-secret";
    a.endpoint = endpoint;
    // A blank model stands for the default, which the tests see as "fun-asr-realtime" in the
    // run-task message.
    a.model = " ";
    a.hotwords = std::move(hotwords);
    return a;
  }
  // The actions of the customization requests, in order.
  std::vector<std::string> vocabulary_calls() {
    std::vector<std::string> out;
    for (const auto& r : customization.requests()) {
      // Parsing without exceptions turns a broken body into a discarded value, which is listed as
      // "?" so that it shows up in the comparison instead of ending the helper.
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      out.push_back(body.is_discarded() ? "?" : body["input"].value("action", "?"));
    }
    return out;
  }
  Reply answer{200, R"({"output":{"vocabulary_id":"vocab-7"}})", "application/json", {}};
  // Must be declared after answer, because the handler reads it: the server is then destroyed
  // first. Tests change answer.status between sessions to alter the next replies.
  HttpServer customization{[this](const ReceivedRequest&) { return answer; }};
};

// A null payload, the default, leaves the key out, which gives messages made of a header alone.
std::string text_of(const nlohmann::json& header, const nlohmann::json& payload = nullptr) {
  nlohmann::json m = {{"header", header}};
  if (!payload.is_null()) m["payload"] = payload;
  return m.dump();
}
// Builds one recognition result. Without a value for end the sentence_end key is missing
// altogether, which is not the same as false.
std::string sentence(const std::string& text, std::optional<bool> end) {
  nlohmann::json s = {{"text", text}};
  if (end) s["sentence_end"] = *end;
  return text_of({{"event", "result-generated"}}, {{"output", {{"sentence", s}}}});
}
const std::string kStarted = text_of({{"event", "task-started"}});
const std::string kFinished = text_of({{"event", "task-finished"}});

// Follows one session with a vocabulary: create the vocabulary, run the task, send audio, read
// results, finish, and delete the vocabulary on close. Ended sentences are collected and come out
// joined when the task finishes, here "AB." and "C" as "AB.C".
TEST_F(FunAsrSessionTest, WholeSessionWithVocabulary) {
  std::string run_task;
  WsPeer peer(handler_script([&](WsPeerIo& io) {
    if (auto m = io.read()) run_task = m->data;
    io.write(true, sentence("early", true));  // before the start: skipped
    io.ping("p1");
    io.write(true, kStarted);
    io.read();  // audio
    io.write(true, sentence("A", false));
    io.write(true, sentence("AB", false));
    io.write(true, "not json");
    // An ended sentence gives no event of its own. The result without a payload that follows gives
    // an empty partial, which is the fourth event read below.
    io.write(true, sentence("AB.", true));
    io.write(true, text_of({{"event", "result-generated"}}));
    io.write(true, sentence("C", true));
    io.read();  // finish-task
    io.write(true, kFinished);
    drain(io);
  }));
  std::vector<std::string> events;
  run([&]() -> Task<void> {
    auto session = co_await fun_asr_connect(args(peer.url("/api-ws/v1/inference")), limits(), vocabulary());
    if (!session) {
      events.push_back("connect:" + session.error());
      co_return;
    }
    auto& s = **session;
    const std::vector<int16_t> samples{1, -1};
    (void)co_await s.send_audio({});
    (void)co_await s.send_audio(samples);
    // Four reads cover "A", "AB", the broken message and the empty partial. The parser's own
    // wording is cut off, and the failed read leaves the session usable.
    for (int i = 0; i < 4; ++i) {
      auto text = shown(co_await s.next_event(std::nullopt));
      if (text.starts_with("failed:Failed to parse Fun-ASR event: ")) text = std::string("failed:parse");
      events.push_back(text);
    }
    (void)co_await s.finish();
    events.push_back(shown(co_await s.next_event(std::nullopt)));
    // Reading past the end gives an error event here, whereas the Qwen session returns a failed
    // result.
    events.push_back(shown(co_await s.next_event(std::nullopt)));
    auto after = co_await s.send_audio(samples);
    events.push_back(after ? std::string("sent") : after.error());
    // Finishing a session that is already over succeeds and sends nothing; the four entries
    // checked below leave no room for a second finish-task.
    auto finished = co_await s.finish();
    events.push_back(finished ? std::string("finished") : finished.error());
    co_await s.close();
    co_await s.close();
  }());
  EXPECT_EQ(events, (std::vector<std::string>{
                        "partial:A", "partial:AB", "failed:parse", "partial:", "final:AB.C",
                        "error:Aliyun Fun-ASR connection closed before transcription completed. Please try again",
                        "Stream is closed", "finished"}));
  // The task id is random for each session, so it is read from the message, checked for its form
  // and then used to build the expected texts.
  auto task = nlohmann::json::parse(run_task);
  const std::string task_id = task["header"]["task_id"];
  EXPECT_TRUE(
      std::regex_match(task_id, std::regex("task_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << task_id;
  EXPECT_EQ(run_task, fun_asr_run_task_message(task_id, "fun-asr-realtime", "vocab-7"));
  auto got = peer.received();
  ASSERT_EQ(got.size(), 4u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[1], "pong:p1");
  // The length is given because the data holds a zero byte that would otherwise end the string: 7
  // characters of "binary:" plus 4 bytes, with 1 as 01 00 and -1 as FF FF.
  EXPECT_EQ(got[2], std::string("binary:\x01\x00\xff\xff", 11));
  EXPECT_EQ(got[3], "text:" + fun_asr_finish_task_message(task_id));
  // One create for the model, one delete however often the session closes.
  EXPECT_EQ(vocabulary_calls(), (std::vector<std::string>{"create_vocabulary", "delete_vocabulary"}));
  const auto requests = customization.requests();
  // The two terms differ just by spaces, so they become one entry, with weight 4.
  EXPECT_EQ(requests[0].body, fun_asr_create_vocabulary_body("fun-asr-realtime", {{"Dovize", 4}}));
  EXPECT_EQ(requests[1].body, fun_asr_delete_vocabulary_body("vocab-7"));
  auto raw = peer.raw_requests();
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(
      raw[0].rfind("GET /api-ws/v1/inference HTTP/1.1\r\nAuthorization: Bearer sk-fun-secret\r\nHost: 127.0.0.1:" +
                       std::to_string(peer.port()) + "\r\nUpgrade: websocket\r\n",
                   0),
      0u)
      << raw[0];
}

TEST_F(FunAsrSessionTest, VocabularyOnlyWhenUsefulAndNeverBlocking) {
  struct Case {
    std::vector<std::string> hotwords;
    unsigned status;
    std::vector<std::string> calls;
    bool vocabulary_in_task;
  };
  // With no hotwords, or with just a blank term and an eight-word phrase, nothing is left to
  // register and the service is not called. A refused create (401) is not repeated, and the
  // session starts without the vocabulary. There is also nothing to delete then.
  const Case cases[] = {
      {{}, 200, {}, false},
      {{"  ", "one two three four five six seven eight"}, 200, {}, false},
      {{"Dovize"}, 401, {"create_vocabulary"}, false},
      {{"Dovize"}, 200, {"create_vocabulary", "delete_vocabulary"}, true},
  };
  for (const auto& c : cases) {
    answer.status = c.status;
    // The service lives as long as the test and collects requests from all cases, so the count
    // before each case marks where its own calls begin.
    const size_t before = customization.requests().size();
    std::string run_task;
    WsPeer peer(handler_script([&](WsPeerIo& io) {
      if (auto m = io.read()) run_task = m->data;
      io.write(true, kStarted);
      // No audio is sent in this test, so this read receives the finish-task message.
      io.read();
      io.write(true, sentence("ok", true));
      io.write(true, kFinished);
      drain(io);
    }));
    std::string outcome = run([&]() -> Task<std::string> {
      auto session = co_await fun_asr_connect(args(peer.url("/"), c.hotwords), limits(), vocabulary());
      if (!session) co_return session.error();
      (void)co_await (*session)->finish();
      auto ev = co_await (*session)->next_event(std::nullopt);
      co_await (*session)->close();
      co_return shown(ev);
    }());
    EXPECT_EQ(outcome, "final:ok");
    std::vector<std::string> calls = vocabulary_calls();
    // The calls are compared right after the session ended, which works because close() waits for
    // the delete request before it returns.
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(run_task.find("vocabulary_id") != std::string::npos, c.vocabulary_in_task) << run_task;
  }
}

// A customization service that takes the request and then says nothing:
// the session starts without the vocabulary once the call's limit passed,
// and a close whose delete stalls ends at the same limit.
TEST_F(FunAsrSessionTest, AStalledVocabularyServiceDelaysNeitherStartNorClose) {
  // Written by the test and read in the service's handler, hence atomic. A delete does not contain
  // "create_vocabulary", so it stalls in both rounds, while the create is answered in the second
  // one.
  std::atomic<bool> answer_create{false};
  dovize::testing::ChunkedHttpPeer stalled([&](const ReceivedRequest& r) {
    dovize::testing::PieceReply reply;
    reply.headers = {{"Content-Type", "application/json"}};
    if (answer_create && r.body.find("create_vocabulary") != std::string::npos) {
      reply.pieces = {R"({"output":{"vocabulary_id":"vocab-9"}})"};
    } else {
      // The stall is far longer than the 10 s bound checked below, so passing that bound means the
      // client's own limit ended the call.
      reply.stall = 60s;
    }
    return reply;
  });
  FunAsrVocabularyRoute route = vocabulary();
  // The copied route points to the stalling service, so the fixture's own service plays no part in
  // this test.
  route.base_url = stalled.url("/");
  // This limit also appears in the expected log lines as "0.5s"; change them together.
  route.limit = 500ms;
  for (const bool created : {false, true}) {
    SCOPED_TRACE(created ? "the delete stalls" : "the create stalls");
    answer_create = created;
    std::string run_task;
    WsPeer peer(handler_script([&](WsPeerIo& io) {
      if (auto m = io.read()) run_task = m->data;
      io.write(true, kStarted);
      io.read();
      io.write(true, sentence("ok", true));
      io.write(true, kFinished);
      drain(io);
    }));
    log::ScopedCapture capture;
    const auto start = std::chrono::steady_clock::now();
    const FunAsrConnectArgs connect_args = args(peer.url("/"), std::vector<std::string>{"Dovize"});
    std::string outcome = run([&]() -> Task<std::string> {
      auto session = co_await fun_asr_connect(connect_args, limits(), route);
      if (!session) co_return session.error();
      (void)co_await (*session)->finish();
      auto ev = co_await (*session)->next_event(std::nullopt);
      co_await (*session)->close();
      co_return shown(ev);
    }());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(outcome, "final:ok");
    // In the second round the id from the create must be in the task although the delete later
    // fails, and that failure is just logged. In the first round the task goes out without an id.
    if (created) {
      EXPECT_EQ(run_task,
                fun_asr_run_task_message(nlohmann::json::parse(run_task)["header"]["task_id"].get<std::string>(),
                                         "fun-asr-realtime", "vocab-9"));
      EXPECT_TRUE(
          capture.contains("[AliyunFunASR] failed to delete hotword vocabulary: Vocabulary request timed out (0.5s)"))
          << capture.joined();
    } else {
      EXPECT_EQ(run_task.find("vocabulary_id"), std::string::npos) << run_task;
      EXPECT_TRUE(
          capture.contains("[AliyunFunASR] hotword vocabulary unavailable: Vocabulary request timed out (0.5s)"))
          << capture.joined();
    }
  }
}

// The vocabulary is created before the task starts, so a start that fails in any of these ways
// must still delete it before connect returns.
TEST_F(FunAsrSessionTest, StartFailuresDeleteTheVocabularyOnce) {
  struct Case {
    std::function<void(WsPeerIo&)> serve;
    std::string want;
  };
  std::vector<Case> cases;
  // The details of this failure are replaced by a general sentence, while the throttling case that
  // follows keeps its code and message.
  cases.push_back({[](WsPeerIo& io) {
                     io.write(true, text_of({{"event", "task-failed"},
                                             {"error_code", "InvalidParameter"},
                                             {"error_message", "bad model"}}));
                   },
                   "Aliyun Fun-ASR failed. Please try again"});
  cases.push_back({[](WsPeerIo& io) {
                     io.write(true, text_of({{"event", "task-failed"},
                                             {"error_code", "Throttling"},
                                             {"error_message", "Input traffic exceeds the limit"}}));
                   },
                   "Throttling: Input traffic exceeds the limit"});
  cases.push_back({[](WsPeerIo& io) { io.close(1000, ""); }, "Connection failed. Check your network and try again"});
  cases.push_back({[](WsPeerIo& io) { drain(io); }, "<peer> did not answer in time. Check your network and try again"});
  for (auto& c : cases) {
    const size_t before = customization.requests().size();
    WsPeer peer(handler_script([&](WsPeerIo& io) {
      // Takes the run-task message first, so that each case answers a task that was really
      // requested.
      io.read();
      c.serve(io);
      drain(io);
    }));
    std::string outcome = run([&]() -> Task<std::string> {
      auto session = co_await fun_asr_connect(args(peer.url("/")), limits(), vocabulary());
      co_return session ? std::string("open") : session.error();
    }());
    EXPECT_EQ(with_peer_named(outcome, peer), c.want);
    // Two more requests per case are one create and one delete. They are counted right after
    // connect returned, so a delete left to the background could be missed here.
    EXPECT_EQ(customization.requests().size(), before + 2) << c.want;
    EXPECT_EQ(vocabulary_calls().back(), "delete_vocabulary");
  }
  // A refused upgrade discards the vocabulary before failing.
  const size_t before = customization.requests().size();
  WsPeerScript refuse;
  refuse.mode = WsPeerScript::Mode::Reject;
  refuse.reject_status = 403;
  // The refusal comes before any websocket message, yet the vocabulary already exists by then, so
  // the same two requests are expected.
  WsPeer refused(refuse);
  std::string outcome = run([&]() -> Task<std::string> {
    auto session = co_await fun_asr_connect(args(refused.url("/")), limits(), vocabulary());
    co_return session ? std::string("open") : session.error();
  }());
  EXPECT_EQ(outcome, "Permission denied. Check your credentials and access");
  EXPECT_EQ(customization.requests().size(), before + 2);
}

TEST_F(FunAsrSessionTest, DroppedSessionDeletesItsVocabularyInTheBackground) {
  WsPeer peer(handler_script([](WsPeerIo& io) {
    io.read();
    io.write(true, kStarted);
    drain(io);
  }));
  const size_t before = customization.requests().size();
  run([&]() -> Task<void> {
    // The session is opened and then goes out of scope without close(), so its destruction has to
    // start the delete.
    auto session = co_await fun_asr_connect(args(peer.url("/")), limits(), vocabulary());
    EXPECT_TRUE(session.ok());
  }());
  // Nobody awaits a delete in the background, so the test waits for the second request to arrive
  // before it looks at it.
  ASSERT_TRUE(customization.wait_for_requests(before + 2));
  EXPECT_EQ(vocabulary_calls().back(), "delete_vocabulary");
  EXPECT_EQ(customization.requests().back().body, fun_asr_delete_vocabulary_body("vocab-7"));
}

// ---------------------------------------------------------------- registry

TEST_F(FunAsrSessionTest, RegistryOpensTheKindTheFrontChose) {
  // Both session kinds are registered under one provider name, so the options carry the limits of
  // both, plus the vocabulary route that Fun-ASR uses.
  LiveProviderOptions options;
  options.qwen = qwen_limits();
  options.fun_asr = limits();
  options.fun_asr_vocabulary = vocabulary();
  CloudAsrRegistry registry;
  register_live_providers(registry, options);
  auto entry = registry.find("aliyun_qwen");
  ASSERT_TRUE(entry);
  WsPeer fun(handler_script([](WsPeerIo& io) {
    io.read();
    io.write(true, kStarted);
    drain(io);
  }));
  WsPeer qwen(handler_script([](WsPeerIo& io) {
    qwen_handshake(io);
    drain(io);
  }));
  // Opens and closes a session through the same registry entry. The kind and a matching model name
  // change from call to call, so the entry has to pick the protocol from the request.
  auto open = [&](AliyunSessionKind kind, const std::string& url) {
    return run([&]() -> Task<std::string> {
      LiveConnectRequest r;
      r.provider = "aliyun_qwen";
      r.api_key = "sk-fun-secret";
      r.endpoint = url;
      r.model = kind == AliyunSessionKind::fun_asr_realtime ? "fun-asr-realtime" : "qwen3-asr-flash";
      r.aliyun_kind = kind;
      r.terms = {"Dovize"};
      auto s = co_await entry->connect(std::move(r));
      if (!s) co_return s.error();
      co_await (*s)->close();
      co_return std::string("open");
    }());
  };
  EXPECT_EQ(open(AliyunSessionKind::fun_asr_realtime, fun.url("/")), "open");
  EXPECT_EQ(open(AliyunSessionKind::qwen_realtime, qwen.url("/")), "open");
  // One request per peer shows that each kind reached its own server at the first attempt. Each
  // script also speaks just its own protocol, so a wrong kind could not have opened.
  EXPECT_EQ(fun.raw_requests().size(), 1u);
  EXPECT_EQ(qwen.raw_requests().size(), 1u);
  EXPECT_NE(qwen.raw_requests()[0].find("?model=qwen3-asr-flash-realtime"), std::string::npos);
}

}  // namespace
}  // namespace dovize::asr::cloud::testing

// A main of its own is needed because the environment has to be added before the tests run.
// GoogleTest takes ownership of the environment object, so it must not be deleted here.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new dovize::asr::cloud::testing::WholeRunLog);
  return RUN_ALL_TESTS();
}
