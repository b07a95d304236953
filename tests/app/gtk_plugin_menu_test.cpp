// The pages' menu and tray commands on the GTK shell under a private Xvfb and
// a private session bus: a menu the page builds pops up as a GTK menu at the
// point of the window it names, the keys a user presses choose from it
// (XTest), and the chosen entry reaches the window's page as "menu-event";
// the tray commands change what a StatusNotifierHost of the test reads and
// hears from the application's icon.
#include "plugins/plugin_commands.hpp"
#include "app/startup.hpp"
#include "app/tray_menu.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/linux_tray.hpp"
#include "gtk_tray_session.hpp"
#include "x11_probe.hpp"

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <future>

namespace dovize {
namespace {

using platform::Json;
using testing::wait_until;

// The page sends page_ready only once listen's promise has resolved, so a menu choice made after
// the test has seen page_ready can't arrive before the listener is in place. Each event's payload
// goes back unchanged through "report".
const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Menu test</title></head>
<body style="margin:0;background:#fff"><p>menu test</p>
<script>
  var bridge = window.__DOVIZE__;
  bridge.listen('menu-event', function (m) { bridge.invoke('report', m.payload); })
    .then(function () { return bridge.invoke('page_ready', {}); });
</script></body></html>)HTML";

class Pages final : public platform::AssetSource {
 public:
  std::optional<platform::Asset> find(std::string_view path) const override {
    if (path == "/favicon.ico") return std::nullopt;
    platform::Asset a;
    a.mime_type = "text/html";
    a.bytes = kPage;
    return a;
  }
};

// Runs `fn` on the UI thread and waits for its result.
template <class F>
auto on_ui(platform::Shell& shell, F fn) -> decltype(fn()) {
  // The task holds `p` and `fn` by reference. That is valid because get() keeps this frame alive
  // until the UI thread has set the value. `fn` has to return something, since set_value(fn())
  // does not compile for void.
  std::promise<decltype(fn())> p;
  auto f = p.get_future();
  shell.run_on_ui([&] { p.set_value(fn()); });
  return f.get();
}

// The popped-up GTK menu's window origin, when one is up and viewable.
std::optional<platform::Point> shown_menu_origin() {
  std::optional<platform::Point> out;
  // GTK puts a popped-up menu into a toplevel window of its own, so the menu is found as the child
  // of a toplevel. GTK calls belong on the UI thread, which is why callers come through on_ui.
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    auto* w = GTK_WIDGET(l->data);
    auto* child = gtk_bin_get_child(GTK_BIN(w));
    if (!child || !GTK_IS_MENU(child) || !gtk_widget_get_visible(w)) continue;
    // A menu still being set up has no GDK window yet, or one that is not mapped. It counts as not
    // shown, and the caller's wait_until asks again.
    GdkWindow* gw = gtk_widget_get_window(w);
    if (!gw || !gdk_window_is_viewable(gw)) continue;
    int x = 0, y = 0;
    gdk_window_get_origin(gw, &x, &y);
    out = platform::Point{x, y};
  }
  // The list belongs to the caller but the widgets in it do not, so only the list is freed.
  g_list_free(all);
  return out;
}

TEST(GtkPluginMenu, APagesMenuPopsUpAndItsChoiceReachesThePageAndTheTrayCommandsReachTheHost) {
  // Declared first and so destroyed last: the display and the bus outlive the other locals that
  // use them.
  testing::TraySession session;
  ASSERT_FALSE(session.x.display().empty()) << "Xvfb did not start";
  ASSERT_FALSE(session.bus.address().empty()) << "dbus-daemon did not start";

  int argc = 1;
  char name[] = "gtk_plugin_menu_test";
  char* argv_storage[] = {name, nullptr};
  char** argv = argv_storage;
  platform::GtkShell::Options options;
  options.assets = std::make_shared<Pages>();
  auto created = platform::GtkShell::create(&argc, &argv, options);
  ASSERT_TRUE(created) << created.error();
  auto shell = *created;
  platform::LinuxTrayOptions tray_options;
  tray_options.bus_address = session.bus.address();
  shell->set_tray(platform::make_linux_tray(shell, tray_options));
  platform::AppHandle app(shell);

  // Guards page_ready and reports, which the command handler writes while the driver polls them.
  std::mutex m;
  bool page_ready = false;
  std::vector<Json> reports;
  // Returns true for a call it has taken. The page's own two commands are answered here; "plugin:"
  // calls go to the same function that the driver's `call` uses, so both routes act on the same
  // application.
  shell->set_command_handler([&](platform::PageCall& call) {
    if (call.cmd == "page_ready" || call.cmd == "report") {
      std::lock_guard lock(m);
      if (call.cmd == "page_ready")
        page_ready = true;
      else
        reports.push_back(call.payload);
      if (call.reply) call.reply(true, nullptr);
      return true;
    }
    if (call.cmd.starts_with("plugin:")) return plugins::handle_plugin_call(app, call);
    return false;
  });

  platform::WindowSpec spec;
  spec.label = "main";
  spec.title = "Menu test";
  spec.size = {400, 300};
  // Away from the screen's corner, so that a menu placed relative to the screen instead of the
  // window would show up as a wrong position.
  spec.position = platform::Point{50, 60};
  spec.visible = true;
  ASSERT_TRUE(shell->create_window(spec));
  ASSERT_TRUE(app::create_tray_icon(app));

  // Makes a plugin call as if the page in "main" had sent it, and blocks until the reply. The
  // reply and the UI task refer to locals of this frame, which get() keeps alive until the promise
  // is set. A promise takes one value, so a call may be answered only once.
  auto call = [&](const std::string& cmd, Json args) {
    platform::PageCall c;
    c.window_label = "main";
    c.cmd = cmd;
    c.payload = std::move(args);
    std::promise<std::pair<bool, Json>> p;
    auto f = p.get_future();
    c.reply = [&](bool ok, Json v) { p.set_value({ok, std::move(v)}); };
    // Page calls arrive on the UI thread.
    shell->run_on_ui([&] {
      // A call nobody took gets no reply, so the promise is completed here; otherwise get() would
      // wait forever.
      if (!plugins::handle_plugin_call(app, c)) p.set_value({false, Json("not taken")});
    });
    return f.get();
  };

  std::string failure;
  int code = testing::run_with_driver(shell, [&] {
    // Records the reason and ends the loop with code 1. It returns void, so `return fail(...)`
    // leaves the driver in one statement and the first reason is the one kept.
    auto fail = [&](std::string what) {
      failure = std::move(what);
      shell->exit(1);
    };
    if (!wait_until([&] {
          std::lock_guard lock(m);
          return page_ready;
        }))
      return fail("the page never loaded");

    // 1. The menu: a check entry, a separator and a disabled entry.
    auto made = call(
        "plugin:menu|new",
        {{"kind", "Menu"},
         {"options",
          {{"items",
            Json::array({{{"id", "wrap"}, {"text", "_Wrap lines"}, {"checked", false}, {"accelerator", "CmdOrCtrl+W"}},
                         {{"item", "Separator"}},
                         {{"id", "quit"}, {"text", "Quit"}, {"enabled", false}}})}}}});
    if (!made.first) return fail("new: " + made.second.dump());
    // The reply is an array whose first element is the menu's resource id, used by the later menu
    // calls.
    const auto menu = made.second[0].get<std::uint32_t>();
    auto up =
        call("plugin:menu|popup", {{"rid", menu}, {"kind", "Menu"}, {"at", {{"Logical", {{"x", 30}, {"y", 40}}}}}});
    if (!up.first) return fail("popup: " + up.second.dump());
    std::optional<platform::Point> origin;
    // The origin is assigned inside the condition, so the value that ended the wait is the one
    // compared below.
    if (!wait_until([&] { return (origin = on_ui(*shell, [] { return shown_menu_origin(); })).has_value(); }))
      return fail("no menu came up");
    // The window type leaves out popups, and the title picks the test's window. A toplevel without
    // a title gives a null pointer, from which no std::string may be built, hence the "".
    auto window_origin = on_ui(*shell, [] {
      platform::Point p;
      GList* all = gtk_window_list_toplevels();
      for (GList* l = all; l; l = l->next)
        if (gtk_window_get_window_type(GTK_WINDOW(l->data)) == GTK_WINDOW_TOPLEVEL &&
            std::string(gtk_window_get_title(GTK_WINDOW(l->data)) ? gtk_window_get_title(GTK_WINDOW(l->data)) : "") ==
                "Menu test")
          gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(l->data)), &p.x, &p.y);
      g_list_free(all);
      return p;
    });
    // "at" counts from the window's content: with the window at 50,60 the menu has to be at
    // 80,100. The window's real origin is read back instead of assuming the requested one.
    if (origin->x != window_origin.x + 30 || origin->y != window_origin.y + 40)
      return fail("the menu is at " + std::to_string(origin->x) + "," + std::to_string(origin->y) + ", the window at " +
                  std::to_string(window_origin.x) + "," + std::to_string(window_origin.y));
    // The user moves to the first entry and takes it.
    for (const char* key : {"Down", "Return"}) {
      // Each key is pressed and released before the next; a failed press skips the release and
      // ends the test.
      if (!testing::x11::fake_key(session.x.display(), key, true) ||
          !testing::x11::fake_key(session.x.display(), key, false))
        return fail(std::string("XTest key ") + key);
    }
    if (!wait_until([&] {
          std::lock_guard lock(m);
          return !reports.empty();
        }))
      return fail("the choice never reached the page");
    {
      std::lock_guard lock(m);
      // The wait ends at one report or more, so the count is checked separately: a choice
      // delivered twice fails here. Comparing the dumped text also rules out extra fields.
      if (reports.size() != 1 || reports[0].dump() != R"({"id":"wrap"})")
        return fail("reports: " + Json(reports).dump());
    }
    if (!wait_until([&] { return !on_ui(*shell, [] { return shown_menu_origin(); }).has_value(); }))
      return fail("the menu stayed up");
    // Each element of the reply is itself an array with the entry's resource id first, so [0][0]
    // is the id of "wrap". It was created unchecked, so true here can only come from the choice.
    auto checked = call("plugin:menu|items", {{"rid", menu}, {"kind", "Menu"}});
    auto wrap_rid = checked.second[0][0].get<std::uint32_t>();
    if (call("plugin:menu|is_checked", {{"rid", wrap_rid}, {"kind", "Check"}}) != std::pair{true, Json(true)})
      return fail("the check entry did not flip");
    // A hidden window has no menu.
    auto hidden = call("plugin:menu|popup", {{"rid", menu}, {"kind", "Menu"}, {"window", "nowhere"}});
    if (hidden != std::pair{false, Json("window not found")})
      return fail("popup over no window: " + hidden.second.dump());

    // 2. The tray icon as a host sees it.
    testing::TestWatcher watcher(session.bus.address(), true);
    if (!watcher.error().empty()) return fail(watcher.error());
    // The icon was created before this watcher existed, so its registration has to be waited for.
    if (!wait_until([&] { return watcher.registrations().size() == 1; })) return fail("the icon never registered");
    auto reg = watcher.registrations()[0];
    // Subscribed before the first change below, because a signal sent earlier would be missed.
    watcher.watch_item_signals(reg.sender);
    auto rid = call("plugin:tray|get_by_id", {{"id", "main"}});
    if (!rid.first || !rid.second.is_number()) return fail("get_by_id: " + rid.second.dump());
    // One opaque blue pixel, in the order red, green, blue, alpha.
    auto image = call("plugin:image|new", {{"rgba", {0u, 0u, 255u, 255u}}, {"width", 1u}, {"height", 1u}});
    for (auto [cmd, args] : std::vector<std::pair<std::string, Json>>{
             {"plugin:tray|set_title", {{"rid", rid.second}, {"title", "Dovize (paused)"}}},
             {"plugin:tray|set_visible", {{"rid", rid.second}, {"visible", false}}},
             {"plugin:tray|set_icon", {{"rid", rid.second}, {"icon", image.second}}}}) {
      auto r = call(cmd, args);
      if (r != std::pair{true, Json(nullptr)}) return fail(cmd + ": " + r.second.dump());
    }
    if (watcher.string_property(reg.service, "Title") != "Dovize (paused)") return fail("Title");
    // Hiding the icon leaves it registered and reports the status Passive.
    if (watcher.string_property(reg.service, "Status") != "Passive") return fail("Status");
    // The host reads pixels as alpha, red, green, blue, so 0,0,255,255 from the page becomes
    // ff,00,00,ff.
    if (watcher.string_property(reg.service, "IconPixmap") != "[(1, 1, [0xff, 0x00, 0x00, 0xff])]")
      return fail("IconPixmap " + watcher.string_property(reg.service, "IconPixmap"));
    using Signal = testing::TestWatcher::ItemSignal;
    // In the order of the three calls above. NewStatus carries the new value; the other two carry
    // none, and the host reads the property again.
    const std::vector<Signal> want{{"NewTitle", ""}, {"NewStatus", "('Passive',)"}, {"NewIcon", ""}};
    // Waiting for "at least" also ends when too many signals arrive; the comparison then rejects a
    // surplus or another order.
    if (!wait_until([&] { return watcher.item_signals().size() >= want.size(); }) || watcher.item_signals() != want)
      return fail("signals: " + std::to_string(watcher.item_signals().size()));
    watcher.stop();
    shell->exit(0);
  });
  EXPECT_EQ(code, 0) << failure;
  EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace dovize
