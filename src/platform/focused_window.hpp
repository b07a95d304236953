// Which window holds the keyboard focus, and who owns it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/focus_info.hpp"

namespace dovize::platform {

// What is known of a window's program on this machine.
enum class WindowProgram {
  unknown,   // not looked at: it runs elsewhere, states no process, or its files cannot be read
  terminal,  // it holds the master side of a pseudo-terminal: a terminal emulator, whatever its class
  no_terminal,
};

// What a text delivery needs to know of a window before it sends a key
// that may be a command there.
struct WindowTraits {
  std::optional<std::string> window_class;  // the class part of its class hint
  WindowProgram program = WindowProgram::unknown;
  bool operator==(const WindowTraits&) const = default;
};

class FocusedWindowSource {
 public:
  virtual ~FocusedWindowSource() = default;
  // The window in the foreground now, or nothing (none has the focus, or the
  // window manager's own window holds it).
  virtual std::optional<uint64_t> foreground_window() = 0;
  // Whether keys sent now would reach no window: none has the keyboard
  // focus, or only the window manager's own, and where the focus follows the
  // pointer none is below it.
  virtual bool no_window_focused() = 0;
  // The record of `window`, or nothing when it cannot be read; problems are
  // logged, never returned. Safe to call from any thread.
  virtual std::optional<FocusInfo> capture_focus_info(uint64_t window) = 0;
  // The traits of `window`; what cannot be read stays unknown (no class, no
  // terminal). Safe to call from any thread.
  virtual WindowTraits window_traits(uint64_t window) = 0;
};

}  // namespace dovize::platform
