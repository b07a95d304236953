// The settings file store and the start-up load: creation of the defaults,
// an old document, unusable files and the write guard, concurrent updates,
// a failed replace, the permission walk and the local model repair.
#include "config/app_state.hpp"
#include "config/config_store.hpp"
#include "config/hotkey_migration.hpp"
#include "config/startup_load.hpp"
#include "core/log.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <thread>

namespace dovize::config {
namespace {

namespace fs = std::filesystem;

using dovize::testing::read_file_text;
using dovize::testing::write_file_text;

// With DOVIZE_SOURCE_DIR unset the path is relative to the current directory, so the tests then
// find their fixtures only when run from the source root.
std::string fixture(const std::string& name) {
  const char* root = std::getenv("DOVIZE_SOURCE_DIR");
  return read_file_text(fs::path(root ? root : ".") / "tests/fixtures/config" / name);
}
// lstat does not follow a symbolic link, so a link reports its own mode. The mask 07777 drops the
// file type bits, which leaves values such as 0600 to compare. A failed lstat is recorded as a
// test failure and the zeroed struct gives mode 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}
// Lists one level, hidden names included, and sorts because directory_iterator promises no order.
// The iterator throws when the folder does not exist, which ends the calling test with a failure.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}
// Matches the start of a line, so callers can leave out variable tails such as sizes or paths. The
// result lines.size() means no match, and callers must compare with it before they trust the order
// of two indexes.
std::size_t index_of(const std::vector<std::string>& lines, const std::string& prefix) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].rfind(prefix, 0) == 0) return i;
  return lines.size();
}

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset takes no AppState, so the recorded status of the file lives outside the state
    // object. Without this call an invalid status left by one test would block the saves of the
    // next one in the same process.
    reset_config_file_state();
    fs::create_directories(home.data_dir());
  }
  fs::path config_path() const { return home.data_dir() / "config.json"; }
  // Declared before state, so it is constructed first and destroyed last; AppState::create runs
  // while the temporary home exists. SetUp runs after both.
  testing::IsolatedHome home;
  std::shared_ptr<AppState> state = AppState::create();
};

TEST_F(Store, FirstStartCreatesTheGoldenDefaultsAndLogsTheCreation) {
  // SetUp has already made the folder. Removing it makes the load create the folder as well, so
  // the 0700 checked below is the mode that the load gives it.
  fs::remove_all(home.data_dir());
  log::ScopedCapture capture;
  load_settings_at_startup(*state);
  EXPECT_EQ(read_file_text(config_path()), fixture("default_config.json"));
  EXPECT_EQ(mode_of(config_path()), 0600);
  EXPECT_EQ(mode_of(home.data_dir()), 0700);
  auto lines = capture.lines();
  auto created = index_of(lines, "[Config] No config file found, creating default config");
  auto missing =
      index_of(lines, "[ConfigFile] source=startup.load file=config.json exists=false action=create_default");
  auto audit =
      index_of(lines, "[ConfigAudit] source=startup.default_create outcome=success changes=created version=3 ");
  auto done = index_of(lines, "[Config] Successfully created default config file");
  // Checking the last index is enough. A missing line has index lines.size(), and the strict
  // comparisons below fail if an earlier line has that value, so the chain proves both presence
  // and order.
  ASSERT_LT(done, lines.size()) << capture.joined();
  EXPECT_LT(created, missing);
  EXPECT_LT(missing, audit);
  EXPECT_LT(audit, done);
  EXPECT_FALSE(capture.contains("Loaded config from disk"));
  EXPECT_EQ(state->config_copy(), default_app_config());
  EXPECT_EQ(config_file_state().kind, ConfigFileState::Kind::valid);
  // The lock file stays behind after the write, while a temporary file or a backup folder would
  // show up here as an extra entry.
  EXPECT_EQ(entries(home.data_dir()), (std::vector<std::string>{".write.lock", "config.json"}));
}

TEST_F(Store, AnOldDocumentIsMigratedAndRewrittenAtStartup) {
  write_file_text(config_path(), fixture("v1_config.json"));
  log::ScopedCapture capture;
  load_settings_at_startup(*state);
  auto lines = capture.lines();
  auto loaded = index_of(lines, "[Config] Loaded config from disk, version: v1 (no version field)");
  auto state_line = index_of(lines, "[ConfigFile] source=startup.load file=config.json exists=true size=");
  auto summary = index_of(lines, "[ConfigSummary] source=startup.load version=3 ");
  auto migrating = index_of(lines, "[Config] Migrating config from v1 to v3, persisting changes");
  auto saved = index_of(lines, "[Config] Successfully saved migrated config to disk");
  ASSERT_LT(saved, lines.size()) << capture.joined();
  EXPECT_LT(loaded, state_line);
  EXPECT_LT(state_line, summary);
  EXPECT_LT(summary, migrating);
  EXPECT_LT(migrating, saved);
  auto back = app_config_from_str(read_file_text(config_path()));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->config_version, 3u);
  // Looks at the raw text because the parsed value could come out as 3 from a migration during
  // parsing, even with no version written to the file.
  EXPECT_NE(read_file_text(config_path()).find("\"config_version\": 3"), std::string::npos);
  EXPECT_EQ(back->silent_start, std::optional<bool>(true));
  // Memory and disk must agree to the byte: serialising the state has to give exactly the text
  // that was saved.
  EXPECT_EQ(app_config_to_pretty_json(state->config_copy()), read_file_text(config_path()));
  EXPECT_TRUE(state->silent_start());
  auto backups = entries(home.data_dir() / ".backups");
  ASSERT_EQ(backups.size(), 1u);
  // The backup is named after the version of the document it preserves, here v1, and not after the
  // version that replaces it.
  EXPECT_EQ(backups[0].rfind("config.v1.", 0), 0u) << backups[0];
  EXPECT_EQ(read_file_text(home.data_dir() / ".backups" / backups[0]), fixture("v1_config.json"));

  // A current document with nothing to repair is neither rewritten nor backed up.
  auto before = read_file_text(config_path());
  // Clears the recorded file status so that the second load starts as a new process would,
  // although the AppState object is reused.
  reset_config_file_state();
  log::ScopedCapture second;
  load_settings_at_startup(*state);
  EXPECT_TRUE(second.contains("[Config] Loaded config from disk, version: v3"));
  EXPECT_FALSE(second.contains("Migrating config"));
  EXPECT_EQ(read_file_text(config_path()), before);
}

TEST_F(Store, UnusableFilesAreLeftAloneAndBlockEverySaveUntilAValidLoad) {
  // The reason separates two stages. Bytes that are not UTF-8 fail while the file is read,
  // although the braces and quotes are well formed; the other three contents are read and then
  // fail as JSON. An empty file counts as broken, not as missing.
  struct Case {
    std::string name, content, reason;
  } cases[] = {{"empty", "", "invalid_json"},
               {"not json", "{\"audio_device\": ", "invalid_json"},
               {"byte-order mark", "\xEF\xBB\xBF{}", "invalid_json"},
               {"not UTF-8", "{\"theme\": \"\xFF\"}", "read_failed"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous pass ends with the status invalid, so each pass has to start from a clear
    // status for its own load to be what sets the block.
    reset_config_file_state();
    state->replace_config(default_app_config());
    write_file_text(config_path(), c.content);
    log::ScopedCapture capture;
    load_settings_at_startup(*state);
    EXPECT_TRUE(
        capture.contains("[ConfigFile] source=startup.load file=config.json action=parse_failed error=" + c.reason));
    EXPECT_EQ(read_file_text(config_path()), c.content);
    // The status keeps the reason next to the kind, and the refused save below repeats that same
    // reason in its error and its log line.
    EXPECT_EQ(config_file_state(), (ConfigFileState{ConfigFileState::Kind::invalid, c.reason}));
    EXPECT_EQ(state->config_copy(), default_app_config());

    // The edit is a valid one; the refusal comes from the recorded status of the file and not from
    // the new value.
    auto r = update_config(*state, "audio.device_select", [](AppConfig& s) { s.audio_device = "USB Mic"; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Configuration file is invalid, blocked overwrite of existing settings: " + c.reason);
    EXPECT_TRUE(capture.contains(
        "[ConfigFile] source=audio.device_select file=config.json action=write_blocked reason=" + c.reason));
    EXPECT_EQ(read_file_text(config_path()), c.content);
    // The refused edit must not reach memory either. A device shown as selected but not stored
    // would be lost at the next start.
    EXPECT_EQ(state->audio_device(), std::optional<std::string>("system"));

    // get_config fails the same way and keeps the block.
    auto loaded = load_config(*state);
    // Unlike the start-up load, which carries on with defaults in memory, load_config returns the
    // failure to its caller. Its wording follows the stage that failed.
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().rfind(
                  c.reason == "read_failed" ? "Failed to read config file: " : "Failed to parse config: ", 0),
              0u)
        << loaded.error();
    // An edit that changes nothing is refused too, so the block does not depend on whether there
    // is something to write.
    EXPECT_FALSE(update_config(*state, "x", [](AppConfig&) {}));
  }

  // Repaired by hand: the next get_config logs read_ok once and saves work again.
  write_file_text(config_path(), "{\"config_version\": 3, \"theme\": \"dark\"}");
  log::ScopedCapture capture;
  auto loaded = load_config(*state);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->theme, std::optional<std::string>("dark"));
  EXPECT_EQ(state->config_copy().theme, std::optional<std::string>("dark"));
  // The status is already valid at this second load. The read_ok line marks the change from
  // invalid to valid, so it must not appear again and the count below stays at 1.
  ASSERT_TRUE(load_config(*state));
  int read_ok = 0;
  for (const auto& l : capture.lines())
    if (l == "[ConfigFile] source=get_config file=config.json action=read_ok previous=invalid") ++read_ok;
  EXPECT_EQ(read_ok, 1);
  auto r = update_config(*state, "audio.device_select", [](AppConfig& s) { s.audio_device = "USB Mic"; });
  ASSERT_TRUE(r) << r.error();
  auto back = app_config_from_str(read_file_text(config_path()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->audio_device, std::optional<std::string>("USB Mic"));
  // The theme came from the repaired file, so its survival shows that the save builds on the
  // loaded settings and not on the defaults held before.
  EXPECT_EQ(back->theme, std::optional<std::string>("dark"));

  // A deleted broken file clears the block too, and get_config does not create it.
  write_file_text(config_path(), "");
  // The empty file sets the block again, which gives the removal below something to clear.
  EXPECT_FALSE(load_config(*state));
  fs::remove(config_path());
  log::ScopedCapture missing;
  ASSERT_TRUE(load_config(*state));
  EXPECT_TRUE(
      missing.contains("[ConfigFile] source=get_config file=config.json exists=false action=return_memory_defaults"));
  EXPECT_FALSE(fs::exists(config_path()));
  EXPECT_EQ(config_file_state().kind, ConfigFileState::Kind::missing);
  // A missing file does not block a save, since there are no settings on disk that it could
  // overwrite.
  EXPECT_TRUE(update_config(*state, "x", [](AppConfig&) {}));
}

// A document of a newer release with a key this release does not know.
const std::string kNewerDocument =
    "{\n  \"config_version\": 5,\n  \"theme\": \"dark\",\n  \"future_feature\": {\"on\": true}\n}";

// Returns an empty list when .backups is absent or is not a folder, where entries would throw. The
// prefix selects a version: "config.v5." matches backups of version 5, "config.v" those of every
// version.
std::vector<std::string> backups_of(const fs::path& data_dir, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::is_directory(data_dir / ".backups", ec)) return out;
  for (const auto& name : entries(data_dir / ".backups"))
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  return out;
}

TEST_F(Store, ANewerReleaseDocumentIsRewrittenOnlyAfterItsBackupExists) {
  // The backup cannot be made: a file stands where the backup folder goes.
  write_file_text(config_path(), kNewerDocument);
  // A plain file with this name makes the creation of the backup folder fail without relying on
  // permissions, which would not stop a test run as root.
  write_file_text(home.data_dir() / ".backups", "not a folder");
  log::ScopedCapture capture;
  load_settings_at_startup(*state);
  EXPECT_EQ(read_file_text(config_path()), kNewerDocument);
  EXPECT_EQ(state->config_copy().theme, std::optional<std::string>("dark"));  // used in memory
  // Memory holds the settings in this release's form, so version 5 becomes 3 there while the file
  // still says 5.
  EXPECT_EQ(state->config_copy().config_version, 3u);
  EXPECT_TRUE(
      capture.contains("[Config] Failed to save migrated config: The settings file was written by a newer "
                       "release (config_version 5) and could not be backed up; it is not overwritten until "
                       "a backup succeeds: Failed to create backup directory: "))
      << capture.joined();
  EXPECT_TRUE(
      capture.contains("[ConfigFile] source=startup.migration file=config.json action=write_blocked "
                       "reason=newer_release_backup_failed"));

  // Every later save is refused the same way and changes nothing.
  auto r = update_config(*state, "audio.device_select", [](AppConfig& s) { s.audio_device = "USB Mic"; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("The settings file was written by a newer release (config_version 5) and could not be "
                            "backed up; it is not overwritten until a backup succeeds: ",
                            0),
            0u)
      << r.error();
  // The refusal comes before the replacement: the unknown future_feature key is still on disk, and
  // the edit has not reached memory.
  EXPECT_EQ(read_file_text(config_path()), kNewerDocument);
  EXPECT_EQ(state->audio_device(), std::optional<std::string>("system"));

  // Once the backup can be made, the save makes it first, byte for byte.
  fs::remove(home.data_dir() / ".backups");
  // The same AppState and the same edit now succeed with no reload in between, so the backup is
  // tried again at each save and the earlier failure is not final.
  r = update_config(*state, "audio.device_select", [](AppConfig& s) { s.audio_device = "USB Mic"; });
  ASSERT_TRUE(r) << r.error();
  auto saved = backups_of(home.data_dir(), "config.v5.");
  ASSERT_EQ(saved.size(), 1u);
  // Compares raw text because parsing and writing the document again could drop keys this release
  // does not know, and the backup is the place where they survive.
  EXPECT_EQ(read_file_text(home.data_dir() / ".backups" / saved[0]), kNewerDocument);
  auto back = app_config_from_str(read_file_text(config_path()));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->config_version, 3u);
  EXPECT_EQ(back->audio_device, std::optional<std::string>("USB Mic"));
  // The file is now this release's: further saves make no more backups.
  ASSERT_TRUE(update_config(*state, "audio.device_select", [](AppConfig& s) { s.audio_device = "Other"; }));
  // Uses the wider prefix so that a backup of the new version 3 file would be counted too; the
  // total has to stay at the one made for version 5.
  EXPECT_EQ(backups_of(home.data_dir(), "config.v").size(), 1u);
}

TEST_F(Store, ANewerReleaseDocumentPlacedWhileRunningIsBackedUpBeforeASave) {
  // Starts from a valid current file, so the newer document arrives after the start-up check and
  // the protection has to work in the save path as well.
  load_settings_at_startup(*state);  // creates the current defaults
  write_file_text(config_path(), kNewerDocument);
  // get_config reads and migrates it without writing anything.
  auto loaded = load_config(*state);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->theme, std::optional<std::string>("dark"));
  EXPECT_EQ(read_file_text(config_path()), kNewerDocument);
  // The load makes no backup because it overwrites nothing. The copy is due at the first save.
  EXPECT_TRUE(backups_of(home.data_dir(), "config.v").empty());
  // The save that follows keeps a byte-equal copy first.
  auto r = update_config(*state, "audio.device_select", [](AppConfig& s) { s.audio_device = "USB Mic"; });
  ASSERT_TRUE(r) << r.error();
  auto saved = backups_of(home.data_dir(), "config.v5.");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(read_file_text(home.data_dir() / ".backups" / saved[0]), kNewerDocument);
  EXPECT_EQ(app_config_from_str(read_file_text(config_path()))->config_version, 3u);
}

TEST_F(Store, TheHotkeyRewriteReasonIsTheMigrationsSingleHotkeyTest) {
  // Takes the document by value and replaces the first match only. If the fixture no longer
  // contains the searched text, the test records a failure here, so a changed fixture cannot
  // quietly turn a case into a different one.
  auto with = [](std::string doc, const std::string& from, const std::string& to) {
    auto at = doc.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) doc.replace(at, from.size(), to);
    return doc;
  };
  // The inner call clears the mode first, then the outer one sets the free-talk key to F9. Both
  // cases below start from this document.
  const std::string two_key = with(with(fixture("default_config.json"), R"("unified_hotkey_mode": "ShortPressRecord")",
                                        R"("unified_hotkey_mode": null)"),
                                   R"("freemode_hotkey": null)", R"("freemode_hotkey": {"keys": ["F9"]})");
  // The rewritten flag is checked twice, against the file and against is_single_hotkey_config. If
  // the start-up load and the migration used different tests, one of the two checks would fail.
  struct Case {
    const char* name;
    std::string doc;
    bool rewritten;
  } cases[] = {
      // No press-to-talk key: the single-hotkey form, unified by the migration.
      {"free-talk only", two_key, true},
      // A blank legacy name still yields a combination (LCtrl+LWin) in the
      // migration, so this is the two-key form and the file stays.
      {"blank legacy press-to-talk name",
       with(two_key, R"("windows_recording_key": null)", R"("windows_recording_key": "  ")"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_config_file_state();
    // A case that rewrites the file can leave a backup behind; removing the folder gives the next
    // case the same starting point.
    fs::remove_all(home.data_dir() / ".backups");
    write_file_text(config_path(), c.doc);
    load_settings_at_startup(*state);
    EXPECT_EQ(read_file_text(config_path()) != c.doc, c.rewritten);
    // Parses the original text and not the file, because the file may already hold the migrated
    // form.
    EXPECT_EQ(is_single_hotkey_config(app_config_from_str(c.doc)->hotkey), c.rewritten);
  }
}

// Each thread changes different fields of the same document. If both read the settings before
// either had written, the later write would put back the old value of the other's field, so
// reading, editing and writing must be one step under a lock.
TEST_F(Store, ConcurrentUpdatesBothLand) {
  load_settings_at_startup(*state);
  for (int round = 0; round < 20; ++round) {
    // The values change every round: round 0 uses "Mic 0" and true, round 1 uses "Mic 1" and
    // false. A lost update therefore leaves the old value of the round before and is noticed.
    std::string device = "Mic " + std::to_string(round);
    bool enabled = round % 2 == 0;
    // The lambdas hold references to device and enabled, which live for one round. The joins below
    // have to come before the end of the loop body.
    std::thread a([&] {
      auto r = update_config(*state, "audio.device_select", [&](AppConfig& s) { s.audio_device = device; });
      EXPECT_TRUE(r) << r.error();
    });
    std::thread b([&] {
      auto r = update_config(*state, "mouse_trigger.update", [&](AppConfig& s) {
        // The switch and its settings change in the same edit, so no save can hold one without the
        // other.
        s.enable_mouse_trigger = enabled;
        if (enabled)
          s.mouse_trigger = MouseTriggerConfig{};
        else
          s.mouse_trigger.reset();
      });
      EXPECT_TRUE(r) << r.error();
    });
    a.join();
    b.join();
    auto back = app_config_from_str(read_file_text(config_path()));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->audio_device, std::optional<std::string>(device));
    EXPECT_EQ(back->enable_mouse_trigger, std::optional<bool>(enabled));
    // The order of the two threads is open, but memory must match whichever write came last.
    // Publishing to memory in a different order than to disk would break this.
    EXPECT_EQ(app_config_to_pretty_json(state->config_copy()), read_file_text(config_path()));
  }
  EXPECT_EQ(entries(home.data_dir()), (std::vector<std::string>{".write.lock", "config.json"}));
}

TEST_F(Store, AFailedReplaceKeepsTheOldFileAndLeavesNoTemporaryFile) {
  // A folder in the place of the file: the temporary file is written but the
  // rename onto it fails.
  fs::create_directories(config_path() / "keep");
  write_file_text(config_path() / "keep" / "old", "old");
  log::ScopedCapture capture;
  auto r = update_config(*state, "audio.device_select", [](AppConfig& s) { s.audio_device = "USB Mic"; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("Failed to replace config file atomically: ", 0), 0u) << r.error();
  EXPECT_EQ(read_file_text(config_path() / "keep" / "old"), "old");
  // The config.json in this list is still the folder. A temporary file left after the failed
  // rename would be an additional name.
  EXPECT_EQ(entries(home.data_dir()), (std::vector<std::string>{".write.lock", "config.json"}));
  // Memory changes only after the file has been replaced, so a failed rename leaves the old device
  // in use.
  EXPECT_EQ(state->audio_device(), std::optional<std::string>("system"));
  EXPECT_FALSE(capture.contains("[ConfigAudit]"));

  // A save that works leaves nothing beside the file.
  fs::remove_all(config_path());
  write_file_text(config_path(), "{}");
  ASSERT_TRUE(update_config(*state, "audio.device_select", [](AppConfig& s) { s.audio_device = "USB Mic"; }));
  EXPECT_EQ(entries(home.data_dir()), (std::vector<std::string>{".write.lock", "config.json"}));
  // The replacement brings its own mode, so the result is 0600 whatever mode the test helper gave
  // to the file it replaces.
  EXPECT_EQ(mode_of(config_path()), 0600);
}

// The walk covers the data folder, config.json, the backup folder and regular files in it whose
// names end in .backup.json. The other entries are there to show where it must stop.
TEST_F(Store, ThePermissionWalkTightensWiderRights) {
  auto dir = home.data_dir();
  write_file_text(dir / "config.json", fixture("default_config.json"));
  write_file_text(dir / ".backups" / "config.v1.20260302_093005.backup.json", "{}");
  write_file_text(dir / ".backups" / "notes.txt", "x");
  write_file_text(dir / "elsewhere.json", "{}");
  // A folder with a backup's name: setting it to 0600 would remove the search right and make its
  // contents unreachable.
  fs::create_directories(dir / ".backups" / "old.backup.json");
  // chmod follows links, so a walk that went by the name alone would change elsewhere.json through
  // this link. That file must keep 0644 below.
  fs::create_symlink(dir / "elsewhere.json", dir / ".backups" / "link.backup.json");
  ::chmod(dir.c_str(), 0755);
  ::chmod((dir / "config.json").c_str(), 0644);
  ::chmod((dir / ".backups").c_str(), 0777);
  ::chmod((dir / ".backups" / "config.v1.20260302_093005.backup.json").c_str(), 0666);
  ::chmod((dir / ".backups" / "notes.txt").c_str(), 0644);
  ::chmod((dir / "elsewhere.json").c_str(), 0644);
  ::chmod((dir / ".backups" / "old.backup.json").c_str(), 0755);
  ASSERT_TRUE(check_config_permissions(dir));
  EXPECT_EQ(mode_of(dir), 0700);
  EXPECT_EQ(mode_of(dir / "config.json"), 0600);
  EXPECT_EQ(mode_of(dir / ".backups"), 0700);
  EXPECT_EQ(mode_of(dir / ".backups" / "config.v1.20260302_093005.backup.json"), 0600);
  EXPECT_EQ(mode_of(dir / ".backups" / "notes.txt"), 0644);
  EXPECT_EQ(mode_of(dir / "elsewhere.json"), 0644);
  EXPECT_EQ(mode_of(dir / ".backups" / "old.backup.json"), 0755);

  // Narrower rights stay as they are; no file is needed.
  ::chmod((dir / "config.json").c_str(), 0400);
  ASSERT_TRUE(check_config_permissions(dir));
  // 0400 has no bits outside 0600, so there is nothing to take away. Setting a fixed 0600 would
  // have added the write right.
  EXPECT_EQ(mode_of(dir / "config.json"), 0400);
  fs::remove(dir / "config.json");
  fs::remove_all(dir / ".backups");
  EXPECT_TRUE(check_config_permissions(dir));
}

// Calls the choice directly with the installed models as flags, so no file or model is needed.
// With both models present, zh-CN leads to local, while en and auto lead to local_parakeet; an
// enabled local choice is kept whatever the language.
TEST(LocalAsrChoice, FollowsTheInstalledModelsAndTheLanguage) {
  // The changed flag covers the whole configuration and not just the provider: in the row "cloud,
  // sensevoice newly enabled" the provider stays soniox and the result is still true.
  struct Case {
    const char* name;
    std::optional<std::string> provider;
    std::optional<bool> local_enabled;
    std::optional<std::string> language;
    bool sensevoice, parakeet;
    std::optional<std::string> want_provider;
    bool changed;
  } cases[] = {
      {"both, empty provider, zh-CN", "", std::nullopt, "zh-CN", true, true, "local", true},
      {"both, empty provider, en", "", std::nullopt, "en", true, true, "local_parakeet", true},
      {"both, empty provider, auto", "", std::nullopt, "auto", true, true, "local_parakeet", true},
      {"only sensevoice, parakeet chosen", "local_parakeet", true, "en", true, false, "local", true},
      {"both, local enabled", "local", true, "en", true, true, "local", false},
      {"both, local not enabled", "local", false, "en", true, true, "local_parakeet", true},
      {"cloud stays", "soniox", true, "en", true, false, "soniox", false},
      {"cloud, sensevoice newly enabled", "soniox", false, "en", true, false, "soniox", true},
      {"nothing installed", "", std::nullopt, "zh", false, false, "", false},
      {"ja_JP, only parakeet", "", std::nullopt, "ja_JP", false, true, "local_parakeet", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppConfig cfg = default_app_config();
    auto& asr = cfg.asr;
    // The dereference needs a value in every row. An empty provider is written as "" and not as
    // nullopt, and the same holds for the wanted provider below.
    asr.provider = *c.provider;
    asr.local_enabled = c.local_enabled;
    // Fills in the model name beforehand, so the result of a row does not depend on the repair of
    // a missing name. That repair has its own check after the loop.
    if (c.parakeet) asr.parakeet_model = "parakeet-tdt-0.6b-v3-int8";
    cfg.language = c.language;
    AppConfig before = cfg;
    EXPECT_EQ(normalize_local_asr_choice(cfg, c.sensevoice, c.parakeet), c.changed);
    EXPECT_EQ(cfg.asr.provider, *c.want_provider);
    if (!c.sensevoice && !c.parakeet) {
      // With no model installed the whole configuration must stay equal, not just the provider, so
      // an absent model cannot cost the user any setting.
      EXPECT_EQ(cfg, before);
    }
  }
  AppConfig cfg = default_app_config();
  // The provider is already right here but the model name is missing; the call has to supply the
  // name and keep the provider.
  cfg.asr.parakeet_model.reset();
  cfg.asr.provider = "local_parakeet";
  EXPECT_TRUE(normalize_local_asr_choice(cfg, false, true));
  EXPECT_EQ(cfg.asr.parakeet_model, std::optional<std::string>("parakeet-tdt-0.6b-v3-int8"));
  EXPECT_EQ(cfg.asr.provider, "local_parakeet");
}

TEST_F(Store, ALocalModelRepairRewritesACurrentDocument) {
  AppConfig cfg = default_app_config();
  cfg.asr.provider = "local_parakeet";
  cfg.asr.local_enabled = false;
  // Written in the program's own form and at the current version, so the model repair is what
  // gives the load a reason to rewrite the file.
  write_file_text(config_path(), app_config_to_pretty_json(cfg));
  StartupLoadHooks hooks;
  int moves = 0;
  hooks.migrate_legacy_model_dirs = [&] { ++moves; };
  // Stands in for the look at the disk. The result matches the table row with only sensevoice
  // installed: local_parakeet becomes local.
  hooks.local_models_present = [] { return LocalModelFlags{true, false}; };
  log::ScopedCapture capture;
  load_settings_at_startup(*state, hooks);
  EXPECT_EQ(moves, 1);
  // The repair goes through the same save as a version migration, so the line names v3 on both
  // sides.
  EXPECT_TRUE(capture.contains("[Config] Migrating config from v3 to v3, persisting changes"));
  auto back = app_config_from_str(read_file_text(config_path()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->asr.provider, "local");
  EXPECT_EQ(state->config_copy().asr.provider, "local");
}

TEST(AppStateCells, StartAtTheirInitialValuesAndAreSharedByCopies) {
  int reads = 0;
  AppStateInit init;
  // A reader that fails does not stop create: the error is logged and the session dictionary
  // starts empty.
  init.read_dictionary = [&]() -> Result<std::vector<DictionaryEntry>> {
    ++reads;
    return err("Failed to parse dictionary file: bad");
  };
  log::ScopedCapture capture;
  auto s = AppState::create(init);
  // Counted before the dictionary is used, which shows that create itself reads it, once, and not
  // the first access.
  EXPECT_EQ(reads, 1);
  EXPECT_TRUE(capture.contains("Failed to load dictionary from disk: Failed to parse dictionary file: bad"));
  EXPECT_TRUE(s->session_dictionary->get().empty());
  EXPECT_EQ(s->config_copy(), default_app_config());
  EXPECT_EQ(s->last_trigger_source->get(), "unknown");
  EXPECT_EQ(static_cast<int>(s->recording_mode->get()), 0);
  EXPECT_FALSE(s->session_token->get());
  EXPECT_FALSE(s->is_recording->load());
  // This cell holds a pointer to a flag, so the pointer is fetched first and the flag is loaded
  // through it.
  EXPECT_FALSE(s->agent_cancel_requested->get()->load());
  EXPECT_FALSE(s->asr_task->get());
  EXPECT_FALSE(s->protected_record_id->get());

  // Copying an AppState copies the pointers to its cells and not their contents. A value set
  // through the copy is therefore seen through the original, and the other way round.
  AppState copy = *s;
  copy.session_token->set("t");
  copy.is_recording->store(true);
  EXPECT_EQ(s->session_token->get(), std::optional<std::string>("t"));
  EXPECT_TRUE(s->is_recording->load());
  // take returns the value and empties the cell in one call, so the copy finds no token
  // afterwards.
  EXPECT_EQ(s->session_token->take(), std::optional<std::string>("t"));
  EXPECT_FALSE(copy.session_token->get());
  release_keyboard_hook(*s);  // nothing installed: nothing happens
}

}  // namespace
}  // namespace dovize::config
