// Answers and events through `dovize-headless`, byte for byte: every record
// reaches the output line with its own key order (the settings in declared
// order, device entries as id, name, device_type, score, is_default, ...).
#include "audio/pulse_daemon.hpp"
#include "background_child.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace dovize {
namespace {

namespace fs = std::filesystem;

// Splits at newlines. A last piece without a newline is kept, a closing newline adds no empty
// line, and empty lines in between stay: "a\n\nb" gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    if (nl == std::string::npos) nl = out.size();
    lines.push_back(out.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

using dovize::testing::read_file_text;

// The output line that answers `id`, as it was written.
std::string answer_line(const std::string& out, int id) {
  // The comma ends the number, so id 1 does not match the answer to id 10. The raw text is
  // compared instead of parsed JSON because parsing would lose the key order under test; `id` must
  // therefore be the first key.
  const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
  for (const auto& l : lines_of(out))
    if (l.rfind(prefix, 0) == 0) return l;
  return "(no answer " + std::to_string(id) + ")";
}

std::vector<std::string> event_lines(const std::string& out, const std::string& event) {
  std::vector<std::string> found;
  const std::string prefix = "{\"event\":\"" + event + "\",";
  for (const auto& l : lines_of(out))
    if (l.rfind(prefix, 0) == 0) found.push_back(l);
  return found;
}

// Holds the folders and the sound daemon but starts no child; each test does that through start(),
// so its child is destroyed before the daemon and the folders it uses.
class HeadlessAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "config");
    fs::create_directories(dir / "home");
    daemon.load_pipe_source("usb_mic", "USB Microphone", {"device.bus=usb"});
    daemon.load_pipe_source("builtin_mic", "Built-in Audio", {"device.form_factor=internal"});
    // The default is deliberately the source with the lower score. The expected list can then tell
    // "is the default" (builtin_mic) from "what system resolves to" (usb_mic).
    ASSERT_EQ(daemon.pactl({"set-default-source", "builtin_mic"}).status, 0);
  }
  std::unique_ptr<testing::BackgroundChild> start() {
    return std::make_unique<testing::BackgroundChild>(
        DOVIZE_HEADLESS_PATH, std::vector<std::string>{"--ipc-stdio"},
        std::map<std::string, std::optional<std::string>>{{"XDG_CONFIG_HOME", (dir / "config").string()},
                                                          {"HOME", (dir / "home").string()},
                                                          {"PULSE_SERVER", daemon.server()},
                                                          {"DOVIZE_LOG", std::nullopt},
                                                          {"NO_COLOR", "1"}});
  }
  testing::TempDir dir;
  testing::PulseDaemon daemon;
};

TEST_F(HeadlessAnswers, AnswersAndEventsKeepTheRecordsKeyOrder) {
  auto child = start();
  ASSERT_TRUE(child->started());
  // All six requests go out in one write, one JSON object per line, and the answers are picked out
  // by id afterwards.
  child->write_input(R"({"id":1,"cmd":"get_config","args":{}})"
                     "\n"
                     R"({"id":2,"cmd":"list_audio_devices","args":{}})"
                     "\n"
                     R"({"id":3,"cmd":"get_model_download_state","args":{}})"
                     "\n"
                     R"({"id":4,"cmd":"check_model_status","args":{}})"
                     "\n"
                     R"({"id":5,"cmd":"get_edition_info","args":{}})"
                     "\n"
                     R"({"id":6,"cmd":"start_device_monitoring","args":{}})"
                     "\n");
  // The monitor's first round announces the list.
  EXPECT_TRUE(child->wait_for_out(R"({"event":"audio-devices-changed",)")) << child->out() << child->err();
  // The end of input makes the child exit, so it is closed only after the monitor's event was
  // seen. The output is read after the exit and is then complete.
  child->close_input();
  ASSERT_EQ(child->wait_exit(), 0) << child->err();
  const std::string out = child->out();

  // The settings as written to the file, compact and in the same order.
  const char* root = std::getenv("DOVIZE_SOURCE_DIR");
  // Without DOVIZE_SOURCE_DIR the path is taken from the current directory.
  auto fixture = read_file_text(fs::path(root ? root : ".") / "tests/fixtures/config/default_config.json");
  ASSERT_FALSE(fixture.empty());
  // The load fills in the assistant's switches; assigning them keeps their place.
  auto settings = nlohmann::ordered_json::parse(fixture);
  // The comparison is on text, so this relies on ordered_json and on both keys being in the
  // fixture already: a new key would be appended at the end of its object.
  settings["ai"]["input_assistant"]["use_dictionary"] = true;
  settings["ai"]["input_assistant"]["use_memory"] = true;
  EXPECT_EQ(answer_line(out, 1), "{\"id\":1,\"ok\":" + settings.dump() + "}");
  // A fixed text that does not depend on the fixture, so a fixture and an answer that both changed
  // their first key would still be noticed.
  EXPECT_EQ(answer_line(out, 1).rfind(R"({"id":1,"ok":{"config_version":3,)", 0), 0u) << answer_line(out, 1);

  // The "system" entry comes first and resolves to the USB microphone (score 100) although the
  // built-in one (score 50) is the default. The other two are not sorted by falling score.
  const std::string devices =
      R"([{"id":"system","name":"system","device_type":"system","score":0,"is_default":false,)"
      R"("resolved_device_name":"USB Microphone","resolved_device_type":"usb"},)"
      R"({"id":"builtin_mic","name":"Built-in Audio","device_type":"built_in","score":50,"is_default":true},)"
      R"({"id":"usb_mic","name":"USB Microphone","device_type":"usb","score":100,"is_default":false}])";
  EXPECT_EQ(answer_line(out, 2), R"({"id":2,"ok":)" + devices + "}");
  EXPECT_EQ(answer_line(out, 3),
            R"({"id":3,"ok":{"in_progress":false,"model_type":null,"stage":"idle","progress":0.0}})");
  // Nothing downloaded and no partial files: no partial estimate.
  EXPECT_EQ(
      answer_line(out, 4).rfind(
          R"({"id":4,"ok":{"downloaded":false,"size_bytes":0,"path":null,"download_progress":null,"missing_files":[)",
          0),
      0u)
      << answer_line(out, 4);
  // Edition information is a map ordered by member name.
  EXPECT_EQ(answer_line(out, 5).rfind(R"({"id":5,"ok":{"analytics_enabled":true,"app_identifier":)", 0), 0u)
      << answer_line(out, 5);
  // Searched for anywhere in the line, since the value of app_identifier before it is not fixed
  // here.
  EXPECT_NE(answer_line(out, 5).find(R"("capabilities":{"agent_log_window":false,"agent_trace_viewer":false,)"
                                     R"("chat":false,"developer_settings":false,"local_codex_runtime":false,)"
                                     R"("memory_learning_history":false,"screenshot_evidence_debug_labels":false},)"
                                     R"("darovorurevu_api_enabled":true,"default_locale":"en",)"),
            std::string::npos)
      << answer_line(out, 5);
  EXPECT_EQ(answer_line(out, 6), R"({"id":6,"ok":null})");

  auto changed = event_lines(out, "audio-devices-changed");
  ASSERT_FALSE(changed.empty()) << out;
  // The payload must be the same text as the answer to id 2. Only the first event is compared, as
  // later rounds may add more.
  EXPECT_EQ(changed.front(), R"({"event":"audio-devices-changed","to":"*","payload":)" + devices + "}");
}

}  // namespace
}  // namespace dovize
