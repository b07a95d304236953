// Small X11 requests that tests send from outside the application, kept out
// of the test sources so that Xlib's macros stay away from them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace dovize::testing::x11 {

// The number of input shape rectangles of a window; -1 when the display
// cannot be opened.
int input_rectangles(const std::string& display, unsigned long window);

// Asks for a window to be closed twice over one connection, so that the
// X server delivers them in this order: through the window manager
// (_NET_CLOSE_WINDOW to the root window, as a pager does; the manager may
// refuse it for windows it does not let the user close) and then with
// WM_DELETE_WINDOW sent straight to the window, as a window manager does.
bool request_close(const std::string& display, unsigned long window);

// A press of the primary button at (x, y) through XTest, `while_down` run
// while it is held, then the pointer moved by (dx, dy) in steps and the
// button released, as a user dragging a title bar does.
bool drag_with_primary_button(const std::string& display, int x, int y, int dx, int dy,
                              const std::function<void()>& while_down);

// A press (`down`) or release of the key named `keysym` ("Alt_R") through
// XTest, by its keycode on the server's keymap.
bool fake_key(const std::string& display, const std::string& keysym, bool down);

// The pixels of a window as the X server holds them, RGBA row by row; a
// window without an alpha channel reads as opaque, except outside its
// bounding shape when it has one, which reads as transparent.
struct WindowPixels {
  int width = 0, height = 0, depth = 0;
  std::vector<std::uint8_t> rgba;
};
std::optional<WindowPixels> window_pixels(const std::string& display, unsigned long window);

}  // namespace dovize::testing::x11
