// get_config and save_config over a temporary data folder: what a save
// restarts for each kind of change, the order of the keyboard restart, the
// errors of each follow-up and what stays saved after them.
#include "app/settings_commands.hpp"
#include "config/commands.hpp"
#include "config/config_store.hpp"
#include "core/log.hpp"
#include "recording_follow_ups.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace dovize::app {
namespace {

namespace fs = std::filesystem;
using config::AppConfig;
using config::HotkeyCombo;
using config::HotkeyKey;
using Steps = std::vector<std::string>;

using dovize::testing::read_file_text;

// The step texts are those RecordingFollowUps records. The old hook has to go before the new
// monitor starts, with the pause between them, so the comparison is on the ordered list and not on
// a set.
const Steps kKeyboardRestart = {"remove_keyboard_hook", "pause 100", "start_keyboard_monitor"};

class SettingsCommands : public ::testing::Test {
 protected:
  // Puts the same defaults in live, in the state and in the file, so each test starts with all
  // three in agreement. The folder is created before the file is written into it.
  void SetUp() override {
    config::reset_config_file_state();
    fs::create_directories(home.data_dir());
    live = config::default_app_config();
    state->replace_config(live);
    ASSERT_TRUE(config::write_config_file(live));
  }
  fs::path config_path() const { return home.data_dir() / "config.json"; }
  // The file holds exactly `want`.
  void expect_on_disk(const AppConfig& want) const {
    // Compares text with text, so layout and key order count as much as the values.
    EXPECT_EQ(read_file_text(config_path()), config::app_config_to_pretty_json(want));
  }
  // A save from the default settings with `change` applied.
  Status save(const std::function<void(AppConfig&)>& change, testing::RecordingFollowUps& f,
              const std::string& source = kDefaultSaveSource) {
    // The change goes into a copy. The state still holds the old settings when save_config runs,
    // which lets it tell what differs.
    AppConfig next = state->config_copy();
    change(next);
    return save_config(*state, next, source, f);
  }

  // Declared before state, so the isolated home is in place when AppState::create runs and
  // outlives the state on teardown.
  testing::IsolatedHome home;
  std::shared_ptr<config::AppState> state = config::AppState::create();
  AppConfig live;
};

// The file is not reset between rows, only the live settings are. The "nothing" row therefore
// starts with the dark theme of the row before it still on disk, and passes only if a save without
// changes or follow-ups writes the file all the same.
TEST_F(SettingsCommands, EachKindOfChangeRestartsOnlyWhatDependsOnIt) {
  // Relies on the default settings having an ai block; only memory_learning is created when
  // missing. The mouse trigger stays untouched, yet the row expects the mouse monitor step,
  // because that monitor depends on activity capture too.
  auto with_activity_capture = [](AppConfig& c) {
    if (!c.ai->memory_learning) c.ai->memory_learning.emplace();
    c.ai->memory_learning->veziz_avovaz_enabled = true;
    c.ai->memory_learning->veziz_avovaz_confirmed = true;
    c.ai->memory_learning->recall_homepage_visible = true;
  };
  struct Case {
    const char* name;
    std::function<void(AppConfig&)> change;
    Steps steps;
  };
  // Being in the hotkey block is not enough to restart the keyboard: the legacy text, the escape
  // switch and the macOS key names expect no steps, while the unified combination, its mode and
  // the press action do.
  const Case cases[] = {
      {"theme only", [](AppConfig& c) { c.theme = "dark"; }, {}},
      {"nothing", [](AppConfig&) {}, {}},
      {"unified hotkey",
       [](AppConfig& c) {
         c.hotkey.unified_hotkey = HotkeyCombo{{HotkeyKey::RCtrl}, true};
       },
       kKeyboardRestart},
      {"unified mode", [](AppConfig& c) { c.hotkey.unified_hotkey_mode = config::UnifiedRecordMode::LongPressRecord; },
       kKeyboardRestart},
      {"press action", [](AppConfig& c) { c.hotkey.long_press_action = config::PressAction::None; }, kKeyboardRestart},
      {"legacy hotkey text", [](AppConfig& c) { c.hotkey.hotkey = "Ctrl+Q"; }, {}},
      {"escape switch", [](AppConfig& c) { c.hotkey.esc_cancel_enabled = false; }, {}},
      {"macOS key names", [](AppConfig& c) { c.hotkey.macos_recording_key = "fn"; }, {}},
      {"mouse trigger on",
       [](AppConfig& c) {
         c.enable_mouse_trigger = true;
         c.mouse_trigger =
             config::MouseTriggerConfig{std::nullopt, config::MouseButton::kMiddle, config::MouseButton::kMiddle};
       },
       {"apply_mouse_monitor_mode"}},
      {"activity capture on", with_activity_capture, {"apply_mouse_monitor_mode"}},
      {"proxy mode",
       [](AppConfig& c) {
         c.network = config::NetworkSettings{"none", std::nullopt};
       },
       {"check_proxy none", "apply_proxy none"}},
      {"proxy and hotkey",
       [](AppConfig& c) {
         // With both kinds changed in one save, the proxy is checked and applied before the
         // keyboard hook is touched.
         c.network = config::NetworkSettings{"system", std::nullopt};
         c.hotkey.unified_hotkey = HotkeyCombo{{HotkeyKey::F7}, false};
       },
       {"check_proxy system", "apply_proxy system", "remove_keyboard_hook", "pause 100", "start_keyboard_monitor"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state->replace_config(live);
    testing::RecordingFollowUps f;
    auto st = save(c.change, f);
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(f.steps(), c.steps);
    // The expectation is built from the defaults with the same change, not from the state, so a
    // save that altered another field would fail here.
    AppConfig want = live;
    c.change(want);
    expect_on_disk(want);
    EXPECT_EQ(state->config_copy(), want);
  }
}

TEST_F(SettingsCommands, AMouseMonitorThatNeedsNoChangeIsLeftAlone) {
  AppConfig mouse_on = live;
  mouse_on.enable_mouse_trigger = true;
  mouse_on.mouse_trigger =
      config::MouseTriggerConfig{std::nullopt, config::MouseButton::kMiddle, config::MouseButton::kMiddle};
  EXPECT_FALSE(mouse_monitor_mode_changed(live, live));
  EXPECT_TRUE(mouse_monitor_mode_changed(live, mouse_on));
  EXPECT_TRUE(mouse_monitor_mode_changed(mouse_on, live));
  // The trigger is on in both settings and only the theme differs: the answer depends on a
  // difference in the mouse settings, not on the trigger being on.
  AppConfig other_theme = mouse_on;
  other_theme.theme = "light";
  EXPECT_FALSE(mouse_monitor_mode_changed(mouse_on, other_theme));
}

// One save carries a bad proxy and a good hotkey. The refusal covers both: the proxy check is the
// only step recorded, and neither the file nor the live settings take the hotkey.
TEST_F(SettingsCommands, AnInvalidManualProxySavesNothingAndRestartsNothing) {
  const std::string before = read_file_text(config_path());
  testing::RecordingFollowUps f;
  auto st = save(
      [](AppConfig& c) {
        c.network = config::NetworkSettings{"manual", std::nullopt};
        c.hotkey.unified_hotkey = HotkeyCombo{{HotkeyKey::RCtrl}, true};
      },
      f);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Network proxy configuration is invalid: 自定义代理地址不能为空");
  EXPECT_EQ(f.steps(), Steps{"check_proxy manual"});
  EXPECT_EQ(read_file_text(config_path()), before);
  EXPECT_EQ(state->config_copy(), live);
}

TEST_F(SettingsCommands, AHotkeyBlockTheRulesRefuseIsNotSaved) {
  const std::string before = read_file_text(config_path());
  // Clears the unified hotkey and its mode, so that the two older hotkeys are the ones in use when
  // the pair rule is tried.
  auto legacy_pair = [](AppConfig& c) {
    c.hotkey.unified_hotkey_mode.reset();
    c.hotkey.unified_hotkey.reset();
    c.hotkey.recording_hotkey = HotkeyCombo{{HotkeyKey::LCtrl, HotkeyKey::LWin}, true};
    c.hotkey.freemode_hotkey = HotkeyCombo{{HotkeyKey::F9}, true};
  };
  AppConfig legacy_live = live;
  legacy_pair(legacy_live);
  struct Case {
    const char* name;
    AppConfig current;
    std::function<void(AppConfig&)> change;
    std::string error;
  };
  // Each row brings its own starting settings because the pair rule needs the legacy ones. There
  // the free mode key goes from F9 to the recording combination, Left Ctrl with Left Win, and the
  // two become equal.
  const Case cases[] = {
      {"reserved unified key", live,
       [](AppConfig& c) {
         c.hotkey.unified_hotkey = HotkeyCombo{{HotkeyKey::LCtrl}, true};
       },
       "Left Ctrl is a Windows system reserved shortcut"},
      {"letters only", live,
       [](AppConfig& c) {
         c.hotkey.unified_hotkey = HotkeyCombo{{HotkeyKey::A, HotkeyKey::B}, true};
       },
       "Hotkey must include at least one modifier key (Ctrl/Shift/Alt/Win) or non-alphanumeric key (e.g., function "
       "keys, symbol keys)"},
      {"equal legacy pair", legacy_live, [](AppConfig& c) { c.hotkey.freemode_hotkey = c.hotkey.recording_hotkey; },
       "按着说快捷键和自由说快捷键不能相同"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state->replace_config(c.current);
    testing::RecordingFollowUps f;
    auto st = save(c.change, f);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), c.error);
    EXPECT_EQ(f.steps(), Steps{});
    // The third row runs with legacy live settings while the file still holds the defaults, so
    // this also shows that replace_config alone does not write the file.
    EXPECT_EQ(read_file_text(config_path()), before);
    EXPECT_EQ(state->config_copy(), c.current);
  }
}

TEST_F(SettingsCommands, AFailedFollowUpKeepsTheSaveAndSkipsTheLaterSteps) {
  // Touches proxy, keyboard and mouse at once, so each row can fail one stage later than the row
  // before and show which stages were never reached.
  auto all_three = [](AppConfig& c) {
    c.network = config::NetworkSettings{"none", std::nullopt};
    c.hotkey.unified_hotkey = HotkeyCombo{{HotkeyKey::RCtrl}, true};
    c.enable_mouse_trigger = true;
  };
  struct Case {
    const char* name;
    std::function<void(testing::RecordingFollowUps&)> arm;
    std::string error;
    Steps steps;
  };
  // A failing step is still recorded, so it is the last in its list. Proxy and keyboard errors
  // gain a prefix ("no hook" becomes "Failed to start keyboard monitor: no hook"), whereas the
  // mouse error is passed on as it came.
  const Case cases[] = {
      {"proxy apply",
       [](auto& f) { f.apply_proxy_error = "应用代理设置失败: boom"; },
       "Failed to apply network proxy settings: 应用代理设置失败: boom",
       {"check_proxy none", "apply_proxy none"}},
      {"keyboard start",
       [](auto& f) { f.start_keyboard_error = "no hook"; },
       "Failed to start keyboard monitor: no hook",
       {"check_proxy none", "apply_proxy none", "remove_keyboard_hook", "pause 100", "start_keyboard_monitor"}},
      {"mouse monitor",
       [](auto& f) { f.mouse_error = "Failed to start mouse monitor: gone"; },
       "Failed to start mouse monitor: gone",
       {"check_proxy none", "apply_proxy none", "remove_keyboard_hook", "pause 100", "start_keyboard_monitor",
        "apply_mouse_monitor_mode"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state->replace_config(live);
    testing::RecordingFollowUps f;
    c.arm(f);
    auto st = save(all_three, f);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), c.error);
    EXPECT_EQ(f.steps(), c.steps);
    AppConfig want = live;
    all_three(want);
    // all_three only turns the switch on and sets no trigger, but the saved and the live settings
    // must both carry one with the middle button.
    want.mouse_trigger =
        config::MouseTriggerConfig{std::nullopt, config::MouseButton::kMiddle, config::MouseButton::kMiddle};
    expect_on_disk(want);
    EXPECT_EQ(state->config_copy(), want);
  }
}

TEST_F(SettingsCommands, GetConfigAnswersTheFileOrTheLiveSettingsAndKeepsThemOnABrokenFile) {
  AppConfig stored = live;
  stored.theme = "dark";
  // Written straight to the file, behind the state's back: the live settings still have the
  // default theme until get_config loads this one.
  ASSERT_TRUE(config::write_config_file(stored));
  auto doc = config::get_config(*state);
  ASSERT_TRUE(doc) << doc.error();
  // The answer is the file's document as loaded (migrated), now the live settings.
  const AppConfig loaded = state->config_copy();
  EXPECT_EQ(doc->dump(), nlohmann::ordered_json::parse(config::app_config_to_json(loaded)).dump());
  EXPECT_EQ((*doc)["theme"], "dark");
  EXPECT_EQ(loaded.theme, std::optional<std::string>("dark"));

  { std::ofstream(config_path(), std::ios::binary | std::ios::trunc) << "{\"theme\": "; }
  doc = config::get_config(*state);
  ASSERT_FALSE(doc);
  // Only the prefix is compared, as the parser's own text follows it.
  EXPECT_EQ(doc.error().rfind("Failed to parse config: ", 0), 0u) << doc.error();
  EXPECT_EQ(state->config_copy(), loaded);
  // The broken file is not overwritten by a save...
  testing::RecordingFollowUps f;
  // The change itself is valid; the save is refused because of what is already on disk.
  auto st = save([](AppConfig& c) { c.theme = "light"; }, f);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Configuration file is invalid, blocked overwrite of existing settings: invalid_json");
  EXPECT_EQ(read_file_text(config_path()), "{\"theme\": ");

  // ...until it is gone: then the live settings are the answer.
  fs::remove(config_path());
  doc = config::get_config(*state);
  ASSERT_TRUE(doc) << doc.error();
  // Matching the settings loaded earlier, theme "dark", also shows that the refused save did not
  // leave "light" in the live settings.
  EXPECT_EQ(doc->dump(), nlohmann::ordered_json::parse(config::app_config_to_json(loaded)).dump());
  // Answering from the live settings must not create the file.
  EXPECT_FALSE(fs::exists(config_path()));
}

}  // namespace
}  // namespace dovize::app
