/*
 * Checks start-up and its surroundings against a headless shell: steps added to a StartupHook run
 * by slot, share one StartupContext, and either warn or stop the start when they fail. The window
 * tests queue closes on the shell, pump its loop on a second thread, then read window state and
 * captured log lines. The command tests fill the real command table and send page calls through a
 * dispatcher whose answers come back through a promise. Some state belongs to the process and not
 * to a test: the app handle slot, the window hooks and the once-only correction report.
 */
#include "account/analytics.hpp"
#include "app/app_commands.hpp"
#include "app/startup.hpp"
#include "app/window_events.hpp"
#include "chat/system_prompt.hpp"
#include "commands/golden_list.hpp"
#include "core/log.hpp"
#include "platform/fake/fake_tray.hpp"
#include "platform/fake/headless_shell.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace dovize::app {
namespace {

using account::AnalyticsTracker;
using account::report_first_correction_success;
using platform::HeadlessShell;

TEST(StartupHook, RunsStepsInSlotOrderAndRegistrationOrderWithinASlot) {
  StartupHook hook;
  std::vector<std::string> ran;
  // Builds a step that records its name. The name is captured by value because the returned lambda
  // outlives the parameter; ran is captured by reference and has to live as long as the hook runs.
  auto step = [&](std::string name) {
    return [&ran, name](StartupContext&) -> Status {
      ran.push_back(name);
      return {};
    };
  };
  // Added out of slot order on purpose, with the two cleanups separated by another slot. Sorting
  // by slot must keep cleanup 1 ahead of cleanup 2.
  hook.add(StartupSlot::tray, "tray", step("tray"));
  hook.add(StartupSlot::cleanups, "cleanup 1", step("cleanup 1"));
  hook.add(StartupSlot::single_instance, "single instance", step("single instance"));
  hook.add(StartupSlot::cleanups, "cleanup 2", step("cleanup 2"));
  hook.add(StartupSlot::banner, "banner", step("banner"));
  StartupContext ctx;
  ASSERT_TRUE(hook.run(ctx));
  std::vector<std::string> want{"single instance", "cleanup 1", "cleanup 2", "banner", "tray"};
  EXPECT_EQ(ran, want);
  EXPECT_EQ(hook.order(), want);
}

// A warn step that fails is logged and the next step runs; a fatal one ends the run with its
// error. Hence ran holds three names and tray, in a later slot, is missing.
TEST(StartupHook, WarningsContinueFatalStepsStopTheStart) {
  StartupHook hook;
  std::vector<std::string> ran;
  hook.add(
      StartupSlot::cleanups, "history",
      [&](StartupContext&) -> Status {
        ran.push_back("history");
        return err("disk on fire");
      },
      OnFailure::warn, "[Transcription] Startup cleanup of stale voice-input records failed: ");
  hook.add(StartupSlot::cleanups, "output history", [&](StartupContext&) -> Status {
    ran.push_back("output history");
    return {};
  });
  // Added without a prefix, so the hook returns the step's own error text unchanged.
  hook.add(
      StartupSlot::input_monitors, "keyboard",
      [&](StartupContext&) -> Status {
        ran.push_back("keyboard");
        return err("no keyboard hook");
      },
      OnFailure::fatal);
  hook.add(StartupSlot::tray, "tray", [&](StartupContext&) -> Status {
    ran.push_back("tray");
    return {};
  });
  log::ScopedCapture capture;
  StartupContext ctx;
  auto st = hook.run(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "no keyboard hook");
  EXPECT_EQ(ran, (std::vector<std::string>{"history", "output history", "keyboard"}));
  // The prefix is joined directly to the error, so it must bring its own colon and space: "...
  // records failed: " plus "disk on fire".
  EXPECT_TRUE(capture.contains("[Transcription] Startup cleanup of stale voice-input records failed: disk on fire"));
}

TEST(StartupHook, StepsThatNeedTheDataFolderAreSkippedSilentlyWithoutIt) {
  StartupHook hook;
  int runs = 0;
  // The last field, true, marks a step that needs the data folder.
  StartupStep s{StartupSlot::cleanups,
                "learning runs",
                [&](StartupContext&) -> Status {
                  ++runs;
                  return err("x");
                },
                OnFailure::warn,
                "[VezizAvovaz] Startup cleanup of stale learning runs failed: ",
                true};
  hook.add(s);
  log::ScopedCapture capture;
  // data_dir is still unset here, so the step is passed over without a log line and the run
  // succeeds.
  StartupContext ctx;
  ASSERT_TRUE(hook.run(ctx));
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(capture.lines().empty());
  ctx.data_dir = "/tmp";
  // The same hook can run again. Now the step executes and returns an error, but as a warn step it
  // leaves the result a success.
  ASSERT_TRUE(hook.run(ctx));
  EXPECT_EQ(runs, 1);
}

// A fatal step's prefix goes into the returned error, not just into the log, so the caller gets
// "Failed to initialize app state: " followed by the cause.
TEST(StartupHook, FatalPrefixNamesTheFailure) {
  StartupHook hook;
  hook.add(
      StartupSlot::app_state, "app state", [](StartupContext&) -> Status { return err("out of memory"); },
      OnFailure::fatal, "Failed to initialize app state: ");
  StartupContext ctx;
  auto st = hook.run(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Failed to initialize app state: out of memory");
}

// Without a device the banner says mic=system. The version, system and architecture are spelled
// out here and again in the shell-steps test below, so both change together with them.
TEST(StartupHook, BannerNamesTheDeviceOrSystem) {
  EXPECT_EQ(startup_banner(std::nullopt), "[App] Dovize v0.7.6 | linux x86_64 | mic=system");
  EXPECT_EQ(startup_banner(std::string("USB Mic (2)")), "[App] Dovize v0.7.6 | linux x86_64 | mic=USB Mic (2)");
}

TEST(StartupHook, ShellStepsBuildAndManageStateAndRefuseASecondHandle) {
  testing::IsolatedHome home;
  auto shell = std::make_shared<HeadlessShell>();
  platform::AppHandle app(shell);
  StartupHook hook;
  register_startup_steps(hook);
  auto order = hook.order();
  // Gives a step's place in the order. A name that is not registered gives order.size(), which is
  // larger than the place of any real step.
  auto pos = [&](const std::string& n) { return std::find(order.begin(), order.end(), n) - order.begin(); };
  EXPECT_LT(pos("app handle"), pos("app state"));
  // The credential store is asked once this is the running instance, while
  // the settings load; its answer is taken where the session is recovered.
  EXPECT_LT(pos("app handle"), pos("credential lookup"));
  EXPECT_LT(pos("credential lookup"), pos("settings load"));
  EXPECT_LT(pos("settings load"), pos("session recovery"));
  // An absent step would still pass as the right side of the comparison above, so its presence is
  // checked against the size. Through the chain of comparisons this also covers the credential
  // lookup and the settings load.
  EXPECT_LT(pos("session recovery"), static_cast<long>(order.size()));
  EXPECT_LT(pos("app state"), pos("banner"));
  EXPECT_LT(pos("banner"), pos("managed state"));

  log::ScopedCapture capture;
  StartupContext ctx;
  ctx.app = app;
  ASSERT_TRUE(hook.run(ctx));
  ASSERT_TRUE(app.state<config::AppState>());
  // The managed state must be the very object the context holds; two separate states would let
  // settings changes in one go unseen by the other.
  EXPECT_EQ(app.state<config::AppState>(), ctx.state);
  EXPECT_TRUE(app.state<updater::PendingUpdateSlot>());
  EXPECT_TRUE(capture.contains("[App] Dovize v0.7.6 | linux x86_64 | mic=system"));
  EXPECT_TRUE(capture.contains("[Device Monitor] Device monitoring will start on-demand when device selector opens"));
  ASSERT_TRUE(global_app_handle());

  // The handle slot is written once per process.
  StartupContext again;
  // A fresh context does not help, because the slot belongs to the process. Another test that ran
  // the full set of steps in this same process would fail with this error too.
  again.app = app;
  auto st = hook.run(again);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Failed to set app handle");
}

// ---- window events ----

class WindowEvents : public ::testing::Test {
 protected:
  // Also called from inside a test to start over with a new shell and handle. It creates no
  // overlay and sets no tray, so tests that need them add them. The event handler reads app_ when
  // an event arrives, so it follows the replaced handle.
  void SetUp() override {
    shell_ = std::make_shared<HeadlessShell>();
    app_ = platform::AppHandle(shell_);
    for (const char* label : {"main", "notification"}) {
      platform::WindowSpec s;
      s.label = label;
      ASSERT_TRUE(shell_->create_window(s));
    }
    shell_->set_window_event_handler([this](platform::WindowEvent& e) { handle_window_event(app_, e); });
  }
  // Runs the shell's loop until every queued UI action is done.
  void pump() {
    // The exit is queued behind the actions a test has already queued, so they are handled before
    // the loop ends. After the join the results can be read from the test's thread.
    std::thread loop([&] { shell_->run(nullptr); });
    shell_->run_on_ui([&] { shell_->exit(0); });
    loop.join();
  }
  // Manages a new state on the current app_, so it has to come after SetUp, which replaces that
  // handle.
  void set_silent_start(bool on) {
    auto state = config::AppState::create();
    state->config->with([&](config::AppConfig& c) { c.silent_start = on; });
    app_.manage(state);
  }
  std::shared_ptr<HeadlessShell> shell_;
  platform::AppHandle app_;
};

TEST_F(WindowEvents, MainCloseHidesToTrayEveryTime) {
  // With a tray host present, closing hides the window; without one it would be minimised instead.
  shell_->set_tray(std::make_shared<platform::FakeTray>(true));
  ASSERT_TRUE(shell_->window("main")->show());
  log::ScopedCapture capture;
  shell_->request_close("main");
  // Both closes are queued before the pump, so the second one is handled when the window is
  // already hidden. It must still be prevented and logged, hence two lines.
  shell_->request_close("main");
  pump();
  auto main = shell_->window_state("main");
  ASSERT_TRUE(main);
  EXPECT_FALSE(main->destroyed);
  EXPECT_FALSE(main->visible);
  int lines = 0;
  for (const auto& l : capture.lines())
    if (l == "Main window hidden to tray") ++lines;
  EXPECT_EQ(lines, 2);
}

TEST_F(WindowEvents, OverlayNeverClosesOtherWindowsDo) {
  log::ScopedCapture capture;
  shell_->request_close("overlay");  // not created: both warnings
  shell_->request_close("notification");
  pump();
  EXPECT_TRUE(capture.contains("[Overlay] Close prevented, but the overlay window was not found"));
  EXPECT_TRUE(capture.contains("[Overlay] Prevented standalone overlay window close"));
  // A destroyed window's state can still be read, while window() no longer finds it and returns
  // null.
  EXPECT_TRUE(shell_->window_state("notification")->destroyed);
  EXPECT_EQ(shell_->window("notification"), nullptr);

  platform::WindowSpec overlay;
  overlay.label = "overlay";
  ASSERT_TRUE(shell_->create_window(overlay));
  int parked = 0;
  // The hook table outlives this test and the lambda refers to the local parked, so it is cleared
  // below, once the pump has handled the close and before parked goes out of scope.
  window_hooks().park_overlay = [&](platform::Window&) -> Status {
    ++parked;
    // Parking fails on purpose: the failure is logged, but the overlay must survive the close all
    // the same.
    return err("style lost");
  };
  shell_->request_close("overlay");
  pump();
  window_hooks().park_overlay = nullptr;
  EXPECT_EQ(parked, 1);
  EXPECT_FALSE(shell_->window_state("overlay")->destroyed);
  EXPECT_TRUE(capture.contains("[Overlay] Failed to restore tool-window style on close: style lost"));
}

TEST_F(WindowEvents, ReadyShowsMainAndAnnouncesTheBackend) {
  // The window stays hidden only when silent start is on and the arguments hold exactly
  // --autostart. A manual start shows it, and so does --Autostart, because the match is
  // case-sensitive.
  struct Case {
    bool silent;
    std::vector<std::string> args;
    bool shown;
  } cases[] = {
      {false, {"--autostart"}, true}, {true, {"--autostart"}, false}, {true, {}, true}, {true, {"--Autostart"}, true}};
  for (const auto& c : cases) {
    // A new shell for each case, so visibility and events from the previous one do not count here.
    SetUp();
    set_silent_start(c.silent);
    log::ScopedCapture capture;
    finish_startup_windows(app_, c.args);
    EXPECT_EQ(shell_->window_state("main")->visible, c.shown);
    int ready = 0;
    // The event must go to every window ("*") with a null payload, once if the window is shown and
    // not at all if it stays hidden.
    for (const auto& e : shell_->events())
      if (e.event == "backend-ready" && e.to == "*" && e.payload.is_null()) ++ready;
    EXPECT_EQ(ready, c.shown ? 1 : 0);
    EXPECT_EQ(capture.contains("Autostart with silent_start enabled: window hidden"), !c.shown);
    EXPECT_EQ(capture.contains("Windows: restored and showing window"), c.shown);
  }
}

// With no window to show, no backend-ready event is sent and nothing is logged.
TEST_F(WindowEvents, NoMainWindowMeansNothingAtReady) {
  auto shell = std::make_shared<HeadlessShell>();
  log::ScopedCapture capture;
  finish_startup_windows(platform::AppHandle(shell), {});
  EXPECT_TRUE(shell->events().empty());
  EXPECT_TRUE(capture.lines().empty());
}

// ---- the shell's commands ----

class FakeTracker : public AnalyticsTracker {
 public:
  // Several threads may report at once, so the list is filled under the mutex, and tests hold the
  // same mutex while they read it.
  void track(const platform::AppHandle&, const std::string& name,
             std::optional<nlohmann::ordered_json> extra) override {
    std::lock_guard lock(m);
    calls.emplace_back(name, extra);
  }
  std::mutex m;
  std::vector<std::pair<std::string, std::optional<nlohmann::ordered_json>>> calls;
};

// Each difference between the registered commands and the golden list is one problem line. They
// are joined so that a failure shows all of them at once.
TEST(AppCommands, TheRegisteredTableMatchesTheGoldenList) {
  commands::CommandTable table;
  register_all_commands(table);
  auto problems = commands::compare_with_golden(table);
  std::string all;
  for (const auto& p : problems) all += p + "\n";
  EXPECT_TRUE(problems.empty()) << all;
}

TEST(AppCommands, TheChatPromptListsTheAssistantSkills) {
  testing::IsolatedHome home;
  commands::CommandTable table;
  register_all_commands(table);
  const auto parts = chat::build_chat_system_prompt(home.data_dir(), chat::chat_prompt_sources());
  // Looks for the opening tag directly followed by a first skill, so an empty skills block would
  // fail as well.
  EXPECT_NE(parts.stable.find("<available_skills>\n  <skill>\n"), std::string::npos) << parts.stable;
}

// Members are initialised in the order they are declared: app needs shell, and dispatcher needs
// table and app. Moving dispatcher up would hand it members that do not exist yet.
struct CommandRig {
  std::shared_ptr<HeadlessShell> shell = std::make_shared<HeadlessShell>();
  platform::AppHandle app{shell};
  std::shared_ptr<commands::CommandTable> table = [] {
    auto t = std::make_shared<commands::CommandTable>();
    register_all_commands(*t);
    return t;
  }();
  commands::Dispatcher dispatcher{table, commands::make_thread_pool_runner(2), app};

  // Sends one page call and blocks until it is answered. The pair holds the success flag and the
  // answer or error value.
  std::pair<bool, nlohmann::json> call(const std::string& cmd, nlohmann::json args = nlohmann::json::object()) {
    // Shared with the reply, so an answer that arrives after the wait below has given up still
    // finds a live promise.
    auto p = std::make_shared<std::promise<std::pair<bool, nlohmann::json>>>();
    platform::PageCall c;
    c.cmd = cmd;
    c.payload = std::move(args);
    c.reply = [p](bool ok, nlohmann::json v) { p->set_value({ok, std::move(v)}); };
    // A refused invoke means the command is unknown and no reply will come, so the call returns at
    // once and does not wait out the time limit.
    if (!dispatcher.invoke(c)) return {false, platform::command_not_found_text(cmd)};
    auto f = p->get_future();
    // Turns a command that does not answer into a failed check instead of a test that hangs.
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return {false, "no answer"};
    return f.get();
  }
};

TEST(AppCommands, AnalyticsEventsReachTheTrackerWithOrWithoutExtra) {
  CommandRig rig;
  auto tracker = std::make_shared<FakeTracker>();
  // The interface is named explicitly: deduction would register the fake under its own type, not
  // as an AnalyticsTracker.
  rig.app.manage<AnalyticsTracker>(tracker);
  EXPECT_EQ(rig.call("send_analytics_event", {{"eventName", "a"}}).second, nullptr);
  EXPECT_EQ(rig.call("send_analytics_event", {{"eventName", "b"}, {"extra", nullptr}}).second, nullptr);
  EXPECT_EQ(rig.call("send_analytics_event", {{"eventName", "c"}, {"extra", {{"k", 1}}}}).second, nullptr);
  // Has no eventName, so the call is rejected before the tracker is reached; that is why three
  // calls are counted below, not four.
  auto bad = rig.call("send_analytics_event", {{"extra", 1}});
  EXPECT_FALSE(bad.first);
  std::lock_guard lock(tracker->m);
  ASSERT_EQ(tracker->calls.size(), 3u);
  // A missing extra and a null extra both arrive as no value, not as a JSON null.
  EXPECT_FALSE(tracker->calls[0].second);
  EXPECT_FALSE(tracker->calls[1].second);
  EXPECT_EQ(tracker->calls[2].second, (nlohmann::json{{"k", 1}}));
}

// Eight threads race to report, then a ninth call comes late, and one event is tracked. The
// once-only mark outlives the test, so an earlier report in the same process would leave this test
// with none.
TEST(AppCommands, FirstCorrectionIsReportedOncePerProcess) {
  auto shell = std::make_shared<HeadlessShell>();
  platform::AppHandle app(shell);
  auto tracker = std::make_shared<FakeTracker>();
  app.manage<AnalyticsTracker>(tracker);
  std::vector<std::thread> threads;
  // A starting gate: the threads wait on copies of one shared future and are released together,
  // which makes the race likely.
  std::promise<void> go;
  auto start = go.get_future().share();
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i, start] {
      start.wait();
      report_first_correction_success(app, "model-" + std::to_string(i), 100 + i);
    });
  go.set_value();
  for (auto& t : threads) t.join();
  report_first_correction_success(app, "later", 1);
  std::lock_guard lock(tracker->m);
  ASSERT_EQ(tracker->calls.size(), 1u);
  EXPECT_EQ(tracker->calls[0].first, "ai_correction_success");
  ASSERT_TRUE(tracker->calls[0].second);
  auto extra = *tracker->calls[0].second;
  // Any thread may win, so the two values are checked against each other. For "model-5", substr(6)
  // gives 5 and the latency must be 105; values mixed from two threads would not match.
  EXPECT_EQ(extra["latency_ms"].get<uint64_t>(), 100 + std::stoi(extra["model"].get<std::string>().substr(6)));
}

}  // namespace
}  // namespace dovize::app
