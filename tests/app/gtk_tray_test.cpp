// The tray of the GTK shell under a private Xvfb with openbox and a private
// D-Bus bus: without a tray host the main window's close button minimises
// it (the window manager shows it iconic); once a StatusNotifierHost shows
// the icon the close button hides it, a left click on the icon brings it
// back and a right click opens the tray menu 88 pixels above the click.
#include "app/run.hpp"
#include "app/tray_menu.hpp"
#include "app/window_events.hpp"
#include "core/log.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/linux_tray.hpp"
#include "gtk_tray_session.hpp"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace dovize {
namespace {

using testing::wait_until;

// openbox on the test display, ready once it owns the WM selection.
class Openbox {
 public:
  // The child gets the test's own environment, so openbox finds its display through the DISPLAY
  // that TraySession has set. Construct it after the session, and let it go before the session
  // does.
  explicit Openbox(const std::string& display) {
    std::string display_arg = display;
    std::vector<std::string> args{"openbox", "--sm-disable"};
    std::vector<char*> argv;
    // argv holds pointers into the strings of `args`, so `args` must not grow or change until the
    // spawn call has returned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // posix_spawnp reports failure by its return value and may leave `pid_` unspecified, so it is
    // put back to -1 for started() and the destructor.
    if (posix_spawnp(&pid_, "openbox", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Openbox() {
    // The guard matters beyond tidiness: kill(-1, SIGTERM) would signal every process the user may
    // signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Reaps the child and blocks until openbox has exited, so the Xvfb of the session, declared
      // earlier in the test, is still up while it shuts down.
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// A second X connection of the test: what the window manager sees.
class XView {
 public:
  // XOpenDisplay gives null when the display can't be reached. The other methods use `dpy_`
  // unchecked, so ok() has to be asserted first.
  explicit XView(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
  ~XView() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

  // A window manager announces itself by owning the selection WM_S0 of screen 0. This takes no
  // lock; the test calls it before the driver thread starts.
  bool wm_ready() {
    Atom wm = XInternAtom(dpy_, "WM_S0", False);
    return XGetSelectionOwner(dpy_, wm) != None;
  }

  // The managed client window whose title is `title`.
  Window client(const std::string& title) {
    // client(), wm_state() and send_delete() share one connection, and each holds the lock for its
    // whole exchange with the server.
    std::lock_guard lock(m_);
    Atom list = XInternAtom(dpy_, "_NET_CLIENT_LIST", False);
    Atom type;
    int format;
    unsigned long n = 0, rest = 0;
    unsigned char* data = nullptr;
    Window found = None;
    // The length counts 32-bit units, so at most 1024 windows are read. A root window without the
    // property still gives Success but leaves `data` null, hence both checks.
    if (XGetWindowProperty(dpy_, DefaultRootWindow(dpy_), list, 0, 1024, False, XA_WINDOW, &type, &format, &n, &rest,
                           &data) == Success &&
        data) {
      // Xlib hands out items of format 32 as an array of longs, whatever the size of long, which
      // is why the cast to Window fits.
      auto* windows = reinterpret_cast<Window*>(data);
      for (unsigned long i = 0; i < n && found == None; ++i) {
        char* name = nullptr;
        if (XFetchName(dpy_, windows[i], &name) && name) {
          if (title == name) found = windows[i];
          XFree(name);
        }
      }
      XFree(data);
    }
    return found;
  }

  // WM_STATE: 0 withdrawn, 1 normal, 3 iconic; -1 without the property.
  long wm_state(Window w) {
    std::lock_guard lock(m_);
    Atom prop = XInternAtom(dpy_, "WM_STATE", False);
    Atom type;
    int format;
    unsigned long n = 0, rest = 0;
    unsigned char* data = nullptr;
    long state = -1;
    // The property's type is the atom WM_STATE itself. It holds two items, the state and the icon
    // window, and just the first is used.
    if (XGetWindowProperty(dpy_, w, prop, 0, 2, False, prop, &type, &format, &n, &rest, &data) == Success && data) {
      if (n >= 1) state = reinterpret_cast<long*>(data)[0];
      XFree(data);
    }
    return state;
  }

  // What the close button of the frame sends.
  void send_delete(Window w) {
    std::lock_guard lock(m_);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the message to the client that created the
    // window, so the window manager takes no part in it.
    XSendEvent(dpy_, w, False, NoEventMask, &e);
    XFlush(dpy_);
  }

 private:
  Display* dpy_;
  std::mutex m_;
};

// The session comes first because the shell, the tray and openbox all depend on its variables, and
// locals are destroyed in reverse order, so it also goes last.
TEST(GtkTray, CloseMinimisesWithoutATrayHostAndHidesWithOne) {
  testing::TraySession session;
  auto& x = session.x;
  auto& bus = session.bus;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";

  Openbox wm(x.display());
  ASSERT_TRUE(wm.started());
  XView view(x.display());
  ASSERT_TRUE(view.ok());
  // Without this wait the main window could be mapped before anything manages it, and the WM_STATE
  // checks below would have nothing to read.
  ASSERT_TRUE(wait_until([&] { return view.wm_ready(); })) << "openbox did not take the display";

  int argc = 1;
  char name[] = "gtk_tray_test";
  char* argv_storage[] = {name, nullptr};
  char** argv = argv_storage;
  auto created = platform::GtkShell::create(&argc, &argv, {});
  ASSERT_TRUE(created) << created.error();
  auto shell = *created;
  platform::LinuxTrayOptions tray_options;
  tray_options.bus_address = bus.address();
  auto tray = platform::make_linux_tray(shell, tray_options);
  shell->set_tray(tray);
  platform::AppHandle app(shell);
  shell->set_window_event_handler([app](platform::WindowEvent& e) { app::handle_window_event(app, e); });

  std::vector<platform::WindowSpec> specs;
  for (const auto& s : app::default_windows())
    if (s.label == "main" || s.label == "tray-menu") specs.push_back(s);
  ASSERT_EQ(specs.size(), 2u);
  // Index 0 is the main window only as long as default_windows() lists it before the tray menu.
  // The title is set to a text of its own so that client() can find the window by it.
  specs[0].title = "Dovize tray test main";
  specs[0].decorations = true;
  for (const auto& s : specs) ASSERT_TRUE(shell->create_window(s));

  // The capture has to exist before the icon is created, or the line about the missing host would
  // be missed.
  log::ScopedCapture capture;
  ASSERT_TRUE(app::create_tray_icon(app));
  EXPECT_FALSE(tray->has_host());
  EXPECT_TRUE(
      capture.contains("[Tray] no tray host: no StatusNotifierWatcher on the session bus; no X system tray; "
                       "closing the main window minimises it until a tray host appears"));

  // Written on the driver thread and read after run_with_driver() has joined it, so it needs no
  // lock. It stays empty when the watchdog ends the loop; the exit code 3 then tells.
  std::string failure;
  int code = testing::run_with_driver(shell, [&] {
    auto fail = [&](std::string what) {
      failure = std::move(what);
      shell->exit(1);
    };
    auto main = shell->window("main");
    auto menu = shell->window("tray-menu");
    if (!main->show()) return fail("show failed");
    Window client = None;
    if (!wait_until(
            [&] { return (client = view.client("Dovize tray test main")) != None && view.wm_state(client) == 1; }))
      return fail("the main window was never managed as normal");

    // 1. No tray host: the close button minimises and the window stays.
    view.send_delete(client);
    // Both sides must agree: the window manager says iconic and the shell says minimised.
    if (!wait_until([&] { return view.wm_state(client) == 3 && main->is_minimized(); }))
      return fail("the main window was not minimised; WM_STATE " + std::to_string(view.wm_state(client)));
    if (!capture.contains("Main window minimized: no tray host")) return fail("no minimise line");
    // A minimised window still counts as visible to the shell; that sets this case apart from the
    // hidden window of step 2.
    if (shell->window("main") == nullptr || !main->is_visible()) return fail("the main window went away");

    // 2. A host appears: the icon registers and the close button hides.
    testing::TestWatcher watcher(bus.address(), true);
    if (!watcher.error().empty()) return fail(watcher.error());
    if (!wait_until([&] { return watcher.registrations().size() == 1 && tray->has_host(); }))
      return fail("the icon never reached the watcher");
    auto service = watcher.registrations()[0].service;
    (void)main->show();
    (void)main->unminimize();
    if (!wait_until([&] { return view.wm_state(client) == 1 && !main->is_minimized(); }))
      return fail("the main window was not restored");
    view.send_delete(client);
    // The state after hiding may be 0 or -1, depending on whether the property was reset or
    // removed, so the check just rules out normal.
    if (!wait_until([&] { return !main->is_visible() && view.wm_state(client) != 1; }))
      return fail("the main window was not hidden");
    if (!capture.contains("Main window hidden to tray")) return fail("no hidden line");

    // 3. The host's left click brings it back; a right click opens the menu.
    if (auto e = watcher.call_item(service, "Activate", 640, 880); !e.empty()) return fail(e);
    if (!wait_until([&] { return main->is_visible() && view.wm_state(client) == 1; }))
      return fail("a left click did not show the main window");
    if (auto e = watcher.call_item(service, "ContextMenu", 300, 500); !e.empty()) return fail(e);
    // The click was at (300, 500), so the menu belongs at y = 500 - 88 = 412 with x unchanged.
    if (!wait_until([&] { return menu->is_visible() && menu->position() == platform::Point{300, 412}; }))
      return fail("the tray menu is not at (300, 412): " + std::to_string(menu->position().x) + "," +
                  std::to_string(menu->position().y));
    // The same call again works as a toggle: the open menu closes.
    if (auto e = watcher.call_item(service, "ContextMenu", 300, 500); !e.empty()) return fail(e);
    if (!wait_until([&] { return !menu->is_visible(); })) return fail("a second right click left the menu open");
    watcher.stop();
    if (!wait_until([&] { return !tray->has_host(); })) return fail("the host never went away");
    shell->exit(0);
  });
  EXPECT_EQ(code, 0) << failure;
  EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace dovize
