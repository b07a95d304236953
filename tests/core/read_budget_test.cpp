// A read budget: its pieces are counted across the reads given it, a
// refusal marks it for good, and a lock another thread holds is only tried
// with one, waited for without.
#include "core/read_budget.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

namespace dovize {
namespace {

TEST(ReadBudget, PiecesAndRefusalsMarkIt) {
  struct Case {
    const char* what;
    void (*reads)(ReadBudget&);
    bool refused;
  };
  const Case cases[] = {
      {"nothing read", [](ReadBudget&) {}, false},
      {"a few pieces", [](ReadBudget& b) { EXPECT_TRUE(b.take(ReadBudget::kFewPieces)); }, false},
      {"more pieces than a few, over two reads",
       [](ReadBudget& b) {
         EXPECT_TRUE(b.take(ReadBudget::kFewPieces - 1));
         EXPECT_FALSE(b.take(2));
       },
       true},
      {"a refused read, then a piece",
       [](ReadBudget& b) {
         EXPECT_EQ(b.refuse(), ReadBudget::kRefusal);
         (void)b.take(1);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ReadBudget budget;
    c.reads(budget);
    EXPECT_EQ(budget.refused(), c.refused);
    EXPECT_EQ(refused(&budget), c.refused);
  }
  // Without a budget nothing is limited.
  EXPECT_TRUE(take_pieces(nullptr, ReadBudget::kFewPieces * 4));
  EXPECT_FALSE(refused(nullptr));
}

TEST(ReadBudget, ABusyLockIsOnlyTriedWithABudget) {
  std::mutex busy;
  std::promise<void> locked, release;
  std::thread holder([&] {
    const std::lock_guard lock(busy);
    locked.set_value();
    release.get_future().wait();
  });
  locked.get_future().wait();
  ReadBudget budget;
  EXPECT_FALSE(lock_unless_busy(busy, &budget).owns_lock());
  EXPECT_TRUE(budget.refused());
  // Without one the lock is waited for.
  auto waited = std::async(std::launch::async, [&] { return lock_unless_busy(busy, nullptr).owns_lock(); });
  EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  holder.join();
  EXPECT_TRUE(waited.get());
  ReadBudget free;
  EXPECT_TRUE(lock_unless_busy(busy, &free).owns_lock());
  EXPECT_FALSE(free.refused());
}

}  // namespace
}  // namespace dovize
