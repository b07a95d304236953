// Screenshots: the monitor under the pointer or one program's window, chosen
// by a fixed series of matching rules, encoded as a JPEG (scaled to a largest
// width, flattened onto a light background) and handed on as Base64; the
// agent's screenshots are also kept as files under `screenshots`.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "platform/focus_info.hpp"
#include "platform/screen_capture.hpp"

namespace dovize {
class BlockingPool;
}

namespace dovize::platform {

struct ScreenshotConfig {
  uint32_t width = 2048;  // largest width; 0 = never scale
  uint32_t height = 0;    // height when scaled; 0 = keep the aspect ratio
  uint8_t quality = 94;   // 1..100
};

struct AgentScreenshot {
  std::string image_base64;
  std::optional<std::string> saved_path;  // "screenshots/<name>.jpg"
  bool full_screen = false;
};

// ------------------------------------------------------------------ encoding

// The configuration to use: the default when none is given; a given one
// needs a width of 100-4096; every one a quality of 10-100.
Result<ScreenshotConfig> validate_screenshot_config(const std::optional<ScreenshotConfig>& config);
// Blocking and processor-heavy: never on a task's own thread.
Result<std::vector<uint8_t>> encode_screenshot_jpeg(RgbaImage image, const ScreenshotConfig& config);
Task<Result<std::vector<uint8_t>>> encode_screenshot_jpeg_async(std::shared_ptr<BlockingPool> pool, RgbaImage image,
                                                                ScreenshotConfig config);
std::string encode_screenshot_base64(std::span<const uint8_t> bytes);
// The JPEG of `rgb` (3 bytes a pixel) at its own size: baseline, JFIF, no
// chroma subsampling. Errors begin "Failed to encode image as JPEG: ".
Result<std::vector<uint8_t>> encode_rgb_jpeg(const std::vector<uint8_t>& rgb, uint32_t width, uint32_t height,
                                             int quality);
// Writes the JPEG under <data>/screenshots; the path relative to the data folder.
Result<std::string> save_agent_screenshot(const std::filesystem::path& data_dir, std::string_view base64);

// ------------------------------------------------------------------- capture

// Blocking.
Result<RgbaImage> capture_cursor_monitor(ScreenCapture& screen);
Result<WindowInfo> select_capture_window(const std::vector<WindowInfo>& windows, const FocusInfo& target, bool strict);
Result<RgbaImage> capture_target_window(ScreenCapture& screen, const FocusInfo& target, bool strict);

// What the asynchronous screenshots run with.
struct ScreenshotServices {
  std::shared_ptr<ScreenCapture> screen;
  std::shared_ptr<BlockingPool> pool;
  // How long the agent screenshot waits for the focused window.
  std::chrono::milliseconds focused_window_limit{1800};
};

// Base64 JPEG of the monitor under the pointer.
Task<Result<std::string>> capture_full_screen(ScreenshotServices services,
                                              std::optional<ScreenshotConfig> config = std::nullopt);
// Base64 JPEG of the target's window (lenient matching: a miss gives the
// monitor under the pointer).
Task<Result<std::string>> capture_focused_window(ScreenshotServices services, std::optional<ScreenshotConfig> config,
                                                 FocusInfo target);
// The focused window within the limit, else the full screen; saved as a file.
Task<Result<AgentScreenshot>> capture_chat_screenshot(ScreenshotServices services, std::filesystem::path data_dir,
                                                      std::optional<FocusInfo> target);

}  // namespace dovize::platform
