// The command interface's own small commands through a real dispatcher.
#include "commands/small_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "platform/fake/headless_shell.hpp"

namespace dovize::commands {
namespace {

// Members are initialised in declaration order, so `shell` must stay above `app`, and `table` and
// `app` above `dispatcher`, whose initialiser reads both.
struct CommandRig {
  std::shared_ptr<platform::HeadlessShell> shell = std::make_shared<platform::HeadlessShell>();
  platform::AppHandle app{shell};
  std::shared_ptr<CommandTable> table = [] {
    auto t = std::make_shared<CommandTable>();
    register_small_commands(*t);
    return t;
  }();
  Dispatcher dispatcher{table, make_thread_pool_runner(2), app};

  // Turns the reply callback into a blocking call. The closure shares ownership of the promise, so
  // an answer that comes after the 20-second wait still has a promise to fill. A second reply to
  // one call would throw from `set_value`.
  std::pair<bool, Json> call(const std::string& cmd, Json args = Json::object()) {
    auto p = std::make_shared<std::promise<std::pair<bool, Json>>>();
    platform::PageCall c;
    c.cmd = cmd;
    c.payload = std::move(args);
    c.reply = [p](bool ok, Json v) { p->set_value({ok, std::move(v)}); };
    if (!dispatcher.invoke(c)) return {false, platform::command_not_found_text(cmd)};
    auto f = p->get_future();
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return {false, "no answer"};
    return f.get();
  }
};

TEST(SmallCommands, PermissionCommandsAnswerTheSameEveryTime) {
  CommandRig rig;
  struct Case {
    const char* cmd;
    Json answer;
  } cases[] = {
      {"check_accessibility_permission", true},
      {"request_accessibility_permission", true},
      {"open_accessibility_settings", nullptr},
      {"get_microphone_permission_status", "authorized"},
      {"open_microphone_settings", nullptr},
      {"check_screen_recording_permission", true},
      {"request_screen_recording_permission", nullptr},
      {"trigger_screenshot_permission_request", true},
  };
  // Repeating the whole table shows that a request does not change what a later check answers. The
  // stray argument must not affect the answer either.
  for (int round = 0; round < 3; ++round)
    for (const auto& c : cases) {
      auto [ok, v] = rig.call(c.cmd, {{"ignored", 1}});
      EXPECT_TRUE(ok) << c.cmd;
      EXPECT_EQ(v, c.answer) << c.cmd;
    }
  // The two `open_` commands succeed with null and leave no opened path in the shell.
  EXPECT_TRUE(rig.shell->opened_paths().empty());
}

}  // namespace
}  // namespace dovize::commands
