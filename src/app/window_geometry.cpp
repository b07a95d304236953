/*
 * Turns work areas, scale factors and notification kinds into window positions and sizes. Logical
 * constants are multiplied by the scale, the sums stay in double, and to_pixel converts only the
 * end result. A table of kinds supplies the event name and base height; notification_size may
 * raise that height for a long detail text, and notification_placement builds on the result.
 */
#include "app/window_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace dovize::app {

int to_pixel(double v) {
  // NaN is caught first because it fails both range tests below, and casting it, or a value beyond
  // the range, to int is undefined.
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int>(std::trunc(v));
}

// For a 1920x1080 area at the origin and scale 1, x is (1920 - 160) / 2 = 880 and y is 1080 - 70 =
// 1010.
platform::Point overlay_position(const platform::Rect& wa, double s) {
  double x = wa.x + (static_cast<double>(wa.width) - kOverlayWidth * s) / 2;
  double y = wa.y + static_cast<double>(wa.height) - kOverlayHeight * s;
  return {to_pixel(x), to_pixel(y)};
}

platform::Point agent_log_position(const platform::Rect& wa, double s) {
  // The 80 is half the overlay's width, so the left edge lies 180 left of the overlay's centre:
  // 880 + 80 - 180 = 780 in the example above, with y at 1080 - 70 - 320 - 8 = 682.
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
    {"history-waiting", true, 200},
    {"history-saved", true, 200},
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
  // This event has no "-notification" suffix, so it is answered before the general form, which
  // turns "asr-error" into "show-asr-error-notification".
  if (kind == "task-busy") return {"show-task-busy", false};
  return {"show-" + kind + "-notification", k->detail};
}

namespace {

// The page's message lines: about 48 narrow characters to a line of the
// card's width, a wide character (CJK, most of what takes three or four
// bytes in UTF-8) counting as two; each line break starts a line.
constexpr int kNarrowPerLine = 48;
constexpr int kLineHeight = 18;
// Lines of detail every kind's own height already shows (beside its title
// and buttons), and the tallest the window grows to.
constexpr int kLinesShown = 3;
constexpr int kTallest = 520;

int detail_lines(std::string_view text) {
  int lines = 0;
  int units = 0;
  // Rounds up to whole lines, with an empty line counting as one: 100 units give (100 + 47) / 48 =
  // 3.
  auto end_line = [&] {
    lines += std::max(1, (units + kNarrowPerLine - 1) / kNarrowPerLine);
    units = 0;
  };
  for (unsigned char c : text) {
    if (c == '\n') {
      // UTF-8 continuation bytes are skipped, so a character is counted once, by its first byte:
      // 0xC3 adds 1 and 0xE4 adds 2.
      end_line();
    } else if ((c & 0xC0) != 0x80) {
      units += c >= 0xE0 ? 2 : 1;
    }
  }
  // The last line has no break after it and is closed here.
  end_line();
  return lines;
}

}  // namespace

platform::Size notification_size(const std::string& kind, std::string_view detail) {
  const Kind* k = find_kind(kind);
  int height = k ? k->height : 200;
  if (k && k->detail && !detail.empty()) {
    const int extra = detail_lines(detail) - kLinesShown;
    // Ten lines on a base of 200 give 200 + 7 * 18 = 326; thirty would give 686 and stop at 520.
    // The outer max keeps the limit from shrinking a base height.
    if (extra > 0) height = std::max(height, std::min(kTallest, height + extra * kLineHeight));
  }
  return {kNotificationWidth, height};
}

NotificationPlacement notification_placement(platform::Point overlay, const std::string& kind, double s,
                                             std::string_view detail) {
  auto logical = notification_size(kind, detail);
  double w = logical.width * s;
  double h = logical.height * s;
  // With the overlay at (880, 1010), scale 1 and height 200, the card is centred on the overlay at
  // x = 880 + 80 - 210 = 750, and y is 1010 + 15 - 200 - 16 = 809.
  double x = overlay.x + 80 * s - w / 2;
  double y = overlay.y + 15 * s - h - 16 * s;
  return {{to_pixel(x), to_pixel(y)}, {to_pixel(w), to_pixel(h)}};
}

bool main_window_below_minimum(int width, int height, double s) {
  // The size is taken back to logical pixels first: 1500 wide at scale 1.25 is exactly 1200, which
  // is not below.
  return width / s < kMainMinWidth || height / s < kMainMinHeight;
}

}  // namespace dovize::app
