#include "platform/x11/x11_terminal.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace dovize::testing::x11 {
namespace {

using namespace std::chrono_literals;

std::optional<std::string> read_text(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  std::string out;
  char buf[256];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

std::optional<std::string> wait_text(const std::string& path) {
  const auto deadline = SteadyClock::now() + kDeadline;
  while (SteadyClock::now() < deadline) {
    if (auto text = read_text(path)) return text;
    std::this_thread::sleep_for(20ms);
  }
  return read_text(path);
}

bool g_failed = false;
int note_error(Display*, XErrorEvent*) {
  g_failed = true;
  return 0;
}

// The ancestor of `w` just below the root: where the program puts its class.
Window toplevel_of(Display* d, Window w) {
  while (true) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return w;
    if (children) XFree(children);
    if (parent == root || parent == 0) return w;
    w = parent;
  }
}

}  // namespace

Terminal::Terminal(const Xvfb& xvfb, TerminalProgram program, const std::optional<std::string>& line_reader)
    : xvfb_(xvfb) {
  char tmpl[] = "/tmp/dovize-terminal-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  const std::string script = line_reader
                                 ? "cd " + dir_ + " && exec " + *line_reader
                                 : "echo $WINDOWID > " + dir_ + "/win; cd " + dir_ +
                                       "; IFS= read -r line; printf '%s' \"$line\" > line.tmp && mv line.tmp line";
  std::vector<std::string> env{xvfb.env(), "LC_ALL=C.UTF-8"};
  std::vector<std::string> argv;
  if (program == TerminalProgram::xterm) {
    argv = {"xterm", "-geometry", "80x10+0+0", "-e", "sh", "-c", script};
  } else if (program == TerminalProgram::mlterm) {
    // Its settings folder in the test's; bash's `read -e` reads the line
    // with readline.
    std::filesystem::create_directories(dir_ + "/home");
    env.push_back("HOME=" + dir_ + "/home");
    std::string readline_script = script;
    if (!line_reader) readline_script.replace(readline_script.find("read -r"), 7, "read -e -r");
    argv = {"mlterm", "-g", "80x10+0+0", "-e", "bash", "--norc", "--noprofile", "-c", readline_script};
  } else {
    // Its own instance (no server over the session bus), with its settings
    // in the test's folder and no session bus to reach.
    std::filesystem::create_directories(dir_ + "/home");
    env.insert(env.end(), {"HOME=" + dir_ + "/home", "XDG_CONFIG_HOME=" + dir_ + "/home/.config",
                           "DBUS_SESSION_BUS_ADDRESS=unix:path=" + dir_ + "/no-bus", "NO_AT_BRIDGE=1"});
    argv = {"xfce4-terminal", "--disable-server", "--geometry", "80x10+0+0", "-x", "sh", "-c", script};
  }
  term_.emplace(argv, env, false);
  // The shell's echo may be caught between creating the file and its line.
  std::optional<std::string> win;
  const auto deadline = SteadyClock::now() + kDeadline;
  while (!(win = read_text(dir_ + "/win")) || win->empty() || win->back() != '\n') {
    if (SteadyClock::now() > deadline) throw std::runtime_error(argv[0] + " did not start");
    std::this_thread::sleep_for(20ms);
  }
  if (*win == "\n") throw std::runtime_error(argv[0] + " names no window");
  window_ = std::stoul(*win);
  focus();
}

Terminal::~Terminal() {
  term_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// The shell names the window before the terminal has mapped it, and focusing
// an unmapped window is an error (which Xlib's default handler answers by
// ending the program): wait until it is viewable and holds the focus.
void Terminal::focus() {
  Display* d = XOpenDisplay(xvfb_.display().c_str());
  if (!d) throw std::runtime_error("no display");
  auto* previous = XSetErrorHandler(note_error);
  const Window w = static_cast<Window>(window_);
  const auto deadline = SteadyClock::now() + kDeadline;
  bool focused = false;
  while (!focused && SteadyClock::now() < deadline) {
    XWindowAttributes attrs{};
    g_failed = false;
    if (XGetWindowAttributes(d, w, &attrs) && attrs.map_state == IsViewable) {
      XSetInputFocus(d, w, RevertToPointerRoot, CurrentTime);
      XSync(d, False);
      Window holder = 0;
      int revert = 0;
      XGetInputFocus(d, &holder, &revert);
      focused = !g_failed && holder == w;
    }
    if (!focused) std::this_thread::sleep_for(20ms);
  }
  if (focused) {
    toplevel_ = toplevel_of(d, w);
    const long active = static_cast<long>(toplevel_);
    XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&active), 1);
    XSync(d, False);
  }
  XSetErrorHandler(previous);
  XCloseDisplay(d);
  if (!focused) throw std::runtime_error("the terminal did not take the focus");
}

std::optional<std::string> Terminal::line() const { return wait_text(dir_ + "/line"); }

bool Terminal::has_file(const std::string& name) const { return read_text(dir_ + "/" + name).has_value(); }

}  // namespace dovize::testing::x11
