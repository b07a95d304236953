// Pictures of the screen: the pointer's position, the monitors and the
// visible top-level windows of other programs, each capturable as 8-bit RGBA.
// Every call blocks (it asks the display server); callers run them on the
// blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/rgba_image.hpp"

#include "core/result.hpp"

namespace dovize::platform {

struct ScreenPoint {
  int32_t x = 0;
  int32_t y = 0;
};

struct ScreenMonitor {
  std::string name;  // as the display server names the output
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;  // pixels; 0 when unknown
  uint32_t height = 0;
  bool primary = false;
};

struct WindowInfo {
  uint64_t handle = 0;
  std::optional<std::string> title;  // none when unreadable
  uint32_t pid = 0;                  // 0 when unknown
  std::optional<uint32_t> client_width;
  std::optional<uint32_t> client_height;
  std::optional<bool> minimized;  // none when unreadable
  bool foreground = false;
  std::string app_name;
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;

  virtual Result<ScreenPoint> cursor_position() = 0;
  // In the system's order (the primary monitor first).
  virtual Result<std::vector<ScreenMonitor>> monitors() = 0;
  // The monitor that contains the point; the error says why there is none.
  virtual Result<ScreenMonitor> monitor_at(ScreenPoint p) = 0;
  virtual Result<RgbaImage> capture_monitor(const ScreenMonitor& monitor) = 0;
  // Visible top-level windows of other processes, front to back.
  virtual Result<std::vector<WindowInfo>> windows() = 0;
  // The window's own picture, whole even where other windows cover it.
  virtual Result<RgbaImage> capture_window(const WindowInfo& window) = 0;
};

}  // namespace dovize::platform
