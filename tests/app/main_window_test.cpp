// The main window's size guard, show_main_window, quit_app, set_app_theme
// and the window-state store, on the headless shell.
#include "app/main_window.hpp"

#include "config/app_state.hpp"
#include "app/window_events.hpp"
#include "app/window_state.hpp"
#include "core/log.hpp"
#include "platform/fake/headless_shell.hpp"
#include "platform/global_input.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

namespace dovize::app {
namespace {

namespace fs = std::filesystem;
using platform::Json;
using platform::Point;
using platform::Size;
using platform::WindowTheme;

// Waits for a condition with a generous deadline.
template <class F>
bool eventually(F&& f, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last try after the deadline, in case this thread slept past it while the condition became
  // true.
  return f();
}

using dovize::testing::read_file_text;

// Gives each test a fresh headless shell with three windows of 1200x780, of which only main has
// decorations. No loop is running after SetUp, so tests that use call() start shell_->run on a
// thread of their own, then call exit and join it before they return; destroying a thread that is
// still joinable would end the process.
class MainWindow : public ::testing::Test {
 protected:
  // Commands such as set_app_theme save the settings: every test writes
  // into a temporary data folder, never into the real home.
  testing::IsolatedHome home_;

  void SetUp() override {
    shell_ = std::make_shared<platform::HeadlessShell>();
    for (const char* label : {"main", "overlay", "notification"}) {
      platform::WindowSpec spec;
      spec.label = label;
      spec.size = {1200, 780};
      spec.decorations = std::string(label) == "main";
      ASSERT_TRUE(shell_->create_window(spec));
    }
    app_ = platform::AppHandle(shell_);
  }

  // Runs a command through a dispatcher of this file's commands, as the page
  // of `window` would call it, while the shell's loop runs.
  std::pair<bool, Json> call(const std::string& cmd, Json args, const std::string& window = "main") {
    // Each call builds its own command table and dispatcher, so no command state is carried from
    // one call to the next except what the shell and app_ hold.
    auto table = std::make_shared<commands::CommandTable>();
    register_main_window_commands(*table);
    commands::Dispatcher dispatcher(table, commands::make_thread_pool_runner(1), app_);
    std::promise<std::pair<bool, Json>> answer;
    platform::PageCall pc;
    pc.window_label = window;
    pc.cmd = cmd;
    pc.payload = std::move(args);
    // The reply arrives from another thread and writes into a local promise, which is why call()
    // waits for the answer before it returns.
    pc.reply = [&](bool ok, Json v) { answer.set_value({ok, std::move(v)}); };
    EXPECT_TRUE(dispatcher.invoke(pc));
    auto f = answer.get_future();
    // A command that is not answered becomes a failed result with the text "no answer", so the
    // test reports it instead of hanging.
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return {false, Json("no answer")};
    return f.get();
  }

  std::shared_ptr<platform::HeadlessShell> shell_;
  platform::AppHandle app_;
};

TEST_F(MainWindow, SizeGuardResetsOnlyBelowTheMinimum) {
  struct Case {
    Size physical;
    double scale;
    bool reset;
    const char* warning;
  };
  // The minimum is 1200x780 in logical pixels, and a size exactly on it passes: 1800/1.5 = 1200
  // and 1170/1.5 = 780. One physical pixel less, 1799/1.5 = 1199.33, is too small. In the last
  // case 1559/2 = 779.5 is logged as 780 and still resets, so the comparison must not use the
  // rounded number from the message.
  const Case cases[] = {
      {{1000, 700}, 1.0, true, "[Window] Sample 1: 1000x700 (logical 1000x700) below minimum, resetting"},
      {{1300, 800}, 1.0, false, nullptr},
      {{1800, 1170}, 1.5, false, nullptr},
      {{1799, 1170}, 1.5, true, "[Window] Sample 1: 1799x1170 (logical 1199x780) below minimum, resetting"},
      {{2400, 1559}, 2.0, true, "[Window] Sample 1: 2400x1559 (logical 1200x780) below minimum, resetting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.physical.width) + "x" + std::to_string(c.physical.height) + "@" +
                 std::to_string(c.scale));
    // Scale and size are in place before the guard starts, so its first sample already sees them.
    shell_->set_window_scale("main", c.scale);
    shell_->set_inner_size("main", c.physical);
    log::ScopedCapture capture;
    // A short interval between samples keeps the test quick; join then waits for the guard to
    // finish by itself.
    auto task = main_window_size_guard(app_.window("main"), std::chrono::milliseconds(5));
    auto done = task.join(std::chrono::seconds(20));
    ASSERT_TRUE(done.has_value());
    EXPECT_TRUE(done->ok());
    int warnings = 0;
    for (const auto& l : capture.lines())
      if (l.find("below minimum") != std::string::npos) ++warnings;
    if (c.reset) {
      EXPECT_EQ(warnings, 1) << "only the first small sample acts";
      EXPECT_TRUE(capture.contains(c.warning));
      EXPECT_EQ(shell_->window_state("main")->size, (Size{1200, 780}));
      // The reset drops the physical size that the test forced on the window. Later samples
      // therefore see a good size, which is why just one warning is expected.
      EXPECT_FALSE(shell_->window_state("main")->inner_physical.has_value());
    } else {
      EXPECT_EQ(warnings, 0);
      EXPECT_EQ(shell_->window_state("main")->inner_physical, c.physical) << "left alone for all samples";
    }
  }
}

// The guard is given a handle whose window has already been destroyed. It has to finish normally
// and must not take the missing size for a 0x0 window that needs a reset.
TEST_F(MainWindow, SizeGuardOutlivesAWindowThatIsGone) {
  auto main = app_.window("main");
  ASSERT_TRUE(main->destroy());
  log::ScopedCapture capture;
  auto task = main_window_size_guard(main, std::chrono::milliseconds(1));
  auto done = task.join(std::chrono::seconds(20));
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(done->ok());
  EXPECT_FALSE(capture.contains("[Window] Sample 1: 0x0 (logical 0x0) below minimum, resetting"));
}

TEST_F(MainWindow, ShowBringsAMinimisedHiddenWindowBack) {
  // The loop runs on its own thread because the test thread blocks in call() until the answer
  // comes.
  std::thread loop([&] { shell_->run(nullptr); });
  auto main = app_.window("main");
  ASSERT_TRUE(main->minimize());
  ASSERT_TRUE(main->hide());
  auto [ok, value] = call("show_main_window", Json::object());
  EXPECT_TRUE(ok) << value;
  EXPECT_TRUE(value.is_null());
  auto st = shell_->window_state("main");
  EXPECT_TRUE(st->visible);
  EXPECT_FALSE(st->minimized);
  EXPECT_TRUE(st->focused);

  // With the window gone, the same command has to answer with an error, so it looks the window up
  // at each call.
  ASSERT_TRUE(main->destroy());
  auto [ok2, value2] = call("show_main_window", Json::object());
  EXPECT_FALSE(ok2);
  EXPECT_EQ(value2, Json("Main window not found"));
  shell_->exit(0);
  loop.join();
}

TEST_F(MainWindow, ThemeFollowsTheTextAndTheSystem) {
  std::thread loop([&] { shell_->run(nullptr); });
  struct Case {
    const char* text;
    std::optional<WindowTheme> system;
    std::optional<WindowTheme> fixed;
    platform::Rgba background;
  };
  // The third column is the theme fixed on the window, with nullopt meaning that it follows the
  // system; the fourth is the background that results. "system" on a dark desktop thus gives no
  // fixed theme but a dark background. The text is matched with its case, so "Dark" is treated
  // like "system".
  const Case cases[] = {
      {"dark", WindowTheme::light, WindowTheme::dark, kDarkBackground},
      {"light", WindowTheme::dark, WindowTheme::light, kLightBackground},
      {"system", WindowTheme::dark, std::nullopt, kDarkBackground},
      {"system", WindowTheme::light, std::nullopt, kLightBackground},
      {"Dark", WindowTheme::light, std::nullopt, kLightBackground},  // not "dark": follows the system
      {"Dark", WindowTheme::dark, std::nullopt, kDarkBackground},
      {"", std::nullopt, std::nullopt, kLightBackground},  // the query fails: light
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + (c.system ? (*c.system == WindowTheme::dark ? " on dark" : " on light") : ""));
    // Set before the command, since the background is worked out while the command runs.
    shell_->set_system_theme(c.system);
    auto [ok, value] = call("set_app_theme", {{"theme", c.text}});
    EXPECT_TRUE(ok) << value;
    EXPECT_TRUE(value.is_null());
    auto st = shell_->window_state("main");
    EXPECT_EQ(st->theme, c.fixed);
    EXPECT_EQ(st->background, c.background);
  }

  // Only the calling window changes.
  shell_->set_system_theme(WindowTheme::light);
  auto [ok, value] = call("set_app_theme", {{"theme", "dark"}}, "notification");
  EXPECT_TRUE(ok) << value;
  EXPECT_EQ(shell_->window_state("notification")->theme, WindowTheme::dark);
  EXPECT_EQ(shell_->window_state("notification")->background, kDarkBackground);
  // The last case of the table left main light, so a dark background here would mean that the
  // command had reached the wrong window.
  EXPECT_EQ(shell_->window_state("main")->background, kLightBackground);

  // The shell's refusal is the reply; the colour stays.
  shell_->fail_set_theme("theme refused");
  auto [ok2, value2] = call("set_app_theme", {{"theme", "light"}}, "notification");
  EXPECT_FALSE(ok2);
  EXPECT_EQ(value2, Json("theme refused"));
  // Light was asked for and the background is still dark, so a refused theme must stop the command
  // before it changes the colour.
  EXPECT_EQ(shell_->window_state("notification")->background, kDarkBackground);
  shell_->fail_set_theme(std::nullopt);

  auto [ok3, value3] = call("set_app_theme", Json::object());
  EXPECT_FALSE(ok3);
  // Only the name of the missing key is looked for, which leaves the rest of the message free to
  // change.
  EXPECT_NE(value3.get<std::string>().find("theme"), std::string::npos) << value3;
  auto [ok4, value4] = call("set_app_theme", {{"theme", 1}});
  EXPECT_FALSE(ok4);
  shell_->exit(0);
  loop.join();
}

// Reports its own destruction through a flag that outlives it. The flag turns true when the last
// shared pointer to the hook goes away, which is how the quit test sees that the hook was let go
// and not merely stopped.
class FakeHook final : public platform::KeyboardHookSession {
 public:
  explicit FakeHook(std::shared_ptr<std::atomic<bool>> released) : released_(std::move(released)) {}
  ~FakeHook() override { released_->store(true); }
  void wake() override {}
  bool run(const platform::KeyHandler&, const std::atomic<bool>&) override { return true; }

 private:
  std::shared_ptr<std::atomic<bool>> released_;
};

TEST_F(MainWindow, QuitRemovesTheKeyboardHookAndExitsWithZero) {
  for (bool with_hook : {true, false}) {
    SCOPED_TRACE(with_hook ? "with a keyboard hook" : "without a keyboard hook");
    // A shell of its own for each pass, because quit_app ends the shell's loop.
    auto shell = std::make_shared<platform::HeadlessShell>();
    platform::AppHandle app(shell);
    auto state = config::AppState::create();
    auto released = std::make_shared<std::atomic<bool>>(false);
    // The hook is passed on without keeping a copy, so the state is left as its owner and clearing
    // it there runs the destructor. A copy held by the test would keep the flag false.
    if (with_hook) state->keyboard_hook->set(std::make_shared<FakeHook>(released));
    app.manage(state);
    std::promise<int> code;
    // The loop's return value is the exit code, and the promise carries it back to the test
    // thread.
    std::thread loop([&] { code.set_value(shell->run(nullptr)); });

    auto table = std::make_shared<commands::CommandTable>();
    register_main_window_commands(*table);
    commands::Dispatcher dispatcher(table, commands::make_thread_pool_runner(1), app);
    std::promise<std::pair<bool, Json>> answer;
    platform::PageCall pc;
    // No window with this label is created here, so quitting must not depend on finding the
    // calling window.
    pc.window_label = "tray-menu";
    pc.cmd = "quit_app";
    pc.reply = [&](bool ok, Json v) { answer.set_value({ok, v}); };
    ASSERT_TRUE(dispatcher.invoke(pc));
    auto exit = code.get_future();
    ASSERT_EQ(exit.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(exit.get(), 0);
    loop.join();
    // The reply may come before or after the loop ends; the promise keeps it, so reading it after
    // the join works in both orders.
    auto reply = answer.get_future();
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(reply.get().first);
    // Without a hook nothing can set the flag, so it has to stay false; with one it has to be true
    // by now.
    EXPECT_EQ(released->load(), with_hook);
    EXPECT_EQ(state->keyboard_hook->get(), nullptr);
  }
}

TEST_F(MainWindow, AltMenuSuppressionIsInstalledOnMainAtStartUp) {
  StartupHook hook;
  register_main_window_startup_steps(hook);
  StartupContext ctx;
  ctx.app = app_;
  log::ScopedCapture capture;
  ASSERT_TRUE(hook.run(ctx));
  EXPECT_TRUE(shell_->window_state("main")->menu_keys_suppressed);
  EXPECT_FALSE(shell_->window_state("overlay")->menu_keys_suppressed);
  EXPECT_TRUE(capture.contains("[UI] Installed Alt-menu suppression on window"));
  // The same start-up steps also fill in this hook, which is kept outside the fixture. It is
  // cleared again so that later tests in the process do not run with it.
  ASSERT_TRUE(window_hooks().restore_main_geometry);
  window_hooks().restore_main_geometry = nullptr;
}

// ---- window-state store ----

class WindowStateFile : public MainWindow {
 protected:
  // Spelled out by hand and not taken from the code under test, so that make_store can compare it
  // with default_window_state_path.
  fs::path file() const { return home_.config_home() / "app.dovize.desktop" / ".window-state.json"; }
  // Each call makes a new store and loads the file as it is now, which stands in for a restart of
  // the application. The delay is the time between a change and the save that follows it.
  std::shared_ptr<WindowStateStore> make_store(std::chrono::milliseconds delay = std::chrono::milliseconds(20)) {
    auto path = default_window_state_path();
    EXPECT_TRUE(path);
    EXPECT_EQ(*path, file());
    auto store = std::make_shared<WindowStateStore>(*path, window_state_excluded_labels(), delay);
    store->load();
    return store;
  }
};

TEST_F(WindowStateFile, RecordsMainOnlyAndRoundTrips) {
  auto store = make_store();
  auto main = app_.window("main");
  ASSERT_TRUE(main->set_size({1300, 820}));
  ASSERT_TRUE(main->set_position({40, 30}));
  ASSERT_TRUE(main->show());
  // record returns true when it changed what the store holds. It works in memory; the file is
  // written by the save below.
  EXPECT_TRUE(store->record(*main));
  EXPECT_FALSE(store->record(*main)) << "nothing changed";
  EXPECT_FALSE(store->record(*app_.window("overlay"))) << "excluded";
  ASSERT_TRUE(store->save());

  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto doc = Json::parse(read_file_text(file()));
  // The whole document is compared, so an extra key or an entry for another window would fail here
  // too.
  EXPECT_EQ(doc, Json::parse(R"({"main":{"width":1300,"height":820,"x":40,"y":30,"maximized":false,
                                  "visible":true,"decorated":true,"fullscreen":false}})"));

  // A fresh window after a restart takes the saved size and position.
  auto again = make_store();
  // The window is replaced by one of the default size, so 1300x820 at 40,30 can only come from the
  // saved file.
  ASSERT_TRUE(main->destroy());
  platform::WindowSpec spec;
  spec.label = "main";
  spec.size = {1200, 780};
  ASSERT_TRUE(shell_->create_window(spec));
  // The flags pick what is put back: size and position here, leaving visibility and the other
  // saved values alone.
  ASSERT_TRUE(again->restore(*app_.window("main"), window_state_flags::size | window_state_flags::position,
                             shell_->monitors()));
  EXPECT_EQ(shell_->window_state("main")->size, (Size{1300, 820}));
  EXPECT_EQ(shell_->window_state("main")->position, (Point{40, 30}));
}

TEST_F(WindowStateFile, MaximisedAndMinimisedWindowsKeepTheirNormalGeometry) {
  auto store = make_store();
  auto main = app_.window("main");
  ASSERT_TRUE(main->set_size({1300, 820}));
  ASSERT_TRUE(main->set_position({40, 30}));
  ASSERT_TRUE(store->record(*main));
  ASSERT_TRUE(main->minimize());
  // The window is minimised when it reports this position. Recording it as it stands would bring
  // the window back far off the screen.
  ASSERT_TRUE(main->set_position({-32000, -32000}));  // where some desktops park icons
  store->record(*main);
  auto saved = store->saved("main");
  ASSERT_TRUE(saved);
  EXPECT_EQ((Point{saved->x, saved->y}), (Point{40, 30}));
  EXPECT_EQ((Size{saved->width, saved->height}), (Size{1300, 820}));
  // The geometry is held back but the rest is still updated: a minimised window is saved as not
  // shown.
  EXPECT_FALSE(saved->visible);
}

TEST_F(WindowStateFile, PositionOffEveryMonitorIsNotRestored) {
  std::filesystem::create_directories(file().parent_path());
  // The entries leave out the flags such as visible and maximized, and main is still accepted, so
  // those are optional while the four numbers are not.
  std::ofstream(file()) << R"({"main":{"width":1250,"height":800,"x":5000,"y":40},
                              "overlay":{"width":10,"height":10,"x":1,"y":1}})";
  auto store = make_store();
  EXPECT_FALSE(store->saved("overlay")) << "excluded windows are never read back";
  log::ScopedCapture capture;
  auto main = app_.window("main");
  ASSERT_TRUE(main->set_position({100, 100}));
  // Size and position are judged separately: 1250x800 is applied although x 5000 lies off every
  // monitor, and the window stays at 100,100.
  ASSERT_TRUE(store->restore(*main, window_state_flags::size | window_state_flags::position, shell_->monitors()));
  EXPECT_EQ(shell_->window_state("main")->size, (Size{1250, 800}));
  EXPECT_EQ(shell_->window_state("main")->position, (Point{100, 100}));
  EXPECT_TRUE(capture.contains("[WindowState] Saved position of main is off every monitor; not restored"));
  // With an empty monitor list there is nothing to compare against, so the position is applied
  // instead of refused.
  ASSERT_TRUE(store->restore(*main, window_state_flags::position, {}));
  EXPECT_EQ(shell_->window_state("main")->position, (Point{5000, 40})) << "no monitor known: applied";
}

TEST_F(WindowStateFile, BrokenFilesAndEntriesAreLeftOut) {
  std::filesystem::create_directories(file().parent_path());
  // The flag says whether main survives loading. One bad value discards the whole entry, even in
  // an optional field such as visible, and so does a missing y or a width too large for the field.
  // The last text is the valid one, which shows that the others fail because of their single
  // change.
  const std::pair<const char*, bool> files[] = {
      {"not json", false},
      {"[1,2]", false},
      {R"({"main":{"width":"wide","height":800,"x":0,"y":0}})", false},
      {R"({"main":{"width":1250,"height":800,"x":0}})", false},
      {R"({"main":{"width":1250,"height":800,"x":0,"y":0,"visible":"yes"}})", false},
      {R"({"main":{"width":99999999999,"height":800,"x":0,"y":0}})", false},
      {R"({"main":{"width":1250,"height":800,"x":0,"y":0}})", true},
  };
  for (const auto& [text, kept] : files) {
    SCOPED_TRACE(text);
    // The stream is a temporary, so the text is flushed and the file closed at the end of this
    // statement, before the store reads it.
    std::ofstream(file()) << text;
    // Capturing starts before the store is made, because the warning is logged while the file
    // loads.
    log::ScopedCapture capture;
    auto store = make_store();
    EXPECT_EQ(store->saved("main").has_value(), kept);
    if (!kept) {
      EXPECT_FALSE(capture.lines().empty()) << "a warning says why";
    }
  }
}

TEST_F(WindowStateFile, MovesSaveSoonAndCloseSavesAtOnce) {
  auto store = make_store(std::chrono::milliseconds(30));
  // The event handler is given just app_, so the store has to be registered there before the first
  // window event arrives.
  app_.manage(store);
  shell_->set_window_event_handler([this](platform::WindowEvent& e) { handle_window_event(app_, e); });
  std::thread loop([&] { shell_->run(nullptr); });
  auto main = app_.window("main");
  ASSERT_TRUE(main->show());
  ASSERT_TRUE(main->set_position({200, 150}));
  ASSERT_TRUE(main->set_size({1400, 900}));
  // The save follows the changes after a delay, so the file is polled. Text that does not parse
  // counts as not ready yet. Both values are checked because a save may fall between the move and
  // the resize.
  EXPECT_TRUE(eventually([&] {
    auto doc = Json::parse(read_file_text(file()), nullptr, false);
    return !doc.is_discarded() && doc.contains("main") && doc["main"]["x"] == 200 && doc["main"]["width"] == 1400;
  })) << read_file_text(file());
  // Creates an event for an excluded window, which must not show up in the file below.
  ASSERT_TRUE(app_.window("overlay")->set_position({-10000, -10000}));

  // Closing hides the window; the file has the state it had when it closed.
  ASSERT_TRUE(main->set_position({210, 160}));
  shell_->request_close("main");
  std::promise<void> closed;
  // This task is queued behind the close request, so once it has run the close has been dealt with
  // and the file can be read without polling.
  shell_->run_on_ui([&] { closed.set_value(); });
  ASSERT_EQ(closed.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto doc = Json::parse(read_file_text(file()));
  EXPECT_EQ(doc["main"]["x"], 210);
  // The window is hidden by now, yet the file says visible: the state is saved before the window
  // is hidden. With the order reversed, the next start would find main saved as hidden.
  EXPECT_EQ(doc["main"]["visible"], true);
  EXPECT_FALSE(doc.contains("overlay"));
  auto after = shell_->window_state("main");
  EXPECT_TRUE(!after->visible || after->minimized) << "hidden to the tray, or minimised without a tray host";
  shell_->exit(0);
  loop.join();

  // Runs after the loop has ended and records the window as it is now, so the value saved at the
  // close is replaced by false.
  store->record_all_and_save(app_);
  EXPECT_EQ(Json::parse(read_file_text(file()))["main"]["visible"], false)
      << "at exit the window is saved as not shown";
}

}  // namespace
}  // namespace dovize::app
