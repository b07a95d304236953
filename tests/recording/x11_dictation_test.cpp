// The whole road with the real back ends: dovize-headless under a private
// Xvfb (1920x1080) with a private PulseAudio whose default input is a pipe
// source fed in real time with the test clip; Right Alt pressed and released
// through XTest; the field client of the X11 tests has the focus.
#include "peers/model_peer.hpp"
#include "platform/x11/x11_terminal.hpp"
#include "recording/real_road.hpp"

#include <set>

namespace dovize {
namespace {

using namespace testing::road;
using testing::BackgroundChild;
using testing::x11::FieldClient;

class X11Dictation : public RealRoad {
 protected:
  // dovize-headless started, its first "idle" seen.
  std::unique_ptr<BackgroundChild> start_app() {
    auto app = std::make_unique<BackgroundChild>(DOVIZE_HEADLESS_PATH, std::vector<std::string>{"--ipc-stdio"}, env());
    EXPECT_TRUE(app->wait_for_out("\"recording-status-changed\",\"to\":\"*\",\"payload\":\"idle\"", 60s)) << app->err();
    return app;
  }
  // A held Right Alt of about three seconds with the clip playing; the hold time.
  std::uint64_t hold(BackgroundChild& app, Feeder& feeder) {
    feeder.restart();
    const auto pressed = std::chrono::steady_clock::now();
    key(true);
    EXPECT_TRUE(app.wait_for_out("\"payload\":\"recording\"", 20s)) << app.err();
    std::this_thread::sleep_for(3s);
    key(false);
    const auto held = std::chrono::steady_clock::now() - pressed;
    std::this_thread::sleep_for(200ms);
    feeder.pause();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(held).count());
  }
};

// The text is pasted once and the earlier clipboard comes back, also into a
// field whose program reads the paste through a second connection of its
// own (as Alacritty does): that read is the field's, so the text is not
// typed as well, the record is a success and no notice says the window did
// not paste.
TEST_F(X11Dictation, HeldRightAltPastesIntoTheFocusedFieldAndRestoresTheClipboard) {
  configure();
  struct Case {
    const char* name;
    std::vector<std::string> field_args;
  };
  const Case cases[] = {{"the field's own connection", {}},
                        {"a second connection of the field's program", {"--paste-connection"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(data_dir() / "transcriptions.json");
    FieldClient field(xvfb, c.field_args);
    put_clipboard("earlier text");
    Feeder feeder(pulse, "mic");
    auto app = start_app();
    std::this_thread::sleep_for(500ms);
    const auto hold_ms = hold(*app, feeder);
    auto paste = field.child->wait_prefix("paste ");
    ASSERT_TRUE(paste) << app->err();
    EXPECT_EQ(testing::x11::unhex(paste->substr(6)), "hello world");
    ASSERT_TRUE(app->wait_for_out("\"event\":\"transcription-added\"", 60s)) << app->err();
    // After the restore wait the earlier text is back.
    EXPECT_EQ(clipboard_once("earlier text"), std::optional<std::string>("earlier text"));
    app->close_input();
    ASSERT_EQ(app->wait_exit(60s), 0);
    for (const auto& line : field.child->lines()) EXPECT_NE(line.rfind("char ", 0), 0u) << line;

    auto store = json::parse(read_file_text(data_dir() / "transcriptions.json"));
    ASSERT_EQ(store["records"].size(), 1u);
    auto rec = store["records"][0];
    EXPECT_EQ(rec["status"], "success");
    EXPECT_EQ(rec["text"], "hello world");
    EXPECT_EQ(rec["asr_provider"], "local");
    EXPECT_EQ(rec["asr_model"], "sensevoice");
    // The long press is confirmed after 300 ms; the audio of those 300 ms
    // waits in the pipe until capture starts, so about the hold time in all
    // (longer on a loaded machine, where the release reaches the program
    // late, but never a second take's worth).
    EXPECT_GE(rec["duration_ms"].get<std::uint64_t>(), hold_ms - 600);
    EXPECT_LE(rec["duration_ms"].get<std::uint64_t>(), hold_ms + 1500);
    EXPECT_EQ(app->err().find("hello world"), std::string::npos);
    EXPECT_EQ(app->err().find("typing the text instead"), std::string::npos) << app->err();
    EXPECT_EQ(app->err().find("Showing notification"), std::string::npos) << app->err();
    // The overlay ends parked off-screen.
    EXPECT_NE(app->err().find("[Overlay] Positioned at"), std::string::npos);
  }
}

// Typing instead of the paste: the field client sees the characters, no
// Ctrl+V, and the clipboard is never written.
TEST_F(X11Dictation, DirectInputTypesTheTextAndLeavesTheClipboardAlone) {
  configure([](json& c) { c["use_direct_input"] = true; });
  FieldClient field(xvfb);
  put_clipboard("earlier text");
  Feeder feeder(pulse, "mic");
  auto app = start_app();
  std::this_thread::sleep_for(500ms);
  hold(*app, feeder);
  EXPECT_EQ(typed(field, 11), "hello world") << app->err();
  ASSERT_TRUE(app->wait_for_out("\"event\":\"transcription-added\"", 60s)) << app->err();
  EXPECT_EQ(testing::x11::xclip_out(xvfb), std::optional<std::string>("earlier text"));
  app->close_input();
  ASSERT_EQ(app->wait_exit(60s), 0);
  for (const auto& line : field.child->lines()) EXPECT_NE(line.rfind("paste", 0), 0u) << line;
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["status"], "success");
  EXPECT_EQ(recs[0]["text"], "hello world");
}

// The system output is muted while the microphone records and unmuted once
// the recording has stopped.
TEST_F(X11Dictation, MuteWhileRecordingMutesTheDefaultSinkForTheRecordingOnly) {
  configure([](json& c) { c["mute_while_recording"] = true; });
  FieldClient field(xvfb);
  Feeder feeder(pulse, "mic");
  auto app = start_app();
  ASSERT_FALSE(pulse.sink_muted());
  std::this_thread::sleep_for(500ms);
  feeder.restart();
  key(true);
  ASSERT_TRUE(app->wait_for_out("\"payload\":\"recording\"", 20s)) << app->err();
  EXPECT_TRUE(testing::x11::eventually([&] { return pulse.sink_muted(); }, 20s)) << app->err();
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(pulse.sink_muted());
  key(false);
  std::this_thread::sleep_for(200ms);
  feeder.pause();
  auto paste = field.child->wait_prefix("paste ");
  ASSERT_TRUE(paste) << app->err();
  EXPECT_EQ(testing::x11::unhex(paste->substr(6)), "hello world");
  ASSERT_TRUE(app->wait_for_out("\"event\":\"transcription-added\"", 60s)) << app->err();
  EXPECT_FALSE(pulse.sink_muted()) << app->err();
  app->close_input();
  ASSERT_EQ(app->wait_exit(60s), 0);
  EXPECT_FALSE(pulse.sink_muted());
}

TEST_F(X11Dictation, EscapeCancelsAndTheUndoPastesIntoTheFieldThatKeptTheFocus) {
  configure();
  FieldClient field(xvfb);
  Feeder feeder(pulse, "mic");
  testing::BackgroundChild app(DOVIZE_HEADLESS_PATH, {"--ipc-stdio"}, env());
  ASSERT_TRUE(app.wait_for_out("\"recording-status-changed\",\"to\":\"*\",\"payload\":\"idle\"", 60s)) << app.err();
  std::this_thread::sleep_for(500ms);
  feeder.restart();
  key(true);
  ASSERT_TRUE(app.wait_for_out("\"payload\":\"recording\"", 20s)) << app.err();
  std::this_thread::sleep_for(3s);
  key(true, "Escape");
  key(false, "Escape");
  ASSERT_TRUE(app.wait_for_out("\"payload\":\"cancelled\"", 20s)) << app.err();
  key(false);
  feeder.pause();
  app.write_input(R"({"id":1,"cmd":"undo_cancel_task","args":{}})"
                  "\n");
  ASSERT_TRUE(app.wait_for_out(R"({"id":1,"ok":null})", 20s)) << app.out();
  auto paste = field.child->wait_prefix("paste ");
  ASSERT_TRUE(paste) << app.err();
  EXPECT_EQ(testing::x11::unhex(paste->substr(6)), "hello world");
  ASSERT_TRUE(app.wait_for_out("\"event\":\"transcription-added\"", 60s)) << app.err();
  app.close_input();
  ASSERT_EQ(app.wait_exit(60s), 0);
  const auto processing = app.out().find("\"payload\":\"processing\"", app.out().find("\"payload\":\"cancelled\""));
  EXPECT_NE(processing, std::string::npos) << app.out();
  auto store = json::parse(read_file_text(data_dir() / "transcriptions.json"));
  ASSERT_EQ(store["records"].size(), 1u);
  EXPECT_EQ(store["records"][0]["status"], "success");
  EXPECT_EQ(app.err().find("hello world"), std::string::npos);
}

// Six seconds held: the audio is kept in a protected record first, which the
// recognised text completes in place once it has been pasted.
TEST_F(X11Dictation, ASixSecondPressHoldCompletesItsProtectedRecord) {
  configure();
  FieldClient field(xvfb);
  Feeder feeder(pulse, "mic");
  auto app = start_app();
  std::this_thread::sleep_for(500ms);
  feeder.restart();
  key(true);
  ASSERT_TRUE(app->wait_for_out("\"payload\":\"recording\"", 20s)) << app->err();
  std::this_thread::sleep_for(6s);
  key(false);
  std::this_thread::sleep_for(200ms);
  feeder.pause();
  auto paste = field.child->wait_prefix("paste ");
  ASSERT_TRUE(paste) << app->err();
  EXPECT_EQ(testing::x11::unhex(paste->substr(6)), "hello world");
  ASSERT_TRUE(app->wait_for_out("\"event\":\"transcription-updated\"", 60s)) << app->err();
  app->close_input();
  ASSERT_EQ(app->wait_exit(60s), 0);

  EXPECT_TRUE(in_order(event_names(app->out()),
                       {"recording-status-changed=recording", "transcription-added", "transcription-saved=hello world",
                        "recording-status-changed=idle", "transcription-updated"}))
      << app->out();
  auto added = payloads(app->out(), "transcription-added");
  auto updated = payloads(app->out(), "transcription-updated");
  ASSERT_EQ(added.size(), 1u) << app->out();
  EXPECT_EQ(added[0]["status"], "processing");
  EXPECT_EQ(added[0]["text"], "Transcribing...");
  ASSERT_EQ(updated.size(), 1u) << app->out();
  EXPECT_EQ(updated[0]["id"], added[0]["id"]);
  EXPECT_EQ(updated[0]["status"], "success");
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["id"], added[0]["id"]);
  EXPECT_EQ(recs[0]["text"], "hello world");
  EXPECT_EQ(app->err().find("hello world"), std::string::npos);
}

// The pipe source gives two seconds of zeros: nothing is pasted or recorded,
// the session goes idle and the microphone notice names the automatic choice.
TEST_F(X11Dictation, TwoSecondsOfZerosEndWithTheMicrophoneNotice) {
  configure();
  FieldClient field(xvfb);
  Feeder feeder(pulse, "mic");
  auto app = start_app();
  std::this_thread::sleep_for(500ms);
  feeder.zeros();
  key(true);
  ASSERT_TRUE(app->wait_for_out("\"payload\":\"recording\"", 20s)) << app->err();
  std::this_thread::sleep_for(2s);
  key(false);
  std::this_thread::sleep_for(200ms);
  feeder.pause();
  ASSERT_TRUE(app->wait_for_err("[Notification] Showing notification: microphone-error, device: Auto Select", 60s))
      << app->err();
  app->close_input();
  ASSERT_EQ(app->wait_exit(60s), 0);
  EXPECT_TRUE(in_order(
      event_names(app->out()),
      {"recording-status-changed=recording", "recording-status-changed=processing", "recording-status-changed=idle"}))
      << app->out();
  EXPECT_TRUE(payloads(app->out(), "transcription-added").empty()) << app->out();
  for (const auto& line : field.child->lines()) EXPECT_NE(line.rfind("paste", 0), 0u) << line;
  EXPECT_TRUE(records().empty());
}

// With "auto" the fixture model decodes nothing: the audio is kept in an
// error record and nothing is pasted.
TEST_F(X11Dictation, AnUndecodedDictationKeepsItsAudioInAnErrorRecord) {
  configure([](json& c) { c["language"] = "auto"; });
  FieldClient field(xvfb);
  Feeder feeder(pulse, "mic");
  auto app = start_app();
  std::this_thread::sleep_for(500ms);
  hold(*app, feeder);
  ASSERT_TRUE(app->wait_for_out("\"event\":\"transcription-added\"", 60s)) << app->err();
  app->close_input();
  ASSERT_EQ(app->wait_exit(60s), 0);
  const auto names = event_names(app->out());
  EXPECT_TRUE(in_order(
      names, {"recording-status-changed=recording", "recording-status-changed=processing", "transcription-added"}))
      << app->out();
  EXPECT_TRUE(in_order(names, {"recording-status-changed=processing", "recording-status-changed=idle"})) << app->out();
  for (const auto& line : field.child->lines()) EXPECT_NE(line.rfind("paste", 0), 0u) << line;
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["status"], "error") << recs[0].dump();
  const std::string audio = recs[0]["audio_file"];
  EXPECT_GT(fs::file_size(data_dir() / audio), 44u + 48'000 * 2);
}

// The voice assistant on the long press, answered by Claude (a loopback peer
// speaking the Messages interface), which first looks at the screen through
// `read_file` and then replies: the screen of the voice-key press goes out
// with the instruction, the live capture comes back as the tool's image, and
// the reply is pasted into the field client with the earlier clipboard back
// afterwards.
TEST_F(X11Dictation, HeldRightAltAsksTheAssistantAndPastesItsReplyIntoTheField) {
  dovize::testing::ModelPeer peer{dovize::testing::ModelDialect::claude};
  dovize::testing::ModelReply look;
  look.body = json{
      {"id", "msg_1"},
      {"type", "message"},
      {"role", "assistant"},
      {"content",
       json::array(
           {{{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "read_file"}, {"input", {{"path", "screenshot"}}}}})},
      {"stop_reason", "tool_use"},
      {"usage",
       {{"input_tokens", 20},
        {"output_tokens",
         6}}}}.dump();
  dovize::testing::ModelReply reply;
  reply.body = dovize::testing::ModelPeer::claude_answer("Reply from the assistant");
  peer.script({look, reply});
  configure([&](json& c) {
    c["long_press_action"] = "VoiceAssistant";
    c["ai"]["input_assistant"]["provider"] = "claude";
    c["ai"]["input_assistant"]["model"] = "claude-sonnet-4-6";
    c["ai"]["providers"]["claude"]["enabled"] = true;
    c["ai"]["providers"]["claude"]["endpoint"] = peer.url("/v1");
    c["ai"]["providers"]["claude"]["api_key"] = "sk-ant-assistant";
  });
  FieldClient field(xvfb);
  put_clipboard("earlier text");
  Feeder feeder(pulse, "mic");
  auto app = start_app();
  std::this_thread::sleep_for(500ms);
  hold(*app, feeder);
  auto paste = field.child->wait_prefix("paste ");
  ASSERT_TRUE(paste) << app->err();
  EXPECT_EQ(testing::x11::unhex(paste->substr(6)), "Reply from the assistant");
  ASSERT_TRUE(app->wait_for(
      [](const std::string& out, const std::string&) {
        return out.find("\"event\":\"transcription-updated\"") != std::string::npos &&
               out.find("\"status\":\"success\"") != std::string::npos;
      },
      60s))
      << app->out();
  EXPECT_EQ(clipboard_once("earlier text"), std::optional<std::string>("earlier text"));
  app->close_input();
  ASSERT_EQ(app->wait_exit(60s), 0);

  // The instruction with the screen of the voice-key press, then the tool's
  // live capture as an image of its result.
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto first = requests[0].json();
  EXPECT_EQ(requests[0].target, "/v1/messages");
  EXPECT_NE(first["messages"][0].dump().find("hello world"), std::string::npos);
  EXPECT_NE(first["messages"][0].dump().find("\"type\":\"image\""), std::string::npos);
  const auto second = requests[1].json();
  const auto& result = second["messages"].back();
  EXPECT_EQ(result["role"], "user");
  const std::string tool_result = result.dump();
  EXPECT_NE(tool_result.find("\"tool_use_id\":\"toolu_1\""), std::string::npos) << tool_result.substr(0, 400);
  EXPECT_NE(tool_result.find("Screenshot captured successfully."), std::string::npos) << tool_result.substr(0, 400);
  EXPECT_NE(tool_result.find("\"type\":\"image\""), std::string::npos) << tool_result.substr(0, 400);
  // Two screenshots on disk: the voice-key press and the tool's.
  std::size_t shots = 0;
  for (const auto& e : fs::directory_iterator(data_dir() / "screenshots")) shots += e.path().extension() == ".jpg";
  EXPECT_EQ(shots, 2u);

  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["record_type"], "voice_assistant");
  EXPECT_EQ(recs[0]["status"], "success");
  EXPECT_EQ(recs[0]["text"], "Reply from the assistant");
  EXPECT_EQ(recs[0]["voice_instruction"], "hello world");
  EXPECT_EQ(app->err().find("Reply from the assistant"), std::string::npos);
  EXPECT_EQ(app->err().find("hello world"), std::string::npos);
  EXPECT_EQ(app->err().find("sk-ant-assistant"), std::string::npos);
}

// Dictation into real terminals, one after the other in one run: xterm has
// no key that pastes the clipboard and is typed into, xfce4-terminal pastes
// on Ctrl+Shift+V. Each shell reads "hello world" as its line once the Enter
// key (pressed by the test) ends it, each delivery is logged as the
// terminal's and as a success, and the history keeps both.
class X11DictationTerminals : public X11Dictation {};

TEST_F(X11DictationTerminals, EachTerminalGetsTheDictationItsOwnWay) {
  using testing::x11::Terminal;
  using testing::x11::TerminalProgram;
  configure();
  put_clipboard("earlier text");
  Feeder feeder(pulse, "mic");
  Terminal xterm(xvfb, TerminalProgram::xterm);
  Terminal vte(xvfb, TerminalProgram::xfce4_terminal);
  auto app = start_app();
  std::this_thread::sleep_for(500ms);
  const struct {
    Terminal& term;
    const char* logged;
  } takes[] = {{xterm, "[Inject] Terminal window (XTerm): typing"},
               {vte, "[Inject] Terminal window (Xfce4-terminal): terminal paste"}};
  std::size_t done = 0;
  for (const auto& take : takes) {
    SCOPED_TRACE(take.logged);
    take.term.focus();
    hold(*app, feeder);
    ++done;
    ASSERT_TRUE(app->wait_for(
        [&](const std::string&, const std::string& err) {
          std::size_t n = 0;
          for (auto at = err.find("[Inject] Success"); at != std::string::npos;
               at = err.find("[Inject] Success", at + 1))
            ++n;
          return n >= done;
        },
        60s))
        << app->err();
    EXPECT_NE(app->err().find(take.logged), std::string::npos) << app->err();
    key(true, "Return");
    key(false, "Return");
    EXPECT_EQ(take.term.line(), std::optional<std::string>("hello world")) << app->err();
  }
  EXPECT_EQ(clipboard_once("earlier text"), std::optional<std::string>("earlier text"));
  app->close_input();
  ASSERT_EQ(app->wait_exit(60s), 0);
  EXPECT_EQ(app->err().find("[Inject] Failed"), std::string::npos) << app->err();
  auto recs = records();
  ASSERT_EQ(recs.size(), 2u) << recs.dump();
  for (const auto& r : recs) {
    EXPECT_EQ(r["status"], "success");
    EXPECT_EQ(r["text"], "hello world");
  }
}

// Taps of Right Alt as scripts send them.
class X11DictationTaps : public X11Dictation {};

// Two xdotool taps around three seconds of speech, each with Left Alt held
// around Right Alt as xdotool sends it: the first starts the dictation, the
// second ends it, and the text reaches the field.
TEST_F(X11DictationTaps, XdotoolTapsStartAndStopADictation) {
  configure();
  FieldClient field(xvfb);
  Feeder feeder(pulse, "mic");
  auto app = start_app();
  std::this_thread::sleep_for(500ms);
  feeder.restart();
  xdotool_tap();
  ASSERT_TRUE(app->wait_for_out("\"payload\":\"recording\"", 20s)) << app->err();
  std::this_thread::sleep_for(3s);
  xdotool_tap();
  std::this_thread::sleep_for(200ms);
  feeder.pause();
  auto paste = field.child->wait_prefix("paste ", testing::x11::SteadyClock::now() + 60s);
  ASSERT_TRUE(paste) << app->err();
  EXPECT_EQ(testing::x11::unhex(paste->substr(6)), "hello world");
  ASSERT_TRUE(app->wait_for_out("\"event\":\"transcription-added\"", 60s)) << app->err();
  app->close_input();
  ASSERT_EQ(app->wait_exit(60s), 0);
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u) << recs.dump();
  EXPECT_EQ(recs[0]["status"], "success");
  EXPECT_EQ(recs[0]["text"], "hello world");
}

// Takes one after the other, each started while the take before it still
// pastes (the restore of the earlier clipboard keeps a paste going for more
// than a second after "idle"): every take reaches the field and keeps its
// record and its audio.
class X11DictationTakes : public X11Dictation {
 protected:
  static std::size_t count(const std::string& out, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
    return n;
  }
  // Waits until `needle` has been printed `n` times.
  static bool wait_count(BackgroundChild& app, const std::string& needle, std::size_t n) {
    return app.wait_for([&](const std::string& out, const std::string&) { return count(out, needle) >= n; }, 60s);
  }
  static constexpr const char* kIdle = "\"recording-status-changed\",\"to\":\"*\",\"payload\":\"idle\"";
  static constexpr const char* kRecording = "\"recording-status-changed\",\"to\":\"*\",\"payload\":\"recording\"";
  // Both takes pasted "hello world" and are kept as records of their own,
  // each naming a WAV of its own, and no other WAV is left.
  void expect_two_kept_takes(FieldClient& field, BackgroundChild& app) {
    for (int i = 0; i < 2; ++i) {
      auto paste = field.child->wait_prefix("paste ", testing::x11::SteadyClock::now() + 60s);
      ASSERT_TRUE(paste) << app.err();
      EXPECT_EQ(testing::x11::unhex(paste->substr(6)), "hello world");
    }
    const auto kept = [&] {
      std::size_t n = 0;
      for (const auto& r : records()) n += r["status"] == "success";
      return n == 2;
    };
    EXPECT_TRUE(testing::x11::eventually(kept, 60s)) << records().dump() << app.err();
    app.close_input();
    ASSERT_EQ(app.wait_exit(60s), 0);
    auto recs = records();
    ASSERT_EQ(recs.size(), 2u) << recs.dump();
    std::set<std::string> named;
    for (const auto& r : recs) {
      EXPECT_EQ(r["status"], "success") << r.dump();
      EXPECT_EQ(r["text"], "hello world") << r.dump();
      named.insert(fs::path(r["audio_file"].get<std::string>()).filename().string());
    }
    std::set<std::string> wavs;
    for (const auto& e : fs::directory_iterator(data_dir() / "recordings")) wavs.insert(e.path().filename().string());
    EXPECT_EQ(wavs, named);
    EXPECT_EQ(named.size(), 2u);
  }
};

TEST_F(X11DictationTakes, ATapHalfASecondAfterIdleKeepsBothTakes) {
  configure();
  FieldClient field(xvfb);
  put_clipboard("earlier text");
  Feeder feeder(pulse, "mic");
  auto app = start_app();
  std::this_thread::sleep_for(500ms);
  for (std::size_t take = 1; take <= 2; ++take) {
    feeder.restart();
    key(true);
    key(false);
    // The second take starts at once, while the first still pastes.
    ASSERT_TRUE(wait_count(*app, kRecording, take)) << app->out();
    std::this_thread::sleep_for(3s);
    key(true);
    key(false);
    std::this_thread::sleep_for(200ms);
    feeder.pause();
    ASSERT_TRUE(wait_count(*app, kIdle, take + 1)) << app->out();
    if (take == 1) std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(count(app->out(), "show-task-busy"), 0u);
  expect_two_kept_takes(field, *app);
}

// Six seconds held keep the audio in a protected record; a new hold 0.3 s
// after "idle" leaves that record to the take that pasted its text.
TEST_F(X11DictationTakes, AHoldRightAfterAProtectedTakeLeavesItsRecordASuccess) {
  configure();
  FieldClient field(xvfb);
  Feeder feeder(pulse, "mic");
  auto app = start_app();
  std::this_thread::sleep_for(500ms);
  feeder.restart();
  key(true);
  ASSERT_TRUE(wait_count(*app, kRecording, 1)) << app->out();
  std::this_thread::sleep_for(6s);
  key(false);
  std::this_thread::sleep_for(200ms);
  feeder.pause();
  ASSERT_TRUE(wait_count(*app, kIdle, 2)) << app->out();
  std::this_thread::sleep_for(300ms);
  feeder.restart();
  key(true);
  ASSERT_TRUE(wait_count(*app, kRecording, 2)) << app->out();
  std::this_thread::sleep_for(3s);
  key(false);
  std::this_thread::sleep_for(200ms);
  feeder.pause();
  expect_two_kept_takes(field, *app);
  EXPECT_EQ(app->out().find("No text generated"), std::string::npos) << app->out();
}

// A quit, or SIGTERM, while the focused window has not yet taken the paste
// (a field that handles each key seconds late): the take is in the history
// with its text and its audio, waiting for its delivery; the next start
// keeps its text as not delivered, since whether it arrived is not known.
TEST_F(X11DictationTakes, AQuitDuringTheDeliveryKeepsTheTakeAndItsAudio) {
  configure();
  FieldClient field(xvfb, {"--delay-ms", "2500"});
  Feeder feeder(pulse, "mic");
  for (const bool sigterm : {false, true}) {
    SCOPED_TRACE(sigterm ? "SIGTERM" : "quit");
    fs::remove(data_dir() / "transcriptions.json");
    fs::remove_all(data_dir() / "recordings");
    {
      auto app = start_app();
      std::this_thread::sleep_for(500ms);
      hold(*app, feeder);
      // The record written at the stop takes the text as the paste goes out.
      ASSERT_TRUE(app->wait_for_err("holds its text until its delivery ends", 60s)) << app->err();
      if (sigterm) {
        ASSERT_EQ(::kill(app->pid(), SIGTERM), 0);
      } else {
        app->close_input();
      }
      ASSERT_EQ(app->wait_exit(60s), 0) << app->err();
      EXPECT_EQ(app->err().find("hello world"), std::string::npos);
    }
    auto recs = records();
    ASSERT_EQ(recs.size(), 1u) << recs.dump();
    EXPECT_EQ(recs[0]["text"], "hello world") << recs.dump();
    EXPECT_EQ(recs[0]["status"], "processing") << recs.dump();
    const fs::path wav = data_dir() / recs[0]["audio_file"].get<std::string>();
    ASSERT_TRUE(fs::exists(wav));
    EXPECT_GT(fs::file_size(wav), 44u + 48'000 * 2);

    auto again = start_app();
    again->close_input();
    ASSERT_EQ(again->wait_exit(60s), 0) << again->err();
    recs = records();
    ASSERT_EQ(recs.size(), 1u) << recs.dump();
    EXPECT_EQ(recs[0]["status"], "error") << recs.dump();
    EXPECT_EQ(recs[0]["text"], "hello world") << recs.dump();
    EXPECT_EQ(recs[0]["error_message"],
              "Not delivered to the focused window: the program ended before the delivery was confirmed");
    EXPECT_TRUE(fs::exists(wav));
  }
}

// What the user is told when a dictation cannot go where it should.
class X11DictationNotices : public X11Dictation {};

// How the sound server stands when a tap of Right Alt (as long as a
// person's) or a hold comes, and the notice it shows: a server without
// sources has no input device; no sound server at all, or one that stopped
// answering (paused after the start), is the sound server's notice with its
// reason, never the missing device's. Nothing records.
enum class ServerState { without_sources, none, not_answering };
struct ServerCase {
  ServerState state;
  const char* name;
  std::string notice;  // the start of the notice's log line
};
std::vector<ServerCase> server_cases() {
  const std::string shown = "[Notification] Showing notification: ";
  return {{ServerState::without_sources, "a sound server without sources", shown + "device-error"},
          {ServerState::none, "no sound server", shown + "sound-server-error, device: No sound server: "},
          {ServerState::not_answering, "a sound server that does not answer",
           shown + "sound-server-error, device: Failed to query the sound server: No answer from the sound server "
                   "in time"}};
}

TEST_F(X11DictationNotices, ATapWithoutAMicrophoneShowsTheDeviceNotice) {
  configure();
  ASSERT_EQ(pulse.pactl({"unload-module", "module-pipe-source"}).status, 0);
  FieldClient field(xvfb);
  for (const ServerCase& c : server_cases()) {
    SCOPED_TRACE(c.name);
    auto e = env();
    if (c.state == ServerState::none) e["PULSE_SERVER"] = "unix:" + (dir.path() / "no-sound-server").string();
    BackgroundChild app(DOVIZE_HEADLESS_PATH, {"--ipc-stdio"}, e);
    ASSERT_TRUE(app.wait_for_out("\"recording-status-changed\",\"to\":\"*\",\"payload\":\"idle\"", 60s)) << app.err();
    std::this_thread::sleep_for(500ms);
    if (c.state == ServerState::not_answering) pulse.pause();
    key(true);
    std::this_thread::sleep_for(120ms);
    key(false);
    const bool tapped = app.wait_for_err(c.notice, 30s);
    if (!tapped) pulse.resume();
    ASSERT_TRUE(tapped) << app.err();
    EXPECT_NE(app.err().find("Short press"), std::string::npos) << app.err();
    std::this_thread::sleep_for(500ms);
    // A hold says the same.
    key(true);
    std::this_thread::sleep_for(1s);
    key(false);
    const bool held = app.wait_for(
        [&](const std::string&, const std::string& err) { return err.find(c.notice) != err.rfind(c.notice); }, 30s);
    if (c.state == ServerState::not_answering) pulse.resume();
    ASSERT_TRUE(held) << app.err();
    if (c.state != ServerState::without_sources) {
      EXPECT_EQ(app.err().find("Showing notification: device-error"), std::string::npos) << app.err();
    }
    app.close_input();
    ASSERT_EQ(app.wait_exit(60s), 0);
    EXPECT_EQ(app.out().find("\"payload\":\"recording\""), std::string::npos) << app.out();
    EXPECT_TRUE(records().empty());
  }
}

// The same tap sent by xdotool, which holds Left Alt around Right Alt: the
// release of Left Alt in the middle of the tap leaves the tap to be decided
// at the release of Right Alt, and it shows the notice too.
TEST_F(X11DictationNotices, AnXdotoolTapWithoutAMicrophoneShowsTheDeviceNotice) {
  configure();
  ASSERT_EQ(pulse.pactl({"unload-module", "module-pipe-source"}).status, 0);
  FieldClient field(xvfb);
  for (const ServerCase& c : server_cases()) {
    if (c.state == ServerState::not_answering) continue;  // the tap's decision is the same as above
    SCOPED_TRACE(c.name);
    auto e = env();
    if (c.state == ServerState::none) e["PULSE_SERVER"] = "unix:" + (dir.path() / "no-sound-server").string();
    BackgroundChild app(DOVIZE_HEADLESS_PATH, {"--ipc-stdio"}, e);
    ASSERT_TRUE(app.wait_for_out("\"recording-status-changed\",\"to\":\"*\",\"payload\":\"idle\"", 60s)) << app.err();
    std::this_thread::sleep_for(500ms);
    xdotool_tap();
    ASSERT_TRUE(app.wait_for_err(c.notice, 20s)) << app.err();
    EXPECT_NE(app.err().find("Short press"), std::string::npos) << app.err();
    app.close_input();
    ASSERT_EQ(app.wait_exit(60s), 0);
    EXPECT_EQ(app.out().find("\"payload\":\"recording\""), std::string::npos) << app.out();
    EXPECT_TRUE(records().empty());
  }
}

// Nothing focused under a window manager (openbox gives the focus to a
// window of its own then): nothing is typed into it, the text is on the
// clipboard, the record keeps it as not delivered with the reason, and a
// warning says where the text is.
TEST_F(X11DictationNotices, WithNoWindowFocusedTheTextIsLeftOnTheClipboard) {
  configure();
  auto wm = testing::x11::start_openbox(xvfb.display(), env());
  ASSERT_TRUE(wm) << "openbox did not start on " << xvfb.display();
  put_clipboard("earlier text");
  Feeder feeder(pulse, "mic");
  auto app = start_app();
  std::this_thread::sleep_for(500ms);
  hold(*app, feeder);
  ASSERT_TRUE(
      app->wait_for_err("[Notification] Showing notification: agent-notify-warning, device: No window had "
                        "the focus: the text is on the clipboard and in the history",
                        60s))
      << app->err();
  EXPECT_EQ(clipboard_once("hello world"), std::optional<std::string>("hello world"));
  ASSERT_TRUE(testing::x11::eventually([&] { return records().size() == 1 && records()[0]["status"] == "error"; }, 60s))
      << records().dump();
  app->close_input();
  ASSERT_EQ(app->wait_exit(60s), 0);
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["status"], "error");
  EXPECT_EQ(recs[0]["text"], "hello world");
  EXPECT_EQ(recs[0]["error_message"], "Not delivered to the focused window: no window had the focus");
}

// A history that cannot be read (a folder where the file belongs): the text
// is pasted, the folder is left alone, and the user is told with the reason
// that the dictation is not in the history; the take stays kept beside its
// recording (its audio and its text in its own record file) for a history
// that can take it.
TEST_F(X11DictationNotices, AHistoryThatCannotBeSavedIsToldWithTheReason) {
  configure();
  fs::create_directories(data_dir() / "transcriptions.json");
  FieldClient field(xvfb);
  Feeder feeder(pulse, "mic");
  auto app = start_app();
  std::this_thread::sleep_for(500ms);
  hold(*app, feeder);
  auto paste = field.child->wait_prefix("paste ");
  ASSERT_TRUE(paste) << app->err();
  EXPECT_EQ(testing::x11::unhex(paste->substr(6)), "hello world");
  ASSERT_TRUE(
      app->wait_for_err("[Notification] Showing notification: agent-notify-error, device: Delivered, but its "
                        "history record could not be completed; it keeps its audio for a retry. Reason: Failed to "
                        "read transcriptions",
                        60s))
      << app->err();
  app->close_input();
  ASSERT_EQ(app->wait_exit(60s), 0);
  EXPECT_TRUE(fs::is_directory(data_dir() / "transcriptions.json"));
  EXPECT_TRUE(fs::is_empty(data_dir() / "transcriptions.json"));
  EXPECT_NE(app->err().find("The dictation is kept beside its recording until the history can take it"),
            std::string::npos);
  std::vector<fs::path> wavs, takes;
  for (const auto& e : fs::directory_iterator(data_dir() / "recordings")) {
    if (e.path().extension() == ".wav") wavs.push_back(e.path());
    if (e.path().filename().string().ends_with(".take.json")) takes.push_back(e.path());
  }
  ASSERT_EQ(wavs.size(), 1u);
  ASSERT_EQ(takes.size(), 1u);
  const auto kept = nlohmann::json::parse(read_file_text(takes[0]))["records"][0];
  EXPECT_EQ(kept["status"], "success") << kept.dump();
  EXPECT_EQ(kept["text"], "hello world");
  EXPECT_EQ(data_dir() / kept["audio_file"].get<std::string>(), wavs[0]);
  EXPECT_EQ(app->err().find("hello world"), std::string::npos);
}

}  // namespace
}  // namespace dovize
