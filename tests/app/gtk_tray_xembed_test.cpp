// The XEmbed fallback of the GTK shell's tray under a private Xvfb: with no
// StatusNotifierWatcher on the (private) session bus and a small X system
// tray manager of the test owning `_NET_SYSTEM_TRAY_S0`, the icon asks to be
// docked, counts as hosted once embedded, and its button events reach the
// icon's handler: a right click opens the tray menu above the click, a left
// click shows the main window, a press alone changes nothing.
#include "app/run.hpp"
#include "plugins/plugin_commands.hpp"
#include "app/tray_menu.hpp"
#include "app/window_events.hpp"
#include "core/log.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/linux_tray.hpp"
#include "gtk_tray_session.hpp"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <poll.h>

namespace dovize {
namespace {

using testing::wait_until;

// The manager side of the system tray protocol, just enough to dock and
// embed one icon.
class TestTrayManager {
 public:
  // Where the tray sits on the screen (no window manager moves it).
  // Bottom right, clear of the main window (placed at the top left) and of
  // the menu (placed above the click).
  static constexpr int kTrayX = 1240;
  static constexpr int kTrayY = 860;

  explicit TestTrayManager(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    if (!dpy_) return;
    root_ = DefaultRootWindow(dpy_);
    window_ = XCreateSimpleWindow(dpy_, root_, kTrayX, kTrayY, 40, 40, 0, 0, 0);
    XSelectInput(dpy_, window_, StructureNotifyMask | SubstructureNotifyMask);
    selection_ = XInternAtom(dpy_, "_NET_SYSTEM_TRAY_S0", False);
    opcode_ = XInternAtom(dpy_, "_NET_SYSTEM_TRAY_OPCODE", False);
    xembed_ = XInternAtom(dpy_, "_XEMBED", False);
    // Icons use the default visual, so they need not be made again.
    long visual = static_cast<long>(XVisualIDFromVisual(DefaultVisual(dpy_, DefaultScreen(dpy_))));
    XChangeProperty(dpy_, window_, XInternAtom(dpy_, "_NET_SYSTEM_TRAY_VISUAL", False), XA_VISUALID, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&visual), 1);
    XSetSelectionOwner(dpy_, selection_, window_, CurrentTime);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = root_;
    e.xclient.message_type = XInternAtom(dpy_, "MANAGER", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = CurrentTime;
    e.xclient.data.l[1] = static_cast<long>(selection_);
    e.xclient.data.l[2] = static_cast<long>(window_);
    XSendEvent(dpy_, root_, False, StructureNotifyMask, &e);
    XFlush(dpy_);
  }
  ~TestTrayManager() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool owns_selection() const { return dpy_ && XGetSelectionOwner(dpy_, selection_) == window_; }

  // Waits for SYSTEM_TRAY_REQUEST_DOCK; the icon's window or None.
  Window wait_for_dock_request(std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      while (XPending(dpy_)) {
        XEvent e;
        XNextEvent(dpy_, &e);
        if (e.type == ClientMessage && e.xclient.message_type == opcode_ && e.xclient.data.l[1] == 0)
          return static_cast<Window>(e.xclient.data.l[2]);
      }
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      poll(&p, 1, 50);
    }
    return None;
  }

  // Reparents the icon into the tray and tells it so; false when the
  // window is gone (the icon made a new one).
  bool embed(Window icon) {
    XSync(dpy_, False);
    Window r, parent, *kids = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy_, icon, &r, &parent, &kids, &n)) return false;
    if (kids) XFree(kids);
    XReparentWindow(dpy_, icon, window_, 0, 0);
    XResizeWindow(dpy_, icon, 32, 32);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = icon;
    e.xclient.message_type = xembed_;
    e.xclient.format = 32;
    e.xclient.data.l[0] = CurrentTime;
    e.xclient.data.l[1] = 0;  // XEMBED_EMBEDDED_NOTIFY
    e.xclient.data.l[2] = 0;
    e.xclient.data.l[3] = static_cast<long>(window_);
    e.xclient.data.l[4] = 0;
    XSendEvent(dpy_, icon, False, NoEventMask, &e);
    XMapWindow(dpy_, icon);
    XMapWindow(dpy_, window_);
    XSync(dpy_, False);
    return true;
  }

  // A real click of the pointer at root position (x, y): press, release.
  void click(unsigned int button, int x, int y, bool release = true) {
    XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), x, y, CurrentTime);
    XTestFakeButtonEvent(dpy_, button, True, CurrentTime);
    if (release) XTestFakeButtonEvent(dpy_, button, False, CurrentTime);
    XSync(dpy_, False);
  }
  void release(unsigned int button) {
    XTestFakeButtonEvent(dpy_, button, False, CurrentTime);
    XSync(dpy_, False);
  }

 private:
  Display* dpy_ = nullptr;
  Window root_ = None;
  Window window_ = None;
  Atom selection_ = None;
  Atom opcode_ = None;
  Atom xembed_ = None;
};

TEST(GtkTrayXEmbed, AnXSystemTrayHostsTheIconWhenNoStatusNotifierHostRuns) {
  testing::TraySession session;
  auto& x = session.x;
  auto& bus = session.bus;  // no watcher on it
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";

  TestTrayManager manager(x.display());
  ASSERT_TRUE(manager.owns_selection());

  int argc = 1;
  char name[] = "gtk_tray_xembed_test";
  char* argv_storage[] = {name, nullptr};
  char** argv = argv_storage;
  auto created = platform::GtkShell::create(&argc, &argv, {});
  ASSERT_TRUE(created) << created.error();
  auto shell = *created;
  EXPECT_TRUE(platform::xembed_tray_manager_present());
  platform::LinuxTrayOptions tray_options;
  tray_options.bus_address = bus.address();
  auto tray = platform::make_linux_tray(shell, tray_options);
  shell->set_tray(tray);
  platform::AppHandle app(shell);

  for (const auto& s : app::default_windows()) {
    if (s.label == "main" || s.label == "tray-menu") {
      ASSERT_TRUE(shell->create_window(s));
    }
  }

  log::ScopedCapture capture;
  ASSERT_TRUE(app::create_tray_icon(app));
  EXPECT_TRUE(
      capture.contains("[Tray] no tray host: no StatusNotifierWatcher on the session bus; "
                       "the X system tray has not embedded the icon yet; closing the main window minimises "
                       "it until a tray host appears"));

  std::string failure;
  int code = testing::run_with_driver(shell, [&] {
    auto fail = [&](std::string what) {
      failure = std::move(what);
      shell->exit(1);
    };
    Window icon = None;
    for (int attempt = 0; attempt < 5 && icon == None; ++attempt) {
      icon = manager.wait_for_dock_request();
      if (icon == None) return fail("the icon never asked to be docked");
      if (tray->has_host()) return fail("hosted before it was embedded");
      if (!manager.embed(icon)) icon = None;
    }
    if (icon == None) return fail("the icon's window kept going away");
    if (!wait_until([&] { return tray->has_host(); })) return fail("the embedded icon does not count as hosted");
    if (!tray->host_problem().empty()) return fail("a host problem with a host: " + tray->host_problem());

    auto main = shell->window("main");
    auto menu = shell->window("tray-menu");
    const int x = TestTrayManager::kTrayX + 10, y = TestTrayManager::kTrayY + 25;
    // A left click shows the main window.
    manager.click(1, x, y);
    if (!wait_until([&] { return main->is_visible(); })) return fail("a left click did not show the main window");
    // A press alone changes nothing; the release opens the menu 88 px above.
    manager.click(3, x, y, false);
    if (menu->is_visible()) return fail("a press opened the tray menu");
    manager.release(3);
    if (!wait_until([&] { return menu->is_visible(); })) return fail("a right click did not open the tray menu");
    if (!wait_until([&] { return menu->position() == platform::Point{x, y - 88}; }))
      return fail("the tray menu is at " + std::to_string(menu->position().x) + "," +
                  std::to_string(menu->position().y));
    if (!main->is_visible()) return fail("the right click hid the main window");

    // A page hides the icon: it leaves the X tray, which then hosts nothing.
    auto page_call = [&](const std::string& cmd, platform::Json args) {
      platform::PageCall c;
      c.window_label = "main";
      c.cmd = cmd;
      c.payload = std::move(args);
      std::pair<bool, platform::Json> got{false, "no answer"};
      c.reply = [&](bool ok, platform::Json v) { got = {ok, std::move(v)}; };
      (void)plugins::handle_plugin_call(app, c);
      return got;
    };
    auto rid = page_call("plugin:tray|get_by_id", {{"id", "main"}});
    if (!rid.first || !rid.second.is_number()) return fail("get_by_id: " + rid.second.dump());
    if (page_call("plugin:tray|set_visible", {{"rid", rid.second}, {"visible", false}}).first != true)
      return fail("set_visible false was refused");
    if (!wait_until([&] { return !tray->has_host(); })) return fail("the hidden icon still counts as hosted");
    if (page_call("plugin:tray|set_visible", {{"rid", rid.second}, {"visible", true}}).first != true)
      return fail("set_visible true was refused");
    // Shown again: the icon comes back into the tray (GTK docks it anew when
    // it gave up its place).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!tray->has_host() && std::chrono::steady_clock::now() < deadline) {
      Window again = manager.wait_for_dock_request(std::chrono::seconds(1));
      if (again != None) (void)manager.embed(again);
    }
    if (!tray->has_host()) return fail("the shown icon does not count as hosted");
    shell->exit(0);
  });
  EXPECT_EQ(code, 0) << failure;
  EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace dovize
