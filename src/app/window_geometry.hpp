// Where the small windows go: the recording overlay at the bottom centre of
// the work area, the notification card just above it, the agent log above
// that, and the main window's minimum size. Pure arithmetic in physical
// pixels over a monitor's work area and scale factor.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/shell.hpp"

namespace dovize::app {

inline constexpr double kOverlayWidth = 160;
inline constexpr double kOverlayHeight = 70;
inline constexpr platform::Point kParkedPosition{-10000, -10000};
inline constexpr int kNotificationWidth = 420;
inline constexpr double kMainMinWidth = 1200;
inline constexpr double kMainMinHeight = 780;

// Truncates toward zero, saturating at the 32-bit range; NaN gives 0.
int to_pixel(double v);

platform::Point overlay_position(const platform::Rect& work_area, double scale);
platform::Point agent_log_position(const platform::Rect& work_area, double scale);

// The page event of a notification kind and whether it carries the detail text.
std::pair<std::string, bool> notification_event_name(const std::string& kind);
// Logical size of the notification window for a kind: its height, taller
// for a detail text that needs more lines than that height shows (up to a
// limit; the page scrolls what is longer still), so that no notice is cut.
platform::Size notification_size(const std::string& kind, std::string_view detail = {});

struct NotificationPlacement {
  platform::Point position;  // physical
  platform::Size size;       // physical
};
// `overlay` is the overlay's physical position (already replaced by where it
// would stand when it is parked).
NotificationPlacement notification_placement(platform::Point overlay, const std::string& kind, double scale,
                                             std::string_view detail = {});

// True when a physical size at `scale` is below the main window's minimum.
bool main_window_below_minimum(int width, int height, double scale);

}  // namespace dovize::app
