// The fixture of the tests that drive dovize-headless-dictation: the
// settings made through the program's commands, scripted key presses, the
// takes on disk, another program holding the data folder's write lock, and
// the voice assistant answered by a loopback peer.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/background_child.hpp"
#include "headless_dictation_run.hpp"
#include "peers/model_peer.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"
#include "support/wav_header.hpp"

namespace dovize {

namespace headless_fixture {
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using dovize::testing::read_file_text;

class HeadlessDictation : public ::testing::Test {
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
    // The settings through the commands: the defaults, with English and
    // dictation on the long press.
    testing::BackgroundChild first(DOVIZE_HEADLESS_DICTATION_PATH, {"--ipc-stdio"}, env());
    first.write_input(R"({"id":1,"cmd":"get_config","args":{}})"
                      "\n");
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
    edit(doc);
    first.write_input(json{{"id", 2}, {"cmd", "save_config"}, {"args", {{"config", doc}}}}.dump() + "\n");
    ASSERT_TRUE(first.wait_for_out("{\"id\":2,\"ok\":", 60s)) << first.out();
    first.close_input();
    ASSERT_EQ(first.wait_exit(60s), 0) << first.err();
  }
  virtual void edit(json&) {}

  std::map<std::string, std::optional<std::string>> env() const {
    auto e = base_env();
    for (const auto& [k, v] : extra_env) e[k] = v;
    return e;
  }
  std::map<std::string, std::optional<std::string>> base_env() const {
    return testing::headless_dictation_env(dir.path());
  }
  fs::path data_dir() const { return dir.path() / "config" / "Dovize"; }

  static std::vector<json> lines(const std::string& out) { return testing::json_lines(out); }
  static std::string key(bool down, int id, int vk = 165) {
    return json{{"id", id}, {"cmd", "test_key"}, {"args", {{"vk", vk}, {"extended", vk == 165}, {"down", down}}}}
               .dump() +
           "\n";
  }
  static std::string command(const std::string& name, int id) {
    return json{{"id", id}, {"cmd", name}, {"args", json::object()}}.dump() + "\n";
  }
  // The event names (with their text payloads) in the order they came.
  static std::vector<std::string> events(const std::vector<json>& ls) {
    std::vector<std::string> v;
    for (auto& j : ls)
      if (j.contains("event"))
        v.push_back(j["event"].get<std::string>() +
                    (j["payload"].is_string() ? "=" + j["payload"].get<std::string>() : std::string()));
    return v;
  }
  // True when `want` appears in `got` in this order (others may come between).
  static bool in_order(const std::vector<std::string>& got, const std::vector<std::string>& want) {
    size_t at = 0;
    for (auto& g : got)
      if (at < want.size() && g == want[at]) ++at;
    return at == want.size();
  }

  // A held Right Alt of `hold` with the scripted microphone playing.
  void hold(testing::BackgroundChild& app, std::chrono::milliseconds held) {
    ASSERT_TRUE(app.wait_for_out("\"recording-status-changed\",\"to\":\"*\",\"payload\":\"idle\"", 60s)) << app.err();
    app.write_input(key(true, 1));
    ASSERT_TRUE(app.wait_for_out("\"payload\":\"recording\"", 20s)) << app.err();
    std::this_thread::sleep_for(held);
    app.write_input(key(false, 2));
  }
  // The microphone plays `samples` zeros (then silence).
  void play_zeros(std::size_t samples) {
    const auto path = dir.path() / "zeros.wav";
    std::ofstream out(path, std::ios::binary);
    const auto bytes = static_cast<std::uint32_t>(samples * 2);
    out << dovize::testing::pcm16_mono_wav_header(48000, bytes) << std::string(bytes, '\0');
    extra_env["DOVIZE_TEST_WAV"] = path.string();
  }
  static int deliveries(const std::vector<json>& ls) {
    int n = 0;
    for (auto& j : ls) n += j.value("event", "") == "test-text-delivered";
    return n;
  }
  // A take of `held` whose recognition fails: told, idle again, the program
  // ended; the one record it left.
  json failed_take(testing::BackgroundChild& app, std::chrono::milliseconds held) {
    hold(app, held);
    EXPECT_TRUE(app.wait_for_err("Showing notification: asr-error", 60s)) << app.err();
    EXPECT_TRUE(app.wait_for_out("\"payload\":\"idle\"", 60s)) << app.err();
    app.close_input();
    EXPECT_EQ(app.wait_exit(60s), 0);
    auto store = json::parse(read_file_text(data_dir() / "transcriptions.json"), nullptr, false);
    if (!store.is_object() || store["records"].size() != 1) return json();
    return store["records"][0];
  }

  // The takes on disk: the history's records, then those kept beside their
  // recordings until the history takes them ("recordings/*.take.json").
  json kept_records() const {
    json all = json::array();
    if (fs::exists(data_dir() / "transcriptions.json")) {
      const json store = json::parse(read_file_text(data_dir() / "transcriptions.json"));
      for (const auto& r : store["records"]) all.push_back(r);
    }
    for (const auto& r : take_files()) all.push_back(r);
    return all;
  }
  // What the next start lists (get_transcriptions), once it has exited.
  json listed_by_next_start() {
    testing::BackgroundChild again(DOVIZE_HEADLESS_DICTATION_PATH, {"--ipc-stdio"}, env());
    again.write_input(command("get_transcriptions", 1));
    EXPECT_TRUE(again.wait_for_out("{\"id\":1,\"ok\":", 60s)) << again.err();
    again.close_input();
    EXPECT_EQ(again.wait_exit(60s), 0) << again.err();
    json listed;
    for (auto& j : lines(again.out()))
      if (j.value("id", 0) == 1) listed = j["ok"];
    return listed;
  }
  std::vector<json> take_files() const {
    std::vector<json> kept;
    if (!fs::exists(data_dir() / "recordings")) return kept;
    for (const auto& e : fs::directory_iterator(data_dir() / "recordings"))
      if (e.path().filename().string().ends_with(".take.json")) {
        auto one = json::parse(read_file_text(e.path()));
        EXPECT_EQ(one["records"].size(), 1u) << one.dump();
        kept.push_back(one["records"][0]);
      }
    return kept;
  }

  testing::TempDir dir;
  std::map<std::string, std::optional<std::string>> extra_env;
};

// Another program holds the data folder's write lock (a real process).
using testing::hold_write_lock;

// Its records once the history holds `n` of them (nothing after a minute).
inline json history_of(const fs::path& data_dir, std::size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto path = data_dir / "transcriptions.json";
    if (fs::exists(path))
      if (auto store = json::parse(read_file_text(path), nullptr, false);
          store.is_object() && store["records"].size() == n)
        return store["records"];
    std::this_thread::sleep_for(50ms);
  }
  return json();
}

// The voice assistant on the long press, answered by Claude (a loopback peer
// speaking the Messages interface).
class HeadlessAssistant : public HeadlessDictation {
 protected:
  void edit(json& doc) override {
    doc["long_press_action"] = "VoiceAssistant";
    doc["ai"]["input_assistant"]["provider"] = "claude";
    doc["ai"]["input_assistant"]["model"] = "claude-sonnet-4-6";
    doc["ai"]["providers"]["claude"]["enabled"] = true;
    doc["ai"]["providers"]["claude"]["endpoint"] = peer.url("/v1");
    doc["ai"]["providers"]["claude"]["api_key"] = "sk-ant-assistant";
  }
  dovize::testing::ModelPeer peer{dovize::testing::ModelDialect::claude};
};

}  // namespace headless_fixture

}  // namespace dovize
