#include "platform/linux/spare_key_pool.hpp"

#include <gtest/gtest.h>

namespace dovize::platform {
namespace {

using namespace std::chrono_literals;
using T = SpareKeyPool::TimePoint;

TEST(SpareKeyPool, NeverRemapsAKeycodeBeforeItsEventsSettled) {
  SpareKeyPool pool({200, 201}, 500ms);
  T t0{};
  auto a = pool.acquire('a', t0);
  auto b = pool.acquire('b', t0);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->remap);
  EXPECT_NE(a->keycode, b->keycode);
  // Both keycodes carry events not yet known to be processed.
  EXPECT_FALSE(pool.acquire('c', t0 + 10s));
  EXPECT_FALSE(pool.next_free_at());
  // A symbol already mapped is reused at once, even in flight.
  auto again = pool.acquire('a', t0);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->keycode, a->keycode);
  EXPECT_FALSE(again->remap);

  pool.mark_delivered(t0 + 100ms);
  EXPECT_FALSE(pool.acquire('c', t0 + 599ms));
  ASSERT_TRUE(pool.next_free_at());
  EXPECT_EQ(*pool.next_free_at(), t0 + 600ms);
  auto c = pool.acquire('c', t0 + 600ms);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->remap);
  // 'a' was used after 'b', so 'b' (least recently used) gives way.
  EXPECT_EQ(c->keycode, b->keycode);
  EXPECT_EQ(pool.symbol_of(b->keycode), SpareKeyPool::Symbol('c'));
}

TEST(SpareKeyPool, PrefersUnusedKeycodesAndSkipsRetiredOnes) {
  SpareKeyPool pool({10, 11, 12}, 0ms);
  T t0{};
  auto a = pool.acquire('a', t0);
  pool.mark_delivered(t0);
  auto b = pool.acquire('b', t0);
  EXPECT_NE(a->keycode, b->keycode);
  pool.retire(12);
  pool.mark_delivered(t0);
  EXPECT_EQ(pool.size(), 2u);
  auto c = pool.acquire('c', t0);
  ASSERT_TRUE(c);
  EXPECT_NE(c->keycode, 12);
  EXPECT_EQ(c->keycode, a->keycode);
  EXPECT_FALSE(pool.symbol_of(12));
  SpareKeyPool empty({}, 0ms);
  EXPECT_FALSE(empty.acquire('a', t0));
  EXPECT_FALSE(empty.next_free_at());
}

// With a round of rest, a round never remaps a keycode the round before
// used, and a round remaps at most what begin_round() allows.
TEST(SpareKeyPool, KeycodesRestARoundAndRoundsAreCapped) {
  SpareKeyPool pool({10, 11, 12, 13}, 0ms, 1);
  T t0{};
  pool.begin_round(2);
  auto a = pool.acquire('a', t0);
  auto b = pool.acquire('b', t0);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(pool.acquire('c', t0));  // the cap
  // Reuse of a symbol already mapped is not a remap.
  ASSERT_TRUE(pool.acquire('a', t0));
  pool.mark_delivered(t0);

  pool.begin_round(2);
  auto c = pool.acquire('c', t0);
  auto d = pool.acquire('d', t0);
  ASSERT_TRUE(c && d);
  for (auto k : {c->keycode, d->keycode}) EXPECT_TRUE(k != a->keycode && k != b->keycode);
  pool.mark_delivered(t0);

  pool.begin_round(4);
  auto e = pool.acquire('e', t0);
  auto f = pool.acquire('f', t0);
  ASSERT_TRUE(e && f);
  EXPECT_FALSE(pool.acquire('g', t0));  // c and d rest for this round
  for (auto k : {e->keycode, f->keycode}) EXPECT_TRUE(k == a->keycode || k == b->keycode);
  pool.mark_delivered(t0);
  // Their round of rest is over; e and f now rest.
  pool.begin_round(4);
  auto g = pool.acquire('g', t0);
  auto h = pool.acquire('h', t0);
  ASSERT_TRUE(g && h);
  for (auto k : {g->keycode, h->keycode}) EXPECT_TRUE(k == c->keycode || k == d->keycode);
  EXPECT_FALSE(pool.acquire('i', t0));
}

}  // namespace
}  // namespace dovize::platform
