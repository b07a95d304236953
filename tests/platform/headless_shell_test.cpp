/*
 * Drives the in-memory shell without a display and checks what it records and answers. Windows and
 * events are inspected through the shell's own records, while listeners and replies are observed
 * through callbacks that write to locals of the test. Only the test of an unanswered call runs the
 * loop on a second thread; there exit must come before join, since it is what ends run.
 */
#include "platform/fake/headless_shell.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace dovize::platform {
namespace {

TEST(HeadlessShell, RecordsWindowsAndEventsInOrder) {
  auto shell = std::make_shared<HeadlessShell>();
  WindowSpec spec;
  spec.label = "main";
  spec.size = {1200, 780};
  ASSERT_TRUE(shell->create_window(spec));
  EXPECT_FALSE(shell->create_window(spec)) << "labels are unique";
  auto w = shell->window("main");
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->is_visible());
  ASSERT_TRUE(w->set_position({10, 20}));
  ASSERT_TRUE(w->show());
  EXPECT_TRUE(w->is_visible());
  EXPECT_EQ(w->position(), (Point{10, 20}));
  EXPECT_EQ(w->size(), (Size{1200, 780}));
  // The state record counts show calls, and it outlives the window: after destroy the lookup gives
  // null, but the record is still there with its destroyed flag.
  EXPECT_EQ(shell->window_state("main")->show_count, 1);

  std::vector<std::string> heard;
  // Joins name and target, so a broadcast reads "backend-ready@*" and a targeted event
  // "transcription-added@main".
  shell->set_event_listener([&](const RecordedEvent& e) { heard.push_back(e.event + "@" + e.to); });
  AppHandle app(shell);
  app.emit("backend-ready");
  app.emit_to("main", "transcription-added", {{"id", 1}});
  EXPECT_EQ(heard, (std::vector<std::string>{"backend-ready@*", "transcription-added@main"}));
  ASSERT_EQ(shell->events().size(), 2u);
  EXPECT_EQ(shell->events()[1].payload["id"], 1);

  ASSERT_TRUE(w->destroy());
  EXPECT_EQ(shell->window("main"), nullptr);
  EXPECT_FALSE(w->show()) << "a destroyed window refuses operations";
  EXPECT_TRUE(shell->window_state("main")->destroyed);
}

// A driver that only listens keeps no record: a long run does not grow.
TEST(HeadlessShell, TheEventRecordKeepsItsLimitAndTheListenerHearsEveryEvent) {
  auto shell = std::make_shared<HeadlessShell>();
  int heard = 0;
  shell->set_event_listener([&](const RecordedEvent&) { ++heard; });
  shell->set_event_record_limit(2);
  for (int i = 0; i < 5; ++i) shell->emit("tick", Json{{"n", i}});
  // Five events with a limit of 2 leave the newest two, n = 3 and n = 4, oldest first.
  ASSERT_EQ(shell->events().size(), 2u);
  EXPECT_EQ(shell->events()[0].payload["n"], 3);
  EXPECT_EQ(shell->events()[1].payload["n"], 4);
  // Lowering the limit to 0 also drops what was already recorded.
  shell->set_event_record_limit(0);
  EXPECT_TRUE(shell->events().empty());
  for (int i = 0; i < 1000; ++i) shell->emit_to("main", "tick", nullptr);
  EXPECT_TRUE(shell->events().empty());
  // 5 broadcasts and 1000 targeted events: the limit affects the record, not the listener.
  EXPECT_EQ(heard, 1005);
}

TEST(HeadlessShell, CallsWithoutATakerAreAnsweredNotFound) {
  auto shell = std::make_shared<HeadlessShell>();
  std::thread loop([&] { shell->run(nullptr); });
  std::promise<std::pair<bool, Json>> answer;
  PageCall call;
  call.cmd = "nope";
  call.reply = [&](bool ok, Json v) { answer.set_value({ok, v}); };
  // Returning false declines the call, and the shell then answers it with the error text itself.
  shell->set_command_handler([](PageCall&) { return false; });
  shell->deliver(std::move(call));
  auto f = answer.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto [ok, v] = f.get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(v, Json("Command nope not found"));
  shell->exit(3);
  loop.join();
}

TEST(HeadlessShell, RunReturnsTheExitCodeEvenWhenExitCameFirst) {
  auto shell = std::make_shared<HeadlessShell>();
  // The exit code is kept until run starts; run still calls the ready callback before returning 7.
  shell->exit(7);
  bool ready = false;
  EXPECT_EQ(shell->run([&] { ready = true; }), 7);
  EXPECT_TRUE(ready);
}

TEST(ManagedState, KeepsTheFirstValueOfAType) {
  ManagedState m;
  EXPECT_TRUE(m.manage(std::make_shared<int>(1)));
  // The refused second value leaves the first in place, and a type that was not stored gives null.
  EXPECT_FALSE(m.manage(std::make_shared<int>(2)));
  EXPECT_EQ(*m.get<int>(), 1);
  EXPECT_EQ(m.get<double>(), nullptr);
}

}  // namespace
}  // namespace dovize::platform
