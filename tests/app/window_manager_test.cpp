// The floating windows under a real window manager (openbox on a private
// Xvfb), checked from outside with xprop and xwininfo:
// - the application after start: the overlay is shown, parked off-screen,
//   keeps above, stays out of the taskbar and the pager, takes no input
//   focus, and a close request (from the window manager or sent straight to
//   the window) leaves it where it is; the main window's close button
//   minimises it when no tray host exists, and the process stays;
// - a GTK window whose hints and pointer pass-through change while it is
//   shown;
// - a floating window shown beside a focused one leaves it the focus.
// Every wait is for a condition, with a deadline.
#include "background_child.hpp"
#include "child_process.hpp"
#include "plugins/plugin_commands.hpp"
#include "app/run.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "support/temp_dir.hpp"
#include "x11_probe.hpp"
#include "x11_windows.hpp"
#include "xvfb.hpp"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <future>
#include <regex>
#include <thread>

namespace dovize {
namespace {

namespace fs = std::filesystem;
using testing::BackgroundChild;
using testing::TempDir;
using testing::x11::active_window;
using testing::x11::ClientWindow;
using testing::x11::Env;
using testing::x11::eventually;
using testing::x11::find_window;
using testing::x11::has_states;
using testing::x11::property;
using testing::x11::tool;

using testing::x11::Subreaper;

// A private X server with openbox managing it.
struct Desktop {
  TempDir tmp;
  testing::Xvfb x;
  Env env;
  std::unique_ptr<BackgroundChild> wm;

  Desktop() {
    for (const char* d : {"config", "data", "cache", "home", "runtime"}) fs::create_directories(tmp / d);
    ::chmod((tmp / "runtime").c_str(), 0700);
    env = {{"DISPLAY", x.display()},
           {"WAYLAND_DISPLAY", std::nullopt},
           {"XDG_CONFIG_HOME", (tmp / "config").string()},
           {"XDG_DATA_HOME", (tmp / "data").string()},
           {"XDG_CACHE_HOME", (tmp / "cache").string()},
           {"XDG_RUNTIME_DIR", (tmp / "runtime").string()},
           {"HOME", (tmp / "home").string()},
           // No session bus (and none started on demand for the display).
           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp / "no-session-bus").string()},
           {"DOVIZE_LOG", std::nullopt},
           {"NO_COLOR", "1"},
           {"NO_AT_BRIDGE", "1"},
           {"GTK_A11Y", "none"},
           {"ASAN_OPTIONS", "detect_leaks=0"}};
  }
  // Starts openbox and waits until it has taken the screen.
  bool start_window_manager() {
    if (x.display().empty()) return false;
    wm = testing::x11::start_openbox(x.display(), env);
    return wm != nullptr;
  }
};

TEST(WindowManager, AfterStartTheOverlayIsParkedAboveAndCannotBeClosed) {
  Subreaper reaper;  // goes last, after the application and the desktop
  Desktop desk;
  ASSERT_TRUE(desk.start_window_manager()) << "openbox did not start on " << desk.x.display();
  const auto& display = desk.x.display();
  BackgroundChild app(DOVIZE_APP_PATH, {}, desk.env);
  ASSERT_TRUE(app.started());

  std::optional<ClientWindow> overlay;
  ASSERT_TRUE(eventually([&] {
    overlay = find_window(display, "Recording", desk.env);
    return overlay && overlay->viewable && overlay->frame_x() == -10000 && overlay->frame_y() == -10000;
  })) << "overlay "
      << (overlay ? overlay->id + " at " + std::to_string(overlay->frame_x()) + "," + std::to_string(overlay->frame_y())
                  : std::string("not found"))
      << "\n"
      << app.out() << app.err();
  EXPECT_LE(overlay->abs_x + overlay->width, 0) << "the whole overlay is off-screen";
  EXPECT_LE(overlay->abs_y + overlay->height, 0);
  EXPECT_EQ(overlay->width, 160);
  EXPECT_EQ(overlay->height, 70);

  std::string state;
  EXPECT_TRUE(eventually([&] {
    state = property(display, overlay->id, "_NET_WM_STATE", desk.env);
    return has_states(state, {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"});
  })) << state;
  EXPECT_NE(property(display, overlay->id, "WM_HINTS", desk.env).find("Client accepts input or input focus: False"),
            std::string::npos);
  EXPECT_NE(property(display, overlay->id, "_NET_WM_USER_TIME", desk.env).find("= 0"), std::string::npos)
      << "showing it asks for no focus";

  // Close requests, through the window manager and straight to the window:
  // the application hears at least the second and refuses it.
  const unsigned long xid = std::stoul(overlay->id, nullptr, 16);
  ASSERT_TRUE(testing::x11::request_close(display, xid));
  ASSERT_TRUE(app.wait_for_out("[Overlay] Prevented standalone overlay window close", std::chrono::seconds(30)))
      << app.out() << app.err();
  // The refusal re-parks the overlay and styles it again: it stays shown,
  // parked and above, out of the taskbar.
  std::optional<ClientWindow> after;
  std::string state_after;
  EXPECT_TRUE(eventually([&] {
    after = find_window(display, "Recording", desk.env);
    if (!after) return false;
    state_after = property(display, after->id, "_NET_WM_STATE", desk.env);
    return after->viewable && after->frame_x() == -10000 && after->frame_y() == -10000 &&
           has_states(state_after, {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR"});
  })) << state_after;
  ASSERT_TRUE(after) << "the overlay is still there";
  EXPECT_EQ(after->id, overlay->id);
  EXPECT_TRUE(app.running());

  // The main window's close button: with no tray host on this desktop the
  // window is minimised, so that it can be reached again, and the process
  // stays.
  std::optional<ClientWindow> main;
  ASSERT_TRUE(eventually([&] {
    main = find_window(display, "Dovize", desk.env);
    return main && main->viewable;
  })) << app.out();
  // The manifest's minimum size reaches the window manager, which keeps to it.
  EXPECT_NE(
      property(display, main->id, "WM_NORMAL_HINTS", desk.env).find("program specified minimum size: 1200 by 780"),
      std::string::npos)
      << property(display, main->id, "WM_NORMAL_HINTS", desk.env);
  ASSERT_TRUE(testing::x11::request_close(display, std::stoul(main->id, nullptr, 16)));
  ASSERT_TRUE(app.wait_for_out("Main window minimized: no tray host", std::chrono::seconds(30))) << app.out();
  std::string wm_state;
  EXPECT_TRUE(eventually([&] {
    wm_state = property(display, main->id, "WM_STATE", desk.env);
    return wm_state.find("Iconic") != std::string::npos;
  })) << wm_state;
  EXPECT_TRUE(app.running());
  EXPECT_TRUE(find_window(display, "Dovize", desk.env)) << "the main window is not destroyed";

  // SIGTERM ends the application through its exit steps: the window state
  // is written, the single-instance socket removed, the exit code 0.
  ::kill(app.pid(), SIGTERM);
  auto code = app.wait_exit(std::chrono::seconds(30));
  ASSERT_TRUE(code) << "ended by the signal itself\n" << app.out() << app.err();
  EXPECT_EQ(*code, 0) << app.out() << app.err();
  EXPECT_NE(app.out().find("Received SIGTERM, exiting"), std::string::npos) << app.out();
  EXPECT_TRUE(fs::exists(desk.tmp / "config" / "app.dovize.desktop" / ".window-state.json"));
  bool socket_left = false;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(desk.tmp / "runtime", ec))
    if (e.path().extension() == ".sock") socket_left = true;
  EXPECT_FALSE(socket_left) << "the single-instance socket is removed";
}

// GTK opens its display once per process, so every in-process GTK check
// shares this one test and its display.
TEST(WindowManager, FloatingGtkWindows) {
  Desktop desk;
  ASSERT_TRUE(desk.start_window_manager()) << "openbox did not start on " << desk.x.display();
  const auto& display = desk.x.display();
  std::vector<std::unique_ptr<testing::ScopedEnv>> scoped;
  for (const auto& [k, v] : desk.env) scoped.push_back(std::make_unique<testing::ScopedEnv>(k, v));

  int argc = 1;
  char name[] = "window_manager_test";
  char* argv_storage[] = {name, nullptr};
  char** argv = argv_storage;
  auto created = platform::GtkShell::create(&argc, &argv, {});
  ASSERT_TRUE(created) << created.error();
  auto shell = *created;
  auto declare = [](const char* label, const char* title, platform::Point at) {
    platform::WindowSpec spec;
    spec.label = label;
    spec.title = title;
    spec.size = {240, 120};
    spec.position = at;
    return spec;
  };
  auto probe_spec = declare("probe", "Dovize hints probe", {700, 400});
  probe_spec.visible = true;
  auto holder = declare("holder", "Dovize focus holder", {40, 40});
  holder.visible = true;
  auto floater = declare("floater", "Dovize floater", {400, 40});
  floater.decorations = false;
  floater.resizable = false;
  floater.always_on_top = floater.skip_taskbar = floater.skip_pager = true;
  floater.focusable = floater.focus_on_show = false;
  auto taker = declare("taker", "Dovize focus taker", {40, 400});
  for (const auto& spec : {probe_spec, holder, floater, taker}) ASSERT_TRUE(shell->create_window(spec).ok());
  // The main window as the application declares it (frameless), under a
  // title of its own.
  platform::WindowSpec main_spec;
  for (const auto& s : app::default_windows())
    if (s.label == "main") main_spec = s;
  ASSERT_EQ(main_spec.label, "main");
  main_spec.title = "Dovize page title bar";
  main_spec.size = {640, 400};
  main_spec.min_size = platform::Size{640, 400};
  main_spec.position = platform::Point{200, 200};
  ASSERT_TRUE(shell->create_window(main_spec).ok());
  std::atomic<int> close_requests{0};
  shell->set_window_event_handler([&](platform::WindowEvent& e) {
    if (e.label == "main" && e.kind == platform::WindowEventKind::close_requested) {
      ++close_requests;
      e.prevent_close = true;
    }
  });

  auto id_of = [&](const std::string& title) -> unsigned long {
    std::optional<ClientWindow> w;
    if (!eventually([&] {
          w = find_window(display, title, desk.env);
          return w && w->viewable;
        }))
      return 0;
    return std::stoul(w->id, nullptr, 16);
  };

  // Hints and pointer pass-through of a shown window change while it is shown.
  auto hints_and_pass_through = [&] {
    auto probe = shell->window("probe");
    const unsigned long xid = id_of(probe_spec.title);
    ASSERT_NE(xid, 0u);
    const std::string id = std::to_string(xid);
    EXPECT_EQ(probe->hints().value(), platform::WindowHints{});
    std::string state = property(display, id, "_NET_WM_STATE", desk.env);
    EXPECT_EQ(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;

    const platform::WindowHints floating{true, true, true, false, false};
    EXPECT_TRUE(probe->set_hints(floating).ok());
    EXPECT_EQ(probe->hints().value(), floating);
    EXPECT_TRUE(eventually([&] {
      state = property(display, id, "_NET_WM_STATE", desk.env);
      return has_states(state, {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"});
    })) << state;
    EXPECT_TRUE(eventually([&] {
      return property(display, id, "WM_HINTS", desk.env).find("Client accepts input or input focus: False") !=
             std::string::npos;
    }));

    using testing::x11::input_rectangles;
    EXPECT_GT(input_rectangles(display, xid), 0);
    EXPECT_TRUE(probe->set_ignore_cursor_events(true).ok());
    EXPECT_EQ(input_rectangles(display, xid), 0) << "an empty input shape lets every click through";
    EXPECT_TRUE(probe->set_ignore_cursor_events(false).ok());
    EXPECT_GT(input_rectangles(display, xid), 0);

    EXPECT_TRUE(probe->set_hints(platform::WindowHints{}).ok());
    EXPECT_TRUE(eventually([&] {
      state = property(display, id, "_NET_WM_STATE", desk.env);
      return state.find("_NET_WM_STATE_ABOVE") == std::string::npos &&
             state.find("_NET_WM_STATE_SKIP_TASKBAR") == std::string::npos;
    })) << state;
  };

  // A floating window shown beside a focused one leaves it the focus; an
  // ordinary window shown takes it (so the check can fail).
  auto focus_stays = [&] {
    const unsigned long holder_id = id_of(holder.title);
    ASSERT_NE(holder_id, 0u);
    EXPECT_TRUE(shell->window("holder")->set_focus().ok());
    EXPECT_TRUE(eventually([&] { return active_window(display, desk.env) == holder_id; }));

    EXPECT_TRUE(shell->window("floater")->show().ok());
    const unsigned long floater_id = id_of(floater.title);
    ASSERT_NE(floater_id, 0u);
    // A change the window manager makes after it has dealt with the map:
    // once it shows, any focus it gave on showing would be visible too.
    auto hints = shell->window("floater")->hints().value();
    hints.skip_pager = false;
    EXPECT_TRUE(shell->window("floater")->set_hints(hints).ok());
    std::string state;
    EXPECT_TRUE(eventually([&] {
      state = property(display, std::to_string(floater_id), "_NET_WM_STATE", desk.env);
      return has_states(state, {"_NET_WM_STATE_ABOVE"}) && state.find("_NET_WM_STATE_SKIP_PAGER") == std::string::npos;
    })) << state;
    EXPECT_EQ(active_window(display, desk.env), holder_id) << "the floating window took the focus";

    EXPECT_TRUE(shell->window("taker")->show().ok());
    const unsigned long taker_id = id_of(taker.title);
    EXPECT_TRUE(eventually([&] { return active_window(display, desk.env) == taker_id; }));
  };

  // What the page's own title bar asks of its frameless window through the
  // shell's window commands: maximise and restore, minimise, close (heard as
  // a close request), and a move that follows the pointer.
  auto page_title_bar = [&] {
    platform::AppHandle app(shell);
    auto page = [&](const std::string& cmd) {
      platform::PageCall call;
      call.window_label = "main";
      call.cmd = cmd;
      std::promise<std::pair<bool, platform::Json>> answer;
      call.reply = [&](bool ok, platform::Json v) { answer.set_value({ok, std::move(v)}); };
      auto got = answer.get_future();
      shell->run_on_ui([&] {
        if (!plugins::handle_plugin_call(app, call)) call.reply(false, platform::Json("not taken"));
      });
      auto [ok, value] = got.get();
      EXPECT_TRUE(ok) << cmd << ": " << value.dump();
      return value;
    };
    EXPECT_TRUE(shell->window("main")->show().ok());
    const unsigned long xid = id_of(main_spec.title);
    ASSERT_NE(xid, 0u);
    const std::string id = std::to_string(xid);
    std::string state;
    page("plugin:window|internal_toggle_maximize");
    EXPECT_TRUE(eventually([&] {
      state = property(display, id, "_NET_WM_STATE", desk.env);
      return has_states(state, {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"});
    })) << state;
    EXPECT_TRUE(eventually([&] { return page("plugin:window|is_maximized") == true; }));
    page("plugin:window|internal_toggle_maximize");
    EXPECT_TRUE(eventually([&] {
      state = property(display, id, "_NET_WM_STATE", desk.env);
      return state.find("_NET_WM_STATE_MAXIMIZED") == std::string::npos;
    })) << state;

    std::optional<ClientWindow> before;
    ASSERT_TRUE(eventually([&] {
      before = find_window(display, main_spec.title, desk.env);
      return before && before->viewable && page("plugin:window|is_maximized") == false;
    }));
    ASSERT_TRUE(testing::x11::drag_with_primary_button(display, before->abs_x + 100, before->abs_y + 20, 150, 90,
                                                       [&] { page("plugin:window|start_dragging"); }));
    std::optional<ClientWindow> after;
    EXPECT_TRUE(eventually([&] {
      after = find_window(display, main_spec.title, desk.env);
      return after && after->abs_x == before->abs_x + 150 && after->abs_y == before->abs_y + 90;
    })) << "from "
        << before->abs_x << "," << before->abs_y << " to "
        << (after ? std::to_string(after->abs_x) + "," + std::to_string(after->abs_y) : std::string("?"));

    page("plugin:window|minimize");
    EXPECT_TRUE(
        eventually([&] { return property(display, id, "WM_STATE", desk.env).find("Iconic") != std::string::npos; }));
    page("plugin:window|unminimize");
    EXPECT_TRUE(
        eventually([&] { return property(display, id, "WM_STATE", desk.env).find("Normal") != std::string::npos; }));
    page("plugin:window|close");
    EXPECT_TRUE(eventually([&] { return close_requests.load() == 1; }));
    EXPECT_TRUE(shell->window("main")) << "the handler kept the window";
    EXPECT_EQ(property(display, id, "WM_NORMAL_HINTS", desk.env).find("program specified minimum size: 640 by 400") !=
                  std::string::npos,
              true);
  };

  std::thread checks([&] {
    hints_and_pass_through();
    focus_stays();
    page_title_bar();
    shell->exit(0);
  });
  shell->run(nullptr);
  checks.join();
}

}  // namespace
}  // namespace dovize
