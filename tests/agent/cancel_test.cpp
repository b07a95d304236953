// Stopping a voice-assistant run: the per-run token, the stop button (with
// its delayed hide of the agent-log window), ESC and the `cancel_agent`
// command, against the headless shell.
#include "agent/cancel.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "agent/app_bridge.hpp"
#include "core/log.hpp"
#include "platform/fake/headless_shell.hpp"
#include "support/run_sync.hpp"

namespace dovize::agent {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class Cancel : public ::testing::Test {
 protected:
  void SetUp() override {
    app = platform::AppHandle(shell);
    config::AppStateInit init;
    init.read_dictionary = []() -> Result<std::vector<config::DictionaryEntry>> {
      return std::vector<config::DictionaryEntry>{};
    };
    state = config::AppState::create(std::move(init));
    app.manage(state);
    app.manage(std::make_shared<AgentLogWindow>(AgentLogWindow{[] { return ok_status(); },
                                                               [this]() -> Status {
                                                                 std::lock_guard lock(mutex);
                                                                 ++hides;
                                                                 cv.notify_all();
                                                                 return ok_status();
                                                               }}));
    previous_delay = set_cancel_hide_delay([this](std::chrono::milliseconds d) -> Task<void> {
      {
        std::lock_guard lock(mutex);
        delays.push_back(d);
      }
      co_return;
    });
  }
  void TearDown() override { set_cancel_hide_delay(previous_delay); }

  bool wait_for_hides(int n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 30s, [&] { return hides >= n; });
  }
  std::vector<platform::RecordedEvent> events_named(const std::string& name) const {
    std::vector<platform::RecordedEvent> out;
    for (auto& e : shell->events())
      if (e.event == name) out.push_back(e);
    return out;
  }

  std::shared_ptr<platform::HeadlessShell> shell = std::make_shared<platform::HeadlessShell>();
  platform::AppHandle app;
  std::shared_ptr<config::AppState> state;
  CancelDelay previous_delay;
  std::mutex mutex;
  std::condition_variable cv;
  int hides = 0;
  std::vector<std::chrono::milliseconds> delays;
};

TEST_F(Cancel, StopButtonWithoutRunRaisesTokenEmitsAndHidesLaterEachTime) {
  log::ScopedCapture capture;
  cancel_agent_run(app, *state, "cancel_agent");
  ASSERT_TRUE(wait_for_hides(1));
  EXPECT_TRUE(state->agent_cancel_requested->get()->load());
  cancel_agent_run(app, *state, "cancel_agent");
  ASSERT_TRUE(wait_for_hides(2));

  EXPECT_EQ(delays, (std::vector<std::chrono::milliseconds>{1200ms, 1200ms}));
  auto requested = events_named("agent-cancel-requested");
  ASSERT_EQ(requested.size(), 2u);
  EXPECT_EQ(requested[0].to, "*");
  EXPECT_TRUE(requested[0].payload.is_null());
  auto statuses = events_named("agent-event");
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].payload.dump(), R"({"profile":"voice_assistant","status":"cancelled","type":"status_change"})");
  std::size_t lines = 0;
  for (auto& line : capture.lines())
    if (line.find("[Agent] Cancel requested by user (cancel_agent)") != std::string::npos) ++lines;
  EXPECT_EQ(lines, 2u);
  // The reason is in the log line only.
  for (auto& e : shell->events()) EXPECT_EQ(e.payload.dump().find("cancel_agent"), std::string::npos);

  // The next run starts with a lowered token.
  auto token = prepare_cancel_token(state.get());
  EXPECT_FALSE(token->load());
  EXPECT_EQ(state->agent_cancel_requested->get(), token);
}

TEST_F(Cancel, ARunCancelledWhileTheNextStartsStaysCancelled) {
  auto first = prepare_cancel_token(state.get());
  cancel_agent_run(app, *state, "esc_recording_cancel");
  auto second = prepare_cancel_token(state.get());
  EXPECT_TRUE(first->load());
  EXPECT_FALSE(second->load());
  // A later cancel reaches only the run in progress.
  cancel_agent_run(app, *state, "cancel_agent");
  EXPECT_TRUE(second->load());

  auto private_token = prepare_cancel_token(nullptr);
  cancel_agent_run(app, *state, "cancel_agent");
  EXPECT_FALSE(private_token->load());
  ASSERT_TRUE(wait_for_hides(3));
}

TEST_F(Cancel, EscCancelsOnlyAnActiveVoiceRunOnce) {
  struct Case {
    bool running, injecting, already;
    bool used;
  };
  const Case cases[] = {
      {false, false, false, false},  // no run
      {true, true, false, false},    // typing into another application
      {true, false, true, false},    // already being cancelled
      {true, false, false, true},
  };
  for (const auto& c : cases) {
    auto token = prepare_cancel_token(state.get());
    token->store(c.already);
    state->agent_running->store(c.running);
    state->is_injecting->store(c.injecting);
    const auto before = events_named("agent-cancel-requested").size();
    log::ScopedCapture capture;
    EXPECT_EQ(cancel_on_esc(app, *state), c.used);
    EXPECT_EQ(token->load(), c.used || c.already);
    EXPECT_EQ(events_named("agent-cancel-requested").size(), before + (c.used ? 1 : 0));
    EXPECT_EQ(capture.contains("[Agent] Cancel triggered by ESC (global hotkey)"), c.used);
  }
  // A second press on the same run does nothing; ESC sends no status event.
  EXPECT_FALSE(cancel_on_esc(app, *state));
  EXPECT_TRUE(events_named("agent-event").empty());
}

TEST_F(Cancel, CommandCancelsTheRunThenTheRecording) {
  commands::CommandTable table;
  std::vector<std::string> order;
  Status recording_result = ok_status();
  register_commands(table, [&](const platform::AppHandle&) -> Task<Status> {
    order.push_back(state->agent_cancel_requested->get()->load() ? "recording after agent" : "recording first");
    co_return recording_result;
  });
  const auto* entry = table.find("cancel_agent");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->mode, commands::RunMode::task);
  EXPECT_TRUE(entry->args.empty());

  commands::CommandContext context(app, "cancel_agent", "agent-log", commands::Json::object(), kUnlimitedRead);
  auto r = entry->handler(context);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(order, std::vector<std::string>{"recording after agent"});

  recording_result = err("Failed to cancel recording");
  auto failed = entry->handler(context);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Failed to cancel recording");
  ASSERT_TRUE(wait_for_hides(2));
}

}  // namespace
}  // namespace dovize::agent
