// Live recognisers that stall, through dovize-headless with the dictation
// seams: stand-ins on loopback that accept the upgrade, answer the opening
// of the session, read the audio and then answer nothing (no transcript, no
// reply to the Close), as a proxy or a network that stops forwarding
// mid-session does. The retry of a saved recording and the speed test end
// with the time-out's text and keep the record; a live dictation ends with
// the notice and keeps its take, and the next dictation is recognised;
// quitting while a session stalls does not wait for its limits.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/background_child.hpp"
#include "headless_dictation_run.hpp"
#include "peers/member_peer.hpp"
#include "peers/live_recogniser_exchanges.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_header.hpp"

namespace dovize {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using dovize::testing::elevenlabs_exchange;
using dovize::testing::fun_asr_exchange;
using dovize::testing::member_exchange;
using dovize::testing::openai_exchange;
using dovize::testing::PeerFault;
using dovize::testing::qwen_exchange;
using dovize::testing::read_file_text;
using dovize::testing::soniox_exchange;
using dovize::testing::volcengine_exchange;
using dovize::testing::WsExchange;
using dovize::testing::WsPeerIo;

// Answers the session's opening and then stalls (first_then_silent) on
// every connection, or on the first `stalled` ones and plays the whole
// exchange on the later ones (their Close goes unanswered: the close limit
// ends it).
std::function<void(WsPeerIo&)> stalling(std::function<WsExchange()> make, int stalled = 1 << 30) {
  auto count = std::make_shared<std::atomic<int>>(0);
  return [make, stalled, count](WsPeerIo& io) {
    WsExchange e = make();
    const bool stall = count->fetch_add(1) < stalled;
    dovize::testing::play_ws_fault(io, stall ? PeerFault::first_then_silent : PeerFault::never_answer_close, e);
  };
}

dovize::testing::WsPeerScript handler_script(std::function<void(WsPeerIo&)> handler) {
  dovize::testing::WsPeerScript s;
  s.mode = dovize::testing::WsPeerScript::Mode::Handler;
  s.handler = std::move(handler);
  return s;
}

// A 48 kHz mono 16-bit WAV of `samples` samples as the byte array the
// commands take.
json wav_bytes(std::uint32_t samples) {
  json bytes = json::array();
  for (char c : dovize::testing::pcm16_mono_wav_header(48000, samples * 2))
    bytes.push_back(static_cast<unsigned char>(c));
  for (std::uint32_t i = 0; i < samples; ++i) {
    const auto v = static_cast<std::uint16_t>((i % 96) * 200);
    bytes.push_back(v & 0xff);
    bytes.push_back(v >> 8);
  }
  return bytes;
}

// The text of a stall of the recogniser at `port`: its address named.
std::string no_answer(unsigned short port) {
  return "127.0.0.1:" + std::to_string(port) + " did not answer in time. Check your network and try again";
}
std::string no_answer(const dovize::testing::WsPeer& peer) { return no_answer(peer.port()); }

// The stand-ins of every live recogniser, stalling on every connection, and
// the run's arguments that point the recognisers at them.
struct StandIns {
  struct Row {
    const char* name;
    std::function<void(json& settings)> settings;
    std::string retry;  // the retry's answer: the time-out's text of the road
    std::string speed;  // the speed test's answer
  };
  dovize::testing::TestCa ca;
  dovize::testing::WsPeer soniox{handler_script(stalling(soniox_exchange))};
  dovize::testing::WsPeer elevenlabs{handler_script(stalling(elevenlabs_exchange))};
  dovize::testing::WsPeer openai{handler_script(stalling(openai_exchange))};
  dovize::testing::WsPeer volcengine{handler_script(stalling(volcengine_exchange)), &ca};
  dovize::testing::WsPeer qwen{handler_script(stalling(qwen_exchange))};
  dovize::testing::WsPeer fun_asr{handler_script(stalling(fun_asr_exchange))};
  dovize::testing::MemberPeer member{ca};

  StandIns() {
    member.set_token({200, member.token_body()});
    dovize::testing::MemberSocketScript script;
    script.handler = stalling(member_exchange);
    member.set_script(script);
  }
  std::vector<std::string> args() const {
    return {"--ipc-stdio",
            "--recogniser-ca=" + ca.ca_file(),
            "--volcengine-host=127.0.0.1:" + std::to_string(volcengine.port()),
            "--short-recogniser-limits",
            "--maker-service=" + member.base(),
            "--member-ca=" + ca.ca_file(),
            "--session-token=member-session-secret"};
  }
  std::vector<Row> rows() const {
    // The speed test puts its own words before the recogniser's.
    const std::string aliyun_speed = "Test failed: Alibaba Cloud ASR failed: Cloud transcription failed: ";
    return {
        {"soniox",
         [this](json& s) {
           s["asr"]["provider"] = "soniox";
           s["asr"]["soniox"]["api_key"] = "sk";
           s["asr"]["soniox"]["endpoint"] = soniox.url("/transcribe-websocket");
         },
         "Soniox ASR error: " + no_answer(soniox), "Test failed: Soniox ASR error: " + no_answer(soniox)},
        {"elevenlabs",
         [this](json& s) {
           s["asr"]["provider"] = "elevenlabs";
           s["asr"]["elevenlabs"]["api_key"] = "xi";
           s["asr"]["elevenlabs"]["model"] = "scribe_v2_realtime";
           s["asr"]["elevenlabs"]["endpoint"] = elevenlabs.url("/v1/speech-to-text/realtime");
         },
         "ElevenLabs ASR timed out", "Test failed: ElevenLabs ASR error: " + no_answer(elevenlabs)},
        {"openai_realtime",
         [this](json& s) {
           s["asr"]["provider"] = "openai_realtime";
           s["asr"]["openai_realtime"]["api_key"] = "ok";
           s["asr"]["openai_realtime"]["endpoint"] = openai.url("/v1/realtime");
         },
         "OpenAI Realtime ASR timed out", "Test failed: OpenAI Realtime ASR error: " + no_answer(openai)},
        {"volcengine",
         [](json& s) {
           s["asr"]["provider"] = "volcengine";
           s["asr"]["volcengine"]["app_id"] = "app";
           s["asr"]["volcengine"]["access_token"] = "token";
         },
         "Volcengine transcription failed: " + no_answer(volcengine),
         "Test failed: Volcengine ASR failed: Volcengine transcription failed: " + no_answer(volcengine)},
        {"qwen",
         [this](json& s) {
           s["asr"]["provider"] = "aliyun_qwen";
           s["asr"]["aliyun"]["api_key"] = "ak";
           s["asr"]["aliyun"]["model"] = "qwen3-asr-flash";
           s["asr"]["aliyun"]["endpoint"] = qwen.url("/api-ws/v1/realtime");
         },
         "Cloud transcription failed: " + no_answer(qwen), aliyun_speed + no_answer(qwen)},
        {"fun_asr",
         [this](json& s) {
           s["asr"]["provider"] = "aliyun_qwen";
           s["asr"]["aliyun"]["api_key"] = "ak";
           s["asr"]["aliyun"]["model"] = "fun-asr-realtime";
           s["asr"]["aliyun"]["endpoint"] = fun_asr.url("/api-ws/v1/inference");
         },
         "Cloud transcription failed: " + no_answer(fun_asr), aliyun_speed + no_answer(fun_asr)},
        {"member", [](json& s) { s["asr"]["provider"] = "dovize_member"; }, no_answer(member.port()),
         "Test failed: Dovize member transcription timed out (30s)"},
    };
  }
};

// Whether `peer` read a message containing `needle`, waiting up to 30 s.
bool received_containing(const dovize::testing::WsPeer& peer, const std::string& needle) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    for (const auto& m : peer.received())
      if (m.find(needle) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

class HeadlessStalled : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.path() / "run");
    fs::permissions(dir.path() / "run", fs::perms::owner_all);
  }
  std::map<std::string, std::optional<std::string>> env() const { return testing::headless_dictation_env(dir.path()); }
  fs::path data_dir() const { return dir.path() / "config" / "Dovize"; }

  static std::vector<json> lines(const std::string& out) { return testing::json_lines(out); }
  // Sends a call and waits for its answer.
  static json call(testing::BackgroundChild& app, int id, const std::string& cmd, const json& args,
                   std::chrono::seconds wait = 60s) {
    app.write_input(json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n");
    json answer;
    app.wait_for(
        [&](const std::string& out, const std::string&) {
          for (auto& j : lines(out))
            if (j.value("id", -1) == id) {
              answer = j;
              return true;
            }
          return false;
        },
        wait);
    return answer;
  }
  static std::string key(bool down, int id) {
    return json{{"id", id}, {"cmd", "test_key"}, {"args", {{"vk", 165}, {"extended", true}, {"down", down}}}}.dump() +
           "\n";
  }
  json records() const {
    auto store = json::parse(read_file_text(data_dir() / "transcriptions.json"), nullptr, false);
    return store.is_object() ? store["records"] : json::array();
  }
  // Nothing of the sanitizers in the run's output.
  static void expect_clean(const testing::BackgroundChild& app) {
    EXPECT_EQ(app.err().find("AddressSanitizer"), std::string::npos) << app.err();
    EXPECT_EQ(app.err().find("runtime error:"), std::string::npos) << app.err();
  }

  // One run against the stand-ins: `each` for every recogniser with the
  // settings that point at its stand-in, then the quit.
  void for_every_recogniser(
      const std::function<void(testing::BackgroundChild&, const StandIns::Row&, const json&, int&)>& each) {
    StandIns peers;
    testing::BackgroundChild app(DOVIZE_HEADLESS_DICTATION_PATH, peers.args(), env());
    const json doc = call(app, 1, "get_config", json::object())["ok"];
    ASSERT_TRUE(doc.is_object()) << app.out() << app.err();
    int id = 10;
    for (const auto& row : peers.rows()) {
      SCOPED_TRACE(row.name);
      json settings = doc;
      row.settings(settings);
      each(app, row, settings, id);
    }
    app.close_input();
    EXPECT_EQ(app.wait_exit(60s), 0);
    expect_clean(app);
  }

  testing::TempDir dir;
};

TEST_F(HeadlessStalled, TheRetryOfEveryLiveRecogniserEndsWithTheTimeoutAndKeepsTheRecord) {
  for_every_recogniser([this](testing::BackgroundChild& app, const StandIns::Row& row, const json& settings, int& id) {
    ASSERT_TRUE(call(app, ++id, "save_config", {{"config", settings}}).contains("ok")) << app.out();
    const json saved = call(app, ++id, "save_transcription", {{"text", "kept"}, {"audioData", wav_bytes(48000)}});
    ASSERT_TRUE(saved.contains("ok")) << saved.dump();
    const std::string record = saved["ok"]["id"];
    const json retried = call(app, ++id, "retry_transcription", {{"recordId", record}});
    EXPECT_EQ(retried.value("err", ""), row.retry) << retried.dump();
    // The saved record is as it was, its audio there for a later retry.
    bool kept = false;
    for (const auto& r : records())
      if (r["id"] == record)
        kept = r["status"] == "success" && r["text"] == "kept" &&
               fs::exists(data_dir() / r["audio_file"].get<std::string>());
    EXPECT_TRUE(kept) << records().dump();
  });
}

TEST_F(HeadlessStalled, TheSpeedTestOfEveryLiveRecogniserEndsWithTheTimeout) {
  for_every_recogniser([](testing::BackgroundChild& app, const StandIns::Row& row, const json& settings, int& id) {
    const json speed = call(app, ++id, "test_asr_performance", {{"config", settings}});
    EXPECT_EQ(speed.value("err", ""), row.speed) << speed.dump();
  });
}

// A live dictation whose recogniser stalls after the session's opening: the
// notice, and the take kept in an error record; the next dictation opens a
// new session, which answers, and its text is delivered.
TEST_F(HeadlessStalled, AStalledLiveDictationKeepsItsTakeAndTheNextOneIsRecognised) {
  dovize::testing::WsPeer qwen{handler_script(stalling(qwen_exchange, 1))};
  {
    testing::BackgroundChild setup(DOVIZE_HEADLESS_DICTATION_PATH, {"--ipc-stdio"}, env());
    json doc = call(setup, 1, "get_config", json::object())["ok"];
    ASSERT_TRUE(doc.is_object()) << setup.err();
    doc["language"] = "en";
    doc["long_press_action"] = "VoiceInput";
    doc["asr"]["provider"] = "aliyun_qwen";
    doc["asr"]["aliyun"]["api_key"] = "ak";
    doc["asr"]["aliyun"]["model"] = "qwen3-asr-flash";
    doc["asr"]["aliyun"]["endpoint"] = qwen.url("/api-ws/v1/realtime");
    ASSERT_TRUE(call(setup, 2, "save_config", {{"config", doc}}).contains("ok"));
    setup.close_input();
    ASSERT_EQ(setup.wait_exit(60s), 0);
  }
  testing::BackgroundChild app(DOVIZE_HEADLESS_DICTATION_PATH, {"--ipc-stdio", "--short-recogniser-limits"}, env());
  auto take = [&](int id) {
    ASSERT_TRUE(app.wait_for_out("\"payload\":\"idle\"", 60s)) << app.err();
    app.write_input(key(true, id));
    ASSERT_TRUE(app.wait_for_out("\"payload\":\"recording\"", 20s)) << app.err();
    std::this_thread::sleep_for(2s);
    app.write_input(key(false, id + 1));
  };
  take(1);
  ASSERT_TRUE(app.wait_for_err("Showing notification: asr-error", 60s)) << app.err();
  ASSERT_TRUE(app.wait_for_out("\"event\":\"transcription-added\"", 60s)) << app.out();
  take(3);
  ASSERT_TRUE(app.wait_for_out("\"event\":\"test-text-delivered\"", 60s)) << app.err();
  app.close_input();
  EXPECT_EQ(app.wait_exit(60s), 0);
  expect_clean(app);
  std::vector<std::string> delivered;
  for (auto& j : lines(app.out()))
    if (j.value("event", "") == "test-text-delivered") delivered.push_back(j["payload"]["text"]);
  EXPECT_EQ(delivered, std::vector<std::string>{"hello"});
  // Newest first: the recognised take, then the stalled one with its audio.
  const json kept = records();
  ASSERT_EQ(kept.size(), 2u) << kept.dump();
  EXPECT_EQ(kept[0]["status"], "success");
  EXPECT_EQ(kept[0]["text"], "hello");
  EXPECT_EQ(kept[1]["status"], "error");
  const std::string reason = "Cloud transcription failed: " + no_answer(qwen);
  EXPECT_EQ(kept[1]["error_message"], reason);
  EXPECT_GT(fs::file_size(data_dir() / kept[1]["audio_file"].get<std::string>()), 44u + 48'000 * 2);
  EXPECT_NE(app.err().find("asr-error, device: {\"errorMessage\":\"" + reason + "\""), std::string::npos);
}

// The user's Quit while a session stalls, with the recognisers' own limits
// (a 10 s read): the run exits without waiting for them. (The end of input
// is no quit here: it waits for the answers.)
TEST_F(HeadlessStalled, QuittingWhileASessionStallsDoesNotWaitForItsLimits) {
  dovize::testing::WsPeer qwen{handler_script(stalling(qwen_exchange))};
  testing::BackgroundChild app(DOVIZE_HEADLESS_DICTATION_PATH, {"--ipc-stdio"}, env());
  json doc = call(app, 1, "get_config", json::object())["ok"];
  ASSERT_TRUE(doc.is_object()) << app.err();
  doc["asr"]["provider"] = "aliyun_qwen";
  doc["asr"]["aliyun"]["api_key"] = "ak";
  doc["asr"]["aliyun"]["model"] = "qwen3-asr-flash";
  doc["asr"]["aliyun"]["endpoint"] = qwen.url("/api-ws/v1/realtime");
  ASSERT_TRUE(call(app, 2, "save_config", {{"config", doc}}).contains("ok"));
  const json saved = call(app, 3, "save_transcription", {{"text", "kept"}, {"audioData", wav_bytes(48000)}});
  ASSERT_TRUE(saved.contains("ok"));
  app.write_input(json{{"id", 4}, {"cmd", "retry_transcription"}, {"args", {{"recordId", saved["ok"]["id"]}}}}.dump() +
                  "\n");
  // The session opened; in 3 s its second of audio is out and it waits for
  // the transcript, whose read limit has 7 s or more to go.
  ASSERT_TRUE(received_containing(qwen, "session.update"));
  std::this_thread::sleep_for(3s);
  const auto quit = std::chrono::steady_clock::now();
  app.write_input(json{{"id", 5}, {"cmd", "quit_app"}, {"args", json::object()}}.dump() + "\n");
  EXPECT_EQ(app.wait_exit(60s), 0);
  // Within the runtime's grace for the tasks it stops (5 s), well before
  // the session's own limits would have ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - quit, 5s);
  const json answer = [&] {
    for (auto& j : lines(app.out()))
      if (j.value("id", -1) == 4) return j;
    return json();
  }();
  // The retry was stopped at its wait; the record is as it was.
  EXPECT_EQ(answer.value("err", ""), "task aborted") << answer.dump();
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(records()[0]["text"], "kept");
  expect_clean(app);
}

}  // namespace
}  // namespace dovize
