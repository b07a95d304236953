// get_config and save_config through `dovize-headless --ipc-stdio` on a
// temporary data folder, and what start-up does with settings files it must
// not rewrite (unreadable text, newer-release documents). The binary under test reports each follow-up of a
// save as an event instead of restarting anything; every scenario is one
// process with one save, so no two saves race.
#include "background_child.hpp"
#include "child_process.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>

namespace dovize {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ChildResult;
using Steps = std::vector<std::string>;

using dovize::testing::read_file_text;
using dovize::testing::write_file_text;

struct Run {
  ChildResult child;
  std::vector<json> lines;
  std::string logs;

  const json* answer(int id) const {
    for (const auto& l : lines)
      if (l.contains("id") && l["id"] == id) return &l;
    return nullptr;
  }
  Steps follow_ups() const {
    Steps out;
    for (const auto& l : lines)
      if (l.contains("event") && l["event"] == "test-settings-follow-up")
        out.push_back(l["payload"].get<std::string>());
    return out;
  }
};

class Home {
 public:
  Home() {
    fs::create_directories(dir_ / "config");
    fs::create_directories(dir_ / "home");
  }
  fs::path data_dir() const { return dir_ / "config" / "Dovize"; }
  fs::path config_path() const { return data_dir() / "config.json"; }

  // Starts once with no file so that start-up writes the current defaults,
  // then applies `change` to that document on disk.
  json prepare(const std::function<void(json&)>& change = nullptr) {
    auto first = run("");
    EXPECT_FALSE(first.child.timed_out);
    json doc = json::parse(read_file_text(config_path()));
    if (change) {
      change(doc);
      std::ofstream(config_path(), std::ios::binary | std::ios::trunc) << doc.dump(2);
    }
    return doc;
  }

  std::map<std::string, std::optional<std::string>> env() const {
    return {{"XDG_CONFIG_HOME", (dir_ / "config").string()},
            {"HOME", (dir_ / "home").string()},
            {"DOVIZE_LOG", std::nullopt},
            {"NO_COLOR", "1"}};
  }

  // The log files of the runs so far.
  std::string logs() const {
    std::string out;
    std::error_code ec;
    if (fs::is_directory(data_dir() / "logs", ec))
      for (const auto& e : fs::directory_iterator(data_dir() / "logs")) out += read_file_text(e.path());
    return out;
  }

  Run run(const std::string& input, const std::string& program = DOVIZE_HEADLESS_SETTINGS_PATH) const {
    Run r;
    r.child = testing::run_child(program, {"--ipc-stdio"}, input, env());
    for (const auto& l : r.child.out_lines()) {
      auto j = json::parse(l, nullptr, false);
      EXPECT_FALSE(j.is_discarded()) << "not a JSON line: " << l;
      if (!j.is_discarded()) r.lines.push_back(std::move(j));
    }
    r.logs = logs();
    return r;
  }

  Run save(const json& config, const std::optional<std::string>& source = std::nullopt,
           const std::string& program = DOVIZE_HEADLESS_SETTINGS_PATH) const {
    json args = {{"config", config}};
    if (source) args["source"] = *source;
    return run(json{{"id", 1}, {"cmd", "save_config"}, {"args", args}}.dump() + "\n", program);
  }

 private:
  testing::TempDir dir_;
};

TEST(HeadlessSettings, GetConfigAnswersTheDocumentOfTheSettingsFile) {
  Home home;
  home.prepare([](json& doc) {
    doc["theme"] = "dark";
    doc["audio_device"] = "USB Mic";
  });
  auto r = home.run("{\"id\":1,\"cmd\":\"get_config\",\"args\":{}}\n");
  ASSERT_FALSE(r.child.timed_out) << r.child.err;
  const json* a = r.answer(1);
  ASSERT_NE(a, nullptr) << r.child.out;
  ASSERT_TRUE(a->contains("ok")) << a->dump();
  // The document as loaded: the file's keys, with the values the load keeps
  // (the load may fill in members of the AI section).
  const json file = json::parse(read_file_text(home.config_path()));
  const json& got = (*a)["ok"];
  std::vector<std::string> file_keys, got_keys;
  for (const auto& [k, v] : file.items()) file_keys.push_back(k);
  for (const auto& [k, v] : got.items()) got_keys.push_back(k);
  EXPECT_EQ(got_keys, file_keys);
  for (const auto& [k, v] : file.items())
    if (k != "ai") {
      EXPECT_EQ(got[k], v) << k;
    }
  EXPECT_EQ(got["theme"], "dark");
  EXPECT_EQ(got["audio_device"], "USB Mic");
  EXPECT_EQ(got["ai"]["providers"], file["ai"]["providers"]);
}

TEST(HeadlessSettings, SaveConfigWritesTheFileWithAnAuditLineTaggedWithItsSource) {
  struct Case {
    std::optional<std::string> source;
    std::string tag;
  } cases[] = {{std::nullopt, "frontend.save_config"}, {"theme.update", "theme.update"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    Home home;
    json doc = home.prepare();
    doc["audio_device"] = "USB Mic";
    auto r = home.save(doc, c.source);
    ASSERT_FALSE(r.child.timed_out) << r.child.err;
    const json* a = r.answer(1);
    ASSERT_NE(a, nullptr) << r.child.out;
    EXPECT_EQ(*a, (json{{"id", 1}, {"ok", nullptr}}));
    EXPECT_EQ(json::parse(read_file_text(home.config_path()))["audio_device"], "USB Mic");
    EXPECT_NE(r.logs.find("[ConfigAudit] source=" + c.tag + " outcome=success changes=audio.mode "), std::string::npos)
        << r.logs;
    EXPECT_EQ(r.follow_ups(), Steps{});
  }
}

TEST(HeadlessSettings, AStaleHotkeySnapshotKeepsTheLiveHotkeyBlock) {
  Home home;
  json live = home.prepare();
  ASSERT_EQ(live["unified_hotkey_mode"], "ShortPressRecord");
  json stale = live;
  stale["unified_hotkey_mode"] = nullptr;
  stale["unified_hotkey"] = nullptr;
  stale["recording_hotkey"] = {{"keys", {"LCtrl", "LWin"}}, {"block_keys", true}};
  stale["short_press_action"] = nullptr;
  stale["theme"] = "dark";
  auto r = home.save(stale);
  ASSERT_FALSE(r.child.timed_out) << r.child.err;
  const json* a = r.answer(1);
  ASSERT_NE(a, nullptr) << r.child.out;
  EXPECT_EQ(*a, (json{{"id", 1}, {"ok", nullptr}}));
  EXPECT_NE(r.logs.find("[Config] Ignoring stale hotkey snapshot that would revert unified hotkey onboarding"),
            std::string::npos)
      << r.logs;
  json saved = json::parse(read_file_text(home.config_path()));
  EXPECT_EQ(saved["theme"], "dark");
  for (const char* key : {"unified_hotkey_mode", "unified_hotkey", "short_press_action", "long_press_action"})
    EXPECT_EQ(saved.value(key, json()), live.value(key, json())) << key;
  EXPECT_FALSE(saved.contains("recording_hotkey") && !saved["recording_hotkey"].is_null()) << saved.dump();
  EXPECT_EQ(r.follow_ups(), Steps{}) << "the hotkeys did not change";
}

TEST(HeadlessSettings, AnInvalidManualProxyIsRefusedAndNothingIsSaved) {
  Home home;
  json doc = home.prepare();
  const std::string before = read_file_text(home.config_path());
  doc["network"] = {{"proxy_mode", "manual"}};
  doc["theme"] = "dark";
  auto r = home.save(doc);
  ASSERT_FALSE(r.child.timed_out) << r.child.err;
  const json* a = r.answer(1);
  ASSERT_NE(a, nullptr) << r.child.out;
  EXPECT_EQ(*a, (json{{"id", 1}, {"err", "Network proxy configuration is invalid: 自定义代理地址不能为空"}}));
  EXPECT_EQ(read_file_text(home.config_path()), before);
  EXPECT_EQ(r.follow_ups(), Steps{"check_proxy manual"});
}

TEST(HeadlessSettings, OnlyAHotkeyChangeRestartsTheKeyboardHookOnceAfterItsPause) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    Steps steps;
  } cases[] = {
      {"theme", [](json& d) { d["theme"] = "dark"; }, {}},
      {"unified hotkey",
       [](json& d) {
         d["unified_hotkey"] = {{"keys", {"RCtrl"}}, {"block_keys", true}};
       },
       {"remove_keyboard_hook", "pause 100", "start_keyboard_monitor"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    json doc = home.prepare();
    c.change(doc);
    auto r = home.save(doc);
    ASSERT_FALSE(r.child.timed_out) << r.child.err;
    const json* a = r.answer(1);
    ASSERT_NE(a, nullptr) << r.child.out;
    EXPECT_EQ(*a, (json{{"id", 1}, {"ok", nullptr}}));
    EXPECT_EQ(r.follow_ups(), c.steps);
    json saved = json::parse(read_file_text(home.config_path()));
    json want = doc;
    EXPECT_EQ(saved, want);
  }
}

TEST(HeadlessSettings, ADocumentThatIsNotASettingsDocumentIsRejectedByTheCommandLayer) {
  Home home;
  home.prepare();
  const std::string before = read_file_text(home.config_path());
  auto r = home.run(
      "{\"id\":1,\"cmd\":\"save_config\",\"args\":{\"config\":{\"theme\":5}}}\n"
      "{\"id\":2,\"cmd\":\"save_config\",\"args\":{}}\n"
      "{\"id\":3,\"cmd\":\"save_config\",\"args\":{\"config\":"
      "{\"long_press_action\":{\"VoiceInput\":null,\"None\":null}}}}\n");
  ASSERT_FALSE(r.child.timed_out) << r.child.err;
  // The page's value is read as a value tree: no line and column of a text
  // the page never sent.
  const json* a = r.answer(1);
  ASSERT_NE(a, nullptr) << r.child.out;
  EXPECT_EQ(*a, (json{{"id", 1},
                      {"err",
                       "invalid args `config` for command `save_config`: invalid type: integer `5`, expected a "
                       "string"}}));
  const json* c = r.answer(3);
  ASSERT_NE(c, nullptr) << r.child.out;
  EXPECT_EQ(*c, (json{{"id", 3},
                      {"err",
                       "invalid args `config` for command `save_config`: invalid value: map, expected map with "
                       "a single key"}}));
  const json* b = r.answer(2);
  ASSERT_NE(b, nullptr) << r.child.out;
  EXPECT_EQ(*b, (json{{"id", 2},
                      {"err",
                       "invalid args `config` for command `save_config`: command save_config missing "
                       "required key config"}}));
  EXPECT_EQ(read_file_text(home.config_path()), before);
}

TEST(HeadlessSettings, TheRealServicesApplyTheProxyAndSkipTheHookWithoutADisplay) {
  Home home;
  json doc = home.prepare();
  doc["network"] = {{"proxy_mode", "none"}};
  doc["unified_hotkey"] = {{"keys", {"RCtrl"}}, {"block_keys", true}};
  auto r = home.save(doc, std::nullopt, DOVIZE_HEADLESS_PATH);
  ASSERT_FALSE(r.child.timed_out) << r.child.err;
  const json* a = r.answer(1);
  ASSERT_NE(a, nullptr) << r.child.out;
  EXPECT_EQ(*a, (json{{"id", 1}, {"ok", nullptr}}));
  EXPECT_EQ(json::parse(read_file_text(home.config_path())), doc);
  EXPECT_NE(r.logs.find("[HTTP] Proxy mode applied previous_mode=auto mode=none"), std::string::npos) << r.logs;
  EXPECT_NE(r.logs.find("[Keyboard] Global triggers are not running; the saved hotkeys apply when they start"),
            std::string::npos)
      << r.logs;
}

std::vector<fs::path> backups(const Home& home, const std::string& prefix) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::is_directory(home.data_dir() / ".backups", ec)) return out;
  for (const auto& e : fs::directory_iterator(home.data_dir() / ".backups"))
    if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path());
  return out;
}

const std::string kGetAndSave =
    "{\"id\":1,\"cmd\":\"get_config\",\"args\":{}}\n"
    "{\"id\":2,\"cmd\":\"save_config\",\"args\":{\"config\":{\"theme\":\"light\"}}}\n";

TEST(HeadlessStartup, AFileTheReaderRefusesIsLeftByteForByteAndBlocksSaves) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      // A lone trailing surrogate escape once went through and was written
      // back as ill-formed UTF-8.
      {"lone surrogate", R"({"config_version":3,"theme":"x\udc00y"})",
       "lone leading surrogate in hex escape at line 1 column 31"},
      // Repeated members inside a flattened block were once merged.
      {"repeated member in a block's record",
       R"({"config_version":3,"unified_hotkey":{"keys":["RAlt"],"keys":["LAlt"]}})",
       "duplicate field `keys` at line 1 column 70"},
      {"repeated variant in a block's enumeration",
       R"({"config_version":3,"short_press_action":{"VoiceInput":null,"VoiceInput":null}})",
       "invalid value: map, expected map with a single key at line 1 column 78"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    write_file_text(home.config_path(), c.text);
    auto r = home.run(kGetAndSave, DOVIZE_HEADLESS_PATH);
    ASSERT_FALSE(r.child.timed_out) << r.child.err;
    EXPECT_NE(r.logs.find("[Config] Failed to parse config file: " + c.error), std::string::npos) << r.logs;
    const json* a = r.answer(1);
    ASSERT_NE(a, nullptr) << r.child.out;
    EXPECT_EQ(*a, (json{{"id", 1}, {"err", "Failed to parse config: " + c.error}}));
    const json* b = r.answer(2);
    ASSERT_NE(b, nullptr) << r.child.out;
    EXPECT_EQ(*b, (json{{"id", 2},
                        {"err",
                         "Configuration file is invalid, blocked overwrite of existing settings: "
                         "invalid_json"}}));
    EXPECT_EQ(read_file_text(home.config_path()), c.text);
    EXPECT_TRUE(backups(home, "config.").empty());
  }
  // After a valid edit the application starts normally on the file.
  Home home;
  write_file_text(home.config_path(), R"({"config_version":3,"theme":"x\u00e9y"})");
  auto r = home.run("{\"id\":1,\"cmd\":\"get_config\",\"args\":{}}\n", DOVIZE_HEADLESS_PATH);
  ASSERT_FALSE(r.child.timed_out) << r.child.err;
  const json* a = r.answer(1);
  ASSERT_NE(a, nullptr) << r.child.out;
  ASSERT_TRUE(a->contains("ok")) << a->dump();
  EXPECT_EQ((*a)["ok"]["theme"], "x\xC3\xA9y");
  EXPECT_EQ(json::parse(read_file_text(home.config_path()))["theme"], "x\xC3\xA9y");
}

const std::string kNewerDocument =
    "{\n  \"config_version\": 5,\n  \"theme\": \"dark\",\n  \"future_feature\": {\"on\": true}\n}";

TEST(HeadlessStartup, ANewerReleaseDocumentWhoseBackupFailsIsNeitherRewrittenNorLost) {
  Home home;
  write_file_text(home.config_path(), kNewerDocument);
  write_file_text(home.data_dir() / ".backups", "a file where the backup folder goes");
  auto r = home.run(kGetAndSave, DOVIZE_HEADLESS_PATH);
  ASSERT_FALSE(r.child.timed_out) << r.child.err;
  EXPECT_EQ(read_file_text(home.config_path()), kNewerDocument);
  EXPECT_NE(r.logs.find("[Config] Failed to save migrated config: The settings file was written by a newer release "
                        "(config_version 5) and could not be backed up"),
            std::string::npos)
      << r.logs;
  // The settings are used in memory; a save is refused with the reason.
  const json* a = r.answer(1);
  ASSERT_NE(a, nullptr) << r.child.out;
  ASSERT_TRUE(a->contains("ok")) << a->dump();
  EXPECT_EQ((*a)["ok"]["theme"], "dark");
  const json* b = r.answer(2);
  ASSERT_NE(b, nullptr) << r.child.out;
  ASSERT_TRUE(b->contains("err")) << b->dump();
  EXPECT_EQ((*b)["err"].get<std::string>().rfind(
                "The settings file was written by a newer release (config_version 5) and could not be backed up; it "
                "is not overwritten until a backup succeeds: Failed to create backup directory: ",
                0),
            0u)
      << b->dump();
  EXPECT_EQ(read_file_text(home.config_path()), kNewerDocument);

  // With the backup folder possible, the next start keeps a copy and rewrites.
  fs::remove(home.data_dir() / ".backups");
  r = home.run("", DOVIZE_HEADLESS_PATH);
  ASSERT_FALSE(r.child.timed_out) << r.child.err;
  auto saved = backups(home, "config.v5.");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(read_file_text(saved[0]), kNewerDocument);
  json now = json::parse(read_file_text(home.config_path()));
  EXPECT_EQ(now["config_version"], 3);
  EXPECT_EQ(now["theme"], "dark");
  EXPECT_FALSE(now.contains("future_feature"));
}

// Waits for the whole answer line of command `id` and returns it parsed.
json answer_of(testing::BackgroundChild& app, int id) {
  json found;
  app.wait_for([&](const std::string& out, const std::string&) {
    for (const auto& line : testing::ChildResult{0, false, out, ""}.out_lines()) {
      auto j = json::parse(line, nullptr, false);  // a line still being written does not parse
      if (!j.is_discarded() && j.is_object() && j.value("id", 0) == id) {
        found = j;
        return true;
      }
    }
    return false;
  });
  return found;
}

TEST(HeadlessStartup, ANewerReleaseDocumentPlacedWhileRunningIsBackedUpBeforeTheSave) {
  Home home;
  home.prepare();
  testing::BackgroundChild app(DOVIZE_HEADLESS_SETTINGS_PATH, {"--ipc-stdio"}, home.env());
  ASSERT_TRUE(app.started());
  app.write_input("{\"id\":1,\"cmd\":\"get_config\",\"args\":{}}\n");
  ASSERT_TRUE(answer_of(app, 1).contains("ok")) << app.out() << app.err();
  write_file_text(home.config_path(), kNewerDocument);
  // get_config reads the newer document (and writes nothing) ...
  app.write_input("{\"id\":2,\"cmd\":\"get_config\",\"args\":{}}\n");
  json loaded = answer_of(app, 2)["ok"];
  ASSERT_EQ(loaded["theme"], "dark") << app.out();
  EXPECT_EQ(read_file_text(home.config_path()), kNewerDocument);
  EXPECT_TRUE(backups(home, "config.v5.").empty());
  // ... and the save that follows keeps a byte-equal copy first.
  loaded["audio_device"] = "USB Mic";
  app.write_input(json{{"id", 3}, {"cmd", "save_config"}, {"args", {{"config", loaded}}}}.dump() + "\n");
  EXPECT_EQ(answer_of(app, 3), (json{{"id", 3}, {"ok", nullptr}})) << app.out();
  app.close_input();
  EXPECT_EQ(app.wait_exit(), 0);
  auto saved = backups(home, "config.v5.");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(read_file_text(saved[0]), kNewerDocument);
  json now = json::parse(read_file_text(home.config_path()));
  EXPECT_EQ(now["config_version"], 3);
  EXPECT_EQ(now["audio_device"], "USB Mic");
}

// Saves interrupted by a kill leave their temporary files (full copies of the
// settings); the next start removes those of the writer's name pattern that
// no running writer holds, before it reads the settings.
TEST(HeadlessStartup, AStartRemovesTheTemporaryFilesOfInterruptedSaves) {
  Home home;
  const json doc = home.prepare();
  const std::string copy = doc.dump(2);
  const std::vector<std::string> orphans = {".config.Ab3dE9.tmp", ".config.zz00ZZ.tmp", ".transcriptions.Qw12Er.tmp"};
  const std::vector<std::string> kept = {".config.Held01.tmp", "config.Ab3dE9.tmp", ".config.Ab3dE9.tmp.old"};
  for (const auto& name : orphans) write_file_text(home.data_dir() / name, copy);
  for (const auto& name : kept) write_file_text(home.data_dir() / name, copy);
  // A download a kill cut off, beside a finished package.
  fs::create_directories(home.data_dir() / "updates");
  write_file_text(home.data_dir() / "updates" / ".Dovize-9.9.9.tar.gz.Ab3dE9.tmp", "part");
  write_file_text(home.data_dir() / "updates" / "Dovize-9.9.9.tar.gz", "package");
  // A save in progress in another process: its writer holds the lock.
  int held = ::open((home.data_dir() / kept[0]).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  auto r = home.run("{\"id\":1,\"cmd\":\"get_config\",\"args\":{}}\n", DOVIZE_HEADLESS_PATH);
  ::close(held);
  ASSERT_FALSE(r.child.timed_out) << r.child.err;
  ASSERT_NE(r.answer(1), nullptr) << r.child.out;
  EXPECT_TRUE(r.answer(1)->contains("ok")) << r.answer(1)->dump();
  for (const auto& name : orphans) EXPECT_FALSE(fs::exists(home.data_dir() / name)) << name;
  for (const auto& name : kept) EXPECT_EQ(read_file_text(home.data_dir() / name), copy) << name;
  EXPECT_FALSE(fs::exists(home.data_dir() / "updates" / ".Dovize-9.9.9.tar.gz.Ab3dE9.tmp"));
  EXPECT_EQ(read_file_text(home.data_dir() / "updates" / "Dovize-9.9.9.tar.gz"), "package");
  EXPECT_NE(r.logs.find("[AtomicFile] Removed 4 temporary file(s) left by interrupted saves under " +
                        home.data_dir().string()),
            std::string::npos)
      << r.logs;
}

}  // namespace
}  // namespace dovize
