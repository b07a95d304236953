// A real terminal for the tests that type or paste into one: xterm,
// xfce4-terminal (VTE, the widget of GNOME Terminal, Tilix and others), or
// mlterm (whose class no table of the program names), in a UTF-8 locale,
// whose shell reads one line and writes it to a file. In mlterm the line is
// read by readline, as an interactive shell reads it (Ctrl+V there inserts
// the next key as it is). Instead of the shell, a program of the test's may
// read the line (`line_reader`: run in the test's folder, it writes "win"
// with $WINDOWID once it reads, then the line to "line"). It is focused and
// made the active window as a window manager would, so that the
// focused-window record names it.
#pragma once

#include <optional>
#include <string>

#include "platform/x11/x11_harness.hpp"

namespace dovize::testing::x11 {

enum class TerminalProgram { xterm, xfce4_terminal, mlterm };

class Terminal {
 public:
  explicit Terminal(const Xvfb& xvfb, TerminalProgram program = TerminalProgram::xterm,
                    const std::optional<std::string>& line_reader = std::nullopt);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Gives it the focus again and makes it the active window.
  void focus();
  // The line its shell read (once Enter ended it), or nothing by the deadline.
  std::optional<std::string> line() const;
  // Whether `name` exists in its folder (a file a command would create).
  bool has_file(const std::string& name) const;
  const std::string& dir() const { return dir_; }
  unsigned long window() const { return window_; }

 private:
  const Xvfb& xvfb_;
  std::string dir_;
  std::optional<Child> term_;
  unsigned long window_ = 0;    // the window that takes the keys ($WINDOWID)
  unsigned long toplevel_ = 0;  // the window with the class, below the root
};

}  // namespace dovize::testing::x11
