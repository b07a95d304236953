/*
 * Checks that cancelling a token reaches its copies and the tokens made from it, but not the token
 * it came from, and that callbacks and timed waits react to the cancel. cancel() answers true to
 * the call that makes the change and false to a later one, so the tests look at its result as well
 * as at is_cancelled().
 */
#include "core/cancel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace dovize {
namespace {

using namespace std::chrono_literals;

TEST(CancelToken, CopiesShareOneStateAndChildrenFollowTheParent) {
  CancelToken root;
  CancelToken copy = root;
  CancelToken child = root.child();
  CancelToken grandchild = child.child();
  EXPECT_TRUE(copy.same_as(root));
  EXPECT_FALSE(child.same_as(root));
  EXPECT_FALSE(root.is_cancelled());

  CancelToken other_child = root.child();
  EXPECT_TRUE(other_child.cancel());
  EXPECT_TRUE(other_child.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());  // a child does not cancel its parent

  EXPECT_TRUE(copy.cancel());
  EXPECT_FALSE(root.cancel());  // already cancelled
  EXPECT_TRUE(root.is_cancelled());
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  // A child made after the cancel starts cancelled.
  EXPECT_TRUE(root.child().is_cancelled());
}

TEST(CancelToken, CallbacksRunOnceAndStopWhenUnregistered) {
  CancelToken token;
  std::atomic<int> calls{0}, dropped{0};
  auto reg = token.on_cancel([&] { ++calls; });
  {
    // The handle keeps the registration alive: gone drops it at the end of this scope and reset
    // drops it by hand, both before cancel(), so dropped stays 0.
    auto gone = token.on_cancel([&] { ++dropped; });
  }
  auto reset = token.on_cancel([&] { ++dropped; });
  reset.reset();
  token.cancel();
  token.cancel();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(dropped.load(), 0);
  // Registered after the cancel: runs at once.
  auto late = token.on_cancel([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(CancelToken, WaitForEndsOnCancelOrTimeout) {
  CancelToken token;
  EXPECT_FALSE(token.wait_for(10ms));
  EXPECT_FALSE(token.wait_for(0ms));
  // The child is made before the thread starts. Whether cancel() comes before or during the wait,
  // it must end it, or join() would hang for an hour.
  std::thread t([child = token.child()] { EXPECT_TRUE(child.wait_for(std::chrono::hours(1))); });
  token.cancel();
  t.join();
  EXPECT_TRUE(token.wait_for(std::chrono::steady_clock::duration::max()));
}

}  // namespace
}  // namespace dovize
