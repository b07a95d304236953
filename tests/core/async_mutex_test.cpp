/*
 * Runs coroutine tasks and plain threads against a lock that can stay held while its owner is
 * suspended. Tasks wait with `co_await lock()`, threads with `lock_for`, and both compete for the
 * same mutex. The tests check exclusion, arrival order, and that an aborted waiter gives up its
 * place. Shared locals are plain variables written under the lock, and are read after the joins.
 */
#include "core/async_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace dovize {
namespace {

using namespace std::chrono_literals;
// Bounds each wait, so that a lost wake-up shows as a failed check rather than a hang.
constexpr auto kLong = 20s;

// Polls until `pred` holds or kLong has passed; used to see that a task has really queued before
// the test goes on.
template <class P>
bool eventually(P pred) {
  auto deadline = std::chrono::steady_clock::now() + kLong;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(AsyncMutex, HeldAcrossSuspensionsExcludesOtherTasksAndThreads) {
  Runtime rt(4);
  AsyncMutex m;
  int inside = 0, max_inside = 0, total = 0;  // guarded by m
  std::vector<TaskHandle<void>> tasks;
  for (int i = 0; i < 50; ++i)
    tasks.push_back(rt.spawn([&]() -> Task<void> {
      auto g = co_await m.lock();
      // Any overlap would raise `inside` to 2, and the maximum keeps it.
      max_inside = std::max(max_inside, ++inside);
      co_await sleep_for(100us);  // suspended while holding the lock
      --inside;
      ++total;
    }));
  std::thread thread_user([&] {
    for (int i = 0; i < 50; ++i) {
      auto g = m.lock_for(kLong);
      ASSERT_TRUE(g);
      max_inside = std::max(max_inside, ++inside);
      --inside;
      ++total;
    }
  });
  for (auto& t : tasks) EXPECT_TRUE(t.join(kLong).value_or(err("timeout")).ok());
  thread_user.join();
  // 50 tasks and 50 thread rounds; a lost update would leave less than 100.
  EXPECT_EQ(total, 100);
  EXPECT_EQ(max_inside, 1);
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, TryLockAndTimedLock) {
  AsyncMutex m;
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  EXPECT_TRUE(m.is_locked());
  EXPECT_FALSE(m.try_lock());
  EXPECT_FALSE(m.lock_for(10ms));
  // Unlocks early, while the guard object itself lives on.
  g->release();
  EXPECT_FALSE(m.is_locked());
  auto again = m.lock_for(0ms);
  EXPECT_TRUE(again);
}

TEST(AsyncMutex, ServesWaitersInArrivalOrder) {
  Runtime rt(2);
  AsyncMutex m;
  auto held = m.try_lock();
  std::vector<int> order;  // written under m
  std::vector<TaskHandle<void>> tasks;
  for (int i = 0; i < 5; ++i) {
    // `i` is copied because the loop moves on while the task is still waiting.
    tasks.push_back(rt.spawn([&, i]() -> Task<void> {
      auto g = co_await m.lock();
      order.push_back(i);
    }));
    // Each task queues before the next starts.
    ASSERT_TRUE(eventually([&] { return m.waiters() == static_cast<std::size_t>(i + 1); }));
  }
  held.reset();
  for (auto& t : tasks) EXPECT_TRUE(t.join(kLong).value_or(err("timeout")).ok());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(AsyncMutex, AbortedWaiterLeavesTheQueue) {
  Runtime rt(2);
  AsyncMutex m;
  auto held = m.try_lock();
  std::atomic<bool> got{false};
  auto waiter = rt.spawn([&]() -> Task<void> {
    auto g = co_await m.lock();
    got = true;
  });
  ASSERT_TRUE(eventually([&] { return m.waiters() == 1; }));
  waiter.abort();
  EXPECT_EQ(waiter.join(kLong).value_or(Status()).error(), "task aborted");
  // Released only after the abort has finished, so the lock must not pass to the dead waiter.
  held.reset();
  EXPECT_EQ(m.waiters(), 0u);
  EXPECT_FALSE(m.is_locked());  // nobody left to take it
  EXPECT_FALSE(got.load());
  auto next = rt.spawn([&]() -> Task<bool> {
    auto g = co_await m.lock();
    co_return g.owns_lock();
  });
  EXPECT_TRUE(*next.join(kLong).value_or(err("timeout")));
}

TEST(AsyncLocked, GuardsItsValue) {
  Runtime rt(4);
  AsyncLocked<std::vector<std::string>> cell;
  std::vector<TaskHandle<void>> tasks;
  for (int i = 0; i < 20; ++i)
    tasks.push_back(rt.spawn([&, i]() -> Task<void> {
      auto g = co_await cell.lock();
      g->push_back(std::to_string(i));
    }));
  for (auto& t : tasks) EXPECT_TRUE(t.join(kLong).value_or(err("timeout")).ok());
  auto g = cell.lock_for(kLong);
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)->size(), 20u);
  // `g` still holds the cell here, so a second try fails.
  EXPECT_FALSE(cell.try_lock());
}

}  // namespace
}  // namespace dovize
