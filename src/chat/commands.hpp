// The chat commands of the pages.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "commands/command_table.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace dovize::chat {

// The screen capture behind capture_screenshot_for_chat: Base64 JPEG of the
// full screen (a copy kept under the data folder). Until one is installed
// the command answers "Screenshot failed: screen capture is not available
// in this build".
using ChatScreenshotCapture = std::function<Task<Result<std::string>>(std::filesystem::path data_dir)>;
void set_chat_screenshot_capture(ChatScreenshotCapture capture);

void register_commands(commands::CommandTable& table);

}  // namespace dovize::chat
