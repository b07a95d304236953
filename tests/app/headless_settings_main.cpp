// dovize-headless whose settings saves restart nothing: every follow-up step
// a save asks for is announced as the event "test-settings-follow-up" with
// the step's text ("remove_keyboard_hook", "pause 100", ...), and the pause
// does not sleep.
#include "headless_main.hpp"
#include "recording_follow_ups.hpp"

#include <memory>
#include <string>

int main(int argc, char** argv) {
  using namespace dovize;
  return tools::headless_main(argc, argv, [](app::RunOptions& o) {
    o.extra_steps = [](app::StartupHook& hook) {
      hook.add(app::StartupSlot::manage_state, "test settings follow-ups", [](app::StartupContext& ctx) {
        std::weak_ptr<platform::Shell> shell = ctx.app.shell_ptr();
        auto follow_ups = std::make_shared<testing::RecordingFollowUps>([shell](const std::string& step) {
          if (auto s = shell.lock()) s->emit("test-settings-follow-up", step);
        });
        ctx.app.manage<app::SettingsFollowUps>(follow_ups);
        return Status();
      });
    };
  });
}
