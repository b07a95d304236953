// The main window's look and remembered geometry on the GTK shell under a
// private Xvfb (no window manager: requested geometry is taken as is): the
// theme variant the window manager would read, the system theme query, and
// the window-state store following configure notifications and restoring a
// new window; an Alt+F that skips the window's own mnemonic handling but
// reaches the page's view. The keys kept from that handling as a table.
#include <gtest/gtest.h>

#include "app/window_state.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/gtk_window_look.hpp"
#include "support/temp_dir.hpp"
#include "xvfb.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>

namespace dovize {
namespace {

namespace fs = std::filesystem;
using platform::Point;
using platform::Size;
using platform::WindowTheme;

template <class F>
bool wait_until(F&& f, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

// A second X connection: what a window manager would read.
class XView {
 public:
  explicit XView(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
  ~XView() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

  // The top-level window titled `title` (without a window manager they are
  // children of the root).
  ::Window find(const std::string& title) {
    ::Window root_return, parent;
    ::Window* children = nullptr;
    unsigned n = 0;
    ::Window found = None;
    if (!XQueryTree(dpy_, DefaultRootWindow(dpy_), &root_return, &parent, &children, &n)) return None;
    for (unsigned i = 0; i < n && found == None; ++i) {
      char* name = nullptr;
      if (XFetchName(dpy_, children[i], &name) && name) {
        if (title == name) found = children[i];
        XFree(name);
      }
    }
    if (children) XFree(children);
    return found;
  }

  // The window's `_GTK_THEME_VARIANT`, or none without one (no property or
  // an empty one).
  std::optional<std::string> theme_variant(::Window w) {
    Atom prop = XInternAtom(dpy_, "_GTK_THEME_VARIANT", False);
    Atom type;
    int format;
    unsigned long n = 0, rest = 0;
    unsigned char* data = nullptr;
    std::optional<std::string> out;
    if (XGetWindowProperty(dpy_, w, prop, 0, 64, False, AnyPropertyType, &type, &format, &n, &rest, &data) == Success &&
        data) {
      if (type != None && n > 0) out = std::string(reinterpret_cast<char*>(data), n);
      XFree(data);
    }
    return out;
  }

 private:
  Display* dpy_;
};

// What a window did with one synthetic Alt+F: whether its own mnemonic
// handling ran (a mnemonic for F is installed on its web view) and whether
// the web view received the key. On the UI thread.
struct KeyProbe {
  int mnemonics = 0;
  int view_keys = 0;
  bool found = false;
};

KeyProbe send_alt_f(const std::string& title) {
  KeyProbe probe;
  GtkWidget* top = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    if (t && title == t) top = GTK_WIDGET(l->data);
  }
  g_list_free(all);
  if (!top || !gtk_widget_get_window(top)) return probe;
  GtkWidget* view = gtk_bin_get_child(GTK_BIN(top));
  if (!view) return probe;
  probe.found = true;
  gtk_widget_grab_focus(view);
  gtk_window_add_mnemonic(GTK_WINDOW(top), GDK_KEY_f, view);
  gulong on_mnemonic =
      g_signal_connect(view, "mnemonic-activate", G_CALLBACK(+[](GtkWidget*, gboolean, gpointer count) -> gboolean {
                         ++*static_cast<int*>(count);
                         return TRUE;
                       }),
                       &probe.mnemonics);
  gulong on_key =
      g_signal_connect(view, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey*, gpointer count) -> gboolean {
                         ++*static_cast<int*>(count);
                         return TRUE;
                       }),
                       &probe.view_keys);

  GdkDisplay* display = gtk_widget_get_display(top);
  GdkEvent* ev = gdk_event_new(GDK_KEY_PRESS);
  ev->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(top)));
  ev->key.send_event = TRUE;
  ev->key.time = GDK_CURRENT_TIME;
  ev->key.state = GDK_MOD1_MASK;
  ev->key.keyval = GDK_KEY_f;
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), GDK_KEY_f, &keys, &n) && n > 0)
    ev->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
  g_free(keys);
  gdk_event_set_device(ev, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
  gtk_main_do_event(ev);
  gdk_event_free(ev);

  g_signal_handler_disconnect(view, on_mnemonic);
  g_signal_handler_disconnect(view, on_key);
  gtk_window_remove_mnemonic(GTK_WINDOW(top), GDK_KEY_f, view);
  return probe;
}

TEST(GtkWindowLook, KeysKeptFromTheWindowMenu) {
  struct Case {
    guint keyval;
    guint state;
    bool kept;
  };
  const Case cases[] = {
      {GDK_KEY_Alt_L, 0, true},              // a lone Alt press
      {GDK_KEY_Alt_L, GDK_MOD1_MASK, true},  // its release
      {GDK_KEY_Alt_R, GDK_SHIFT_MASK, true},
      {GDK_KEY_Meta_L, 0, true},
      {GDK_KEY_f, GDK_MOD1_MASK, true},      // Alt with a letter (a mnemonic)
      {GDK_KEY_space, GDK_MOD1_MASK, true},  // Alt+Space
      {GDK_KEY_F10, 0, true},
      {GDK_KEY_F10, GDK_SHIFT_MASK, false},      // the context-menu key stays
      {GDK_KEY_Alt_L, GDK_CONTROL_MASK, false},  // Ctrl+Alt chords stay
      {GDK_KEY_t, GDK_CONTROL_MASK | GDK_MOD1_MASK, false},
      {GDK_KEY_f, GDK_SUPER_MASK | GDK_MOD1_MASK, false},
      {GDK_KEY_f, 0, false},
      {GDK_KEY_F4, GDK_MOD1_MASK, true},  // Alt+F4 is the window manager's
      {GDK_KEY_a, GDK_CONTROL_MASK, false},
      {GDK_KEY_Escape, 0, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::gtk_look::is_window_menu_key(c.keyval, c.state), c.kept)
        << gdk_keyval_name(c.keyval) << " state " << c.state;
}

TEST(GtkMainWindow, ThemeVariantAndRememberedGeometry) {
  testing::Xvfb x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  testing::TempDir home;
  fs::create_directories(home / "config");
  fs::create_directories(home / "home");
  fs::create_directories(home / "runtime");
  ::chmod((home / "runtime").c_str(), 0700);
  testing::ScopedEnv display("DISPLAY", x.display());
  testing::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  testing::ScopedEnv backend("GDK_BACKEND", "x11");
  testing::ScopedEnv gsettings("GSETTINGS_BACKEND", "memory");
  testing::ScopedEnv gtk_theme("GTK_THEME", std::nullopt);
  testing::ScopedEnv config("XDG_CONFIG_HOME", (home / "config").string());
  testing::ScopedEnv data("XDG_DATA_HOME", (home / "data").string());
  testing::ScopedEnv cache("XDG_CACHE_HOME", (home / "cache").string());
  testing::ScopedEnv runtime("XDG_RUNTIME_DIR", (home / "runtime").string());
  testing::ScopedEnv h("HOME", (home / "home").string());

  int argc = 1;
  char name[] = "gtk_main_window_test";
  char* argv_storage[] = {name, nullptr};
  char** argv = argv_storage;
  auto created = platform::GtkShell::create(&argc, &argv, {});
  ASSERT_TRUE(created) << created.error();
  std::shared_ptr<platform::Shell> shell = *created;
  platform::AppHandle app(shell);
  XView view(x.display());
  ASSERT_TRUE(view.ok());

  const fs::path file = home / "state" / ".window-state.json";
  auto store =
      std::make_shared<app::WindowStateStore>(file, app::window_state_excluded_labels(), std::chrono::milliseconds(10));
  shell->set_window_event_handler([&](platform::WindowEvent& e) { store->on_window_event(app, e); });

  platform::WindowSpec spec;
  spec.label = "main";
  spec.title = "Dovize main window test";
  spec.size = {900, 600};
  spec.visible = true;

  std::thread checks;
  int code = shell->run([&] {
    checks = std::thread([&] {
      struct Exit {
        platform::Shell& shell;
        ~Exit() { shell.exit(0); }
      } exit_at_end{*shell};

      auto window = shell->create_window(spec);
      ASSERT_TRUE(window) << window.error();
      auto main = *window;
      ::Window xid = None;
      ASSERT_TRUE(wait_until([&] { return (xid = view.find(spec.title)) != None; })) << "the window never mapped";

      // A fixed theme is published for the window manager; none removes it.
      EXPECT_FALSE(view.theme_variant(xid).has_value());
      ASSERT_TRUE(main->set_theme(WindowTheme::dark));
      EXPECT_TRUE(wait_until([&] { return view.theme_variant(xid) == std::optional<std::string>("dark"); }));
      EXPECT_EQ(main->theme().value_or(WindowTheme::light), WindowTheme::dark);
      ASSERT_TRUE(main->set_theme(WindowTheme::light));
      EXPECT_TRUE(wait_until([&] { return view.theme_variant(xid) == std::optional<std::string>("light"); }));
      ASSERT_TRUE(main->set_theme(std::nullopt));
      EXPECT_TRUE(wait_until([&] { return !view.theme_variant(xid).has_value(); }));
      auto system = main->theme();
      ASSERT_TRUE(system) << system.error();
      EXPECT_EQ(*system, WindowTheme::light) << "Adwaita without a dark preference";
      EXPECT_TRUE(main->set_background_color({17, 17, 17, 255}));
      EXPECT_TRUE(main->suppress_window_menu_keys());
      EXPECT_TRUE(main->suppress_window_menu_keys()) << "installing twice is harmless";

      // Alt+F: the window's own mnemonic handling is skipped and the page's
      // view gets the key; a window without the suppression acts on it.
      platform::WindowSpec plain = spec;
      plain.label = "plain";
      plain.title = "Dovize plain window test";
      auto other = shell->create_window(plain);
      ASSERT_TRUE(other) << other.error();
      auto probe_on_ui = [&](const std::string& title) {
        auto done = std::make_shared<std::promise<KeyProbe>>();
        shell->run_on_ui([done, title] { done->set_value(send_alt_f(title)); });
        auto f = done->get_future();
        EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        return f.get();
      };
      auto kept = probe_on_ui(spec.title);
      ASSERT_TRUE(kept.found);
      EXPECT_EQ(kept.mnemonics, 0);
      EXPECT_EQ(kept.view_keys, 1);
      auto control = probe_on_ui(plain.title);
      ASSERT_TRUE(control.found);
      EXPECT_EQ(control.mnemonics, 1) << "the probe sees the window's own handling";
      EXPECT_EQ(control.view_keys, 0);
      ASSERT_TRUE((*other)->destroy());

      // Geometry changes arrive as configure notifications and are recorded.
      EXPECT_EQ(main->scale_factor().value_or(0), 1.0);
      ASSERT_TRUE(main->set_size({1010, 705}));
      ASSERT_TRUE(main->set_position({37, 41}));
      EXPECT_TRUE(wait_until([&] {
        auto s = store->saved("main");
        return s && s->x == 37 && s->y == 41 && s->width == 1010 && s->height == 705;
      })) << "saved "
          << (store->saved("main") ? std::to_string(store->saved("main")->x) : "nothing");
      auto inner = main->inner_size();
      ASSERT_TRUE(inner);
      EXPECT_EQ(*inner, (Size{1010, 705}));
      EXPECT_TRUE(wait_until([&] { return fs::exists(file); })) << "saved soon after the change";
      ASSERT_TRUE(store->save());

      // A new window after a restart comes back where the old one was.
      ASSERT_TRUE(main->destroy());
      auto again = std::make_shared<app::WindowStateStore>(file, app::window_state_excluded_labels());
      again->load();
      auto fresh = shell->create_window(spec);
      ASSERT_TRUE(fresh) << fresh.error();
      ASSERT_TRUE(again->restore(**fresh, app::window_state_flags::size | app::window_state_flags::position,
                                 shell->monitors()));
      EXPECT_TRUE(wait_until([&] {
        return (*fresh)->position() == Point{37, 41} && (*fresh)->size() == Size{1010, 705};
      })) << (*fresh)->position().x
          << "," << (*fresh)->position().y << " " << (*fresh)->size().width << "x" << (*fresh)->size().height;
    });
  });
  EXPECT_EQ(code, 0);
  if (checks.joinable()) checks.join();
  shell->set_window_event_handler(nullptr);
}

}  // namespace
}  // namespace dovize
