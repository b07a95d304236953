/*
 * Checks how the desktop windows are placed, declared, shown and hidden, and how a second start is
 * handed to the running one, without needing a display. The geometry tests call pure functions
 * with fixed numbers. The window tests act through an AppHandle and then read the result back from
 * the HeadlessShell behind it, which keeps window states, emitted events and notices. That record
 * grows during a test, so a check reads its last entry or compares counts before and after. The
 * start-up test runs the registered desktop steps against a real instance socket in a temporary
 * folder.
 */
#include "app/desktop_windows.hpp"

#include <gtest/gtest.h>

#include "app/run.hpp"
#include "app/window_geometry.hpp"
#include "core/log.hpp"
#include "platform/fake/headless_shell.hpp"
#include "platform/single_instance.hpp"
#include "support/temp_dir.hpp"
#include "webui/manifest.hpp"

#include <nlohmann/json.hpp>

namespace dovize::app {
namespace {

using platform::MonitorInfo;
using platform::Point;
using platform::Rect;

// Both windows are centred in the work area and hang a fixed distance above its bottom edge, with
// all lengths multiplied by the scale. For 2560x1400 at 1.25 the overlay is 160 * 1.25 = 200 wide,
// so x = (2560 - 200) / 2 = 1180, and y = 1400 - 70 * 1.25 = 1312.5, cut to 1312. The last row has
// a negative origin: -1920 + 880 = -1040, which fails if the work area's x is left out.
TEST(WindowGeometry, OverlayAgentLogAndPixels) {
  struct Case {
    Rect wa;
    double s;
    Point overlay, agent_log;
  };
  const Case cases[] = {
      {{0, 0, 1920, 1080}, 1.0, {880, 1010}, {780, 682}},
      {{0, 0, 2560, 1400}, 1.25, {1180, 1312}, {1055, 902}},
      {{0, 0, 3840, 2160}, 2.0, {1760, 2020}, {1560, 1364}},
      {{-1920, 0, 1920, 1040}, 1.0, {-1040, 970}, {-1140, 642}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(overlay_position(c.wa, c.s), c.overlay) << c.wa.width << "x" << c.wa.height << "@" << c.s;
    EXPECT_EQ(agent_log_position(c.wa, c.s), c.agent_log) << c.wa.width << "x" << c.wa.height << "@" << c.s;
  }
  // Conversion cuts towards zero instead of rounding, turns NaN into 0 and clamps at the int32
  // limits. A plain cast of NaN or of an out-of-range double would be undefined behaviour in C++.
  EXPECT_EQ(to_pixel(1312.9), 1312);
  EXPECT_EQ(to_pixel(-0.9), 0);
  EXPECT_EQ(to_pixel(std::nan("")), 0);
  EXPECT_EQ(to_pixel(1e12), INT32_MAX);
  EXPECT_EQ(to_pixel(-1e12), INT32_MIN);
}

// Maps a kind to its event name, to whether a detail travels with it, and to a height at the fixed
// width of 420. Matching is case-sensitive: "Warning" falls through to the default, which borrows
// the warning event but has height 200 and not 160.
TEST(WindowGeometry, NotificationKinds) {
  struct Case {
    const char* kind;
    const char* event;
    bool detail;
    int height;
  };
  const Case cases[] = {
      {"warning", "show-warning-notification", false, 160},
      {"ended", "show-ended-notification", false, 160},
      {"microphone-error", "show-microphone-error-notification", true, 200},
      {"device-error", "show-device-error-notification", false, 200},
      {"sound-server-error", "show-sound-server-error-notification", true, 200},
      {"asr-not-configured", "show-asr-not-configured-notification", false, 310},
      {"llm-not-configured", "show-llm-not-configured-notification", false, 310},
      {"agent-notify-error", "show-agent-notify-error-notification", true, 200},
      {"history-waiting", "show-history-waiting-notification", true, 200},
      {"history-saved", "show-history-saved-notification", true, 200},
      {"task-busy", "show-task-busy", false, 136},
      {"Warning", "show-warning-notification", false, 200},
      {"something-else", "show-warning-notification", false, 200},
  };
  for (const auto& c : cases) {
    auto [event, detail] = notification_event_name(c.kind);
    EXPECT_EQ(event, c.event) << c.kind;
    EXPECT_EQ(detail, c.detail) << c.kind;
    EXPECT_EQ(notification_size(c.kind), (platform::Size{420, c.height})) << c.kind;
  }
  // The notice is centred on the overlay and sits above it. At 1.5 it is 630x240; the overlay's
  // centre is 1000 + 80 * 1.5 = 1120, so x = 1120 - 315 = 805. Vertically 2000 + 15 * 1.5 - 240 -
  // 16 * 1.5 = 1758.5, cut to 1758.
  auto p = notification_placement({1000, 2000}, "warning", 1.5);
  EXPECT_EQ(p.position, (Point{805, 1758}));
  EXPECT_EQ(p.size, (platform::Size{630, 240}));
}

// A detail that needs more lines than a kind's height shows makes the
// window taller, so that the notice is never cut; up to a limit.
TEST(WindowGeometry, NotificationHeightFollowsTheDetail) {
  const std::string typed_after_paste(270, 'x');  // as long as the typed-after-paste notice
  std::string wide;
  // A wide character takes two columns, so 73 of them fill 146 columns and need a fourth line of
  // 48. Counting characters would give two lines, and counting UTF-8 bytes (219) would give five.
  for (int i = 0; i < 73; ++i) wide += "中";
  const struct {
    const char* kind;
    std::string detail;
    // The expected heights follow from 48 columns to a line, three lines within the base height of
    // 200, and 18 more for a further line. The 270-character notice needs six lines: 200 + 3 * 18
    // = 254. Growth ends at 520, and a kind that carries no detail keeps its own height whatever
    // text is passed.
    int height;
  } cases[] = {
      {"agent-notify-warning", "Sent.", 200},
      {"agent-notify-warning", std::string(144, 'x'), 200},  // three lines
      {"agent-notify-warning", std::string(145, 'x'), 218},  // four
      {"agent-notify-warning", typed_after_paste, 254},      // six
      {"asr-error", std::string(3, '\n') + "x", 218},        // four lines by their breaks
      {"llm-error", wide, 218},                              // 73 wide characters: four lines
      {"agent-notify", std::string(20000, 'x'), 520},        // at most
      {"warning", std::string(2000, 'x'), 160},              // a kind without a detail
  };
  for (const auto& c : cases)
    EXPECT_EQ(notification_size(c.kind, c.detail), (platform::Size{420, c.height})) << c.kind << " " << c.detail.size();
  // Placed by its own height: standing as far above the overlay.
  auto p = notification_placement({1000, 2000}, "agent-notify", 1.0, std::string(20000, 'x'));
  EXPECT_EQ(p.size, (platform::Size{420, 520}));
  // With a scale of 1.0 this gives 1479. The bottom edge keeps its distance from the overlay and
  // the window grows upwards, so using the base height of 200 here would push a tall notice down
  // over the overlay.
  EXPECT_EQ(p.position.y, 2000 + 15 - 520 - 16);
}

// The sizes passed in are physical pixels and are compared with a minimum that grows with the
// scale. 1800 / 1.5 = 1200 is just wide enough, while one pixel less is below the minimum; a size
// equal to the limit passes.
TEST(WindowGeometry, MainWindowMinimum) {
  EXPECT_FALSE(main_window_below_minimum(1800, 1170, 1.5));
  EXPECT_TRUE(main_window_below_minimum(1799, 1170, 1.5));
  EXPECT_TRUE(main_window_below_minimum(1000, 700, 1.0));
  EXPECT_FALSE(main_window_below_minimum(1300, 800, 1.0));
}

// The windows created at start are the manifest's windows table, read
// from the embedded document itself (not from a copy of its values), then
// the agent-log window.
TEST(DeclaredWindows, AreTheEmbeddedManifestsWindowsTableThenTheAgentLog) {
  const auto doc = nlohmann::json::parse(webui::manifest_json());
  const auto specs = default_windows();
  std::vector<nlohmann::json> created;
  // An entry is created at start unless it says "create": false, so entries without the key count
  // as well. The filter keeps the table's order, which the index-by-index comparison below relies
  // on.
  for (const auto& w : doc["windows"])
    if (w.value("create", true)) created.push_back(w);
  // The extra one is the agent-log window, which the manifest does not list. This has to stop the
  // test on a mismatch, because specs[i] below is indexed by the manifest's count.
  ASSERT_EQ(specs.size(), created.size() + 1);
  const auto& icon = webui::default_window_icon();
  for (size_t i = 0; i < created.size(); ++i) {
    const auto& w = created[i];
    const auto& s = specs[i];
    SCOPED_TRACE(s.label);
    EXPECT_EQ(s.label, w["label"].get<std::string>());
    EXPECT_EQ(s.title, w["title"].get<std::string>());
    EXPECT_EQ(s.url, "/" + w["url"].get<std::string>());
    EXPECT_EQ(s.size, (platform::Size{w["width"].get<int>(), w["height"].get<int>()}));
    // A minimum size is read as a pair: once minWidth is present, minHeight is expected too.
    // Without it the spec must hold no minimum at all, which differs from a minimum of zero.
    if (w.contains("minWidth")) {
      ASSERT_TRUE(s.min_size);
      EXPECT_EQ(*s.min_size, (platform::Size{w["minWidth"].get<int>(), w["minHeight"].get<int>()}));
    } else {
      EXPECT_FALSE(s.min_size);
    }
    EXPECT_EQ(s.visible, w.value("visible", true));
    EXPECT_EQ(s.resizable, w.value("resizable", true));
    EXPECT_EQ(s.decorations, w.value("decorations", true));
    EXPECT_EQ(s.always_on_top, w.value("alwaysOnTop", false));
    EXPECT_EQ(s.skip_taskbar, w.value("skipTaskbar", false));
    // The manifest has no key of its own for the pager in this check; skipTaskbar governs both
    // hints.
    EXPECT_EQ(s.skip_pager, w.value("skipTaskbar", false));
    EXPECT_EQ(s.focusable, w.value("focusable", true));
    // A window that cannot take the focus must not ask for it when shown, even if its entry leaves
    // "focus" at the default of true.
    EXPECT_EQ(s.focus_on_show, w.value("focus", true) && w.value("focusable", true));
    EXPECT_EQ(s.transparent, w.value("transparent", false));
    if (w.contains("backgroundColor")) {
      const auto& c = w["backgroundColor"];
      ASSERT_TRUE(s.background);
      EXPECT_EQ(*s.background, (platform::Rgba{c[0].get<std::uint8_t>(), c[1].get<std::uint8_t>(),
                                               c[2].get<std::uint8_t>(), c[3].get<std::uint8_t>()}));
    } else {
      EXPECT_FALSE(s.background);
    }
    EXPECT_EQ(s.icon_rgba, icon);
    EXPECT_EQ(s.icon_size, webui::kWindowIconSize);
    // Of the manifest's windows just the overlay is parked off screen; the agent log, checked
    // after the loop, is the other one that parks.
    EXPECT_EQ(s.parks_off_screen, s.label == "overlay");
  }
  const auto& log = specs.back();
  EXPECT_EQ(log.label, "agent-log");
  EXPECT_EQ(log.url, "/agent-log.html");
  EXPECT_EQ(log.size, (platform::Size{360, 320}));
  EXPECT_FALSE(log.visible);
  EXPECT_FALSE(log.focusable);
  EXPECT_FALSE(log.focus_on_show);
  EXPECT_TRUE(log.parks_off_screen);
}

// Gives a test the four windows that the code under test looks up by label. The handle shares the
// shell, so whatever is done through app_ can be read from shell_.
class Windows : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_ = std::make_shared<platform::HeadlessShell>();
    for (const char* label : {"main", "overlay", "notification", "agent-log"}) {
      platform::WindowSpec spec;
      spec.label = label;
      ASSERT_TRUE(shell_->create_window(spec).ok());
    }
    app_ = platform::AppHandle(shell_);
  }
  std::shared_ptr<platform::HeadlessShell> shell_;
  platform::AppHandle app_;
};

// A parked overlay has no useful position of its own, so the notice is placed from where the
// overlay would stand. On the 1920x1080 monitor that is (880, 1010), which puts the 420x136 notice
// at x = 880 + 80 - 210 = 750 and y = 1010 + 15 - 136 - 16 = 873.
TEST_F(Windows, NotificationAboveTheParkedOverlayAndItsEvent) {
  park_overlay_offscreen(*app_.window("overlay"));
  log::ScopedCapture capture;
  ASSERT_TRUE(show_notification(app_, "task-busy", std::string("ignored")).ok());
  auto st = shell_->window_state("notification");
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->visible);
  EXPECT_EQ(st->size, (platform::Size{420, 136}));
  // Above where the overlay would stand on the 1920x1080 headless monitor.
  auto p = notification_placement(overlay_position(shell_->primary_monitor()->work_area, 1.0), "task-busy", 1.0);
  EXPECT_EQ(st->position, p.position);
  EXPECT_TRUE(capture.contains("[Notification] Overlay is off-screen, computing from work_area"));
  auto events = shell_->events();
  ASSERT_FALSE(events.empty());
  // The event is the last thing emitted by the call. A detail passed for a kind that takes none is
  // dropped, so the payload is null and not the text "ignored".
  EXPECT_EQ(events.back().event, "show-task-busy");
  EXPECT_EQ(events.back().to, "notification");
  EXPECT_TRUE(events.back().payload.is_null());

  // The payload's type depends on the kind and not on the argument: microphone-error sends a
  // string even when no detail is given, and device-error sends null although one is.
  ASSERT_TRUE(show_notification(app_, "microphone-error", std::nullopt).ok());
  EXPECT_EQ(shell_->events().back().payload, platform::Json(""));
  ASSERT_TRUE(show_notification(app_, "device-error", std::string("USB Mic")).ok());
  EXPECT_TRUE(shell_->events().back().payload.is_null());

  ASSERT_TRUE(hide_notification(app_).ok());
  EXPECT_FALSE(shell_->window_state("notification")->visible);
}

TEST_F(Windows, OverlayAndAgentLogFollowThePointerMonitor) {
  // The left monitor's work area is 40 shorter than its bounds, so the overlay's y of 1040 - 70 =
  // 970 shows that the work area was used; the bounds would give 1010.
  MonitorInfo left{"left", {-1920, 0, 1920, 1080}, {-1920, 0, 1920, 1040}, 1.0, false};
  MonitorInfo main{"main", {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1.0, true};
  shell_->set_monitors({left, main});
  shell_->set_cursor_position({-100, 500});
  ASSERT_TRUE(position_overlay(app_).ok());
  EXPECT_EQ(shell_->window_state("overlay")->position, (Point{-1040, 970}));

  log::ScopedCapture capture;
  shell_->set_cursor_position({5000, 5000});  // on no monitor: the primary one
  ASSERT_TRUE(show_agent_log_window(app_).ok());
  EXPECT_EQ(shell_->window_state("agent-log")->position, (Point{780, 682}));
  EXPECT_TRUE(capture.contains("[AgentLog] No monitor at cursor, falling back to primary"));
  ASSERT_TRUE(hide_agent_log(app_).ok());
  // Hiding the agent log moves it to the parked position, which is why the position is checked
  // here and not the visibility.
  EXPECT_EQ(shell_->window_state("agent-log")->position, kParkedPosition);
  EXPECT_TRUE(capture.contains("[AgentLog] Window hidden"));

  shell_->set_monitors({});
  EXPECT_EQ(position_overlay(app_).error(), "No primary monitor available");
}

// A missing window comes back as an error naming it. The overlay is looked up before the
// notification window, so the same call reports a different window once the overlay exists.
TEST(WindowsMissing, AreReported) {
  auto shell = std::make_shared<platform::HeadlessShell>();
  platform::AppHandle app(shell);
  EXPECT_EQ(show_notification(app, "warning", std::nullopt).error(), "Overlay window not found");
  EXPECT_EQ(position_overlay(app).error(), "Overlay window not found");
  platform::WindowSpec overlay;
  overlay.label = "overlay";
  ASSERT_TRUE(shell->create_window(overlay).ok());
  EXPECT_EQ(show_notification(app, "warning", std::nullopt).error(), "Notification window not found");
  EXPECT_EQ(hide_notification(app).error(), "Notification window not found");
  EXPECT_EQ(show_agent_log_window(app).error(), "Agent log window not found");
  EXPECT_EQ(hide_agent_log(app).error(), "Agent log window not found");
}

TEST_F(Windows, SecondInstanceHandOver) {
  const std::string link = "app.dovize.desktop://auth/callback?code=x";
  // An argument counts when it starts with the callback address in exactly this case. A link in
  // the middle of a text or with an upper-case scheme is skipped, and the ones kept stay in their
  // order.
  EXPECT_EQ(collect_auth_callback_links({"/usr/bin/dovize", link, "x app.dovize.desktop://auth/callback",
                                         "APP.dovize.desktop://auth/callback", link + "2"}),
            (std::vector<std::string>{link, link + "2"}));

  log::ScopedCapture capture;
  // A lone link reaches the pages twice: as the deep link and as a callback.
  handle_second_instance(app_, {"/usr/bin/dovize", link}, false);
  auto events = shell_->events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.event, "deep-link://new-url");
    EXPECT_EQ(e.to, "*");
    EXPECT_EQ(e.payload, platform::Json::array({link}));
  }
  EXPECT_TRUE(shell_->window_state("main")->visible);
  EXPECT_TRUE(capture.contains("[Single Instance] Main window focused"));
  EXPECT_TRUE(capture.contains("[DeepLink] Forwarding 1 OAuth callback URL(s) from single-instance args"));

  // Hidden first, so that the visibility afterwards is the work of the next call. The last
  // argument is the silent-start setting; it keeps the window hidden here together with
  // --autostart, while --autostart with the setting off shows it. With a further argument the link
  // no longer counts as alone and adds one event: 2 + 1 = 3.
  ASSERT_TRUE(app_.window("main")->hide().ok());
  handle_second_instance(app_, {"/usr/bin/dovize", "--autostart", link}, true);
  EXPECT_FALSE(shell_->window_state("main")->visible) << "silent autostart keeps the window hidden";
  EXPECT_EQ(shell_->events().size(), 3u) << "the link is still forwarded";
  handle_second_instance(app_, {"/usr/bin/dovize", "--autostart"}, false);
  EXPECT_TRUE(shell_->window_state("main")->visible);
}

// A start that the running instance does not take over ends with the error;
// when it carried a sign-in link, the user is told that it went nowhere.
TEST_F(Windows, ASignInLinkThatCannotBeHandedOverIsToldToTheUser) {
  testing::TempDir runtime;
  testing::ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.path().string());
  const std::string data_dir = (runtime.path() / "Dovize").string();
  // A running instance that hears only another user, so it takes nothing
  // from this one.
  std::unique_ptr<platform::SingleInstance> running;
  // The accepted user id is deliberately not the one this test runs under, so the hand-over is
  // refused. The socket name must come from the same data_dir that the context gets below; with
  // another name the start-up steps would not meet this instance. `running` has to stay alive
  // through the loop, as it holds the primary role.
  ASSERT_EQ(platform::SingleInstance::start(platform::SingleInstance::default_dir(), {{"/usr/bin/dovize"}, "/"},
                                            nullptr, running, ::geteuid() + 4242, instance_socket_name(data_dir))
                .value(),
            platform::SingleInstance::Role::primary);
  const struct {
    std::vector<std::string> args;
    bool told;
  } cases[] = {
      {{"app.dovize.desktop://auth/callback?code=lost"}, true},
      {{"--autostart", "app.dovize.desktop://auth/callback?code=lost2"}, true},
      {{"--autostart"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("no arguments") : c.args.front());
    // All cases share one shell and its notices add up, so a case is judged by the difference.
    const auto before = shell_->notices().size();
    StartupHook hook;
    register_desktop_startup_steps(hook);
    StartupContext ctx;
    ctx.app = app_;
    // Unlike the lists given to handle_second_instance, these arguments come without the program's
    // path. The second case shows that a link is found behind another argument too.
    ctx.args = c.args;
    ctx.data_dir = data_dir;
    auto st = hook.run(ctx);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "the running instance did not accept the hand-over");
    const auto notices = shell_->notices();
    ASSERT_EQ(notices.size(), before + (c.told ? 1 : 0));
    if (c.told) {
      EXPECT_EQ(notices.back(), (platform::HeadlessNotice{
                                    "Dovize",
                                    "Dovize is already running but did not take the sign-in link. Quit Dovize, open "
                                    "it again and sign in once more."}));
    }
  }
}

// The name is derived from the whole path and not from its last part: both folders in the second
// check end in "Dovize" and must still get different sockets. The same path has to give the same
// name, or a second start would not find the first.
TEST(SingleInstanceKey, OneSocketPerDataFolder) {
  EXPECT_EQ(instance_socket_name("/home/a/.config/Dovize"), instance_socket_name("/home/a/.config/Dovize"));
  EXPECT_NE(instance_socket_name("/home/a/.config/Dovize"), instance_socket_name("/tmp/x/Dovize"));
  EXPECT_EQ(instance_socket_name("/x").rfind("instance-", 0), 0u);
}

}  // namespace
}  // namespace dovize::app
