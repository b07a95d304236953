// Activity capture in the running application: the observer started once at
// start-up over the live settings, the foreground window and the screen, and
// the requests the triggers and the dictation make of it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "app/startup.hpp"
#include "core/result.hpp"
#include "platform/focus_info.hpp"
#include "platform/screen_capture.hpp"
#include "platform/shell.hpp"
#include "platform/screenshot.hpp"

namespace dovize::app {

// A managed source of the screen (tests); without one the X11 screen of
// $DISPLAY is opened at the first capture.
struct ScreenCaptureSource {
  std::function<Result<std::shared_ptr<platform::ScreenCapture>>()> open;
};

void register_activity_startup_steps(StartupHook& hook);

// A capture of the window the dictation or the assistant just pasted into
// ("voice_input_paste", "voice_assistant_paste"); nothing while the
// observer is not running.
void request_paste_capture(const platform::AppHandle& app, std::optional<FocusInfo> focus, std::string_view trigger);
// The voice assistant's screenshot: the focused window within its limit,
// else the whole screen, saved under the data folder.
Task<Result<platform::AgentScreenshot>> capture_agent_screenshot(platform::AppHandle app,
                                                                 std::filesystem::path data_dir,
                                                                 std::optional<FocusInfo> focus);
// Enter pressed while typing in some window.
void detect_enter_send(const platform::AppHandle& app);

}  // namespace dovize::app
