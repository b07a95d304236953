// Windows with a transparent background (the notification card, the
// recording overlay) on a screen without a compositor. There an RGBA visual
// has nothing to blend with and the X server shows the transparent parts as
// black, so such a window keeps an ordinary visual instead and is cut to the
// shape of what its page draws: the page reports the boxes of its painted
// elements (with their corner radius) and the window's bounding shape
// becomes their union. Until the first report the window shows nothing.
#pragma once

#include <gtk/gtk.h>

#include <string_view>
#include <vector>

namespace dovize::platform::card_shape {

struct RoundedBox {
  int x = 0, y = 0, width = 0, height = 0;
  int radius = 0;  // clamped to half the shorter side
};
struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

// The boxes a report names: a JSON array of [x, y, width, height, radius]
// (CSS pixels, numbers); anything else in it is left out. At most 64 boxes.
std::vector<RoundedBox> parse_report(std::string_view json_text);

// Rows of rectangles covering the boxes, each rounded corner stepped row by
// row (a pixel belongs to it when its centre lies inside the corner circle).
std::vector<Rect> shape_rects(const std::vector<RoundedBox>& boxes);

// Whether a window with a transparent background gets a real alpha channel:
// the screen has an RGBA visual and a running compositor.
bool has_alpha_compositing(GdkScreen* screen);

// Sets the window's bounding shape to the rectangles (an empty list hides the
// whole window); the input shape is not touched.
void apply(GtkWidget* window, const std::vector<Rect>& rects);

// The page script that reports the painted boxes through the message
// handler "dovizeShape" whenever they change.
const char* reporter_script();

}  // namespace dovize::platform::card_shape
