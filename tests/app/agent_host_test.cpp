// The screen and the devices the application lends the agent's tools, on the
// real back ends: a private Xvfb for the live screenshot and a private
// PulseAudio with two pipe sources for the device list. The tool context
// comes from `new_tool_context`, as in a run, and the read goes through the
// catalogue's `read_file`.
#include "agent/agent_host.hpp"
#include "agent/tool_api.hpp"
#include "agent/tool_context.hpp"
#include "agent/tools/catalogue.hpp"
#include "app/agent_host.hpp"
#include "audio/pulse_daemon.hpp"
#include "config/app_state.hpp"
#include "core/base64.hpp"
#include "platform/fake/headless_shell.hpp"
#include "support/file_text.hpp"
#include "support/run_sync.hpp"
#include "support/temp_dir.hpp"
#include "xvfb.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace dovize {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using dovize::testing::read_file_text;

TEST(AppAgentHost, LiveScreenshotsOfTheDisplayAndTheSoundServersDevices) {
  testing::Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty());
  testing::PulseDaemon pulse;
  pulse.load_pipe_source("builtin", "Built-in Microphone", {"device.bus=pci"});
  pulse.load_pipe_source("usb", "USB Headset", {"device.bus=usb"});
  ASSERT_EQ(pulse.pactl({"set-default-source", "usb"}).status, 0);
  testing::ScopedEnv display("DISPLAY", xvfb.display());
  testing::ScopedEnv server("PULSE_SERVER", pulse.server());
  testing::IsolatedHome home;

  auto shell = std::make_shared<platform::HeadlessShell>();
  platform::AppHandle app(shell);
  app.manage(config::AppState::create());
  app.manage<agent::AgentHost>(app::make_agent_host(app));
  auto context = agent::new_tool_context(app);
  ASSERT_TRUE(context.ok()) << context.error();
  ASSERT_TRUE(context->host);
  auto shared = std::make_shared<agent::ToolContext>(std::move(*context));
  agent::register_system_tools();
  auto read_file = agent::make_catalogue_tool("read_file");
  ASSERT_TRUE(read_file);
  auto read = [&](const char* path) { return testing::run_sync(read_file->execute(json{{"path", path}}, shared)); };

  // No window had the focus: the screen, saved as a JPEG of its own per call.
  std::vector<std::string> saved;
  for (int i = 0; i < 2; ++i) {
    auto shot = read("screenshot");
    ASSERT_TRUE(shot.ok()) << shot.error();
    ASSERT_TRUE(shot->extra);
    const json& extra = *shot->extra;
    EXPECT_EQ(extra["capture_scope"], "screen");
    EXPECT_EQ(extra["mime"], "image/jpeg");
    const std::string path = extra["screenshot_path"];
    EXPECT_TRUE(std::regex_match(path, std::regex(R"(screenshots/agent_[0-9]{13}_[0-9a-f]{8}\.jpg)"))) << path;
    auto jpeg = base64_decode(extra["image_base64"].get<std::string>());
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(jpeg->substr(0, 3), "\xFF\xD8\xFF");
    EXPECT_EQ(read_file_text(home.data_dir() / path), *jpeg);
    EXPECT_NE(shot->output.find("\nSaved to " + path + "\n"), std::string::npos) << shot->output;
    saved.push_back(path);
  }
  EXPECT_NE(saved[0], saved[1]);

  // The catalogue's list: its "system" choice first, then the default
  // device, then by name; the settings' default choice is "system".
  auto devices = read("devices");
  ASSERT_TRUE(devices.ok()) << devices.error();
  EXPECT_EQ(devices->output,
            "Audio Input Devices:\n\n  - system\n  - USB Headset [system default]\n  - Built-in Microphone\n\n"
            "Currently selected: system\nTotal devices: 3\n");
  EXPECT_EQ(devices->preview, "3 audio devices");
}

}  // namespace
}  // namespace dovize
