// A read limited to what is at hand: the scope is the thread's that set it,
// alone; a refusal under it, or under a scope nested in it, marks it; the
// pieces are counted across its reads.
#include "core/at_hand.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

namespace dovize {
namespace {

TEST(AtHand, TheScopeIsTheCallingThreadsAlone) {
  std::mutex busy;
  AtHandOnly scope;
  ASSERT_TRUE(at_hand_only());
  // Another thread reads as it would without a scope: it may wait, take
  // any number of pieces, and refuses nothing of this scope's.
  std::thread other([&] {
    EXPECT_FALSE(at_hand_only());
    EXPECT_TRUE(take_pieces(kFewPieces + 1));
    const std::lock_guard lock(busy);
    note_not_at_hand();
    EXPECT_FALSE(at_hand_refused());
  });
  other.join();
  EXPECT_FALSE(scope.refused());
  // This thread only tries a lock another one holds.
  std::promise<void> locked, release;
  std::thread holder([&] {
    const std::lock_guard lock(busy);
    locked.set_value();
    release.get_future().wait();
  });
  locked.get_future().wait();
  EXPECT_FALSE(lock_unless_busy(busy).owns_lock());
  release.set_value();
  holder.join();
  EXPECT_TRUE(scope.refused());
}

TEST(AtHand, RefusalsReachTheOuterScope) {
  struct Case {
    const char* what;
    void (*reads)();
    bool refused;
  };
  const Case cases[] = {
      {"nothing read", [] {}, false},
      {"a few pieces", [] { EXPECT_TRUE(take_pieces(kFewPieces)); }, false},
      {"more pieces than a few, over two reads",
       [] {
         EXPECT_TRUE(take_pieces(kFewPieces - 1));
         EXPECT_FALSE(take_pieces(2));
       },
       true},
      {"a refused read", [] { (void)not_at_hand(); }, true},
      {"a refusal in a nested scope",
       [] {
         AtHandOnly inner;
         note_not_at_hand();
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AtHandOnly scope;
    c.reads();
    EXPECT_EQ(scope.refused(), c.refused);
    EXPECT_EQ(at_hand_refused(), c.refused);
  }
  EXPECT_FALSE(at_hand_only());
  EXPECT_FALSE(at_hand_refused());
  EXPECT_TRUE(take_pieces(kFewPieces * 4));
}

}  // namespace
}  // namespace dovize
