// The whole road of a dictation through dovize-headless with the test
// seams: scripted Right Alt presses, the scripted microphone playing the
// test clip, the real capture thread, the local recogniser with the CTC
// fixture model, the reporting text output and the real history.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/background_child.hpp"
#include "headless_dictation_fixture.hpp"
#include "headless_dictation_run.hpp"
#include "peers/faulty_http_peer.hpp"
#include "peers/member_peer.hpp"
#include "peers/model_peer.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_header.hpp"

namespace dovize {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

using dovize::testing::read_file_text;
using headless_fixture::HeadlessAssistant;
using headless_fixture::HeadlessDictation;
using headless_fixture::history_of;
using headless_fixture::hold_write_lock;

TEST_F(HeadlessDictation, HeldRightAltDictatesIntoTheFieldAndTheHistory) {
  testing::BackgroundChild app(DOVIZE_HEADLESS_DICTATION_PATH, {"--ipc-stdio"}, env());
  ASSERT_TRUE(app.wait_for_out("\"recording-status-changed\",\"to\":\"*\",\"payload\":\"idle\"", 60s)) << app.err();
  const auto pressed = std::chrono::steady_clock::now();
  app.write_input(key(true, 1));
  ASSERT_TRUE(app.wait_for_out("\"payload\":\"recording\"", 20s)) << app.err();
  std::this_thread::sleep_for(3s);
  app.write_input(key(false, 2));
  ASSERT_TRUE(app.wait_for_out("\"payload\":\"processing\"", 20s)) << app.err();
  // How long the key was down as far as this test can tell (longer than the
  // 3 s hold when the machine is busy).
  const auto held = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pressed).count());
  ASSERT_TRUE(app.wait_for_out("\"event\":\"transcription-added\"", 60s)) << app.err();
  app.close_input();
  ASSERT_EQ(app.wait_exit(60s), 0);

  auto ls = lines(app.out());
  auto ev = events(ls);
  EXPECT_TRUE(in_order(
      ev, {"recording-mode-changed=press-hold", "active-function-changed", "recording-status-changed=recording",
           "recording-status-changed=processing", "transcription-saved=hello world", "recording-status-changed=idle",
           "test-text-delivered", "transcription-added"}))
      << app.out();
  for (auto& j : ls)
    if (j.value("event", "") == "test-text-delivered") {
      EXPECT_EQ(j["payload"]["how"], "paste");
      EXPECT_EQ(j["payload"]["text"], "hello world");
      EXPECT_EQ(j["payload"]["restore"], true);
    }
  auto store = json::parse(read_file_text(data_dir() / "transcriptions.json"));
  ASSERT_EQ(store["records"].size(), 1u);
  auto rec = store["records"][0];
  EXPECT_EQ(rec["status"], "success");
  EXPECT_EQ(rec["text"], "hello world");
  EXPECT_EQ(rec["record_type"], "voice_input");
  EXPECT_EQ(rec["asr_provider"], "local");
  EXPECT_EQ(rec["asr_model"], "sensevoice");
  const std::string audio = rec["audio_file"];
  EXPECT_TRUE(audio.starts_with("recordings/")) << audio;
  EXPECT_TRUE(audio.ends_with(".wav")) << audio;
  // The record written at the stop took the text in place: one record, one
  // WAV, no reason left from its wait.
  EXPECT_FALSE(rec.contains("error_message")) << rec.dump();
  EXPECT_EQ(std::distance(fs::directory_iterator(data_dir() / "recordings"), fs::directory_iterator()), 1);
  auto wav = read_file_text(data_dir() / audio);
  ASSERT_GT(wav.size(), 44u);
  const auto samples = (wav.size() - 44) / 2;
  EXPECT_EQ(rec["duration_ms"].get<std::uint64_t>(), samples * 1000 / 48000);
  EXPECT_GE(rec["duration_ms"].get<std::uint64_t>(), 2400u);
  EXPECT_LE(rec["duration_ms"].get<std::uint64_t>(), std::max<std::uint64_t>(3300u, held));
  // The recognised text never reaches a log line.
  EXPECT_EQ(app.err().find("hello world"), std::string::npos);
  for (auto& e : fs::directory_iterator(data_dir() / "logs"))
    EXPECT_EQ(read_file_text(e.path()).find("hello world"), std::string::npos);
}

TEST_F(HeadlessDictation, ToggleCommandsRecordInBatchAndAreRecognised) {
  testing::BackgroundChild app(DOVIZE_HEADLESS_DICTATION_PATH, {"--ipc-stdio"}, env());
  ASSERT_TRUE(app.wait_for_out("\"payload\":\"idle\"", 60s)) << app.err();
  app.write_input(R"({"id":1,"cmd":"toggle_test_recording","args":{}})"
                  "\n");
  ASSERT_TRUE(app.wait_for_out(R"({"id":1,"ok":null})", 20s)) << app.out();
  std::this_thread::sleep_for(2s);
  app.write_input(R"({"id":2,"cmd":"toggle_test_recording","args":{}})"
                  "\n");
  ASSERT_TRUE(app.wait_for_out(R"({"id":2,"ok":null})", 20s)) << app.out();
  ASSERT_TRUE(app.wait_for_out("\"event\":\"transcription-added\"", 60s)) << app.err();
  app.write_input(R"({"id":3,"cmd":"stop_recording","args":{}})"
                  "\n"
                  R"({"id":4,"cmd":"finish_recording","args":{}})"
                  "\n");
  ASSERT_TRUE(app.wait_for_out(R"({"id":4,"ok":null})", 20s)) << app.out();
  app.close_input();
  ASSERT_EQ(app.wait_exit(60s), 0);
  EXPECT_NE(app.out().find(R"({"id":3,"ok":null})"), std::string::npos);
  EXPECT_NE(app.out().find("\"text\":\"hello world\""), std::string::npos);
}

TEST_F(HeadlessDictation, EscCancelsAndTheUndoDeliversIntoTheField) {
  testing::BackgroundChild app(DOVIZE_HEADLESS_DICTATION_PATH, {"--ipc-stdio"}, env());
  ASSERT_TRUE(app.wait_for_out("\"recording-status-changed\",\"to\":\"*\",\"payload\":\"idle\"", 60s)) << app.err();
  app.write_input(key(true, 1));
  ASSERT_TRUE(app.wait_for_out("\"payload\":\"recording\"", 20s)) << app.err();
  std::this_thread::sleep_for(3s);
  app.write_input(key(true, 2, 27));
  ASSERT_TRUE(app.wait_for_out(R"({"id":2,"ok":"swallow"})", 20s)) << app.out();
  ASSERT_TRUE(app.wait_for_out("\"payload\":\"cancelled\"", 20s)) << app.out();
  app.write_input(key(false, 3, 27) + key(false, 4));
  app.write_input(command("get_recording_status", 5));
  ASSERT_TRUE(app.wait_for_out(R"({"id":5,"ok":"idle"})", 20s)) << app.out();
  app.write_input(command("undo_cancel_task", 6));
  ASSERT_TRUE(app.wait_for_out(R"({"id":6,"ok":null})", 20s)) << app.out();
  ASSERT_TRUE(app.wait_for_out("\"event\":\"transcription-added\"", 60s)) << app.err();
  app.write_input(command("undo_cancel_task", 7));
  ASSERT_TRUE(app.wait_for_out(R"({"id":7,"err":"Undo has expired"})", 20s)) << app.out();
  app.close_input();
  ASSERT_EQ(app.wait_exit(60s), 0);

  auto ls = lines(app.out());
  EXPECT_TRUE(in_order(events(ls), {"recording-status-changed=recording", "recording-status-changed=cancelled",
                                    "recording-status-changed=processing", "recording-status-changed=idle",
                                    "test-text-delivered", "transcription-added"}))
      << app.out();
  int delivered = 0;
  for (auto& j : ls)
    if (j.value("event", "") == "test-text-delivered") {
      ++delivered;
      EXPECT_EQ(j["payload"]["text"], "hello world");
    }
  EXPECT_EQ(delivered, 1);
  auto store = json::parse(read_file_text(data_dir() / "transcriptions.json"));
  ASSERT_EQ(store["records"].size(), 1u);
  EXPECT_EQ(store["records"][0]["status"], "success");
  EXPECT_EQ(app.err().find("hello world"), std::string::npos);
}

TEST_F(HeadlessDictation, ACancelWithoutUndoKeepsTheAudioAsACancelledRecord) {
  testing::BackgroundChild app(DOVIZE_HEADLESS_DICTATION_PATH, {"--ipc-stdio"}, env());
  ASSERT_TRUE(app.wait_for_out("\"recording-status-changed\",\"to\":\"*\",\"payload\":\"idle\"", 60s)) << app.err();
  app.write_input(command("get_current_recording_mode", 1) + key(true, 2));
  ASSERT_TRUE(app.wait_for_out(R"({"id":1,"ok":"None"})", 20s)) << app.out();
  ASSERT_TRUE(app.wait_for_out("\"payload\":\"recording\"", 20s)) << app.err();
  app.write_input(command("get_current_recording_mode", 3) + command("get_recording_status", 4));
  ASSERT_TRUE(app.wait_for_out(R"({"id":3,"ok":"PressHold"})", 20s)) << app.out();
  ASSERT_TRUE(app.wait_for_out(R"({"id":4,"ok":"recording"})", 20s)) << app.out();
  std::this_thread::sleep_for(2s);
  app.write_input(command("cancel_recording", 5));
  ASSERT_TRUE(app.wait_for_out(R"({"id":5,"ok":null})", 20s)) << app.out();
  ASSERT_TRUE(app.wait_for_out("\"event\":\"transcription-updated\"", 20s)) << app.out();
  ASSERT_TRUE(app.wait_for_out("\"payload\":\"idle\"", 20s)) << app.out();
  app.write_input(key(false, 6) + command("cancel_recording", 7));
  ASSERT_TRUE(app.wait_for_out(R"({"id":7,"ok":null})", 20s)) << app.out();
  app.close_input();
  ASSERT_EQ(app.wait_exit(60s), 0);

  auto ls = lines(app.out());
  EXPECT_TRUE(in_order(events(ls), {"recording-status-changed=recording", "recording-status-changed=cancelled",
                                    "transcription-added", "transcription-updated", "recording-status-changed=idle"}))
      << app.out();
  for (auto& j : ls) EXPECT_NE(j.value("event", ""), "test-text-delivered");
  auto store = json::parse(read_file_text(data_dir() / "transcriptions.json"));
  ASSERT_EQ(store["records"].size(), 1u);
  auto rec = store["records"][0];
  EXPECT_EQ(rec["status"], "cancelled");
  EXPECT_EQ(rec["text"], "Cancelled");
  const std::string audio = rec["audio_file"];
  EXPECT_GT(fs::file_size(data_dir() / audio), 44u + 48'000 * 2);
}

// Six seconds: the audio is first kept in a protected record, which the
// recognised text then completes in place.
TEST_F(HeadlessDictation, ALongPressHoldCompletesItsProtectedRecord) {
  testing::BackgroundChild app(DOVIZE_HEADLESS_DICTATION_PATH, {"--ipc-stdio"}, env());
  hold(app, 6s);
  ASSERT_TRUE(app.wait_for_out("\"event\":\"transcription-updated\"", 60s)) << app.err();
  app.close_input();
  ASSERT_EQ(app.wait_exit(60s), 0);

  auto ls = lines(app.out());
  EXPECT_TRUE(in_order(events(ls),
                       {"recording-status-changed=recording", "transcription-added", "transcription-saved=hello world",
                        "recording-status-changed=idle", "test-text-delivered", "transcription-updated"}))
      << app.out();
  std::vector<json> added, updated;
  for (auto& j : ls) {
    if (j.value("event", "") == "transcription-added") added.push_back(j["payload"]);
    if (j.value("event", "") == "transcription-updated") updated.push_back(j["payload"]);
  }
  ASSERT_EQ(added.size(), 1u) << app.out();
  EXPECT_EQ(added[0]["status"], "processing");
  EXPECT_EQ(added[0]["text"], "Transcribing...");
  ASSERT_EQ(updated.size(), 1u) << app.out();
  EXPECT_EQ(updated[0]["id"], added[0]["id"]);
  EXPECT_EQ(updated[0]["status"], "success");
  EXPECT_EQ(updated[0]["text"], "hello world");
  EXPECT_EQ(deliveries(ls), 1);
  auto store = json::parse(read_file_text(data_dir() / "transcriptions.json"));
  ASSERT_EQ(store["records"].size(), 1u);
  EXPECT_EQ(store["records"][0]["id"], added[0]["id"]);
  EXPECT_EQ(store["records"][0]["status"], "success");
  EXPECT_GE(store["records"][0]["duration_ms"].get<std::uint64_t>(), 5000u);
  EXPECT_EQ(app.err().find("hello world"), std::string::npos);
}

// A microphone that gives only zeros: nothing is delivered or recorded, the
// session goes idle and the microphone notice names the automatic choice.
TEST_F(HeadlessDictation, TwoSecondsOfZerosEndWithTheMicrophoneNotice) {
  play_zeros(2 * 48'000);
  testing::BackgroundChild app(DOVIZE_HEADLESS_DICTATION_PATH, {"--ipc-stdio"}, env());
  hold(app, 2s);
  ASSERT_TRUE(app.wait_for_err("[Notification] Showing notification: microphone-error, device: Auto Select", 60s))
      << app.err();
  app.close_input();
  ASSERT_EQ(app.wait_exit(60s), 0);

  auto ls = lines(app.out());
  EXPECT_TRUE(in_order(events(ls), {"recording-status-changed=recording", "recording-status-changed=processing",
                                    "recording-status-changed=idle"}))
      << app.out();
  EXPECT_EQ(deliveries(ls), 0);
  for (auto& j : ls) EXPECT_NE(j.value("event", ""), "transcription-added");
  auto store = json::parse(read_file_text(data_dir() / "transcriptions.json"), nullptr, false);
  if (store.is_object()) {
    EXPECT_TRUE(store["records"].empty()) << store.dump();
  }
}

// With "auto" the fixture model decodes nothing from the clip: the audio is
// kept in an error record and nothing is delivered.
class HeadlessDictationAuto : public HeadlessDictation {
  void edit(json& doc) override { doc["language"] = "auto"; }
};

TEST_F(HeadlessDictationAuto, AnUndecodedDictationKeepsItsAudioInAnErrorRecord) {
  testing::BackgroundChild app(DOVIZE_HEADLESS_DICTATION_PATH, {"--ipc-stdio"}, env());
  hold(app, 3s);
  ASSERT_TRUE(app.wait_for_out("\"event\":\"transcription-added\"", 60s)) << app.err();
  ASSERT_TRUE(app.wait_for_out("\"payload\":\"idle\"", 60s)) << app.err();
  app.close_input();
  ASSERT_EQ(app.wait_exit(60s), 0);

  auto ls = lines(app.out());
  EXPECT_TRUE(in_order(
      events(ls), {"recording-status-changed=recording", "recording-status-changed=processing", "transcription-added"}))
      << app.out();
  EXPECT_EQ(deliveries(ls), 0);
  auto store = json::parse(read_file_text(data_dir() / "transcriptions.json"));
  ASSERT_EQ(store["records"].size(), 1u);
  auto rec = store["records"][0];
  EXPECT_EQ(rec["status"], "error") << rec.dump();
  const std::string audio = rec["audio_file"];
  EXPECT_GT(fs::file_size(data_dir() / audio), 44u + 48'000 * 2);
}

// Correction by a local Ollama server (a loopback peer speaking its chat
// interface): the peer's text is delivered; when the peer fails, the
// recognised text is.
class HeadlessDictationOllama : public HeadlessDictation {
 protected:
  void edit(json& doc) override {
    doc["ai"]["correction"]["enabled"] = true;
    doc["ai"]["correction"]["provider"] = "ollama";
    doc["ai"]["providers"]["ollama"]["enabled"] = true;
    doc["ai"]["providers"]["ollama"]["endpoint"] = peer.origin();
    doc["ai"]["providers"]["ollama"]["model"] = "llama3.2";
  }
  std::vector<std::string> delivered_after_hold() {
    testing::BackgroundChild app(DOVIZE_HEADLESS_DICTATION_PATH, {"--ipc-stdio"}, env());
    hold(app, 3s);
    EXPECT_TRUE(app.wait_for_out("\"event\":\"transcription-added\"", 60s)) << app.err();
    app.close_input();
    EXPECT_EQ(app.wait_exit(60s), 0);
    std::vector<std::string> texts;
    correction_reports = 0;
    for (auto& j : lines(app.out())) {
      const std::string event = j.value("event", "");
      if (event == "test-text-delivered") texts.push_back(j["payload"]["text"].get<std::string>());
      // The usage report goes to the analytics client, which answers with
      // one of its two events (no user id is known here).
      if ((event == "analytics-failed" || event == "analytics-success") &&
          j["payload"].value("event_name", "") == "ai_correction_success")
        ++correction_reports;
    }
    return texts;
  }
  int correction_reports = 0;
  dovize::testing::ModelPeer peer{dovize::testing::ModelDialect::ollama};
};

TEST_F(HeadlessDictationOllama, ThePeersTextIsDeliveredAndTheRecognisedOneWhenItFails) {
  // No full stop: the voice-input text loses a trailing one after the correction.
  dovize::testing::ModelReply answer;
  answer.body = dovize::testing::ModelPeer::ollama_answer("The peer's words");
  peer.set_default(answer);
  EXPECT_EQ(delivered_after_hold(), std::vector<std::string>{"The peer's words"});
  EXPECT_EQ(correction_reports, 1);
  std::vector<dovize::testing::ModelRequest> posts;
  for (const auto& r : peer.requests())
    if (r.method == "POST") posts.push_back(r);
  ASSERT_EQ(posts.size(), 1u);
  const auto& got = posts[0];
  EXPECT_EQ(got.target, "/api/chat");
  EXPECT_EQ(got.json()["model"], "llama3.2");
  EXPECT_EQ(got.json()["messages"][1]["content"], "hello world");
  // The organize level is unset, so the prompt carries the light clean-up skill and not the deep one.
  const std::string system = got.json()["messages"][0]["content"].get<std::string>();
  EXPECT_NE(system.find("# Skills\n\nOnly apply the enabled processing below; do not perform any extra action:\n\n"
                        "[Light Cleanup | "),
            std::string::npos)
      << system;
  EXPECT_EQ(system.find("Deep Cleanup"), std::string::npos);

  dovize::testing::ModelReply down;
  down.status = 500;
  peer.set_default(down);
  EXPECT_EQ(delivered_after_hold(), std::vector<std::string>{"hello world"});
  // A failed correction reports nothing.
  EXPECT_EQ(correction_reports, 0);

  // A peer that answers 200 with "Content-Length: 500", sends 11 bytes and
  // hangs: the correction's limit covers the body too, so the recognised
  // text is delivered and kept at that limit; without it the processing
  // timeout failed the take with nothing delivered.
  dovize::testing::ModelReply hanging;
  hanging.body = dovize::testing::ModelPeer::ollama_answer("never finished");
  hanging.body.resize(500, ' ');
  hanging.hang_after_body_bytes = 11;
  peer.set_default(hanging);
  EXPECT_EQ(delivered_after_hold(), std::vector<std::string>{"hello world"});
  EXPECT_EQ(correction_reports, 0);
  auto store = json::parse(read_file_text(data_dir() / "transcriptions.json"));
  ASSERT_FALSE(store["records"].empty());
  const auto& latest = store["records"][0];
  EXPECT_EQ(latest["status"], "success") << latest.dump();
  EXPECT_EQ(latest["text"], "hello world") << latest.dump();
}

// Correction by Claude (a loopback peer speaking the Messages interface):
// the peer's text is delivered.
class HeadlessDictationClaude : public HeadlessDictation {
 protected:
  void edit(json& doc) override {
    doc["ai"]["correction"]["enabled"] = true;
    doc["ai"]["correction"]["provider"] = "claude";
    doc["ai"]["providers"]["claude"]["enabled"] = true;
    doc["ai"]["providers"]["claude"]["endpoint"] = peer.url("/v1");
    doc["ai"]["providers"]["claude"]["api_key"] = "sk-ant-headless";
    doc["ai"]["providers"]["claude"]["model"] = "claude-sonnet-4-6";
  }
  dovize::testing::ModelPeer peer{dovize::testing::ModelDialect::claude};
};

TEST_F(HeadlessDictationClaude, ThePeersTextIsDelivered) {
  dovize::testing::ModelReply answer;
  answer.body = dovize::testing::ModelPeer::claude_answer("The peer's words");
  peer.set_default(answer);
  testing::BackgroundChild app(DOVIZE_HEADLESS_DICTATION_PATH, {"--ipc-stdio"}, env());
  hold(app, 3s);
  EXPECT_TRUE(app.wait_for_out("\"event\":\"transcription-added\"", 60s)) << app.err();
  app.close_input();
  EXPECT_EQ(app.wait_exit(60s), 0);
  std::vector<std::string> texts;
  for (auto& j : lines(app.out()))
    if (j.value("event", "") == "test-text-delivered") texts.push_back(j["payload"]["text"].get<std::string>());
  EXPECT_EQ(texts, std::vector<std::string>{"The peer's words"});
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0].target, "/v1/messages");
  EXPECT_EQ(peer.requests()[0].header("x-api-key"), "sk-ant-headless");
  EXPECT_EQ(peer.requests()[0].json()["messages"][0]["content"], "hello world");
  EXPECT_EQ(app.err().find("sk-ant-headless"), std::string::npos);
}

// The maker's member service as recogniser and corrector (a stand-in over
// TLS for its token endpoint and recognition socket): the dictation streams
// to it and the service's own correction is delivered and recorded; the
// organiser is not called, as the recogniser's server-side correction stands
// for it.
class HeadlessDictationMember : public HeadlessDictation {
 protected:
  void edit(json& doc) override {
    doc["asr"]["provider"] = "dovize_member";
    doc["ai"]["correction"]["enabled"] = true;
    doc["ai"]["correction"]["provider"] = "dovize_member";
  }
  std::vector<std::string> args() const {
    return {"--ipc-stdio", "--maker-service=" + peer.base(), "--member-ca=" + ca.ca_file(),
            "--session-token=member-session-secret"};
  }
  dovize::testing::TestCa ca;
  dovize::testing::MemberPeer peer{ca};
};

TEST_F(HeadlessDictationMember, TheServicesCorrectedTextIsDeliveredAndRecorded) {
  dovize::testing::MemberSocketScript script;
  script.after_end = {R"({"type":"final","text":"Hello, member world","isFinal":true,"timings":{"modelMs":120},)"
                      R"("originalText":"hello member world","correctedText":"Hello, member world"})"};
  peer.set_script(script);
  testing::BackgroundChild app(DOVIZE_HEADLESS_DICTATION_PATH, args(), env());
  hold(app, 3s);
  ASSERT_TRUE(app.wait_for_out("\"event\":\"transcription-added\"", 60s)) << app.err();
  app.close_input();
  ASSERT_EQ(app.wait_exit(60s), 0);

  auto ls = lines(app.out());
  std::vector<std::string> texts;
  for (auto& j : ls)
    if (j.value("event", "") == "test-text-delivered") texts.push_back(j["payload"]["text"].get<std::string>());
  EXPECT_EQ(texts, std::vector<std::string>{"Hello, member world"});
  // Token, socket, the clip's audio and the end message.
  std::vector<dovize::testing::ReceivedRequest> tokens;
  for (const auto& r : peer.token_requests())
    if (r.target == "/v1/speech/token") tokens.push_back(r);
  ASSERT_EQ(tokens.size(), 1u);
  const auto& token = tokens[0];
  EXPECT_EQ(token.header("authorization"), "Bearer member-session-secret");
  EXPECT_EQ(token.body, R"({"model":"dovize-asr"})");
  EXPECT_EQ(token.header("x-trace-id").size(), 36u);
  ASSERT_EQ(peer.configs().size(), 1u);
  auto config = json::parse(peer.configs()[0]);
  EXPECT_EQ(config["type"], "config");
  EXPECT_EQ(config["language"], "en");
  EXPECT_EQ(config["member_correction"]["enabled"], true);
  EXPECT_EQ(config["member_correction"]["voice_input_revision"], "1.4");
  EXPECT_EQ(config["member_correction"]["organize_level"], "light");
  EXPECT_GT(peer.audio_bytes(), 2u * 16000 * 2) << "more than two seconds of 16 kHz audio";
  EXPECT_EQ(peer.ends(), 1);
  for (const auto& r : peer.token_requests()) EXPECT_NE(r.target, "/model/voice-input-organize");

  auto store = json::parse(read_file_text(data_dir() / "transcriptions.json"));
  ASSERT_EQ(store["records"].size(), 1u);
  auto rec = store["records"][0];
  EXPECT_EQ(rec["status"], "success");
  EXPECT_EQ(rec["text"], "Hello, member world");
  EXPECT_EQ(rec["original_text"], "hello member world");
  EXPECT_EQ(rec["ai_corrected_text"], "Hello, member world");
  EXPECT_EQ(rec["ai_model"], "dovize-fast");
  EXPECT_EQ(rec["ai_duration_ms"], 120);
  EXPECT_EQ(rec["asr_provider"], "dovize_member");
  // No token, session token or recognised text in the logs.
  std::string logs = app.err();
  for (auto& e : fs::directory_iterator(data_dir() / "logs")) logs += read_file_text(e.path());
  EXPECT_EQ(logs.find("member-session-secret"), std::string::npos);
  EXPECT_EQ(logs.find("tok-1"), std::string::npos);
  EXPECT_EQ(logs.find("Hello, member world"), std::string::npos);
}

TEST_F(HeadlessDictationMember, AnExpiredSignInAsksToSignInAndDeliversNothing) {
  peer.set_token({401, R"({"error":"expired"})"});
  testing::BackgroundChild app(DOVIZE_HEADLESS_DICTATION_PATH, args(), env());
  hold(app, 2s);
  ASSERT_TRUE(app.wait_for_out("\"event\":\"auth-expired\"", 60s)) << app.out() << app.err();
  // The notification comes after the record (when there is one).
  ASSERT_TRUE(app.wait_for_err("Showing notification: member-login-required", 60s)) << app.err();
  app.close_input();
  ASSERT_EQ(app.wait_exit(60s), 0);
  auto ls = lines(app.out());
  EXPECT_EQ(deliveries(ls), 0);
  EXPECT_TRUE(peer.upgrades().empty());
  // Audio captured before the refusal is kept in an error record, for a
  // retry once signed in again.
  auto store = json::parse(read_file_text(data_dir() / "transcriptions.json"), nullptr, false);
  if (store.is_object())
    for (const auto& rec : store["records"]) {
      EXPECT_EQ(rec["status"], "error");
      EXPECT_EQ(rec["error_message"], "AUTH_EXPIRED: Login expired. Please sign in again");
    }
  EXPECT_NE(app.err().find("speech token rejected with 401, treating as auth expired"), std::string::npos);
}

// The recognition speed test with the member service: token, socket, the
// clip at real-time pace, the end message and the final text.
TEST_F(HeadlessDictationMember, TheSpeedTestGoesThroughTheService) {
  dovize::testing::MemberSocketScript script;
  script.after_end = {R"({"type":"final","text":"hello world","isFinal":true})"};
  peer.set_script(script);
  testing::BackgroundChild app(DOVIZE_HEADLESS_DICTATION_PATH, args(), env());
  ASSERT_TRUE(app.wait_for_out("\"payload\":\"idle\"", 60s)) << app.err();
  const json config = {{"asr", {{"provider", "dovize_member"}}}, {"language", "en"}};
  app.write_input(json{{"id", 1}, {"cmd", "test_asr_performance"}, {"args", {{"config", config}}}}.dump() + "\n");
  ASSERT_TRUE(app.wait_for_out("{\"id\":1,", 60s)) << app.err();
  app.close_input();
  ASSERT_EQ(app.wait_exit(60s), 0);
  json answer;
  for (auto& j : lines(app.out()))
    if (j.value("id", 0) == 1) answer = j;
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  auto result = json::parse(answer["ok"].get<std::string>());
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["transcription_text"], "hello world");
  EXPECT_GT(peer.audio_bytes(), 3u * 16000 * 2) << "the clip at 16 kHz";
  EXPECT_EQ(peer.ends(), 1);
  EXPECT_EQ(peer.upgrades().size(), 1u);
}

// Alibaba Cloud's Qwen realtime recogniser (a loopback DashScope socket
// speaking its realtime protocol): the dictation streams the capture to it
// and the service's transcript is delivered and recorded.
class HeadlessDictationAliyun : public HeadlessDictation {
 protected:
  void edit(json& doc) override {
    doc["asr"]["provider"] = "aliyun_qwen";
    doc["asr"]["aliyun"]["api_key"] = "sk-aliyun-dictation";
    doc["asr"]["aliyun"]["model"] = "qwen3-asr-flash";
    doc["asr"]["aliyun"]["endpoint"] = peer.url("/api-ws/v1/realtime");
  }
  static dovize::testing::WsPeerScript dashscope(std::vector<std::string>& updates, size_t& audio_chars,
                                                 std::mutex& mu) {
    dovize::testing::WsPeerScript s;
    s.mode = dovize::testing::WsPeerScript::Mode::Handler;
    s.handler = [&updates, &audio_chars, &mu](dovize::testing::WsPeerIo& io) {
      io.write(true, R"({"type":"session.created"})");
      for (;;) {
        auto m = io.read();
        if (!m) return;
        const auto event = json::parse(m->data, nullptr, false);
        const std::string type = event.is_object() ? event.value("type", "") : "";
        if (type == "session.update") {
          {
            std::lock_guard lock(mu);
            updates.push_back(event["session"].dump());
          }
          io.write(true, R"({"type":"session.updated"})");
        } else if (type == "input_audio_buffer.append") {
          std::lock_guard lock(mu);
          audio_chars += event["audio"].get<std::string>().size();
        } else if (type == "session.finish") {
          io.write(true, R"({"type":"conversation.item.input_audio_transcription.delta","transcript":"Hello,"})");
          io.write(true, R"({"type":"conversation.item.input_audio_transcription.completed","transcript":"Hello, )"
                         R"(Aliyun world"})");
          io.write(true, R"({"type":"session.finished"})");
        }
      }
    };
    return s;
  }
  std::mutex mu;
  std::vector<std::string> updates;
  size_t audio_chars = 0;
  dovize::testing::WsPeer peer{dashscope(updates, audio_chars, mu)};
};

TEST_F(HeadlessDictationAliyun, TheServicesTranscriptIsDeliveredAndRecorded) {
  testing::BackgroundChild app(DOVIZE_HEADLESS_DICTATION_PATH, {"--ipc-stdio"}, env());
  hold(app, 3s);
  ASSERT_TRUE(app.wait_for_out("\"event\":\"transcription-added\"", 60s)) << app.err();
  app.close_input();
  ASSERT_EQ(app.wait_exit(60s), 0);

  auto ls = lines(app.out());
  std::vector<std::string> texts;
  for (auto& j : ls)
    if (j.value("event", "") == "test-text-delivered") texts.push_back(j["payload"]["text"].get<std::string>());
  EXPECT_EQ(texts, std::vector<std::string>{"Hello, Aliyun world"});
  // One socket: the key and model on the upgrade, the session with the
  // service's turn detection, then the capture as 16 kHz PCM in base64.
  auto raw = peer.raw_requests();
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0].rfind("GET /api-ws/v1/realtime?model=qwen3-asr-flash-realtime HTTP/1.1\r\n", 0), 0u) << raw[0];
  EXPECT_NE(raw[0].find("\r\nAuthorization: Bearer sk-aliyun-dictation\r\n"), std::string::npos) << raw[0];
  EXPECT_NE(raw[0].find("\r\nOpenAI-Beta: realtime=v1\r\n"), std::string::npos) << raw[0];
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(updates.size(), 1u);
    auto session = json::parse(updates[0]);
    EXPECT_EQ(session["input_audio_transcription"]["language"], "en");
    EXPECT_EQ(session["turn_detection"]["type"], "server_vad");
    EXPECT_GT(audio_chars * 3 / 4, 2u * 16000 * 2) << "more than two seconds of 16 kHz audio";
  }
  auto store = json::parse(read_file_text(data_dir() / "transcriptions.json"));
  ASSERT_EQ(store["records"].size(), 1u);
  auto rec = store["records"][0];
  EXPECT_EQ(rec["status"], "success");
  EXPECT_EQ(rec["text"], "Hello, Aliyun world");
  EXPECT_EQ(rec["asr_provider"], "aliyun_qwen");
  std::string logs = app.err();
  for (auto& e : fs::directory_iterator(data_dir() / "logs")) logs += read_file_text(e.path());
  EXPECT_NE(logs.find("[CloudASR-Streaming] Starting real-time streaming ASR (provider: aliyun_qwen)"),
            std::string::npos)
      << "the live road, not a finished recording";
  EXPECT_EQ(logs.find("sk-aliyun-dictation"), std::string::npos);
  EXPECT_EQ(logs.find("Hello, Aliyun world"), std::string::npos);
}

// A failed recognition of a finished recording is told with the notice of
// the live road, naming the reason, and its record keeps the reason and the
// audio. The notice's payload as the log shows it.
json failure_notice(const std::string& err) {
  const std::string mark = "[Notification] Showing notification: asr-error, device: ";
  const auto at = err.find(mark);
  if (at == std::string::npos) return json();
  const auto end = err.find('\n', at);
  return json::parse(err.substr(at + mark.size(), end - at - mark.size()), nullptr, false);
}

// Alibaba Cloud's live recogniser at a port where nothing listens: the recording
// ends as soon as the connection is known to fail (its one retry included),
// well before the key's release, with the notice naming the reason; the
// history keeps the reason with what was recorded until then, and nothing is
// delivered.
class HeadlessDictationAliyunUnreachable : public HeadlessDictation {
 protected:
  void edit(json& doc) override {
    doc["asr"]["provider"] = "aliyun_qwen";
    doc["asr"]["aliyun"]["api_key"] = "sk-aliyun-unreachable";
    doc["asr"]["aliyun"]["model"] = "qwen3-asr-flash";
    doc["asr"]["aliyun"]["endpoint"] = "ws://127.0.0.1:" + port + "/api-ws/v1/realtime";
  }
  std::string port = [] {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return std::to_string(a.local_endpoint().port());
  }();
};

TEST_F(HeadlessDictationAliyunUnreachable, TheRecordingEndsAtOnceAndKeepsWhatWasRecorded) {
  testing::BackgroundChild app(DOVIZE_HEADLESS_DICTATION_PATH, {"--ipc-stdio"}, env());
  ASSERT_TRUE(app.wait_for_out("\"recording-status-changed\",\"to\":\"*\",\"payload\":\"idle\"", 60s)) << app.err();
  app.write_input(key(true, 1));
  ASSERT_TRUE(app.wait_for_out("\"payload\":\"recording\"", 20s)) << app.err();
  // Idle again while the key is still down.
  ASSERT_TRUE(app.wait_for(
      [](const std::string& out, const std::string&) {
        const auto at = out.find("\"payload\":\"recording\"");
        return at != std::string::npos && out.find("\"payload\":\"idle\"", at) != std::string::npos;
      },
      60s))
      << app.err();
  app.write_input(key(false, 2));
  app.close_input();
  ASSERT_EQ(app.wait_exit(60s), 0);

  const std::string reason = "Alibaba Cloud connection failed: Could not connect to 127.0.0.1:" + port +
                             ". Is the service running, and reachable from here?";
  auto ls = lines(app.out());
  EXPECT_EQ(deliveries(ls), 0);
  const json kept = kept_records();
  // On a loaded machine the refusal can come before the first samples: then
  // there is nothing to keep, and the notice names no record.
  if (failure_notice(app.err()) == json{{"errorMessage", reason}, {"recordId", ""}}) {
    EXPECT_TRUE(kept.empty()) << kept.dump();
    EXPECT_TRUE(in_order(
        events(ls), {"recording-status-changed=recording", "asr-error=" + reason, "recording-status-changed=idle"}))
        << app.out();
    return;
  }
  EXPECT_TRUE(in_order(events(ls), {"recording-status-changed=recording", "transcription-added", "asr-error=" + reason,
                                    "recording-status-changed=idle"}))
      << app.out();
  ASSERT_EQ(kept.size(), 1u) << kept.dump();
  const json rec = kept[0];
  EXPECT_EQ(rec["status"], "error") << rec.dump();
  EXPECT_EQ(rec["error_message"], reason);
  EXPECT_EQ(failure_notice(app.err()), (json{{"errorMessage", reason}, {"recordId", rec["id"]}})) << app.err();
  // What was recorded before the failure was known: a moment, not the hold.
  const auto wav = fs::file_size(data_dir() / rec["audio_file"].get<std::string>());
  EXPECT_GT(wav, 44u);
  EXPECT_LT(wav, 44u + 48'000 * 2 * 2) << "more than two seconds kept";
}

// The settings' recogniser made a custom OpenAI-compatible one at
// `endpoint`.
void use_custom_recogniser(json& doc, const std::string& endpoint, const std::string& key) {
  doc["asr"]["provider"] = "custom_asr_provider_mine";
  doc["asr"]["custom_providers"] = json::array({{{"id", "custom_asr_provider_mine"},
                                                 {"name", "Mine"},
                                                 {"enabled", true},
                                                 {"endpoint", endpoint},
                                                 {"api_key", key},
                                                 {"model", "whisper-1"}}});
}

// A custom OpenAI-compatible recogniser (a loopback peer) that refuses the
// key with 401 and its own message.
class HeadlessDictationCustomAsr : public HeadlessDictation {
 protected:
  void edit(json& doc) override { use_custom_recogniser(doc, peer.url("/v1"), "sk-refused-key"); }
  dovize::testing::ModelPeer peer{dovize::testing::ModelDialect::chat_completions};
};

TEST_F(HeadlessDictationCustomAsr, ARefusedKeyIsToldAndKeptInTheRecord) {
  dovize::testing::ModelReply refused;
  refused.status = 401;
  refused.body = R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error"}})";
  peer.set_default(refused);
  testing::BackgroundChild app(DOVIZE_HEADLESS_DICTATION_PATH, {"--ipc-stdio"}, env());
  const json rec = failed_take(app, 2s);
  ASSERT_TRUE(rec.is_object()) << app.err();

  const std::string reason =
      "Cloud transcription failed: The service refused the API key (Incorrect API key provided). Check the API key";
  EXPECT_EQ(rec["status"], "error") << rec.dump();
  EXPECT_EQ(rec["error_message"], reason) << rec.dump();
  EXPECT_EQ(rec["text"], "Transcription failed: " + reason);
  EXPECT_GT(fs::file_size(data_dir() / rec["audio_file"].get<std::string>()), 44u);
  const json notice = failure_notice(app.err());
  EXPECT_EQ(notice, (json{{"errorMessage", reason}, {"recordId", rec["id"]}})) << app.err();
  auto ls = lines(app.out());
  EXPECT_EQ(deliveries(ls), 0);
  EXPECT_TRUE(in_order(events(ls), {"recording-status-changed=processing", "transcription-added", "asr-error=" + reason,
                                    "recording-status-changed=idle"}))
      << app.out();
  EXPECT_EQ(app.err().find("sk-refused-key"), std::string::npos);
}

// A custom recogniser whose peer accepts the take and then says nothing:
// the dictation ends at the recogniser's limit (its second shrunk to 50 ms)
// with the time-out's notice, the take stays in the history with its audio,
// and the next dictation of the same run is recognised and delivered.
class HeadlessDictationStalledAsr : public HeadlessDictationCustomAsr {
 protected:
  void edit(json& doc) override {
    HeadlessDictationCustomAsr::edit(doc);
    doc["asr"]["custom_providers"][0]["endpoint"] = stalled.url("/v1");
  }
  dovize::testing::FaultyHttpPeer stalled{
      {200, "application/json", dovize::testing::ModelPeer::chat_plain_answer("hello again"), ""}};
};

TEST_F(HeadlessDictationStalledAsr, TheTakeIsKeptAndTheNextDictationWorks) {
  stalled.set_fault(dovize::testing::HttpFault::silent);
  testing::BackgroundChild app(DOVIZE_HEADLESS_DICTATION_PATH, {"--ipc-stdio", "--batch-second-ms=50"}, env());
  // How often the event came, waited for on the child's own output.
  auto wait_seen = [&](const std::string& event, std::size_t n) {
    return app.wait_for(
        [&](const std::string& out, const std::string&) {
          const auto ev = events(lines(out));
          return static_cast<std::size_t>(std::count(ev.begin(), ev.end(), event)) >= n;
        },
        60s);
  };
  const std::string idle = "recording-status-changed=idle";
  const std::string recording = "recording-status-changed=recording";
  ASSERT_TRUE(wait_seen(idle, 1)) << app.err();
  const auto start = std::chrono::steady_clock::now();
  app.write_input(key(true, 1));
  ASSERT_TRUE(wait_seen(recording, 1)) << app.err();
  std::this_thread::sleep_for(2s);
  app.write_input(key(false, 2));
  ASSERT_TRUE(app.wait_for_err("Showing notification: asr-error", 60s)) << app.err();
  ASSERT_TRUE(wait_seen(idle, 2)) << app.out();
  // 30 seconds of 50 ms: the take ends well before a real minute.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // The address is the peer's: "http://127.0.0.1:<port>/v1" less its scheme and path.
  const std::string base = stalled.url("/");
  const std::string host = base.substr(7, base.size() - 8);
  const std::string reason =
      "Cloud transcription failed: " + host + " did not answer in time. Check your network and try again";
  EXPECT_EQ(failure_notice(app.err())["errorMessage"], reason) << app.err();

  stalled.set_fault(dovize::testing::HttpFault::none);
  app.write_input(key(true, 3));
  ASSERT_TRUE(wait_seen(recording, 2)) << app.err();
  std::this_thread::sleep_for(2s);
  app.write_input(key(false, 4));
  ASSERT_TRUE(wait_seen("test-text-delivered", 1)) << app.out() << app.err();
  ASSERT_TRUE(app.wait_for_out("\"event\":\"transcription-added\"", 60s)) << app.err();
  app.close_input();
  ASSERT_EQ(app.wait_exit(60s), 0);

  for (auto& j : lines(app.out()))
    if (j.value("event", "") == "test-text-delivered") {
      EXPECT_EQ(j["payload"]["text"], "hello again");
    }
  auto store = json::parse(read_file_text(data_dir() / "transcriptions.json"));
  ASSERT_EQ(store["records"].size(), 2u) << store.dump();
  json failed, done;
  for (auto& r : store["records"]) (r["status"] == "error" ? failed : done) = r;
  ASSERT_TRUE(failed.is_object()) << store.dump();
  EXPECT_EQ(failed["error_message"], reason);
  EXPECT_EQ(failed["text"], "Transcription failed: " + reason);
  EXPECT_GT(fs::file_size(data_dir() / failed["audio_file"].get<std::string>()), 44u);
  EXPECT_EQ(done["status"], "success");
  EXPECT_EQ(done["text"], "hello again");
  EXPECT_EQ(stalled.requests(), 2u);
}

// The same recogniser at a port where nothing listens: the notice and the
// record name the service's host and ask whether it runs; the client's own
// text (the whole address, "after 0 ms") is only in the log.
class HeadlessDictationRefusedAsr : public HeadlessDictation {
 protected:
  void edit(json& doc) override { use_custom_recogniser(doc, "http://127.0.0.1:" + port + "/v1", "sk-refused-port"); }
  std::string port = [] {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return std::to_string(a.local_endpoint().port());
  }();
};

TEST_F(HeadlessDictationRefusedAsr, TheHostIsNamedAndTheLibraryTextLogged) {
  testing::BackgroundChild app(DOVIZE_HEADLESS_DICTATION_PATH, {"--ipc-stdio"}, env());
  const json rec = failed_take(app, 2s);
  ASSERT_TRUE(rec.is_object()) << app.err();
  const std::string reason = "Cloud transcription failed: Could not connect to 127.0.0.1:" + port +
                             ". Is the service running, and reachable from here?";
  EXPECT_EQ(rec["error_message"], reason) << rec.dump();
  EXPECT_EQ(failure_notice(app.err()), (json{{"errorMessage", reason}, {"recordId", rec["id"]}})) << app.err();
  EXPECT_NE(app.err().find("[CloudASR] Send failed: error sending request for url (http://127.0.0.1:" + port),
            std::string::npos)
      << app.err();
}

// A quit while the take is recognised: a SIGTERM (a logout) right after the
// stop, with a recogniser that takes 3 s to answer (so that even a loaded
// machine's exit comes before the text), and a kill -9 while
// the recogniser holds its answer. The take is in the history with its
// audio; the next start settles it in place as a failed recognition, and the
// retry recognises it, one record and one WAV throughout.
TEST_F(HeadlessDictationCustomAsr, AQuitWhileTheTakeIsRecognisedKeepsItForTheNextStart) {
  struct Case {
    const char* name;
    int signal;
    std::chrono::milliseconds answer_after;
  };
  const Case cases[] = {{"sigterm right after the stop", SIGTERM, 3s}, {"kill -9 while recognised", SIGKILL, 30s}};
  const fs::path recordings = data_dir() / "recordings";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(data_dir() / "transcriptions.json");
    fs::remove_all(recordings);
    const std::size_t asked = peer.requests().size();
    dovize::testing::ModelReply slow;
    slow.body = dovize::testing::ModelPeer::chat_plain_answer("hello world");
    slow.delay_before_head = c.answer_after;
    peer.set_default(slow);
    {
      testing::BackgroundChild app(DOVIZE_HEADLESS_DICTATION_PATH, {"--ipc-stdio"}, env());
      hold(app, 2s);
      if (c.signal == SIGTERM) {
        // The stop was accepted; its take may still be being written.
        ASSERT_TRUE(app.wait_for_out("\"payload\":\"processing\"", 20s)) << app.err();
        ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
        ASSERT_EQ(app.wait_exit(60s), 0) << app.err();
      } else {
        // The recogniser has the take and holds its answer.
        ASSERT_TRUE(peer.wait_for_requests(asked + 1, 60s)) << app.err();
        ASSERT_EQ(::kill(app.pid(), SIGKILL), 0);
        (void)app.wait_exit(60s);
        ASSERT_FALSE(app.running());
      }
      EXPECT_EQ(deliveries(lines(app.out())), 0);
    }
    // In the history, or kept beside its recording for the next start.
    const json kept = kept_records();
    ASSERT_EQ(kept.size(), 1u) << "the take was lost: " << kept.dump();
    const json left = kept[0];
    EXPECT_EQ(left["status"], "processing") << left.dump();
    EXPECT_EQ(left["text"], "Transcribing...");
    EXPECT_EQ(left["error_message"], "The program ended before the recording was transcribed");
    const fs::path wav = data_dir() / left["audio_file"].get<std::string>();
    ASSERT_TRUE(fs::exists(wav));
    EXPECT_GT(fs::file_size(wav), 44u + 48'000 * 2);
    const auto wav_bytes = read_file_text(wav);

    peer.set_default(dovize::testing::ModelReply{.body = dovize::testing::ModelPeer::chat_plain_answer("hello world")});
    testing::BackgroundChild again(DOVIZE_HEADLESS_DICTATION_PATH, {"--ipc-stdio"}, env());
    again.write_input(command("get_transcriptions", 1));
    ASSERT_TRUE(again.wait_for_out("{\"id\":1,\"ok\":", 60s)) << again.err();
    again.write_input(json{{"id", 2}, {"cmd", "retry_transcription"}, {"args", {{"recordId", left["id"]}}}}.dump() +
                      "\n");
    ASSERT_TRUE(again.wait_for_out("{\"id\":2,", 60s)) << again.err();
    again.close_input();
    ASSERT_EQ(again.wait_exit(60s), 0) << again.err();
    json listed, retried;
    for (auto& j : lines(again.out())) {
      if (j.value("id", 0) == 1) listed = j["ok"];
      if (j.value("id", 0) == 2) retried = j;
    }
    ASSERT_EQ(listed["records"].size(), 1u) << listed.dump();
    const json settled = listed["records"][0];
    EXPECT_EQ(settled["id"], left["id"]);
    EXPECT_EQ(settled["status"], "error");
    EXPECT_EQ(settled["text"], "Transcription failed: The program ended before the recording was transcribed");
    EXPECT_EQ(settled["error_message"], "The program ended before the recording was transcribed");
    EXPECT_EQ(settled["audio_file"], left["audio_file"]);
    EXPECT_TRUE(retried.contains("ok")) << retried.dump();
    auto store = json::parse(read_file_text(data_dir() / "transcriptions.json"));
    ASSERT_EQ(store["records"].size(), 1u);
    EXPECT_EQ(store["records"][0]["id"], left["id"]);
    EXPECT_EQ(store["records"][0]["status"], "success") << store.dump();
    EXPECT_EQ(store["records"][0]["text"], "hello world");
    EXPECT_FALSE(store["records"][0].contains("error_message")) << store.dump();
    EXPECT_EQ(std::distance(fs::directory_iterator(recordings), fs::directory_iterator()), 1);
    EXPECT_EQ(read_file_text(wav), wav_bytes);
    EXPECT_GE(peer.requests().size(), asked + 2);
  }
}

// A kill -9 the moment the text is out: the take written at its stop (its
// WAV and its record, flushed beside the recognition) is there, whole, and
// the next start lists it with its audio, whatever point of its settling
// the kill cut.
TEST_F(HeadlessDictation, AKillRightAfterTheTextKeepsTheTake) {
  std::string id, wav_bytes;
  {
    testing::BackgroundChild app(DOVIZE_HEADLESS_DICTATION_PATH, {"--ipc-stdio"}, env());
    hold(app, 2s);
    ASSERT_TRUE(app.wait_for_out("\"event\":\"test-text-delivered\"", 60s)) << app.err();
    ASSERT_EQ(::kill(app.pid(), SIGKILL), 0);
    (void)app.wait_exit(60s);
    ASSERT_FALSE(app.running());
    EXPECT_NE(app.err().find("is on disk"), std::string::npos) << app.err();
    const json kept = kept_records();
    ASSERT_EQ(kept.size(), 1u) << "the take was lost: " << kept.dump();
    id = kept[0]["id"];
    wav_bytes = read_file_text(data_dir() / kept[0]["audio_file"].get<std::string>());
    // Whole: as long as its header says.
    ASSERT_GT(wav_bytes.size(), 44u + 48'000 * 2);
    EXPECT_EQ(wav_bytes.substr(0, 44),
              testing::pcm16_mono_wav_header(48000, static_cast<std::uint32_t>(wav_bytes.size() - 44)));
  }
  const json listed = listed_by_next_start();
  ASSERT_EQ(listed["records"].size(), 1u) << listed.dump();
  const json r = listed["records"][0];
  EXPECT_EQ(r["id"], id);
  EXPECT_NE(r["status"], "processing") << r.dump();
  EXPECT_EQ(read_file_text(data_dir() / r["audio_file"].get<std::string>()), wav_bytes);
  EXPECT_TRUE(take_files().empty());
}

// Two takes while another program holds the data folder, past every wait of
// the write path (shortened to a second here): each text is delivered while
// the lock is held, well before the 20 s a write waits for the folder, and
// the user is told once why the history does not show them yet, with a
// notice that stays until they are in; both stay kept beside their
// recordings, and reach the history with their texts and audio once the
// other program lets go, which a second notice tells.
TEST_F(HeadlessDictation, TakesWhileAnotherProgramHoldsTheDataFolderAreDeliveredAndReachTheHistoryLater) {
  testing::BackgroundChild app(DOVIZE_HEADLESS_DICTATION_PATH, {"--ipc-stdio", "--data-folder-wait-ms=1000"}, env());
  // How often `event` came, told on the child's own output.
  auto seen = [&](const std::string& event, std::size_t n) {
    return app.wait_for(
        [&](const std::string& out, const std::string&) {
          const auto ev = events(lines(out));
          return static_cast<std::size_t>(std::count(ev.begin(), ev.end(), event)) >= n;
        },
        60s);
  };
  const std::string idle = "recording-status-changed=idle";
  const std::string recording = "recording-status-changed=recording";
  ASSERT_TRUE(seen(idle, 1)) << app.err();
  auto holder = hold_write_lock(data_dir());
  for (std::size_t take = 1; take <= 2; ++take) {
    SCOPED_TRACE(take);
    app.write_input(key(true, static_cast<int>(2 * take)));
    ASSERT_TRUE(seen(recording, take)) << app.err();
    std::this_thread::sleep_for(2s);
    app.write_input(key(false, static_cast<int>(2 * take + 1)));
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(app.wait_for(
        [&](const std::string& out, const std::string&) { return deliveries(lines(out)) >= static_cast<int>(take); },
        60s))
        << app.err();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 10s);
    ASSERT_TRUE(seen("transcription-added", take)) << app.err();
  }
  // Past the shortened wait of a write, the exit's and the folding's own.
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(holder->running()) << "the lock was let go before the texts came";
  const std::string waiting =
      "Showing notification: history-waiting, device: Your dictation is kept, but it is not in the history yet: "
      "another program is using the Dovize data folder. It goes into the history as soon as that program lets go of "
      "the folder.";
  const std::string saved =
      "Showing notification: history-saved, device: The other program let go of the Dovize data folder: everything "
      "you dictated meanwhile is in the history now.";
  const auto count_in_err = [&](const std::string& line) {
    std::size_t n = 0;
    const std::string err = app.err();
    for (auto at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count_in_err(waiting), 1u) << app.err();
  EXPECT_EQ(count_in_err(saved), 0u) << "told before the takes were in";
  EXPECT_TRUE(kept_records().size() == 2 && take_files().size() == 2) << kept_records().dump();
  for (const auto& r : take_files()) {
    EXPECT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(r["text"], "hello world");
  }

  holder->close_input();
  ASSERT_TRUE(holder->wait_for_out("let go", 60s));
  // Told once the history holds them: they are there when the notice comes.
  ASSERT_TRUE(app.wait_for_err(saved, 60s)) << app.err();
  EXPECT_TRUE(take_files().empty());
  const json records = history_of(data_dir(), 2);
  ASSERT_EQ(records.size(), 2u) << kept_records().dump();
  for (const auto& r : records) {
    EXPECT_EQ(r["status"], "success") << r.dump();
    EXPECT_EQ(r["text"], "hello world");
    EXPECT_FALSE(r.contains("error_message")) << r.dump();
    EXPECT_GT(fs::file_size(data_dir() / r["audio_file"].get<std::string>()), 44u + 48'000 * 2);
  }
  EXPECT_NE(records[0]["id"], records[1]["id"]);
  app.close_input();
  ASSERT_EQ(app.wait_exit(60s), 0) << app.err();
  EXPECT_EQ(count_in_err(waiting), 1u);
  EXPECT_EQ(count_in_err(saved), 1u);
  EXPECT_TRUE(take_files().empty());
  EXPECT_EQ(std::distance(fs::directory_iterator(data_dir() / "recordings"), fs::directory_iterator()), 2);
}

// A quit (SIGTERM) while another program holds the data folder: the exit
// does not wait for it and drops nothing; the take stays kept beside its
// recording, with its text, and the next start puts it into the history.
TEST_F(HeadlessDictation, AQuitWhileAnotherProgramHoldsTheDataFolderKeepsTheTakeForTheNextStart) {
  std::string wav_bytes, id;
  {
    testing::BackgroundChild app(DOVIZE_HEADLESS_DICTATION_PATH, {"--ipc-stdio", "--data-folder-wait-ms=1000"}, env());
    ASSERT_TRUE(app.wait_for_out("\"recording-status-changed\",\"to\":\"*\",\"payload\":\"idle\"", 60s)) << app.err();
    auto holder = hold_write_lock(data_dir());
    hold(app, 2s);
    ASSERT_TRUE(app.wait_for_out("\"event\":\"test-text-delivered\"", 60s)) << app.err();
    ASSERT_TRUE(app.wait_for_out("\"event\":\"transcription-added\"", 60s)) << app.err();
    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    ASSERT_EQ(app.wait_exit(60s), 0) << app.err();
    EXPECT_TRUE(holder->running());
    EXPECT_FALSE(fs::exists(data_dir() / "transcriptions.json"));
    const auto kept = take_files();
    ASSERT_EQ(kept.size(), 1u) << "the take was lost";
    EXPECT_EQ(kept[0]["status"], "success") << kept[0].dump();
    EXPECT_EQ(kept[0]["text"], "hello world");
    id = kept[0]["id"];
    wav_bytes = read_file_text(data_dir() / kept[0]["audio_file"].get<std::string>());
    EXPECT_GT(wav_bytes.size(), 44u + 48'000 * 2);
    holder->close_input();
    ASSERT_TRUE(holder->wait_for_out("let go", 60s));
  }
  const json listed = listed_by_next_start();
  ASSERT_EQ(listed["records"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["records"][0]["id"], id);
  EXPECT_EQ(listed["records"][0]["status"], "success");
  EXPECT_EQ(listed["records"][0]["text"], "hello world");
  EXPECT_EQ(read_file_text(data_dir() / listed["records"][0]["audio_file"].get<std::string>()), wav_bytes);
  EXPECT_TRUE(take_files().empty());
}

// A local model that does not load: the recognition fails, telling the
// model's name, its folder and to download it again, instead of ending as
// "no text"; the loader's own text goes to the log.
class HeadlessDictationBrokenModel : public HeadlessDictation {
 protected:
  void SetUp() override {
    HeadlessDictation::SetUp();
    std::ofstream(data_dir() / "models" / "sensevoice-small" / "model.onnx", std::ios::trunc) << "not a model";
  }
};

TEST_F(HeadlessDictationBrokenModel, TheModelIsNamedAndTheLoadersTextLogged) {
  testing::BackgroundChild app(DOVIZE_HEADLESS_DICTATION_PATH, {"--ipc-stdio"}, env());
  const json rec = failed_take(app, 2s);
  ASSERT_TRUE(rec.is_object()) << app.err();
  EXPECT_EQ(rec["status"], "error") << rec.dump();
  const std::string folder = (data_dir() / "models" / "sensevoice-small").string();
  const std::string reason = "The local model SenseVoice Small could not be loaded from " + folder +
                             ": its files may be damaged. Download it again from the Model page";
  EXPECT_EQ(rec.value("error_message", ""), reason) << rec.dump();
  const json notice = failure_notice(app.err());
  EXPECT_EQ(notice, (json{{"errorMessage", reason}, {"recordId", rec["id"]}})) << app.err();
  EXPECT_NE(app.err().find("[ASR] Local model sensevoice-small in " + folder + " does not load: "), std::string::npos)
      << app.err();
  EXPECT_EQ(deliveries(lines(app.out())), 0);
}

// The voice assistant on the long press, answered by Claude (a loopback peer
// speaking the Messages interface): the reply is pasted, the pending record
// becomes the final one, and neither text reaches the log.
TEST_F(HeadlessAssistant, TheReplyIsPastedAndThePendingRecordFinalised) {
  dovize::testing::ModelReply answer;
  answer.body = dovize::testing::ModelPeer::claude_answer("  Reply from the assistant peer  ");
  peer.set_default(answer);
  testing::BackgroundChild app(DOVIZE_HEADLESS_DICTATION_PATH, {"--ipc-stdio"}, env());
  hold(app, 3s);
  ASSERT_TRUE(app.wait_for_out("\"event\":\"test-text-delivered\"", 60s)) << app.err();
  ASSERT_TRUE(app.wait_for(
      [](const std::string& out, const std::string&) {
        return out.find("\"event\":\"transcription-updated\"") != std::string::npos &&
               out.find("\"status\":\"success\"") != std::string::npos;
      },
      60s))
      << app.out();
  app.close_input();
  EXPECT_EQ(app.wait_exit(60s), 0);
  const auto ls = lines(app.out());
  std::vector<std::string> texts;
  for (auto& j : ls)
    if (j.value("event", "") == "test-text-delivered") {
      EXPECT_EQ(j["payload"]["how"], "paste");
      texts.push_back(j["payload"]["text"].get<std::string>());
    }
  EXPECT_EQ(texts, std::vector<std::string>{"Reply from the assistant peer"});
  EXPECT_TRUE(in_order(events(ls), {"recording-status-changed=recording", "transcription-added", "test-text-delivered",
                                    "recording-status-changed=idle", "transcription-updated"}))
      << app.out();
  // One request, in the Messages form, with the recognised instruction.
  ASSERT_EQ(peer.requests().size(), 1u);
  const auto got = peer.requests()[0];
  EXPECT_EQ(got.target, "/v1/messages");
  EXPECT_EQ(got.header("x-api-key"), "sk-ant-assistant");
  EXPECT_EQ(got.json()["model"], "claude-sonnet-4-6");
  EXPECT_EQ(got.json()["messages"][0]["content"], "hello world");
  // The system prompt goes as one cached text block.
  ASSERT_TRUE(got.json()["system"].is_array()) << got.json()["system"].dump();
  EXPECT_EQ(got.json()["system"][0]["cache_control"]["type"], "ephemeral");
  EXPECT_FALSE(got.json()["system"][0]["text"].get<std::string>().empty());
  // The history holds one record: the pending one, now final.
  const auto store = json::parse(read_file_text(data_dir() / "transcriptions.json"));
  ASSERT_EQ(store["records"].size(), 1u);
  const auto& record = store["records"][0];
  EXPECT_EQ(record["record_type"], "voice_assistant");
  EXPECT_EQ(record["status"], "success");
  // The record keeps the reply as the model wrote it; only the paste is trimmed.
  EXPECT_EQ(record["text"], "  Reply from the assistant peer  ");
  EXPECT_EQ(record["voice_instruction"], "hello world");
  EXPECT_EQ(record["ai_model"], "claude-sonnet-4-6");
  EXPECT_EQ(app.err().find("Reply from the assistant peer"), std::string::npos);
  EXPECT_EQ(app.err().find("hello world"), std::string::npos);
  EXPECT_EQ(app.err().find("sk-ant-assistant"), std::string::npos);
}

// The files of `agent_runs` whose names end in `suffix`.
std::vector<std::string> run_files(const fs::path& data_dir, std::string_view suffix) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(data_dir / "agent_runs", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(suffix) && !(suffix == ".json" && name.ends_with(".kept.json"))) names.push_back(name);
  }
  return names;
}

// A run while another program holds the data folder: the reply is pasted
// while the lock is held, its run record kept beside its place; once the
// program lets go, the record is in its place and names the run.
TEST_F(HeadlessAssistant, ARunWhileAnotherProgramHoldsTheFolderIsPastedAndItsRecordWrittenAfter) {
  dovize::testing::ModelReply answer;
  answer.body = dovize::testing::ModelPeer::claude_answer("Reply while the folder is held");
  peer.set_default(answer);
  testing::BackgroundChild app(DOVIZE_HEADLESS_DICTATION_PATH, {"--ipc-stdio", "--data-folder-wait-ms=1000"}, env());
  ASSERT_TRUE(app.wait_for_out("\"recording-status-changed\",\"to\":\"*\",\"payload\":\"idle\"", 60s)) << app.err();
  auto holder = hold_write_lock(data_dir());
  hold(app, 3s);
  ASSERT_TRUE(app.wait_for_out("\"event\":\"test-text-delivered\"", 60s)) << app.err();
  EXPECT_TRUE(holder->running()) << "the lock was let go before the reply was pasted";
  ASSERT_TRUE(app.wait_for_err("[AgentRun] Persisted run", 60s)) << app.err();
  EXPECT_EQ(run_files(data_dir(), ".kept.json").size(), 1u);
  EXPECT_TRUE(run_files(data_dir(), ".json").empty());

  holder->close_input();
  ASSERT_TRUE(holder->wait_for_out("let go", 60s));
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline && run_files(data_dir(), ".json").empty())
    std::this_thread::sleep_for(50ms);
  const auto placed = run_files(data_dir(), ".json");
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_TRUE(run_files(data_dir(), ".kept.json").empty());
  const json run = json::parse(read_file_text(data_dir() / "agent_runs" / placed[0]));
  EXPECT_EQ(run["run_id"].get<std::string>() + ".json", placed[0]);
  EXPECT_EQ(run["model"], "claude-sonnet-4-6");
  app.close_input();
  EXPECT_EQ(app.wait_exit(60s), 0) << app.err();
  const auto ls = lines(app.out());
  std::vector<std::string> texts;
  for (auto& j : ls)
    if (j.value("event", "") == "test-text-delivered") texts.push_back(j["payload"]["text"].get<std::string>());
  EXPECT_EQ(texts, std::vector<std::string>{"Reply while the folder is held"});
}

// A cancel while the model still holds its reply: ESC, then in the next
// utterance the stop of `cancel_recording`. Each run stops, its pending
// record ends "cancelled", nothing is pasted and no failure is shown, and
// nothing comes after it.
TEST_F(HeadlessAssistant, ACancelWhileThePeerHoldsItsReplyEndsTheRunAsCancelled) {
  dovize::testing::ModelReply answer;
  answer.body = dovize::testing::ModelPeer::claude_answer("A reply that comes too late");
  answer.delay_before_head = 30s;
  peer.set_default(answer);
  testing::BackgroundChild app(DOVIZE_HEADLESS_DICTATION_PATH, {"--ipc-stdio"}, env());
  struct Case {
    const char* name;
    std::string cancel;
  };
  const Case cases[] = {{"escape", key(true, 10, 27) + key(false, 11, 27)},
                        {"cancel_recording", command("cancel_recording", 12)}};
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    const auto seen = app.out().size();
    hold(app, 3s);
    ASSERT_TRUE(peer.wait_for_requests(n, 60s)) << app.err();
    app.write_input(c.cancel);
    ASSERT_TRUE(app.wait_for(
        [seen](const std::string& out, const std::string&) {
          const auto at = out.find("\"event\":\"transcription-updated\"", seen);
          return at != std::string::npos && out.find("\"status\":\"cancelled\"", at) != std::string::npos &&
                 out.find("\"payload\":\"idle\"", at) != std::string::npos;
        },
        30s))
        << app.out();
    // Past the point where a run that went on would have delivered.
    std::this_thread::sleep_for(2s);
  }
  app.close_input();
  EXPECT_EQ(app.wait_exit(60s), 0);
  const auto ls = lines(app.out());
  EXPECT_EQ(deliveries(ls), 0) << app.out();
  EXPECT_EQ(peer.requests().size(), 2u);
  const auto store = json::parse(read_file_text(data_dir() / "transcriptions.json"));
  ASSERT_EQ(store["records"].size(), 2u);
  for (const auto& record : store["records"]) {
    EXPECT_EQ(record["record_type"], "voice_assistant");
    EXPECT_EQ(record["status"], "cancelled");
    EXPECT_EQ(record["error_message"], "ZI Vavev was cancelled");
    EXPECT_EQ(record["voice_instruction"], "hello world");
  }
  EXPECT_EQ(app.err().find("llm-error"), std::string::npos) << app.err();
  EXPECT_EQ(app.err().find("A reply that comes too late"), std::string::npos);
  EXPECT_EQ(app.err().find("hello world"), std::string::npos);
}

}  // namespace
}  // namespace dovize
