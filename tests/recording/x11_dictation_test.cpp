// The whole road with the real back ends: dovize-headless under a private
// Xvfb (1920x1080) with a private PulseAudio whose default input is a pipe
// source fed in real time with the test clip; Right Alt pressed and released
// through XTest; the field client of the X11 tests has the focus.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/background_child.hpp"
#include "assets/assets.hpp"
#include "audio/audio_utils.hpp"
#include "audio/pulse_daemon.hpp"
#include "platform/x11/x11_harness.hpp"
#include "support/temp_dir.hpp"

// Xlib last: it defines macros (Status, ...) the headers above use as names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

namespace dovize {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::x11::FieldClient;
using testing::x11::Xvfb;

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes the clip and then silence into the pipe source at the real rate
// while active; nothing otherwise, so that no audio waits in the pipe.
class Feeder {
 public:
  Feeder(testing::PulseDaemon& pulse, std::string source) : pulse_(pulse), source_(std::move(source)) {
    auto clip = assets::test_clip_wav();
    auto decoded = audio::wav_to_samples(std::vector<std::uint8_t>(clip.begin(), clip.end()));
    if (decoded) clip_ = decoded->samples;
    thread_ = std::thread([this] { run(); });
  }
  ~Feeder() {
    stop_ = true;
    thread_.join();
  }
  // The clip from its start at the next block.
  void restart() {
    restart_ = true;
    active_ = true;
  }
  void pause() { active_ = false; }

 private:
  void run() {
    std::size_t at = clip_.size();
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      if (restart_.exchange(false)) at = 0;
      if (!active_) {
        std::this_thread::sleep_for(2ms);
        next = std::chrono::steady_clock::now();
        continue;
      }
      std::vector<std::int16_t> block(480, 0);
      for (std::size_t i = 0; i < block.size() && at + i < clip_.size(); ++i) block[i] = clip_[at + i];
      at += block.size();
      pulse_.write(source_, block);
      // Real time, never a burst to catch up after a blocked write.
      next = std::max(next + 10ms, std::chrono::steady_clock::now());
      std::this_thread::sleep_until(next);
    }
  }
  testing::PulseDaemon& pulse_;
  std::string source_;
  std::vector<std::int16_t> clip_;
  std::atomic<bool> stop_{false}, restart_{false}, active_{false};
  std::thread thread_;
};

class X11Dictation : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.path() / "run");
    fs::permissions(dir.path() / "run", fs::perms::owner_all);
    const fs::path fixtures = std::getenv("DOVIZE_ASR_FIXTURES");
    auto model = data_dir() / "models" / "sensevoice-small";
    fs::create_directories(model);
    fs::copy_file(fixtures / "ctc" / "model.onnx", model / "model.onnx");
    fs::copy_file(fixtures / "ctc" / "tokens.json", model / "tokens.json");
    std::ofstream(model / "config.yaml") << "frontend: WavFrontend\n";
    pulse.load_pipe_source("mic", "Test Microphone", {"device.bus=usb"});
    ASSERT_EQ(pulse.pactl({"set-default-source", "mic"}).status, 0);
    // The settings through the commands: the defaults, with English and
    // dictation on the long press.
    testing::BackgroundChild first(DOVIZE_HEADLESS_PATH, {"--ipc-stdio"}, env());
    first.write_input(R"({"id":1,"cmd":"get_config","args":{}})" "\n");
    json doc;
    ASSERT_TRUE(first.wait_for(
        [&](const std::string& out, const std::string&) {
          std::istringstream in(out);
          std::string l;
          while (std::getline(in, l))
            if (auto j = json::parse(l, nullptr, false); j.is_object() && j.contains("ok") && j["id"] == 1) {
              doc = j["ok"];
              return true;
            }
          return false;
        },
        60s))
        << first.err();
    ASSERT_TRUE(doc.is_object()) << first.out();
    doc["language"] = "en";
    doc["long_press_action"] = "VoiceInput";
    first.write_input(json{{"id", 2}, {"cmd", "save_config"}, {"args", {{"config", doc}}}}.dump() + "\n");
    ASSERT_TRUE(first.wait_for_out("{\"id\":2,\"ok\":", 60s)) << first.out();
    first.close_input();
    ASSERT_EQ(first.wait_exit(60s), 0) << first.err();
  }

  std::map<std::string, std::optional<std::string>> env() const {
    return {{"XDG_CONFIG_HOME", (dir.path() / "config").string()},
            {"HOME", (dir.path() / "home").string()},
            {"XDG_RUNTIME_DIR", (dir.path() / "run").string()},
            {"DISPLAY", xvfb.display()},
            {"PULSE_SERVER", pulse.server()},
            {"DOVIZE_LOG", std::nullopt},
            {"NO_COLOR", "1"},
            // The application's shell is kept alive by a reference cycle at exit.
            {"ASAN_OPTIONS", "detect_leaks=0"}};
  }
  fs::path data_dir() const { return dir.path() / "config" / "Dovize"; }

  void key(bool down) {
    Display* d = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(d, nullptr);
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, XK_Alt_R), down ? True : False, CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
  }
  void put_clipboard(const std::string& text) {
    testing::x11::Child sh({"sh", "-c", "printf '%s' '" + text + "' | xclip -selection clipboard"}, {xvfb.env()});
    ASSERT_EQ(sh.wait_exit(), std::optional<int>(0));
  }

  testing::TempDir dir;
  Xvfb xvfb{"1920x1080x24"};
  testing::PulseDaemon pulse;
};

TEST_F(X11Dictation, HeldRightAltPastesIntoTheFocusedFieldAndRestoresTheClipboard) {
  FieldClient field(xvfb);
  put_clipboard("earlier text");
  Feeder feeder(pulse, "mic");
  testing::BackgroundChild app(DOVIZE_HEADLESS_PATH, {"--ipc-stdio"}, env());
  ASSERT_TRUE(app.wait_for_out("\"recording-status-changed\",\"to\":\"*\",\"payload\":\"idle\"", 60s)) << app.err();
  std::this_thread::sleep_for(500ms);
  feeder.restart();
  const auto pressed = std::chrono::steady_clock::now();
  key(true);
  ASSERT_TRUE(app.wait_for_out("\"payload\":\"recording\"", 20s)) << app.err();
  std::this_thread::sleep_for(3s);
  key(false);
  const auto hold_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - pressed).count());
  std::this_thread::sleep_for(200ms);
  feeder.pause();
  auto paste = field.child->wait_prefix("paste ");
  ASSERT_TRUE(paste) << app.err();
  EXPECT_EQ(testing::x11::unhex(paste->substr(6)), "hello world");
  ASSERT_TRUE(app.wait_for_out("\"event\":\"transcription-added\"", 60s)) << app.err();
  // After the restore wait the earlier text is back.
  std::optional<std::string> clip;
  for (int i = 0; i < 100; ++i) {
    clip = testing::x11::xclip_out(xvfb);
    if (clip == "earlier text") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(clip, std::optional<std::string>("earlier text"));
  app.close_input();
  ASSERT_EQ(app.wait_exit(60s), 0);

  auto store = json::parse(read_text(data_dir() / "transcriptions.json"));
  ASSERT_EQ(store["records"].size(), 1u);
  auto rec = store["records"][0];
  EXPECT_EQ(rec["status"], "success");
  EXPECT_EQ(rec["text"], "hello world");
  EXPECT_EQ(rec["asr_provider"], "local");
  EXPECT_EQ(rec["asr_model"], "sensevoice");
  // The long press is confirmed after 300 ms; the audio of those 300 ms
  // waits in the pipe until capture starts, so about the hold time in all.
  EXPECT_GE(rec["duration_ms"].get<std::uint64_t>(), hold_ms - 600);
  EXPECT_LE(rec["duration_ms"].get<std::uint64_t>(), hold_ms + 150);
  EXPECT_EQ(app.err().find("hello world"), std::string::npos);
  // The overlay ends parked off-screen.
  EXPECT_NE(app.err().find("[Overlay] Positioned at"), std::string::npos);
}

}  // namespace
}  // namespace dovize
