// save_config with the process's own follow-ups: the triggers run on
// scripted global input, so a saved hotkey reaches a fresh keyboard hook and
// a saved mouse switch starts or stops the pointer hook.
#include "app/settings_commands.hpp"
#include "app/trigger_wiring.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "config/app_state.hpp"
#include "config/config_store.hpp"
#include "core/log.hpp"
#include "platform/fake/fake_global_input.hpp"
#include "platform/fake/headless_shell.hpp"
#include "forwarding_input.hpp"
#include "support/temp_dir.hpp"

namespace dovize::app {
namespace {

using namespace std::chrono_literals;

using testing::ForwardingInput;

constexpr uint32_t kRightAlt = 0xA5;
constexpr uint32_t kF8 = 0x77;

bool holds(const std::vector<uint32_t>& vks, uint32_t vk) { return std::find(vks.begin(), vks.end(), vk) != vks.end(); }

TEST(SettingsLive, SavedHotkeysAndMouseSwitchReachTheRunningTriggers) {
  log::ScopedCapture capture;  // outlives the trigger threads
  testing::IsolatedHome home;
  config::reset_config_file_state();
  auto input = std::make_shared<platform::fake::FakeGlobalInput>();
  auto shell = std::make_shared<platform::HeadlessShell>();
  platform::AppHandle app(shell);
  auto state = config::AppState::create();
  state->replace_config(config::default_app_config());
  app.manage(state);
  // The triggers open their sessions through this factory. Each session gets its own
  // ForwardingInput, but they all share the one fake, so the test can follow a hook that is closed
  // and opened again from a single object.
  auto source = std::make_shared<GlobalInputSource>();
  source->open = [input]() -> Result<std::unique_ptr<platform::GlobalInput>> {
    return std::unique_ptr<platform::GlobalInput>(std::make_unique<ForwardingInput>(input));
  };
  app.manage(source);
  StartupHook hook;
  register_trigger_startup_steps(hook);
  StartupContext ctx;
  ctx.app = app;
  ctx.state = state;
  ASSERT_TRUE(hook.run(ctx));
  // The hook runs on a trigger thread, so its start has to be waited for. The default settings
  // make right Alt the swallowed key.
  ASSERT_TRUE(input->wait_until([&] { return input->keyboard_sessions_running() == 1; }));
  EXPECT_TRUE(holds(input->last_keyboard_swallowable(), kRightAlt));
  EXPECT_EQ(input->pointer_sessions_open(), 0);

  auto live = live_settings_follow_ups(app);
  config::AppConfig next = state->config_copy();
  next.hotkey.unified_hotkey = config::HotkeyCombo{{config::HotkeyKey::F8}, true};
  auto st = save_config(*state, next, kDefaultSaveSource, *live);
  ASSERT_TRUE(st) << st.error();
  // Both conditions belong in one wait: the old session already makes the count 1, so waiting for
  // the count alone could succeed before the saved hotkey arrives.
  ASSERT_TRUE(input->wait_until([&] {
    return input->keyboard_sessions_running() == 1 && holds(input->last_keyboard_swallowable(), kF8);
  })) << capture.joined();
  EXPECT_FALSE(holds(input->last_keyboard_swallowable(), kRightAlt));
  // Counts open sessions, not running ones, so an old hook left open beside the new one would show
  // as 2.
  EXPECT_EQ(input->keyboard_sessions_open(), 1);

  // next still holds the F8 hotkey, so this save differs from the last one in the mouse switch
  // alone and the keyboard session should be left as it is.
  next.enable_mouse_trigger = true;
  st = save_config(*state, next, kDefaultSaveSource, *live);
  ASSERT_TRUE(st) << st.error();
  ASSERT_TRUE(input->wait_until([&] { return input->pointer_sessions_running() == 1; })) << capture.joined();

  next.enable_mouse_trigger = false;
  st = save_config(*state, next, kDefaultSaveSource, *live);
  ASSERT_TRUE(st) << st.error();
  // Waits for open sessions to reach 0: the pointer input must be released, not just idle.
  ASSERT_TRUE(input->wait_until([&] { return input->pointer_sessions_open() == 0; })) << capture.joined();
  EXPECT_TRUE(capture.contains("[Mouse] Mouse monitor stopped; no trigger or Veziz Avovaz observation needed"));
  EXPECT_EQ(input->keyboard_sessions_open(), 1) << "the hotkeys did not change";

  ctx.run_scoped.clear();  // stops the monitors before the input goes
}

}  // namespace
}  // namespace dovize::app
