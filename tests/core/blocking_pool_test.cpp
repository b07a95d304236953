#include "core/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.hpp"

namespace dovize {
namespace {

using namespace std::chrono_literals;
constexpr auto kLong = 20s;  // generous deadline for waits that must succeed

template <class P>
bool eventually(P pred) {
  auto deadline = std::chrono::steady_clock::now() + kLong;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Jobs are named before they are awaited: GCC 12 mishandles lambda
// temporaries inside a co_await expression.

// A job that blocks until the test opens the gate.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
};

TEST(BlockingPool, HungJobsDoNotHoldUpOthers) {
  Runtime rt(2);
  BlockingPool pool;
  Gate gate;
  // More hung jobs than any fixed-size pool of ours ever had threads.
  for (int i = 0; i < 12; ++i) pool.post([f = gate.opened] { f.wait(); });
  auto own = rt.spawn([&pool]() -> Task<std::optional<int>> {
    auto job = [] { return 7; };
    co_return co_await run_blocking(pool, std::move(job));
  });
  auto shared = rt.spawn([]() -> Task<std::string> {
    auto job = [] { return std::string("done"); };
    co_return co_await run_blocking(std::move(job));
  });
  auto a = own.join(kLong);
  auto b = shared.join(kLong);
  ASSERT_TRUE(a && a->ok());
  EXPECT_EQ(**a, std::optional<int>(7));
  ASSERT_TRUE(b && b->ok());
  EXPECT_EQ(**b, "done");
  EXPECT_GE(pool.busy(), 12u);
  gate.open.set_value();
  EXPECT_TRUE(eventually([&] { return pool.busy() == 0; }));
}

TEST(BlockingPool, IdleThreadsEnd) {
  BlockingPool pool(20ms);
  std::atomic<int> ran{0};
  for (int i = 0; i < 4; ++i) pool.post([&ran] { ++ran; });
  EXPECT_TRUE(eventually([&] { return ran.load() == 4; }));
  EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));
  pool.post([&ran] { ++ran; });  // a new thread once the idle ones are gone
  EXPECT_TRUE(eventually([&] { return ran.load() == 5; }));
}

TEST(BlockingPool, APendingCallGivesItsValueOnce) {
  Runtime rt(2);
  BlockingPool pool;
  Gate gate;
  auto h = rt.spawn([&pool, f = gate.opened, &gate]() -> Task<std::vector<int>> {
    auto job = [f] {
      f.wait();
      return 5;
    };
    auto call = co_await PendingCall<int>::start(pool, std::move(job));
    std::vector<int> seen;
    gate.open.set_value();
    auto value = co_await call.wait(std::nullopt);
    seen.push_back(value ? *value : -1);
    seen.push_back(call.valid() ? 1 : 0);  // taken once: the call is spent
    co_return seen;
  });
  auto r = h.join(kLong);
  ASSERT_TRUE(r && r->ok());
  EXPECT_EQ(**r, (std::vector<int>{5, 0}));

  // A limit the call meets gives its value.
  auto quick = rt.spawn([&pool]() -> Task<std::optional<int>> {
    auto job = [] { return 9; };
    co_return co_await run_blocking(pool, std::move(job), kLong);
  });
  auto q = quick.join(kLong);
  ASSERT_TRUE(q && q->ok());
  EXPECT_EQ(**q, std::optional<int>(9));
}

// A wait whose limit passes leaves the call in flight, and the next wait
// gets its value however the job's end falls around the two waits: just
// before the limit, between the waits, or during the second one.
TEST(BlockingPool, ACallWaitedAgainAfterItsLimitGivesItsValue) {
  Runtime rt(4);
  BlockingPool pool;
  for (int i = 0; i < 2000; ++i) {
    auto h = rt.spawn([&pool, i]() -> Task<std::vector<int>> {
      auto job = [i] {
        std::this_thread::sleep_for(std::chrono::microseconds(i % 7 * 50));
        return i;
      };
      auto call = co_await PendingCall<int>::start(pool, std::move(job));
      std::vector<int> seen;
      auto first = co_await call.wait(std::chrono::microseconds(i % 5 * 60));
      if (!first) first = co_await call.wait(std::nullopt);
      seen.push_back(first ? *first : -1);
      seen.push_back(call.valid() ? 1 : 0);
      co_return seen;
    });
    auto r = h.join(kLong);
    ASSERT_TRUE(r) << "the wait never ended, round " << i;
    ASSERT_TRUE(r->ok()) << r->error();
    ASSERT_EQ(**r, (std::vector<int>{i, 0})) << "round " << i;
  }
}

TEST(BlockingPool, AbortEndsTheWaitAtOnceAndDropsTheLateValue) {
  Runtime rt(2);
  Gate gate;
  std::atomic<bool> told{false};
  std::atomic<bool> finished{false};
  auto started = std::make_shared<std::promise<void>>();
  auto h = rt.spawn([&, started]() -> Task<std::string> {
    auto job = [f = gate.opened, &finished, started] {
      started->set_value();
      f.wait();
      finished = true;
      return std::string(1 << 16, 'x');  // dropped: checked by the sanitizers
    };
    std::function<void()> on_abort = [&told] { told = true; };
    co_return co_await run_blocking(std::move(job), std::move(on_abort));
  });
  started->get_future().wait();
  h.abort();
  auto r = h.join(kLong);
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error(), kTaskAbortedText);
  EXPECT_TRUE(told.load());
  EXPECT_FALSE(finished.load());  // the job is still in the pool
  gate.open.set_value();
  EXPECT_TRUE(eventually([&] { return finished.load(); }));
}

TEST(BlockingPool, ManyCallsAtOnceAllComeBack) {
  Runtime rt(4);
  std::vector<TaskHandle<int>> calls;
  for (int i = 0; i < 200; ++i)
    calls.push_back(rt.spawn([i]() -> Task<int> {
      auto job = [i] { return i * 2; };
      co_return co_await run_blocking(std::move(job));
    }));
  for (int i = 0; i < 200; ++i) {
    auto r = calls[i].join(kLong);
    ASSERT_TRUE(r && r->ok());
    EXPECT_EQ(**r, i * 2);
  }
}

// Jobs that end while the runtime of their awaiting tasks goes away: a job
// must not signal a task, or an executor, that is already gone (the
// sanitizers see it when it does).
TEST(BlockingPool, JobsEndingAsTheRuntimeGoesTouchNothingOfIt) {
  BlockingPool pool;
  std::atomic<int> finished{0}, posted{0};  // a task aborted before it ran posts nothing
  for (int round = 0; round < 300; ++round) {
    Runtime rt(2);
    for (int i = 0; i < 16; ++i)
      rt.spawn([&pool, &finished, &posted, i]() -> Task<std::optional<int>> {
        ++posted;
        auto job = [&finished, i] {
          // Ends somewhere in the runtime's shutdown.
          std::this_thread::sleep_for(std::chrono::microseconds(20 * i));
          ++finished;
          return 1;
        };
        co_return co_await run_blocking(pool, std::move(job));
      });
    std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 8)));
  }
  EXPECT_TRUE(eventually([&] { return finished.load() == posted.load(); }));
  EXPECT_TRUE(eventually([&] { return pool.busy() == 0; }));
}

}  // namespace
}  // namespace dovize
