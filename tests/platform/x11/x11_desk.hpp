// A test's private X server with the program's own connections to it, as
// the dictation opens them (its clipboard, the keyboard and the
// focused-window record), and the clipboard of another program: where the
// user copied from, or a program that reads the clipboard.
#pragma once

#include <memory>
#include <stdexcept>

#include "platform/linux/x11_clipboard.hpp"
#include "platform/linux/x11_focused_window.hpp"
#include "platform/linux/x11_keyboard.hpp"
#include "platform/x11/x11_harness.hpp"

namespace dovize::testing::x11 {

struct X11Desk {
  // `server_options`: more options of the X server (Xvfb).
  explicit X11Desk(const std::vector<std::string>& server_options = {}) : xvfb("640x480x24", server_options) {
    auto c = platform::X11Clipboard::open(xvfb.display());
    auto u = platform::X11Clipboard::open(xvfb.display());
    auto k = platform::X11Keyboard::open(xvfb.display());
    auto f = platform::X11FocusedWindow::open(xvfb.display());
    if (!c.ok() || !u.ok() || !k.ok() || !f.ok()) throw std::runtime_error("cannot open the X11 desktop");
    clipboard = std::move(*c);
    user_app = std::move(*u);
    keyboard = std::move(*k);
    focus = std::move(*f);
  }
  Xvfb xvfb;
  std::unique_ptr<platform::X11Clipboard> clipboard, user_app;
  std::unique_ptr<platform::X11Keyboard> keyboard;
  std::unique_ptr<platform::X11FocusedWindow> focus;
};

}  // namespace dovize::testing::x11
