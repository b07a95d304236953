// The dictation road with the real back ends, shared by the tests that run
// it through dovize-headless and through the GTK application: a private
// Xvfb (1920x1080), a private PulseAudio whose default input is a pipe
// source fed in real time with the test clip, the CTC fixture model in an
// isolated data folder, settings written through dovize-headless, Right Alt
// pressed and released through XTest.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/background_child.hpp"
#include "app/x11_probe.hpp"
#include "app/x11_windows.hpp"
#include "assets/assets.hpp"
#include "audio/audio_utils.hpp"
#include "audio/pulse_daemon.hpp"
#include "platform/x11/x11_harness.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace dovize::testing::road {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

using dovize::testing::read_file_text;

// Writes the clip and then silence into the pipe source at the real rate
// while active; nothing otherwise, so that no audio waits in the pipe.
class Feeder {
 public:
  Feeder(PulseDaemon& pulse, std::string source) : pulse_(pulse), source_(std::move(source)) {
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
  // Only zeros (the clip's end onwards) from the next block.
  void zeros() {
    skip_ = true;
    active_ = true;
  }

 private:
  void run() {
    std::size_t at = clip_.size();
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      if (restart_.exchange(false)) at = 0;
      if (skip_.exchange(false)) at = clip_.size();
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
  PulseDaemon& pulse_;
  std::string source_;
  std::vector<std::int16_t> clip_;
  std::atomic<bool> stop_{false}, restart_{false}, skip_{false}, active_{false};
  std::thread thread_;
};

// The first JSON line of `out` that answers command `id`.
inline std::optional<json> answer_of(const std::string& out, int id) {
  std::istringstream in(out);
  std::string l;
  while (std::getline(in, l))
    if (auto j = json::parse(l, nullptr, false); j.is_object() && j.contains("id") && j["id"] == id) return j;
  return std::nullopt;
}

// The events of `out` in their order, each "name" or "name=text" for a text
// payload, and the payloads of one event.
inline std::vector<std::string> event_names(const std::string& out) {
  std::vector<std::string> v;
  std::istringstream in(out);
  std::string l;
  while (std::getline(in, l))
    if (auto j = json::parse(l, nullptr, false); j.is_object() && j.contains("event"))
      v.push_back(j["event"].get<std::string>() +
                  (j["payload"].is_string() ? "=" + j["payload"].get<std::string>() : std::string()));
  return v;
}
inline std::vector<json> payloads(const std::string& out, const std::string& event) {
  std::vector<json> v;
  std::istringstream in(out);
  std::string l;
  while (std::getline(in, l))
    if (auto j = json::parse(l, nullptr, false); j.is_object() && j.value("event", "") == event)
      v.push_back(j["payload"]);
  return v;
}
// True when `want` appears in `got` in this order (others may come between).
inline bool in_order(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  std::size_t at = 0;
  for (const auto& g : got)
    if (at < want.size() && g == want[at]) ++at;
  return at == want.size();
}

class RealRoad : public ::testing::Test {
 protected:
  using SettingsEdit = std::function<void(json&)>;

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
  }

  // The settings through the commands of dovize-headless: the defaults,
  // with English and dictation on the long press, then `edit`.
  void configure(const SettingsEdit& edit = {}) {
    BackgroundChild first(DOVIZE_HEADLESS_PATH, {"--ipc-stdio"}, env());
    first.write_input(R"({"id":1,"cmd":"get_config","args":{}})"
                      "\n");
    std::optional<json> got;
    ASSERT_TRUE(first.wait_for(
        [&](const std::string& out, const std::string&) { return (got = answer_of(out, 1)).has_value(); }, 60s))
        << first.err();
    ASSERT_TRUE(got->contains("ok")) << first.out();
    json doc = (*got)["ok"];
    doc["language"] = "en";
    doc["long_press_action"] = "VoiceInput";
    if (edit) edit(doc);
    first.write_input(json{{"id", 2}, {"cmd", "save_config"}, {"args", {{"config", doc}}}}.dump() + "\n");
    ASSERT_TRUE(first.wait_for_out("{\"id\":2,\"ok\":", 60s)) << first.out();
    first.close_input();
    ASSERT_EQ(first.wait_exit(60s), 0) << first.err();
  }

  Env env() const {
    return {{"XDG_CONFIG_HOME", (dir.path() / "config").string()},
            {"HOME", (dir.path() / "home").string()},
            {"XDG_RUNTIME_DIR", (dir.path() / "run").string()},
            {"DISPLAY", xvfb.display()},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"PULSE_SERVER", pulse.server()},
            {"DOVIZE_LOG", std::nullopt},
            {"NO_COLOR", "1"},
            // The application's shell is kept alive by a reference cycle at exit.
            {"ASAN_OPTIONS", "detect_leaks=0"},
            {"UBSAN_OPTIONS", "print_stacktrace=1"}};
  }
  fs::path data_dir() const { return dir.path() / "config" / "Dovize"; }

  void key(bool down, const char* keysym = "Alt_R") { ASSERT_TRUE(x11::fake_key(xvfb.display(), keysym, down)); }
  // A tap of Right Alt as people script it with xdotool (`xdotool keydown
  // Alt_R; sleep 0.12; xdotool keyup Alt_R`): xdotool holds Left Alt, the
  // first key of Alt's modifier, around the key, pressed before it and
  // released before it.
  void xdotool_tap(std::chrono::milliseconds held = 120ms) {
    for (const char* step : {"keydown", "keyup"}) {
      x11::Child run({"xdotool", step, "Alt_R"}, {xvfb.env()}, false);
      ASSERT_EQ(run.wait_exit(), std::optional<int>(0)) << "xdotool " << step;
      if (std::string_view(step) == "keydown") std::this_thread::sleep_for(held);
    }
  }
  void put_clipboard(const std::string& text) {
    x11::Child sh({"sh", "-c", "printf '%s' '" + text + "' | xclip -selection clipboard"}, {xvfb.env()});
    ASSERT_EQ(sh.wait_exit(), std::optional<int>(0));
  }
  // Waits until the clipboard holds `text` (the restore runs after the paste).
  std::optional<std::string> clipboard_once(const std::string& text) {
    std::optional<std::string> clip;
    for (int i = 0; i < 100; ++i) {
      clip = x11::xclip_out(xvfb);
      if (clip == text) break;
      std::this_thread::sleep_for(100ms);
    }
    return clip;
  }
  // The text the field client saw typed, one "char" line per character,
  // until `want` characters have come or the deadline passes.
  static std::string typed(x11::FieldClient& field, std::size_t want) {
    std::string out;
    auto deadline = x11::SteadyClock::now() + 60s;
    while (out.size() < want) {
      auto line = field.child->wait_prefix("char ", deadline);
      if (!line) break;
      auto code = std::stoul(line->substr(5), nullptr, 16);
      if (code < 0x80)
        out.push_back(static_cast<char>(code));
      else
        out += "?";
    }
    return out;
  }
  json records() const {
    auto store = json::parse(read_file_text(data_dir() / "transcriptions.json"), nullptr, false);
    return store.is_object() && store.contains("records") ? store["records"] : json::array();
  }

  TempDir dir;
  x11::Xvfb xvfb{"1920x1080x24"};
  PulseDaemon pulse;
};

}  // namespace dovize::testing::road
