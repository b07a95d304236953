#include "core/runtime.hpp"
#include "core/task_set.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace dovize {
namespace {

using namespace std::chrono_literals;
constexpr auto kLong = 20s;  // generous deadline for waits that must succeed
constexpr auto kForever = std::chrono::hours(1);

// Spins until `pred` holds, for at most kLong.
template <class P>
bool eventually(P pred) {
  auto deadline = std::chrono::steady_clock::now() + kLong;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

template <class T>
Result<T> joined(TaskHandle<T>& h) {
  auto r = h.join(kLong);
  if (!r) return err("join timed out");
  return std::move(*r);
}

TEST(Runtime, TasksReturnValuesAndRunInParallel) {
  Runtime rt(4);
  auto answer = rt.spawn([]() -> Task<int> {
    co_await sleep_for(1ms);
    co_return 42;
  });
  auto nothing = rt.spawn([]() -> Task<void> { co_return; });
  // Tasks commonly return Result<T>, which has no default value.
  auto failing = rt.spawn([]() -> Task<Result<int>> { co_return err("no device"); });
  EXPECT_EQ(*joined(answer), 42);
  auto inner = joined(failing);
  ASSERT_TRUE(inner.ok());
  EXPECT_EQ(inner->error(), "no device");
  EXPECT_TRUE(joined(nothing).ok());
  EXPECT_TRUE(answer.is_finished());

  std::atomic<int> done{0};
  std::vector<TaskHandle<void>> many;
  for (int i = 0; i < 200; ++i)
    many.push_back(rt.spawn([&done]() -> Task<void> {
      co_await sleep_for(5ms);
      ++done;
    }));
  for (auto& h : many) EXPECT_TRUE(joined(h).ok());
  EXPECT_EQ(done.load(), 200);
}

TEST(Runtime, ResultIsHandedOutOnce) {
  Runtime rt(2);
  auto h = rt.spawn([]() -> Task<std::string> { co_return std::string("once"); });
  EXPECT_EQ(*joined(h), "once");
  EXPECT_EQ(joined(h).error(), "task result already taken");
  TaskHandle<int> empty;
  EXPECT_TRUE(empty.is_finished());
  EXPECT_EQ(empty.join(0s)->error(), "task result already taken");
}

TEST(Runtime, JoinTimesOutWhileTheTaskRuns) {
  Runtime rt(2);
  CancelToken release;
  auto h = rt.spawn([release]() -> Task<int> {
    co_await sleep_for(kForever, release);
    co_return 1;
  });
  EXPECT_FALSE(h.join(10ms).has_value());
  EXPECT_FALSE(h.wait(0s));
  EXPECT_FALSE(h.is_finished());
  release.cancel();
  EXPECT_EQ(*joined(h), 1);
}

TEST(Runtime, AbortEndsAWaitingTask) {
  Runtime rt(2);
  std::atomic<bool> started{false}, after_sleep{false};
  auto h = rt.spawn([&]() -> Task<int> {
    started = true;
    co_await sleep_for(kForever);
    after_sleep = true;
    co_return 1;
  });
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  h.abort();
  h.abort();
  EXPECT_TRUE(h.abort_requested());
  EXPECT_EQ(joined(h).error(), "task aborted");
  EXPECT_FALSE(after_sleep.load());
}

TEST(Runtime, AbortedTaskCannotContinueAfterCatching) {
  Runtime rt(2);
  std::atomic<int> stage{0};
  auto h = rt.spawn([&]() -> Task<void> {
    stage = 1;
    try {
      co_await sleep_for(kForever);
    } catch (const boost::system::system_error&) {
      stage = 2;
    }
    // Every later asynchronous wait fails at once.
    co_await sleep_for(1ms);
    stage = 3;
  });
  ASSERT_TRUE(eventually([&] { return stage.load() >= 1; }));
  h.abort();
  EXPECT_EQ(joined(h).error(), "task aborted");
  EXPECT_EQ(stage.load(), 2);
}

TEST(Runtime, TaskAbortedBeforeItStartsNeverRuns) {
  Runtime rt(1);
  // Keep the only thread busy so the second task cannot start before the abort.
  std::atomic<bool> release{false};
  rt.post([&] { eventually([&] { return release.load(); }); });
  std::atomic<bool> ran{false};
  auto h = rt.spawn([&]() -> Task<void> {
    ran = true;
    co_return;
  });
  h.abort();
  release = true;
  EXPECT_EQ(joined(h).error(), "task aborted");
  EXPECT_FALSE(ran.load());
  // Aborting a finished task changes nothing.
  auto done = rt.spawn([]() -> Task<int> { co_return 4; });
  ASSERT_TRUE(done.wait(kLong));
  done.abort();
  EXPECT_EQ(*joined(done), 4);
}

TEST(Runtime, ThrownExceptionBecomesTheTaskError) {
  Runtime rt(2);
  auto h = rt.spawn([]() -> Task<int> {
    co_await sleep_for(1ms);
    throw std::runtime_error("boom");
    co_return 0;
  });
  EXPECT_EQ(joined(h).error(), "task failed: boom");
}

TEST(Runtime, TasksJoinEachOtherWithoutBlockingAThread) {
  Runtime rt(1);  // one thread: a blocking join would deadlock
  auto inner = rt.spawn([]() -> Task<int> {
    co_await sleep_for(5ms);
    co_return 7;
  });
  auto outer = rt.spawn([inner]() -> Task<int> {
    auto r = co_await inner.async_join();
    co_return r.ok() ? *r * 2 : -1;
  });
  EXPECT_EQ(*joined(outer), 14);
  // Joining an already finished task returns at once; its result was taken.
  auto late = rt.spawn([inner]() -> Task<std::string> { co_return (co_await inner.async_join()).error(); });
  EXPECT_EQ(*joined(late), "task result already taken");
}

TEST(Runtime, AbortingAJoinerEndsItsWait) {
  Runtime rt(2);
  CancelToken release;
  auto inner = rt.spawn([release]() -> Task<int> {
    co_await sleep_for(kForever, release);
    co_return 1;
  });
  auto outer = rt.spawn([inner]() -> Task<int> {
    auto r = co_await inner.async_join();
    co_return *r;
  });
  EXPECT_FALSE(outer.wait(10ms));
  outer.abort();
  EXPECT_EQ(joined(outer).error(), "task aborted");
  EXPECT_FALSE(inner.is_finished());
  release.cancel();
  EXPECT_EQ(*joined(inner), 1);
}

TEST(Runtime, SleepWithTokenReportsWhetherItWasCancelled) {
  Runtime rt(2);
  CancelToken token;
  auto full = rt.spawn([]() -> Task<bool> { co_return co_await sleep_for(1ms, CancelToken{}); });
  EXPECT_TRUE(*joined(full));
  auto cut = rt.spawn([token]() -> Task<bool> { co_return co_await sleep_for(kForever, token); });
  token.cancel();
  EXPECT_FALSE(*joined(cut));
  auto already = rt.spawn([token]() -> Task<bool> { co_return co_await sleep_for(kForever, token); });
  EXPECT_FALSE(*joined(already));
  // Aborting the task still aborts it.
  auto aborted = rt.spawn([]() -> Task<bool> { co_return co_await sleep_for(kForever, CancelToken{}); });
  aborted.abort();
  EXPECT_EQ(joined(aborted).error(), "task aborted");
}

TEST(Runtime, WithTimeoutGivesTheValueOrNothing) {
  Runtime rt(2);
  auto slow = rt.spawn([]() -> Task<std::optional<int>> {
    co_return co_await with_timeout(
        []() -> Task<int> {
          co_await sleep_for(kForever);
          co_return 1;
        }(),
        10ms);
  });
  EXPECT_EQ(*joined(slow), std::nullopt);
  auto quick = rt.spawn([]() -> Task<std::optional<int>> {
    co_return co_await with_timeout([]() -> Task<int> { co_return 5; }(), kLong);
  });
  EXPECT_EQ(*joined(quick), 5);
  auto void_slow = rt.spawn([]() -> Task<bool> { co_return co_await with_timeout(sleep_for(kForever), 10ms); });
  EXPECT_FALSE(*joined(void_slow));
  auto void_quick = rt.spawn([]() -> Task<bool> { co_return co_await with_timeout(sleep_for(1ms), kLong); });
  EXPECT_TRUE(*joined(void_quick));
}

// The owned form: the same answers, the late operation cancelled and
// waited for, its exception passed on, and an abort of the caller passed
// to the operation.
TEST(Runtime, WithTimeoutOwnedGivesTheValueOrNothing) {
  Runtime rt(2);
  auto quick = rt.spawn([]() -> Task<std::optional<int>> {
    co_return co_await with_timeout_owned([]() -> Task<int> { co_return 5; }(), kLong);
  });
  EXPECT_EQ(*joined(quick), 5);
  // An operation that ends without waiting is not timed at all.
  auto at_once = rt.spawn([]() -> Task<std::optional<int>> {
    co_return co_await with_timeout_owned([]() -> Task<int> { co_return 7; }(), std::chrono::nanoseconds(0));
  });
  EXPECT_EQ(*joined(at_once), 7);
  auto waits = rt.spawn([]() -> Task<std::optional<int>> {
    co_return co_await with_timeout_owned(
        []() -> Task<int> {
          co_await sleep_for(1ms);
          co_return 6;
        }(),
        kLong);
  });
  EXPECT_EQ(*joined(waits), 6);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto slow = rt.spawn([ended]() -> Task<std::optional<int>> {
    auto r = co_await with_timeout_owned(
        [](std::shared_ptr<std::atomic<bool>> ended) -> Task<int> {
          try {
            co_await sleep_for(kForever);
          } catch (...) {
            ended->store(true);
            throw;
          }
          co_return 1;
        }(ended),
        10ms);
    // Waited for: the operation has ended by now.
    EXPECT_TRUE(ended->load());
    co_return r;
  });
  EXPECT_EQ(*joined(slow), std::nullopt);
  auto throws = rt.spawn([]() -> Task<std::optional<int>> {
    co_return co_await with_timeout_owned(
        []() -> Task<int> {
          co_await sleep_for(1ms);
          throw std::runtime_error("boom");
        }(),
        kLong);
  });
  EXPECT_EQ(joined(throws).error(), "task failed: boom");
  auto throws_at_once = rt.spawn([]() -> Task<std::optional<int>> {
    co_return co_await with_timeout_owned([]() -> Task<int> { throw std::runtime_error("at once"); }(), kLong);
  });
  EXPECT_EQ(joined(throws_at_once).error(), "task failed: at once");
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto aborted = rt.spawn([started, cancelled]() -> Task<std::optional<int>> {
    co_return co_await with_timeout_owned(
        [](std::shared_ptr<std::atomic<bool>> started, std::shared_ptr<std::atomic<bool>> cancelled) -> Task<int> {
          try {
            started->store(true);
            co_await sleep_for(kForever);
          } catch (...) {
            cancelled->store(true);
            throw;
          }
          co_return 1;
        }(started, cancelled),
        kForever);
  });
  ASSERT_TRUE(eventually([&] { return started->load(); }));
  aborted.abort();
  EXPECT_EQ(joined(aborted).error(), "task aborted");
  EXPECT_TRUE(eventually([&] { return cancelled->load(); }));
}

// Work run on another strand: its value, its exception and its end come
// back to the caller, and an abort of the caller cancels the work there and
// waits for it.
TEST(Runtime, RunOnGivesTheWorksOutcomeAndCarriesAnAbort) {
  Runtime rt(4);
  auto other = boost::asio::make_strand(rt.executor());
  auto value = rt.spawn([other]() -> Task<int> {
    co_return co_await run_on(other, []() -> Task<int> {
      co_await sleep_for(1ms);
      co_return 4;
    }());
  });
  EXPECT_EQ(*joined(value), 4);
  auto throws = rt.spawn([other]() -> Task<int> {
    co_return co_await run_on(other, []() -> Task<int> { throw std::runtime_error("elsewhere"); }());
  });
  EXPECT_EQ(joined(throws).error(), "task failed: elsewhere");
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto unwound = std::make_shared<std::atomic<bool>>(false);
  auto aborted = rt.spawn([other, started, unwound]() -> Task<void> {
    co_await run_on(
        other,
        [](std::shared_ptr<std::atomic<bool>> started, std::shared_ptr<std::atomic<bool>> unwound) -> Task<void> {
          try {
            started->store(true);
            co_await sleep_for(kForever);
          } catch (...) {
            unwound->store(true);
            throw;
          }
        }(started, unwound));
  });
  ASSERT_TRUE(eventually([&] { return started->load(); }));
  aborted.abort();
  EXPECT_EQ(joined(aborted).error(), "task aborted");
  EXPECT_TRUE(unwound->load());  // the work had ended before the caller did
}

// The time limit of an operation that waits on another strand: the limit
// passes while the other strand is busy, so the cancellation queues there;
// the operation then ends, the limit returns and its frame goes, and only
// afterwards does the other strand come to the queued cancellation. It must
// find nothing of the finished operation to touch.
TEST(Runtime, ATimeLimitNeverSignalsWhatItsFinishedOperationFreed) {
  Runtime rt(4);
  auto other = boost::asio::make_strand(rt.executor());
  std::promise<void> entered, release, returned;
  auto release_seen = release.get_future().share();
  auto returned_seen = returned.get_future().share();
  auto timed = rt.spawn([&]() -> Task<std::optional<int>> {
    auto inner = [](std::promise<void>& entered, std::shared_future<void> release) -> Task<int> {
      co_await sleep_for(1ms);  // a wait of its own first, as a stream's work has
      entered.set_value();
      release.wait_for(kLong);  // holds the other strand
      co_return 1;
    };
    auto r = co_await with_timeout(run_on(other, inner(entered, release_seen)), 300ms);
    returned.set_value();
    co_return r;
  });
  ASSERT_EQ(entered.get_future().wait_for(kLong), std::future_status::ready);
  // Queued on the other strand ahead of the cancellation: holds it until the
  // timed call has returned.
  boost::asio::post(other, [returned_seen] { returned_seen.wait_for(kLong); });
  std::this_thread::sleep_for(600ms);  // the limit passes
  release.set_value();
  auto r = joined(timed);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, std::nullopt);
  // The other strand has come to the queued cancellation by now.
  std::promise<void> drained;
  boost::asio::post(other, [&] { drained.set_value(); });
  EXPECT_EQ(drained.get_future().wait_for(kLong), std::future_status::ready);
}

TEST(Runtime, ShutdownAbortsLiveTasksAndRefusesNewOnes) {
  auto rt = std::make_unique<Runtime>(2);
  auto sleeping = rt->spawn([]() -> Task<void> { co_await sleep_for(kForever); });
  // A wait that ignores cancellation is dropped when the grace time is over.
  auto stubborn = rt->spawn([]() -> Task<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, kForever);
    co_await timer.async_wait(
        boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
  });
  auto finished = rt->spawn([]() -> Task<int> { co_return 3; });
  EXPECT_EQ(*joined(finished), 3);
  EXPECT_EQ(rt->live_tasks(), 2u);

  rt->shutdown(50ms);
  EXPECT_EQ(joined(sleeping).error(), "task aborted");
  auto refused = rt->spawn([]() -> Task<int> { co_return 1; });
  EXPECT_EQ(joined(refused).error(), "task aborted");
  rt.reset();  // drops the stubborn task
  EXPECT_EQ(joined(stubborn).error(), "task aborted");
}

// abort_all ends what runs (a task that ended keeps its value) and the
// runtime takes the next task as before.
TEST(Runtime, AbortAllEndsTheRunningTasksAndTakesNewOnes) {
  Runtime rt(2);
  auto sleeping = rt.spawn([]() -> Task<void> { co_await sleep_for(kForever); });
  auto finished = rt.spawn([]() -> Task<int> { co_return 1; });
  ASSERT_TRUE(finished.wait(kLong));
  rt.abort_all();
  EXPECT_EQ(joined(sleeping).error(), "task aborted");
  EXPECT_EQ(*joined(finished), 1);
  auto later = rt.spawn([]() -> Task<int> {
    co_await sleep_for(1ms);
    co_return 2;
  });
  EXPECT_EQ(*joined(later), 2);
}

TEST(Runtime, PostRunsOnAPoolThread) {
  Runtime rt(2);
  std::promise<std::thread::id> where;
  rt.post([&] { where.set_value(std::this_thread::get_id()); });
  auto f = where.get_future();
  ASSERT_EQ(f.wait_for(kLong), std::future_status::ready);
  EXPECT_NE(f.get(), std::this_thread::get_id());
}

// A task set ends what it started: a sleeping task is aborted and waited
// for, one that ended is forgotten, and the runtime and the set go on.
TEST(TaskSet, StopAbortsAndWaitsForItsOwnTasksOnly) {
  Runtime rt(2);
  TaskSet tasks(rt);
  std::atomic<bool> unwound{false};
  auto sleeping = tasks.spawn([&unwound]() -> Task<void> {
    struct Unwind {
      std::atomic<bool>& flag;
      ~Unwind() { flag = true; }
    } unwind{unwound};
    co_await sleep_for(kForever);
  });
  auto done = tasks.spawn([]() -> Task<void> { co_return; });
  ASSERT_TRUE(done.wait(kLong));
  auto other = rt.spawn([]() -> Task<int> { co_return 7; });
  tasks.stop();
  EXPECT_TRUE(sleeping.is_finished());
  EXPECT_TRUE(unwound.load());  // its frame was left by the time stop returned
  EXPECT_EQ(*joined(other), 7);
  auto later = tasks.spawn([]() -> Task<void> { co_return; });
  EXPECT_TRUE(later.wait(kLong));
  tasks.stop();
}

}  // namespace
}  // namespace dovize
