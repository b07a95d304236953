// dovize-headless with two seams for the output-history commands: every
// preview announces "start" (holding its permit; it then lasts 300 ms more)
// and "end" as the event "test-output-preview"; the commands
// "test_revealed_paths" and "test_fail_reveal" read and break the headless
// shell's reveal.
#include "headless_main.hpp"
#include "history/transcription_output_commands.hpp"
#include "platform/fake/headless_shell.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  using namespace dovize;
  return tools::headless_main(argc, argv, [](app::RunOptions& o) {
    o.extra_steps = [](app::StartupHook& hook) {
      hook.add(app::StartupSlot::manage_state, "test output previews", [](app::StartupContext& ctx) {
        std::weak_ptr<platform::Shell> shell = ctx.app.shell_ptr();
        history::set_preview_observer([shell](std::string_view phase) {
          if (auto s = shell.lock()) s->emit("test-output-preview", std::string(phase));
          if (phase == "start") std::this_thread::sleep_for(std::chrono::milliseconds(300));
        });
        return Status();
      });
    };
    o.extra_commands = [](commands::CommandTable& t) {
      using commands::CommandContext;
      using commands::Json;
      // Waits (up to 10 s) until `count` files were revealed, then lists them.
      commands::must(
          t.add("test_revealed_paths", commands::RunMode::task,
                {commands::arg::required("count", commands::ArgType::u64)}, [](CommandContext& c) -> Result<Json> {
                  auto* shell = dynamic_cast<platform::HeadlessShell*>(&c.app().shell());
                  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                  while (shell->revealed_paths().size() < c.u64("count") && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                  Json out = Json::array();
                  for (const auto& p : shell->revealed_paths()) out.push_back(p);
                  return out;
                }));
      // Inline: done before any later call is dispatched.
      commands::must(
          t.add("test_fail_reveal", commands::RunMode::inline_mode, {}, [](CommandContext& c) -> Result<Json> {
            dynamic_cast<platform::HeadlessShell*>(&c.app().shell())->fail_reveal("no file manager here");
            return Json(nullptr);
          }));
    };
  });
}
