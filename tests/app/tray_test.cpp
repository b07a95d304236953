// The tray icon: the embedded image, the icon's registration, the event
// handler as a table over the headless shell, the menu placement, and the
// main window's close button with and without a tray host.
#include "plugins/plugin_commands.hpp"
#include "app/startup.hpp"
#include "app/tray_menu.hpp"
#include "app/window_events.hpp"
#include "core/log.hpp"
#include "platform/fake/fake_tray.hpp"
#include "platform/fake/headless_shell.hpp"
#include "platform/png_rgba.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

namespace dovize::app {
namespace {

using platform::FakeTray;
using platform::HeadlessShell;
using platform::TrayButton;
using platform::TrayButtonState;
using platform::TrayEvent;
using platform::TrayEventKind;

// Reads a big-endian number, as PNG stores them: bytes 00 00 00 20 give 32. Each byte is widened
// before the shift because a promoted int could overflow its sign bit when shifted by 24.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

TEST(TrayIcon, EmbeddedImageIsTheCommitted32By32RgbaPng) {
  auto png = tray_icon_png();
  // Asserted before the fixed offsets below, so they all lie inside the data. A new icon image
  // needs this number changed as well.
  ASSERT_EQ(png.size(), 1371u);
  const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  ASSERT_TRUE(std::equal(std::begin(signature), std::end(signature), png.begin()));
  // IHDR: 32 x 32, 8 bits per channel, colour type 6 (RGBA), no interlace.
  ASSERT_EQ(std::string(reinterpret_cast<const char*>(png.data()) + 12, 4), "IHDR");
  // The signature takes 8 bytes and the chunk length 4, so the chunk type stands at 12 and its
  // data begins at 16: width, then height at 20, depth at 24, colour type at 25 and interlace at
  // 28.
  EXPECT_EQ(be32(png.data() + 16), 32u);
  EXPECT_EQ(be32(png.data() + 20), 32u);
  EXPECT_EQ(png[24], 8);
  EXPECT_EQ(png[25], 6);
  EXPECT_EQ(png[28], 0);

  // The test environment has to set this variable; without it the test fails and is not skipped.
  const char* source = std::getenv("DOVIZE_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  // Compares every byte with the image in the source tree, so the embedded copy cannot fall behind
  // when the picture is edited.
  EXPECT_EQ(dovize::testing::read_file_text(std::string(source) + "/src/app/tray_icon.png"),
            std::string(reinterpret_cast<const char*>(png.data()), png.size()));

  auto image = platform::decode_png(png);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 32u);
  EXPECT_EQ(image->height, 32u);
  ASSERT_EQ(image->pixels.size(), 32u * 32u * 4u);
  // Pixels lie row by row with four bytes each, alpha last. For (16, 16) that is (16 * 32 + 16) *
  // 4 + 3 = 2115.
  auto alpha = [&](int x, int y) { return image->pixels[(y * 32 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0) << "the corners are transparent";
  EXPECT_EQ(alpha(16, 16), 255) << "the centre is opaque";
  // Counts pixels that are neither clear nor opaque. A disc drawn with a hard edge would have
  // none.
  int partial = 0;
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) partial += alpha(x, y) > 0 && alpha(x, y) < 255;
  EXPECT_GT(partial, 0) << "the disc's edge is smoothed";
}

TEST(TrayIcon, BrokenImagesAreRefused) {
  const std::string not_png = "GIF89a not a png at all";
  auto png = tray_icon_png();
  // The first 200 of 1371 bytes keep the signature and the header intact, so the decoder has to
  // notice that the image data ends early, not just a wrong start.
  const std::string truncated(reinterpret_cast<const char*>(png.data()), 200);
  for (const auto& bytes : {not_png, truncated, std::string()}) {
    auto image = platform::decode_png({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    EXPECT_FALSE(image) << bytes.size();
    // The error is read only when decoding failed, since a successful result carries none.
    if (!image) {
      EXPECT_FALSE(image.error().empty());
    }
  }

  auto shell = std::make_shared<HeadlessShell>();
  auto tray = std::make_shared<FakeTray>(true);
  shell->set_tray(tray);
  // Decoding comes before registration, so a bad image gives an error and leaves no icon in the
  // tray.
  auto st = create_tray_icon(platform::AppHandle(shell),
                             {reinterpret_cast<const std::uint8_t*>(not_png.data()), not_png.size()});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().starts_with("Failed to load tray icon: ")) << st.error();
  // Longer than the prefix alone, so the decoder's reason must follow it.
  EXPECT_GT(st.error().size(), std::string("Failed to load tray icon: ").size());
  EXPECT_FALSE(tray->icon("main"));
}

TEST(TrayIcon, CreateRegistersTheMainIconWithItsTooltip) {
  auto shell = std::make_shared<HeadlessShell>();
  auto tray = std::make_shared<FakeTray>(true);
  shell->set_tray(tray);
  log::ScopedCapture capture;
  ASSERT_TRUE(create_tray_icon(platform::AppHandle(shell)));
  auto icon = tray->icon("main");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->tooltip, "Dovize");
  EXPECT_EQ(icon->width, 32);
  EXPECT_EQ(icon->height, 32);
  // Four bytes for each pixel: 32 * 32 * 4 = 4096, so the tray receives decoded pixels and not the
  // 1371 bytes of PNG.
  EXPECT_EQ(icon->bytes, 32u * 32u * 4u);
  // With a host present there is nothing to report, so no line may carry the tray tag.
  for (const auto& l : capture.lines()) EXPECT_EQ(l.find("[Tray]"), std::string::npos) << l;

  // A second icon with the same id is the tray's error, passed on unchanged.
  auto again = create_tray_icon(platform::AppHandle(shell));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "a tray icon with id `main` already exists");
}

// Two ways to have no host, both a success for start-up. A tray without a host still takes the
// icon and may show it later; a shell without any tray has nothing to register with. The two
// messages differ accordingly.
TEST(TrayIcon, NoTrayHostIsReportedAndStartUpGoesOn) {
  {
    auto shell = std::make_shared<HeadlessShell>();
    auto tray = std::make_shared<FakeTray>(false);
    shell->set_tray(tray);
    log::ScopedCapture capture;
    ASSERT_TRUE(create_tray_icon(platform::AppHandle(shell)));
    EXPECT_TRUE(tray->icon("main")) << "the icon waits for a host";
    EXPECT_TRUE(capture.contains(
        "[Tray] no tray host: the test tray has none; closing the main window minimises it until a tray host appears"));
  }
  {
    auto shell = std::make_shared<HeadlessShell>();  // no tray facility at all
    log::ScopedCapture capture;
    ASSERT_TRUE(create_tray_icon(platform::AppHandle(shell)));
    EXPECT_TRUE(capture.contains(
        "[Tray] No tray host: this shell has no notification area; closing the main window minimises it"));
  }
}

// A tray that refuses the icon (a StatusNotifierWatcher refusing it) is a
// warning: the application starts without the icon.
TEST(TrayIcon, StartUpGoesOnWithAWarningWhenTheTrayRefusesTheIcon) {
  StartupHook hook;
  register_tray_startup_steps(hook);
  EXPECT_EQ(hook.order(), std::vector<std::string>{"tray icon"});
  bool went_on = false;
  // Sits in a slot after the tray's, so it runs only if the refused icon did not stop the start.
  hook.add(StartupSlot::device_monitor_note, "after the tray", [&](StartupContext&) -> Status {
    went_on = true;
    return {};
  });
  auto shell = std::make_shared<HeadlessShell>();
  auto tray = std::make_shared<FakeTray>(true);
  // The tray's own text appears unchanged behind "[Tray] No tray icon: " in the warning checked
  // below.
  tray->fail_next_add("org.kde.StatusNotifierWatcher refused the item");
  shell->set_tray(tray);
  StartupContext ctx;
  ctx.app = platform::AppHandle(shell);
  log::ScopedCapture capture;
  EXPECT_TRUE(hook.run(ctx));
  EXPECT_TRUE(went_on);
  EXPECT_TRUE(capture.contains("[Tray] No tray icon: org.kde.StatusNotifierWatcher refused the item"))
      << capture.joined();

  // Registered among every subsystem's steps, in the tray slot.
  StartupHook all;
  // The full set is registered but not run: running it would fill the process-wide app handle
  // slot, which can be written once.
  register_startup_steps(all);
  auto order = all.order();
  auto pos = [&](const std::string& n) { return std::find(order.begin(), order.end(), n) - order.begin(); };
  // A missing name gives order.size(), so this check is what proves the tray step is registered at
  // all.
  ASSERT_LT(pos("tray icon"), static_cast<long>(order.size()));
  EXPECT_LT(pos("banner"), pos("tray icon"));
  EXPECT_LT(pos("tray icon"), pos("device monitor note"));
}

TEST(TrayIcon, MenuPlacementIs88LogicalPixelsAboveTheClick) {
  constexpr int kMax = std::numeric_limits<std::int32_t>::max();
  constexpr int kMin = std::numeric_limits<std::int32_t>::min();
  // Not a number counts as 0, which gives y = -88. Casting it straight to an integer would be
  // undefined behaviour.
  const double nan = std::nan("");
  struct Case {
    double x, y;
    // No value means no monitor was found; the offset is then 88, as with scale 1.
    std::optional<double> scale;
    platform::Point want;
  } cases[] = {
      {1800, 1060, 1.5, {1800, 928}},
      {1800, 1060, 1.0, {1800, 972}},
      {1800, 1060, std::nullopt, {1800, 972}},  // no monitor under the click
      {100.9, 200.7, 1.25, {100, 90}},          // truncated before the subtraction
      {2560, 1400, 2.0, {2560, 1224}},
      {10, 20, 1.5, {10, -112}},
      {nan, nan, 1.0, {0, -88}},
      {1e12, -1e12, 1.0, {kMax, kMin}},  // saturated, and the subtraction too
      {-1e12, 1e12, 1.0, {kMin, kMax - 88}},
  };
  for (const auto& c : cases) {
    auto p = tray_menu_position(c.x, c.y, c.scale);
    EXPECT_EQ(p, c.want) << c.x << "," << c.y << " scale " << c.scale.value_or(-1) << " gives " << p.x << "," << p.y;
  }
}

// ---- the event handler over the headless shell ----

class TrayEvents : public ::testing::Test {
 protected:
  // Tests with a table call this for each row to get a fresh shell, tray and windows. The tray is
  // set before create_tray_icon, which would otherwise find no tray to register with and still
  // succeed.
  void SetUp() override {
    shell_ = std::make_shared<HeadlessShell>();
    app_ = platform::AppHandle(shell_);
    tray_ = std::make_shared<FakeTray>(true);
    shell_->set_tray(tray_);
    // The left monitor covers x from 0 to 1919 at scale 1, the right one x from 1920 to 4319 at
    // scale 1.5. The different scales show which monitor was chosen.
    platform::MonitorInfo left{"left", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1.0, true};
    platform::MonitorInfo right{"right", {1920, 0, 2400, 1200}, {1920, 0, 2400, 1160}, 1.5, false};
    shell_->set_monitors({left, right});
    for (const char* label : {"main", "tray-menu"}) {
      platform::WindowSpec s;
      s.label = label;
      // A starting place that no click here produces, so a menu still at (5, 5) was not moved.
      s.position = platform::Point{5, 5};
      ASSERT_TRUE(shell_->create_window(s));
    }
    ASSERT_TRUE(create_tray_icon(app_));
  }
  // The default point lies on the right monitor. The assertion checks that the tray took the event
  // for the icon "main"; a failure leaves this helper but does not end the calling test.
  void fire(TrayEventKind kind, TrayButton button, TrayButtonState state, double x = 2000, double y = 1060) {
    ASSERT_TRUE(tray_->fire(TrayEvent{"main", kind, button, state, x, y}));
  }
  // Dereferences without a check, so the label must belong to a window that was created. A
  // destroyed one still has a state.
  platform::HeadlessWindowState state(const char* label) { return *shell_->window_state(label); }

  std::shared_ptr<HeadlessShell> shell_;
  platform::AppHandle app_;
  std::shared_ptr<FakeTray> tray_;
};

TEST_F(TrayEvents, OnlyReleasedLeftAndRightClicksAct) {
  using K = TrayEventKind;
  using B = TrayButton;
  using S = TrayButtonState;
  // Each row gives an event, the windows before it and the windows after it. The main window
  // toggles on visibility, not on being minimised: a visible minimised window is hidden and stays
  // minimised, while a hidden minimised one is shown, restored and focused.
  struct Case {
    const char* name;
    K kind;
    B button;
    S state;
    bool main_visible, main_minimized, menu_visible;
    // expected afterwards
    bool want_main_visible, want_main_minimized, want_main_focused, want_menu_visible;
    platform::Point want_menu_position;
  } cases[] = {
      {"left shows a hidden main window",
       K::click,
       B::left,
       S::released,
       false,
       false,
       false,  //
       true,
       false,
       true,
       false,
       {5, 5}},
      {"left restores a hidden minimised main window",
       K::click,
       B::left,
       S::released,
       false,
       true,
       false,  //
       true,
       false,
       true,
       false,
       {5, 5}},
      {"left hides a visible main window",
       K::click,
       B::left,
       S::released,
       true,
       false,
       false,  //
       false,
       false,
       false,
       false,
       {5, 5}},
      {"left hides a visible minimised main window",
       K::click,
       B::left,
       S::released,
       true,
       true,
       false,  //
       false,
       true,
       false,
       false,
       {5, 5}},
      {"right shows the menu above the click",
       K::click,
       B::right,
       S::released,
       false,
       false,
       false,  //
       false,
       false,
       false,
       true,
       {2000, 928}},
      {"right hides a visible menu where it is",
       K::click,
       B::right,
       S::released,
       false,
       false,
       true,  //
       false,
       false,
       false,
       false,
       {5, 5}},
      {"a press changes nothing",
       K::click,
       B::left,
       S::pressed,
       false,
       false,
       false,  //
       false,
       false,
       false,
       false,
       {5, 5}},
      {"a right press changes nothing",
       K::click,
       B::right,
       S::pressed,
       false,
       false,
       false,  //
       false,
       false,
       false,
       false,
       {5, 5}},
      {"middle is ignored",
       K::click,
       B::middle,
       S::released,
       false,
       false,
       false,  //
       false,
       false,
       false,
       false,
       {5, 5}},
      {"double click is ignored",
       K::double_click,
       B::left,
       S::released,
       false,
       false,
       false,  //
       false,
       false,
       false,
       false,
       {5, 5}},
      {"enter is ignored",
       K::enter,
       B::left,
       S::released,
       false,
       false,
       false,  //
       false,
       false,
       false,
       false,
       {5, 5}},
      {"move is ignored",
       K::move,
       B::right,
       S::released,
       false,
       false,
       false,  //
       false,
       false,
       false,
       false,
       {5, 5}},
      {"leave is ignored",
       K::leave,
       B::left,
       S::released,
       true,
       false,
       false,  //
       true,
       false,
       false,
       false,
       {5, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Start again for each row, or the windows would keep the state the previous row left.
    SetUp();
    auto main = shell_->window("main");
    auto menu = shell_->window("tray-menu");
    // Reads as "do this only if the row asks for it": when the flag is false the call is not made
    // and the assertion holds.
    ASSERT_TRUE(!c.main_visible || main->show());
    ASSERT_TRUE(!c.main_minimized || main->minimize());
    ASSERT_TRUE(!c.menu_visible || menu->show());
    fire(c.kind, c.button, c.state);
    auto m = state("main");
    auto t = state("tray-menu");
    EXPECT_EQ(m.visible, c.want_main_visible);
    EXPECT_EQ(m.minimized, c.want_main_minimized);
    // Showing a window does not focus it in this shell, as the "leave" row demonstrates, so focus
    // here means the handler asked for it.
    EXPECT_EQ(m.focused, c.want_main_focused);
    EXPECT_EQ(t.visible, c.want_menu_visible);
    // The menu must have focus exactly when it is visible, so one expected value serves both
    // checks.
    EXPECT_EQ(t.focused, c.want_menu_visible);
    // A shown menu ends up at 1060 - 88 * 1.5 = 928. Hiding it must not move it.
    EXPECT_EQ(t.position, c.want_menu_position);
  }
}

// The first click hides the window because it counts as visible even while minimised; the second
// brings it back restored and focused.
TEST_F(TrayEvents, LeftClicksToggleAMinimisedMainWindow) {
  auto main = shell_->window("main");
  ASSERT_TRUE(main->show());
  ASSERT_TRUE(main->minimize());
  fire(TrayEventKind::click, TrayButton::left, TrayButtonState::released);
  EXPECT_FALSE(state("main").visible);
  fire(TrayEventKind::click, TrayButton::left, TrayButtonState::released);
  auto m = state("main");
  EXPECT_TRUE(m.visible);
  EXPECT_FALSE(m.minimized);
  EXPECT_TRUE(m.focused);
  // One show is the test's own at the top and the other is the second click's. A higher count
  // would mean a click showed the window more than once.
  EXPECT_EQ(m.show_count, 2);
  EXPECT_EQ(m.hide_count, 1);
}

TEST_F(TrayEvents, MenuOffsetUsesTheMonitorUnderTheClick) {
  // The click is truncated before the monitor is looked up: 1919.9 becomes 1919, on the left
  // monitor, so y is 100 - 88 = 12. At 1920 the right monitor applies and y is 100 - 132 = -32. At
  // 5000 no monitor matches and the plain offset of 88 is used.
  struct Case {
    double x, y;
    platform::Point want;
  } cases[] = {
      {1800, 1060, {1800, 972}},  // left monitor, scale 1
      {2000, 1060, {2000, 928}},  // right monitor, scale 1.5
      {5000, 1060, {5000, 972}},  // outside every monitor: 88
      {1920, 100, {1920, -32}},   // the right monitor's first column
      {1919.9, 100, {1919, 12}},  // truncated onto the left monitor
  };
  for (const auto& c : cases) {
    SetUp();
    fire(TrayEventKind::click, TrayButton::right, TrayButtonState::released, c.x, c.y);
    EXPECT_EQ(state("tray-menu").position, c.want) << c.x << "," << c.y;
    EXPECT_TRUE(state("tray-menu").visible);
  }
}

// The icon outlives both windows. Clicks must then do nothing, and must not bring either window
// back.
TEST_F(TrayEvents, MissingWindowsAreLeftAlone) {
  ASSERT_TRUE(shell_->window("main")->destroy());
  ASSERT_TRUE(shell_->window("tray-menu")->destroy());
  fire(TrayEventKind::click, TrayButton::left, TrayButtonState::released);
  fire(TrayEventKind::click, TrayButton::right, TrayButtonState::released);
  EXPECT_FALSE(state("main").visible);
  EXPECT_FALSE(state("tray-menu").visible);
}

// ---- the main window's close button ----

class MainClose : public TrayEvents {
 protected:
  // Installs the handler before asking for the close, since the fixture sets none. The exit is
  // queued after the close, so the loop handles the close first, and the join makes the result
  // readable here. Each call runs the loop anew, so a test may close more than once.
  void close_main() {
    shell_->set_window_event_handler([this](platform::WindowEvent& e) { handle_window_event(app_, e); });
    shell_->request_close("main");
    std::thread loop([&] { shell_->run(nullptr); });
    shell_->run_on_ui([&] { shell_->exit(0); });
    loop.join();
  }
};

TEST_F(MainClose, HidesToTheTrayOnlyWhileAHostShowsTheIcon) {
  ASSERT_TRUE(shell_->window("main")->show());
  log::ScopedCapture capture;

  // The icon stays registered while its host goes away. The close button has to ask about the host
  // at the moment of closing, not rely on what held at start-up.
  tray_->set_host(false);
  close_main();
  auto m = state("main");
  EXPECT_FALSE(m.destroyed);
  // A hidden window could not be reached without a tray icon, so it has to stay visible and merely
  // be minimised.
  EXPECT_TRUE(m.visible) << "still on the task bar";
  EXPECT_TRUE(m.minimized);
  EXPECT_TRUE(capture.contains("Main window minimized: no tray host"));
  EXPECT_FALSE(capture.contains("Main window hidden to tray"));

  // Reachable again: a left click on the icon hides it, the next brings it back.
  tray_->set_host(true);
  // Restores the window first, so the second close begins from an ordinary visible window and its
  // result comes from the host's return.
  ASSERT_TRUE(shell_->window("main")->unminimize());
  close_main();
  m = state("main");
  EXPECT_FALSE(m.destroyed);
  EXPECT_FALSE(m.visible);
  EXPECT_TRUE(capture.contains("Main window hidden to tray"));
}

TEST_F(MainClose, AShellWithoutATrayMinimises) {
  // Takes away the tray that the fixture installed, leaving a shell with no tray at all.
  shell_->set_tray(nullptr);
  ASSERT_TRUE(shell_->window("main")->show());
  log::ScopedCapture capture;
  close_main();
  // The window is already minimised at this second close. It is still kept and logged again, which
  // gives the two lines counted below.
  close_main();
  auto m = state("main");
  EXPECT_FALSE(m.destroyed);
  EXPECT_TRUE(m.visible);
  EXPECT_TRUE(m.minimized);
  EXPECT_EQ(m.hide_count, 0);
  int lines = 0;
  for (const auto& l : capture.lines()) lines += l == "Main window minimized: no tray host";
  EXPECT_EQ(lines, 2);
}

// A page's calls of the shell's plugin commands, answered at once.
struct PluginCaller {
  // Held as plain members so that a call can be written as a function call; the window label is
  // the page the call claims to come from.
  platform::AppHandle app;
  std::string window = "main";
  std::pair<bool, platform::Json> operator()(const std::string& cmd, platform::Json args) const {
    platform::PageCall c;
    c.window_label = window;
    c.cmd = cmd;
    c.payload = std::move(args);
    // The reply writes to this local by reference, so the caller suits only commands that answer
    // before handle_plugin_call returns; a later reply would write to a variable that is gone.
    std::optional<std::pair<bool, platform::Json>> got;
    c.reply = [&](bool ok, platform::Json v) { got.emplace(ok, std::move(v)); };
    EXPECT_TRUE(plugins::handle_plugin_call(app, c)) << cmd;
    // A command that was accepted but did not reply shows up as a failed answer with this text,
    // not as a crash on an empty value.
    return got.value_or(std::pair{false, platform::Json("no answer")});
  }
};

// Builders for expected answers. Comparing whole pairs checks the success flag and the value
// together; ok() without an argument expects a JSON null.
std::pair<bool, platform::Json> ok(platform::Json v = nullptr) { return {true, std::move(v)}; }
std::pair<bool, platform::Json> fails(const std::string& text) { return {false, platform::Json(text)}; }

// The tray plugin's commands act on the application's own icon: a page finds
// it by its id and changes its tooltip, title, image and visibility; what
// the tray here cannot do answers why.
TEST(TrayIcon, PagesFindTheIconAndChangeWhatATrayHostShows) {
  auto shell = std::make_shared<HeadlessShell>();
  auto tray = std::make_shared<FakeTray>();
  shell->set_tray(tray);
  platform::AppHandle app(shell);
  ASSERT_TRUE(create_tray_icon(app));
  PluginCaller call{app};
  // An unknown id is not an error: the answer succeeds with null, and the page has to check for
  // it.
  EXPECT_EQ(call("plugin:tray|get_by_id", {{"id", "other"}}), ok());
  auto found = call("plugin:tray|get_by_id", {{"id", "main"}});
  // The type is asserted before the number is read below, because get on a value of another type
  // would throw.
  ASSERT_TRUE(found.first && found.second.is_number_unsigned()) << found.second.dump();
  EXPECT_EQ(call("plugin:tray|get_by_id", {{"id", "main"}}), found);  // the same resource each time
  const auto rid = found.second.get<std::uint32_t>();
  const std::string bad_rid = "resource id " + std::to_string(rid + 1) + " is invalid";

  // Tooltip; null is the application's own.
  EXPECT_EQ(call("plugin:tray|set_tooltip", {{"rid", rid}, {"tooltip", "Recording"}}), ok());
  EXPECT_EQ(tray->icon("main")->tooltip, "Recording");
  EXPECT_EQ(call("plugin:tray|set_tooltip", {{"rid", rid}, {"tooltip", nullptr}}), ok());
  EXPECT_EQ(tray->icon("main")->tooltip, "Dovize");

  // Title; null follows the tooltip again.
  EXPECT_EQ(call("plugin:tray|set_title", {{"rid", rid}, {"title", "Dovize 2"}}), ok());
  EXPECT_EQ(tray->icon("main")->title, std::optional<std::string>("Dovize 2"));
  EXPECT_EQ(call("plugin:tray|set_title", {{"rid", rid}, {"title", nullptr}}), ok());
  EXPECT_EQ(tray->icon("main")->title, std::nullopt);

  // Visibility.
  EXPECT_EQ(call("plugin:tray|set_visible", {{"rid", rid}, {"visible", false}}), ok());
  EXPECT_FALSE(tray->icon("main")->visible);
  EXPECT_EQ(call("plugin:tray|set_visible", {{"rid", rid}, {"visible", true}}), ok());
  EXPECT_TRUE(tray->icon("main")->visible);

  // The image: an image resource, PNG bytes, a PNG file, or none.
  auto image = call("plugin:image|new", {{"rgba", {1u, 2u, 3u, 4u}}, {"width", 1u}, {"height", 1u}});
  ASSERT_TRUE(image.first) << image.second.dump();
  EXPECT_EQ(call("plugin:tray|set_icon", {{"rid", rid}, {"icon", image.second}}), ok());
  EXPECT_EQ(tray->icon("main")->pixels, (std::vector<std::uint8_t>{1, 2, 3, 4}));
  // The same PNG is given as bytes here and as a file further down. Both must arrive decoded, as
  // 4096 bytes of pixels.
  auto png = tray_icon_png();
  EXPECT_EQ(call("plugin:tray|set_icon",
                 {{"rid", rid}, {"icon", platform::Json(std::vector<unsigned>(png.begin(), png.end()))}}),
            ok());
  EXPECT_EQ(tray->icon("main")->width, 32);
  EXPECT_EQ(tray->icon("main")->bytes, 32u * 32u * 4u);
  // Null removes the image but keeps the icon. It also clears the size, so the 32 checked after
  // loading the file cannot be left over from the bytes above.
  EXPECT_EQ(call("plugin:tray|set_icon", {{"rid", rid}, {"icon", nullptr}}), ok());
  EXPECT_EQ(tray->icon("main")->bytes, 0u);
  testing::TempDir dir;
  {
    // The inner scope closes the stream, so the whole file is on disk before the command reads it.
    std::ofstream out(dir / "icon.png", std::ios::binary);
    out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  }
  EXPECT_EQ(call("plugin:tray|set_icon", {{"rid", rid}, {"icon", (dir / "icon.png").string()}}), ok());
  EXPECT_EQ(tray->icon("main")->height, 32);
  // What is not an image changes nothing.
  EXPECT_EQ(call("plugin:tray|set_icon", {{"rid", rid}, {"icon", 999u}}), fails("resource id 999 is invalid"));
  EXPECT_EQ(call("plugin:tray|set_icon", {{"rid", rid}, {"icon", (dir / "none.png").string()}}),
            fails("not a regular file: " + (dir / "none.png").string()));
  // Three bytes that are no PNG. Just the failure is checked, since the wording comes from the
  // decoder.
  EXPECT_EQ(call("plugin:tray|set_icon", {{"rid", rid}, {"icon", {1u, 2u, 3u}}}).first, false);
  // Still the image from the file: a refused value must not clear or replace the current one.
  EXPECT_EQ(tray->icon("main")->height, 32);

  // No icon file is ever written, so its folder changes nothing.
  EXPECT_EQ(call("plugin:tray|set_temp_dir_path", {{"rid", rid}, {"path", dir.path().string()}}), ok());
  // Counts the entries in the folder: the one is icon.png, written by the test itself.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);

  // Wrong resource or arguments.
  for (const char* cmd : {"plugin:tray|set_tooltip", "plugin:tray|set_title", "plugin:tray|set_visible",
                          "plugin:tray|set_icon", "plugin:tray|set_temp_dir_path"})
    EXPECT_EQ(call(cmd, {{"rid", rid + 1}, {"visible", true}}), fails(bad_rid)) << cmd;
  // With a valid resource, an argument of the wrong type is refused by name and not converted:
  // "no" does not become false.
  EXPECT_EQ(call("plugin:tray|set_visible", {{"rid", rid}, {"visible", "no"}}),
            fails("invalid args `visible` for command `plugin:tray|set_visible`: invalid type, expected a boolean"));
  EXPECT_EQ(call("plugin:tray|set_title", {{"rid", rid}, {"title", 5}}),
            fails("invalid args `title` for command `plugin:tray|set_title`: invalid type, expected a string"));

  // What a tray here does not have.
  EXPECT_EQ(call("plugin:tray|new", platform::Json::object()),
            fails("The tray icon belongs to the application; pages cannot add or remove tray icons"));
  // Uses the real id, so the refusal is about who owns the icon and not about an icon that cannot
  // be found.
  EXPECT_EQ(call("plugin:tray|remove_by_id", {{"id", "main"}}),
            fails("The tray icon belongs to the application; pages cannot add or remove tray icons"));
  for (const char* cmd : {"plugin:tray|set_menu", "plugin:tray|set_show_menu_on_left_click"})
    EXPECT_EQ(call(cmd, {{"rid", rid}}),
              fails("Tray icons on Linux have no native menu: the application shows its own menu window"));
  // The resource is valid and the arguments are complete, so the answer is about the platform
  // alone.
  EXPECT_EQ(call("plugin:tray|set_icon_as_template", {{"rid", rid}, {"asTemplate", true}}),
            fails("Template tray icons exist only on macOS"));

  EXPECT_EQ(
      call("plugin:updater|install", platform::Json::object()),
      fails("Updates are not installed on Linux: a downloaded release is verified and kept in the updates folder"));
  // Some plugin commands are carried out by the application's own commands, and this lookup gives
  // their names. Install has no counterpart, so it yields no name, in line with the refusal above.
  EXPECT_EQ(plugins::plugin_system_command("plugin:updater|check"), std::optional<std::string>("check_for_update"));
  EXPECT_EQ(plugins::plugin_system_command("plugin:updater|download_and_install"),
            std::optional<std::string>("download_and_install_update"));
  EXPECT_EQ(plugins::plugin_system_command("plugin:updater|install"), std::nullopt);
}

}  // namespace
}  // namespace dovize::app
