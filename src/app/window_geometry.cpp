#include "app/window_geometry.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

namespace dovize::app {

int to_pixel(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int>(std::trunc(v));
}

platform::Point overlay_position(const platform::Rect& wa, double s) {
  double x = wa.x + (static_cast<double>(wa.width) - kOverlayWidth * s) / 2;
  double y = wa.y + static_cast<double>(wa.height) - kOverlayHeight * s;
  return {to_pixel(x), to_pixel(y)};
}

platform::Point agent_log_position(const platform::Rect& wa, double s) {
  double x = wa.x + (static_cast<double>(wa.width) - kOverlayWidth * s) / 2 + 80 * s - 180 * s;
  double y = wa.y + static_cast<double>(wa.height) - kOverlayHeight * s - 320 * s - 8 * s;
  return {to_pixel(x), to_pixel(y)};
}

namespace {
struct Kind {
  const char* name;
  bool detail;
  int height;
};
constexpr Kind kKinds[] = {
    {"warning", false, 160},
    {"ended", false, 160},
    {"microphone-error", true, 200},
    {"device-error", false, 200},
    {"sound-server-error", true, 200},
    {"permission-required", false, 200},
    {"microphone-permission-required", false, 200},
    {"asr-error", true, 200},
    {"asr-not-configured", false, 310},
    {"llm-not-configured", false, 310},
    {"llm-error", true, 200},
    {"agent-notify", true, 200},
    {"agent-notify-warning", true, 200},
    {"agent-notify-error", true, 200},
    {"task-busy", false, 136},
};
const Kind* find_kind(const std::string& kind) {
  for (const auto& k : kKinds)
    if (kind == k.name) return &k;
  return nullptr;
}
}  // namespace

std::pair<std::string, bool> notification_event_name(const std::string& kind) {
  const Kind* k = find_kind(kind);
  if (!k) return {"show-warning-notification", false};
  if (kind == "task-busy") return {"show-task-busy", false};
  return {"show-" + kind + "-notification", k->detail};
}

platform::Size notification_size(const std::string& kind) {
  const Kind* k = find_kind(kind);
  return {kNotificationWidth, k ? k->height : 200};
}

NotificationPlacement notification_placement(platform::Point overlay, const std::string& kind, double s) {
  auto logical = notification_size(kind);
  double w = logical.width * s;
  double h = logical.height * s;
  double x = overlay.x + 80 * s - w / 2;
  double y = overlay.y + 15 * s - h - 16 * s;
  return {{to_pixel(x), to_pixel(y)}, {to_pixel(w), to_pixel(h)}};
}

bool main_window_below_minimum(int width, int height, double s) {
  return width / s < kMainMinWidth || height / s < kMainMinHeight;
}

}  // namespace dovize::app
