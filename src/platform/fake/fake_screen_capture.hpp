// In-memory screen for tests: monitors, windows and the pointer are fields;
// pictures are generated from the size (or set per window), failures and a
// slow window capture can be scripted.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/screen_capture.hpp"

namespace dovize::platform {

class FakeScreenCapture final : public ScreenCapture {
 public:
  std::optional<ScreenPoint> cursor;  // none: the position cannot be read
  std::vector<ScreenMonitor> monitor_list;
  std::optional<std::string> monitors_error;
  std::optional<std::string> monitor_capture_error;
  std::vector<WindowInfo> window_list;
  std::optional<std::string> windows_error;
  std::map<uint64_t, RgbaImage> window_pictures;  // else one generated from the client size
  std::map<uint64_t, std::string> window_capture_errors;
  std::chrono::milliseconds window_capture_delay{0};

  // A picture every pixel of which is (r, g, b, a).
  static RgbaImage solid(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
    RgbaImage img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
    for (size_t i = 0; i < img.pixels.size(); i += 4) {
      img.pixels[i] = r;
      img.pixels[i + 1] = g;
      img.pixels[i + 2] = b;
      img.pixels[i + 3] = a;
    }
    return img;
  }

  int monitor_captures() const {
    std::lock_guard lock(mu_);
    return monitor_captures_;
  }
  int window_captures() const {
    std::lock_guard lock(mu_);
    return window_captures_;
  }
  std::optional<std::string> last_monitor() const {
    std::lock_guard lock(mu_);
    return last_monitor_;
  }

  Result<ScreenPoint> cursor_position() override {
    if (!cursor) return err("no pointer on this screen");
    return *cursor;
  }
  Result<std::vector<ScreenMonitor>> monitors() override {
    if (monitors_error) return err(*monitors_error);
    return monitor_list;
  }
  // Like the real screen: finding the pointer's monitor lists the monitors.
  Result<ScreenMonitor> monitor_at(ScreenPoint p) override {
    if (monitors_error) return err(*monitors_error);
    for (const auto& m : monitor_list)
      if (p.x >= m.x && p.y >= m.y && p.x < m.x + static_cast<int64_t>(m.width) &&
          p.y < m.y + static_cast<int64_t>(m.height))
        return m;
    return err("no monitor contains (" + std::to_string(p.x) + ", " + std::to_string(p.y) + ")");
  }
  Result<RgbaImage> capture_monitor(const ScreenMonitor& monitor) override {
    {
      std::lock_guard lock(mu_);
      ++monitor_captures_;
      last_monitor_ = monitor.name;
    }
    if (monitor_capture_error) return err(*monitor_capture_error);
    return solid(monitor.width, monitor.height, 10, 20, 30);
  }
  Result<std::vector<WindowInfo>> windows() override {
    if (windows_error) return err(*windows_error);
    return window_list;
  }
  Result<RgbaImage> capture_window(const WindowInfo& window) override {
    {
      std::lock_guard lock(mu_);
      ++window_captures_;
    }
    if (window_capture_delay.count() > 0) std::this_thread::sleep_for(window_capture_delay);
    if (auto e = window_capture_errors.find(window.handle); e != window_capture_errors.end()) return err(e->second);
    if (auto p = window_pictures.find(window.handle); p != window_pictures.end()) return p->second;
    return solid(window.client_width.value_or(1), window.client_height.value_or(1), 200, 100, 50);
  }

 private:
  mutable std::mutex mu_;
  int monitor_captures_ = 0;
  int window_captures_ = 0;
  std::optional<std::string> last_monitor_;
};

}  // namespace dovize::platform
