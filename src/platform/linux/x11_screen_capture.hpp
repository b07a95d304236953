// The screen on X11: the pointer from XQueryPointer, monitors from RandR
// (primary first), windows from the window manager's stacking list (front to
// back, our own process left out), pictures through Composite, so a covered
// window comes out whole, read with MIT-SHM where the server offers it.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/screen_capture.hpp"

typedef struct _XDisplay Display;

namespace dovize::platform {

class X11ScreenCapture final : public ScreenCapture {
 public:
  // Opens its own connection (nothing = $DISPLAY) and redirects the root's
  // children for Composite once.
  static Result<std::unique_ptr<X11ScreenCapture>> open(const std::optional<std::string>& display = std::nullopt,
                                                        std::filesystem::path proc_root = "/proc");
  ~X11ScreenCapture() override;

  Result<ScreenPoint> cursor_position() override;
  Result<std::vector<ScreenMonitor>> monitors() override;
  Result<ScreenMonitor> monitor_at(ScreenPoint p) override;
  Result<RgbaImage> capture_monitor(const ScreenMonitor& monitor) override;
  Result<std::vector<WindowInfo>> windows() override;
  Result<RgbaImage> capture_window(const WindowInfo& window) override;

 private:
  X11ScreenCapture(Display* display, std::filesystem::path proc_root);
  Result<std::vector<ScreenMonitor>> monitors_locked();

  std::mutex mu_;
  Display* display_;
  std::filesystem::path proc_root_;
  bool composite_ = false;
  bool shm_ = false;
};

}  // namespace dovize::platform
