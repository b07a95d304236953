// The focused window on X11: _NET_ACTIVE_WINDOW of the root (or the input
// focus when no window manager publishes it, unless the window manager's own
// window holds it), its WM_CLASS, title and _NET_WM_PID, the program from
// /proc/PID/exe, and whether that program is a terminal emulator
// (/proc/PID/fd).
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "platform/focused_window.hpp"

// Xlib's display, declared as Xlib does, so that this header brings in no
// Xlib macros.
typedef struct _XDisplay Display;

namespace dovize::platform {

class X11FocusedWindow final : public FocusedWindowSource {
 public:
  // Opens its own connection (nothing = $DISPLAY).
  static Result<std::unique_ptr<X11FocusedWindow>> open(const std::optional<std::string>& display = std::nullopt,
                                                        std::filesystem::path proc_root = "/proc");
  ~X11FocusedWindow() override;

  std::optional<uint64_t> foreground_window() override;
  bool no_window_focused() override;
  std::optional<FocusInfo> capture_focus_info(uint64_t window) override;
  // A program holds a pseudo-terminal when one of its open files is the
  // terminal multiplexer's master side; the window's process id is its
  // _NET_WM_PID, believed only for a window of this machine
  // (WM_CLIENT_MACHINE).
  WindowTraits window_traits(uint64_t window) override;

 private:
  X11FocusedWindow(Display* display, std::filesystem::path proc_root)
      : display_(display), proc_root_(std::move(proc_root)) {}
  // Where the keyboard focus is (under `mu_`).
  struct Focus {
    unsigned long active = 0;              // _NET_ACTIVE_WINDOW, 0 for none
    unsigned long input = 0;               // the input focus: a window, None, PointerRoot or the root
    bool below_pointer = false;            // a focus that follows the pointer has a window below it
    bool window_manager_holds_it = false;  // the input focus is a window of the window manager's
  };
  Focus focus_now();
  std::mutex mu_;
  Display* display_;
  std::filesystem::path proc_root_;
};

// Whether process `pid` has the master side of a pseudo-terminal open
// (/dev/ptmx), as read under `proc_root`; nothing when its open files cannot
// be read.
std::optional<bool> holds_pseudo_terminal(const std::filesystem::path& proc_root, uint32_t pid);

// The program name of an executable path: the last path part without any
// trailing ".exe" (removed repeatedly, case-sensitively).
std::string app_name_from_executable(const std::string& path);

}  // namespace dovize::platform
