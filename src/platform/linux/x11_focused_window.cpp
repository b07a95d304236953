#include "platform/linux/x11_focused_window.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include "core/log.hpp"
#include "platform/detail/utf.hpp"
#include "platform/linux/x11_support.hpp"

namespace dovize::platform {
namespace {

constexpr size_t kTitleUnits = 511;
constexpr size_t kClassUnits = 255;

std::optional<std::string> non_empty_cut(std::optional<std::string> s, size_t units) {
  if (!s || s->empty()) return std::nullopt;
  std::string cut = utf::cut_to_utf16_units(*s, units);
  if (cut.empty()) return std::nullopt;
  return cut;
}

// The class part of WM_CLASS ("instance\0class\0"), which names the
// program's windows.
std::optional<std::string> window_class_of(Display* d, Window window) {
  auto cls = x11::read_property(d, window, XA_WM_CLASS);
  if (!cls || cls->format != 8) return std::nullopt;
  std::string raw(cls->data.begin(), cls->data.end());
  size_t nul = raw.find('\0');
  std::string klass = nul == std::string::npos ? std::string() : raw.substr(nul + 1);
  if (size_t end = klass.find('\0'); end != std::string::npos) klass.resize(end);
  return non_empty_cut(x11::latin1_to_utf8({klass.begin(), klass.end()}), kClassUnits);
}

// Whether the window's program runs here: a window shown from another
// machine names a process id of that machine. A window that does not say
// where it runs counts as local.
bool runs_on_this_machine(Display* d, Window window) {
  auto machine = x11::text_property(d, window, XA_WM_CLIENT_MACHINE);
  if (!machine || machine->empty()) return true;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return true;
  auto short_name = [](std::string_view n) { return n.substr(0, n.find('.')); };
  return *machine == host || short_name(*machine) == short_name(host);
}

}  // namespace

std::optional<bool> holds_pseudo_terminal(const std::filesystem::path& proc_root, uint32_t pid) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(proc_root / std::to_string(pid) / "fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
    if (!link_ec && (target == "/dev/ptmx" || target == "/dev/pts/ptmx")) return true;
  }
  if (ec) return std::nullopt;
  return false;
}

std::string app_name_from_executable(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  while (name.size() >= 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
  return name;
}

Result<std::unique_ptr<X11FocusedWindow>> X11FocusedWindow::open(const std::optional<std::string>& display,
                                                                 std::filesystem::path proc_root) {
  DOVIZE_TRY_ASSIGN(Display * d, x11::open_display(display));
  return std::unique_ptr<X11FocusedWindow>(new X11FocusedWindow(d, std::move(proc_root)));
}

X11FocusedWindow::~X11FocusedWindow() { x11::close_display(display_); }

X11FocusedWindow::Focus X11FocusedWindow::focus_now() {
  Display* d = display_;
  const Window root = DefaultRootWindow(d);
  Focus out;
  if (auto p = x11::read_property(d, root, x11::atom(d, "_NET_ACTIVE_WINDOW")); p && p->format == 32 && p->items() >= 1)
    if (uint32_t w = p->as_u32()[0]; w != None) out.active = w;
  int revert = 0;
  XGetInputFocus(d, &out.input, &revert);
  if (out.input == PointerRoot || out.input == root) {
    // The keys go to the window below the pointer.
    Window r = None, child = None;
    int rx, ry, wx, wy;
    unsigned mask;
    out.below_pointer = XQueryPointer(d, root, &r, &child, &rx, &ry, &wx, &wy, &mask) && child != None;
  } else if (out.input != None && !out.active) {
    // With nothing active a window manager gives the focus to a window of
    // its own: the one it names as its check window (which names itself
    // too), or another window of the same connection.
    const Atom check = x11::atom(d, "_NET_SUPPORTING_WM_CHECK");
    if (auto p = x11::read_property(d, root, check); p && p->format == 32 && p->items() >= 1) {
      const Window wm = p->as_u32()[0];
      auto own = x11::read_property(d, wm, check);
      if (wm != None && own && own->format == 32 && own->items() >= 1 && own->as_u32()[0] == wm)
        out.window_manager_holds_it = x11::client_part(d, out.input) == x11::client_part(d, wm);
    }
  }
  return out;
}

std::optional<uint64_t> X11FocusedWindow::foreground_window() {
  std::lock_guard lock(mu_);
  const Focus focus = focus_now();
  if (focus.active) return focus.active;
  if (focus.input == None || focus.input == PointerRoot || focus.input == DefaultRootWindow(display_) ||
      focus.window_manager_holds_it)
    return std::nullopt;
  return focus.input;
}

bool X11FocusedWindow::no_window_focused() {
  std::lock_guard lock(mu_);
  const Focus focus = focus_now();
  if (focus.active) return false;
  if (focus.input == None || focus.window_manager_holds_it) return true;
  if (focus.input == PointerRoot || focus.input == DefaultRootWindow(display_)) return !focus.below_pointer;
  return false;
}

std::optional<FocusInfo> X11FocusedWindow::capture_focus_info(uint64_t window_value) {
  std::lock_guard lock(mu_);
  const Window window = static_cast<Window>(window_value);
  FocusInfo info;
  info.window_id = static_cast<uint32_t>(window_value & 0xFFFFFFFFu);

  std::optional<std::string> title = x11::text_property(display_, window, x11::atom(display_, "_NET_WM_NAME"));
  if (!title || title->empty()) title = x11::text_property(display_, window, XA_WM_NAME);
  info.window_title = non_empty_cut(title, kTitleUnits);

  info.window_class = window_class_of(display_, window);

  const uint32_t pid = x11::stated_process(display_, window);
  if (pid == 0) {
    log::warn("[FocusInfo] Failed to get process ID");
    return std::nullopt;
  }
  info.app_pid = pid;

  const auto proc = proc_root_ / std::to_string(pid);
  std::error_code ec;
  if (!std::filesystem::is_directory(proc, ec)) {
    log::warn("[FocusInfo] Failed to open process: {}", ec ? ec.message() : std::system_category().message(ESRCH));
    return std::nullopt;
  }
  auto exe = std::filesystem::read_symlink(proc / "exe", ec);
  if (ec) {
    log::warn("[FocusInfo] Failed to get executable path: {}", ec.message());
    info.app_name = "Unknown";
    info.app_executable = "";
  } else {
    info.app_executable = exe.string();
    info.app_name = app_name_from_executable(exe.string());
  }
  return info;
}

WindowTraits X11FocusedWindow::window_traits(uint64_t window_value) {
  std::lock_guard lock(mu_);
  const Window window = static_cast<Window>(window_value);
  x11::ErrorTrap trap(display_);  // the window may be gone
  WindowTraits traits;
  traits.window_class = window_class_of(display_, window);
  if (const uint32_t pid = x11::stated_process(display_, window); pid != 0 && runs_on_this_machine(display_, window))
    if (const auto terminal = holds_pseudo_terminal(proc_root_, pid))
      traits.program = *terminal ? WindowProgram::terminal : WindowProgram::no_terminal;
  (void)trap.finish();
  return traits;
}

}  // namespace dovize::platform
