// The hotkey and mouse-trigger commands through the dispatcher, with the
// triggers started by the application's start-up step on scripted global
// input.
#include "app/trigger_wiring.hpp"
#include "input/commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "config/app_state.hpp"
#include "config/config_store.hpp"
#include "core/log.hpp"
#include "platform/fake/fake_focused_window.hpp"
#include "platform/fake/fake_global_input.hpp"
#include "platform/fake/headless_shell.hpp"
#include "forwarding_input.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace dovize::app {
namespace {

using namespace std::chrono_literals;
using commands::Json;

using testing::ForwardingInput;

struct Answer {
  bool ok = false;
  Json value;
  std::string text() const { return ok ? value.dump() : value.get<std::string>(); }
};

class TriggerCommands : public ::testing::Test {
 protected:
  // `with_input` false: the event source cannot open, as without a display.
  void start(bool with_input = true) {
    config::reset_config_file_state();
    shell_ = std::make_shared<platform::HeadlessShell>();
    app_ = platform::AppHandle(shell_);
    state_ = config::AppState::create();
    state_->config->with([&](config::AppConfig& c) { edit_(c); });
    app_.manage(state_);
    auto source = std::make_shared<GlobalInputSource>();
    if (with_input) {
      source->open = [in = input_]() -> Result<std::unique_ptr<platform::GlobalInput>> {
        return std::unique_ptr<platform::GlobalInput>(std::make_unique<ForwardingInput>(in));
      };
    } else {
      source->open = []() -> Result<std::unique_ptr<platform::GlobalInput>> { return err(std::string("no display")); };
    }
    source->focus = focus_;
    app_.manage(source);
    StartupHook hook;
    register_trigger_startup_steps(hook);
    ctx_.app = app_;
    ctx_.state = state_;
    ASSERT_TRUE(hook.run(ctx_));
    auto table = std::make_shared<commands::CommandTable>();
    input::register_commands(*table);
    dispatcher_ = std::make_unique<commands::Dispatcher>(table, commands::make_thread_pool_runner(2), app_);
  }
  void TearDown() override {
    dispatcher_.reset();
    ctx_.run_scoped.clear();  // stops the monitors
  }

  Answer call(const std::string& cmd, Json payload) {
    auto answer = std::make_shared<Answer>();
    auto done = std::make_shared<std::promise<void>>();
    platform::PageCall c;
    c.window_label = "main";
    c.cmd = cmd;
    c.payload = std::move(payload);
    c.reply = [answer, done](bool ok, Json v) {
      answer->ok = ok;
      answer->value = std::move(v);
      done->set_value();
    };
    EXPECT_TRUE(dispatcher_->invoke(c)) << cmd;
    EXPECT_EQ(done->get_future().wait_for(20s), std::future_status::ready) << cmd;
    return *answer;
  }

  Json file() const { return Json::parse(testing::read_file_text(home_.data_dir() / "config.json"), nullptr, false); }

  testing::IsolatedHome home_;
  std::shared_ptr<platform::fake::FakeGlobalInput> input_ = std::make_shared<platform::fake::FakeGlobalInput>();
  std::shared_ptr<platform::FakeFocusedWindow> focus_ = std::make_shared<platform::FakeFocusedWindow>();
  std::function<void(config::AppConfig&)> edit_ = [](config::AppConfig&) {};
  std::shared_ptr<platform::HeadlessShell> shell_;
  platform::AppHandle app_;
  std::shared_ptr<config::AppState> state_;
  StartupContext ctx_;
  std::unique_ptr<commands::Dispatcher> dispatcher_;
};

const std::string kReserved = " is a Windows system reserved shortcut";

// A trigger records the window that has the focus (where the text will go)
// from the focused-window source of the triggers.
TEST_F(TriggerCommands, AHotkeyPressRecordsTheFocusedWindow) {
  focus_->window = 0x2a00007;
  FocusInfo info;
  info.app_name = "xterm";
  info.window_class = "XTerm";
  info.window_id = 0x2a00007;
  focus_->record = info;
  log::ScopedCapture capture;
  start();
  ASSERT_TRUE(input_->wait_until([&] { return input_->keyboard_sessions_running() == 1; }));
  // The default hotkey: right Alt.
  (void)input_->send_key({0xA5, true, true, false});
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!capture.contains("[Triggers] Focused window at trigger: xterm (XTerm)") &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(capture.contains("[Triggers] Focused window at trigger: xterm (XTerm)")) << capture.joined();
  (void)input_->send_key({0xA5, true, false, false});
}

TEST_F(TriggerCommands, ValidateHotkeyConfigAnswersTheRuleTexts) {
  start();
  auto combo = [](std::vector<std::string> keys) { return Json{{"keys", keys}, {"block_keys", true}}; };
  auto unified = [&](std::vector<std::string> keys) {
    return Json{{"unified_hotkey_mode", "ShortPressRecord"}, {"unified_hotkey", combo(std::move(keys))}};
  };
  auto pair = [&](std::vector<std::string> rec, std::vector<std::string> free) {
    return Json{{"recording_hotkey", combo(std::move(rec))}, {"freemode_hotkey", combo(std::move(free))}};
  };
  struct Case {
    Json config;
    std::string expected;  // "null" or the error text
  };
  const std::vector<Case> cases = {
      {Json{{"unified_hotkey_mode", "LongPressRecord"}}, "统一快捷键未设置"},
      {unified({"A", "B"}),
       "Hotkey must include at least one modifier key (Ctrl/Shift/Alt/Win) or non-alphanumeric key (e.g., "
       "function keys, symbol keys)"},
      {unified({"Escape"}), "Escape alone is reserved for cancelling the running Agent"},
      {unified({"LCtrl"}), "Left Ctrl is a Windows system reserved shortcut"},
      {unified({"LCtrl", "RControl"}),
       "Cannot use both left and right versions of the same modifier (e.g., Left Ctrl + Right Ctrl)"},
      {unified({"C", "LCtrl"}), "C+Ctrl" + kReserved},
      {unified({"LCtrl", "LShift", "Escape"}), "Ctrl+Shift+Esc" + kReserved},
      {unified({"F5"}), "F5" + kReserved},
      {unified({"LCtrl", "LAlt", "Space", "Enter"}), "Hotkey supports up to 3 keys"},
      {unified({}), "Hotkey cannot be empty"},
      {unified({"RAlt"}), "null"},
      {pair({"LAlt", "Space"}, {"LAlt", "Space"}), "按着说快捷键和自由说快捷键不能相同"},
      {pair({"LAlt", "Space"}, {"Space", "LAlt"}), "null"},
      {Json::object(), "null"},  // legacy mode without hotkeys
      {Json{{"recording_hotkey", Json::array({Json::array({"RWin", "L"})})}}, "Win+L" + kReserved},  // array form
  };
  for (const auto& c : cases)
    EXPECT_EQ(call("validate_hotkey_config", {{"config", c.config}}).text(), c.expected) << c.config;

  // A document that does not read as settings is an argument error.
  for (const Json& bad : {Json{{"unified_hotkey", combo({"lctrl"})}}, Json("x"), Json(nullptr)}) {
    auto a = call("validate_hotkey_config", {{"config", bad}});
    ASSERT_FALSE(a.ok) << bad;
    EXPECT_EQ(a.text().rfind("invalid args `config` for command `validate_hotkey_config`: ", 0), 0u) << a.text();
  }
  EXPECT_EQ(call("validate_hotkey_config", Json::object()).text(),
            "invalid args `config` for command `validate_hotkey_config`: command validate_hotkey_config missing "
            "required key config");
  // Nothing was written.
  EXPECT_FALSE(std::filesystem::exists(home_.data_dir() / "config.json"));
}

TEST_F(TriggerCommands, UpdateMouseConfigSavesTheSwitchAndFollowsWithTheMonitor) {
  start();
  ASSERT_EQ(input_->pointer_sessions_running(), 0);
  log::ScopedCapture capture;

  auto a = call("update_mouse_config",
                {{"enabled", true}, {"config", {{"recording_button", "middle"}, {"freemode_button", "middle"}}}});
  EXPECT_TRUE(a.ok) << a.text();
  EXPECT_EQ(a.value, Json(nullptr));
  auto doc = file();
  EXPECT_EQ(doc["enable_mouse_trigger"], true);
  EXPECT_EQ(doc["mouse_trigger"], (Json{{"recording_button", "middle"}, {"freemode_button", "middle"}}));
  EXPECT_EQ(state_->config_copy().enable_mouse_trigger, true);
  EXPECT_TRUE(input_->wait_until([&] { return input_->pointer_sessions_running() == 1; }));

  // Disabling: whatever buttons the page sends, the trigger is cleared.
  a = call("update_mouse_config",
           {{"enabled", false}, {"config", {{"recording_button", "left"}, {"freemode_button", nullptr}}}});
  EXPECT_TRUE(a.ok) << a.text();
  doc = file();
  EXPECT_EQ(doc["enable_mouse_trigger"], false);
  EXPECT_TRUE(doc.contains("mouse_trigger"));
  EXPECT_EQ(doc["mouse_trigger"], Json(nullptr));
  EXPECT_FALSE(state_->config_copy().mouse_trigger.has_value());
  EXPECT_TRUE(input_->wait_until([&] { return input_->pointer_sessions_running() == 0; }));
  EXPECT_TRUE(capture.contains("[Mouse] Mouse monitor stopped; no trigger or Veziz Avovaz observation needed"));

  // A record the page cannot have meant changes nothing.
  const auto before = file();
  a = call("update_mouse_config", {{"enabled", true}, {"config", {{"recording_button", "thumb"}}}});
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.text().rfind("invalid args `config` for command `update_mouse_config`: ", 0), 0u) << a.text();
  EXPECT_EQ(file(), before);
  // The reader's array form is accepted; an array of the wrong length is not.
  a = call("update_mouse_config", {{"enabled", false}, {"config", Json::array({nullptr, "middle", nullptr})}});
  EXPECT_TRUE(a.ok) << a.text();
  const auto after_array = file();
  a = call("update_mouse_config", {{"enabled", true}, {"config", Json::array({"middle", "middle"})}});
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(file(), after_array);
  a = call("update_mouse_config", {{"enabled", "yes"}, {"config", Json::object()}});
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.text().rfind("invalid args `enabled` for command `update_mouse_config`: ", 0), 0u) << a.text();
  EXPECT_EQ(file(), after_array);
}

// The page sends a value, not a text: its faults are named the way a value
// tree is read (no line and column of a text the page never wrote, a
// one-member enumeration map checked on the map itself).
TEST_F(TriggerCommands, TheConfigArgumentIsReadAsAValueTree) {
  start();
  struct Case {
    const char* cmd;
    Json config;
    std::string error;  // after "invalid args `config` for command `<cmd>`: "
  };
  const Case cases[] = {
      {"validate_hotkey_config", Json{{"short_press_action", {{"VoiceInput", nullptr}, {"None", nullptr}}}},
       "invalid value: map, expected map with a single key"},
      {"validate_hotkey_config", Json{{"theme", 5}}, "invalid type: integer `5`, expected a string"},
      {"validate_hotkey_config", Json{{"unified_hotkey", {{"keys", {"lctrl"}}}}},
       "unknown variant `lctrl`, expected one of"},
      {"validate_hotkey_config", Json::array({1}), "invalid type: sequence, expected struct AppConfig"},
      {"update_mouse_config", Json{{"recording_button", "thumb"}}, "unknown variant `thumb`, expected one of"},
      {"update_mouse_config", Json::array({"middle", "middle"}), "invalid type: string \"middle\", expected a boolean"},
      {"update_mouse_config", Json::array({nullptr, "middle"}),
       "invalid length 2, expected struct MouseTriggerConfig with 3 elements"},
      {"update_mouse_config", Json::array({nullptr, "middle", "middle", nullptr}),
       "invalid length 4, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.config.dump());
    Json args = {{"config", c.config}};
    if (std::string_view(c.cmd) == "update_mouse_config") args["enabled"] = true;
    auto a = call(c.cmd, args);
    ASSERT_FALSE(a.ok);
    const std::string prefix = "invalid args `config` for command `" + std::string(c.cmd) + "`: ";
    ASSERT_EQ(a.text().rfind(prefix, 0), 0u) << a.text();
    const std::string rest = a.text().substr(prefix.size());
    if (c.error.ends_with("expected one of"))
      EXPECT_EQ(rest.rfind(c.error, 0), 0u) << rest;
    else
      EXPECT_EQ(rest, c.error);
    EXPECT_EQ(rest.find(" at line "), std::string::npos) << rest;
  }
  EXPECT_FALSE(std::filesystem::exists(home_.data_dir() / "config.json"));
}

TEST_F(TriggerCommands, ActivityCaptureKeepsTheMonitorWhenTheTriggerIsTurnedOff) {
  edit_ = [](config::AppConfig& c) {
    c.enable_mouse_trigger = true;
    c.mouse_trigger =
        config::MouseTriggerConfig{std::nullopt, config::MouseButton::kMiddle, config::MouseButton::kMiddle};
    config::AiConfig ai;
    config::MemoryLearningSettings ml = config::default_memory_learning_settings();
    ml.veziz_avovaz_enabled = true;
    ml.veziz_avovaz_confirmed = true;
    ml.recall_homepage_visible = true;
    ai.memory_learning = ml;
    c.ai = ai;
  };
  start();
  // Start-up starts the monitor in the background.
  ASSERT_TRUE(input_->wait_until([&] { return input_->pointer_sessions_running() == 1; }));

  log::ScopedCapture capture;
  auto a = call("update_mouse_config",
                {{"enabled", false}, {"config", {{"recording_button", nullptr}, {"freemode_button", nullptr}}}});
  EXPECT_TRUE(a.ok) << a.text();
  EXPECT_EQ(file()["mouse_trigger"], Json(nullptr));
  // Restarted for observation only.
  EXPECT_TRUE(input_->wait_until([&] { return input_->pointer_sessions_running() == 1; }));
  EXPECT_FALSE(capture.contains("[Mouse] Mouse monitor stopped; no trigger or Veziz Avovaz observation needed"));
}

TEST_F(TriggerCommands, WithoutAnEventSourceTheSettingIsStillSaved) {
  start(/*with_input=*/false);
  log::ScopedCapture capture;
  auto a = call("init_mouse_monitor", Json::object());
  EXPECT_TRUE(a.ok) << "no monitor is wanted: " << a.text();
  EXPECT_TRUE(capture.contains("[Mouse] Mouse trigger and Veziz Avovaz observation are not enabled"));
  a = call("update_mouse_config", {{"enabled", false}, {"config", Json::object()}});
  EXPECT_TRUE(a.ok) << a.text();
  EXPECT_EQ(file()["enable_mouse_trigger"], false);

  a = call("update_mouse_config", {{"enabled", true}, {"config", Json::object()}});
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.text(), "Keyboard and mouse triggers are unavailable: no display");
  EXPECT_EQ(file()["enable_mouse_trigger"], true) << "saved before the monitor is touched";
  a = call("init_mouse_monitor", Json::object());
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.text(), "Keyboard and mouse triggers are unavailable: no display");
}

TEST_F(TriggerCommands, ARefusedSaveLeavesTheLiveSettingsAndTheMonitorAlone) {
  start();
  // A settings file found unreadable is never overwritten.
  std::filesystem::create_directories(home_.data_dir());
  { std::ofstream(home_.data_dir() / "config.json") << "{ not json"; }
  ASSERT_FALSE(config::load_config(*state_));
  auto a = call("update_mouse_config", {{"enabled", true}, {"config", Json::object()}});
  ASSERT_FALSE(a.ok);
  EXPECT_FALSE(a.text().empty());
  EXPECT_NE(state_->config_copy().enable_mouse_trigger, true);
  EXPECT_EQ(testing::read_file_text(home_.data_dir() / "config.json"), "{ not json");
  EXPECT_EQ(input_->pointer_sessions_running(), 0);
}

TEST_F(TriggerCommands, LastTriggerSourceIsTheStateCell) {
  start();
  EXPECT_EQ(call("get_last_trigger_source", Json::object()).value, "unknown");
  state_->last_trigger_source->set("mouse_toggle");
  EXPECT_EQ(call("get_last_trigger_source", Json::object()).value, "mouse_toggle");
}

}  // namespace
}  // namespace dovize::app
