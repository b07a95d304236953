/*
 * Drives BoundedChannel and ReplySlot through their timed, non-blocking and closing paths, on one
 * thread and across several. Values sent into a channel come out in order until it is closed and
 * drained, while a slot and its reply carry a single answer, and a slot that ends without one
 * closes the reply. The last test joins the two: a command travels through the channel with its
 * slot inside, and the worker answers through it. Results that a helper thread writes to plain
 * variables are read only after join().
 */
#include "core/channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace dovize {
namespace {

using namespace std::chrono_literals;
constexpr auto kLong = 20s;  // generous deadline for waits that must succeed

TEST(BoundedChannel, KeepsOrderAndRefusesBeyondCapacity) {
  BoundedChannel<int> ch(2);
  EXPECT_EQ(ch.capacity(), 2u);
  EXPECT_EQ(ch.try_send(1), ChannelStatus::ok);
  // A timeout of 0s still sends while there is room; it matters only once the channel is full, as
  // with the 10ms send below.
  EXPECT_EQ(ch.send(2, 0s), ChannelStatus::ok);
  EXPECT_EQ(ch.try_send(3), ChannelStatus::full);
  EXPECT_EQ(ch.send(3, 10ms), ChannelStatus::timeout);
  EXPECT_EQ(ch.size(), 2u);

  auto a = ch.try_receive();
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, 1);
  auto b = ch.receive(kLong);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, 2);
  EXPECT_EQ(ch.try_receive().status, ChannelStatus::empty);
  auto c = ch.receive(10ms);
  EXPECT_FALSE(c);
  EXPECT_EQ(c.status, ChannelStatus::timeout);
}

TEST(BoundedChannel, HugeTimeoutDoesNotOverflow) {
  BoundedChannel<int> ch(1);
  // The current time plus duration::max() does not fit the clock's signed count, so a deadline
  // cannot be had by plain addition.
  EXPECT_EQ(ch.send(7, std::chrono::steady_clock::duration::max()), ChannelStatus::ok);
  auto r = ch.receive(std::chrono::steady_clock::duration::max());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
}

TEST(BoundedChannel, CloseDrainsQueuedValuesThenReportsClosed) {
  BoundedChannel<std::string> ch(4);
  ASSERT_EQ(ch.try_send("a"), ChannelStatus::ok);
  ASSERT_EQ(ch.try_send("b"), ChannelStatus::ok);
  ch.close();
  ch.close();  // idempotent
  EXPECT_TRUE(ch.is_closed());
  EXPECT_EQ(ch.try_send("c"), ChannelStatus::closed);
  EXPECT_EQ(ch.send("c", kLong), ChannelStatus::closed);
  EXPECT_EQ(*ch.receive(kLong), "a");
  EXPECT_EQ(*ch.try_receive(), "b");
  EXPECT_EQ(ch.receive(kLong).status, ChannelStatus::closed);
  EXPECT_EQ(ch.try_receive().status, ChannelStatus::closed);
}

TEST(BoundedChannel, CloseWakesBlockedReceiverAndSender) {
  BoundedChannel<int> empty(1);
  BoundedChannel<int> full(1);
  ASSERT_EQ(full.try_send(1), ChannelStatus::ok);
  std::atomic<int> started{0};
  ChannelStatus recv_status = ChannelStatus::ok, send_status = ChannelStatus::ok;
  std::thread r([&] {
    ++started;
    recv_status = empty.receive(kLong).status;
  });
  std::thread s([&] {
    ++started;
    send_status = full.send(2, kLong);
  });
  while (started.load() < 2) std::this_thread::yield();
  // Whether or not the threads already wait, close() must end their waits.
  empty.close();
  full.close();
  r.join();
  s.join();
  EXPECT_EQ(recv_status, ChannelStatus::closed);
  EXPECT_EQ(send_status, ChannelStatus::closed);
}

TEST(BoundedChannel, BlockedSenderProceedsWhenRoomAppears) {
  BoundedChannel<int> ch(1);
  ASSERT_EQ(ch.try_send(1), ChannelStatus::ok);
  // Starts as something other than the expected status, so ok can come only from send().
  ChannelStatus st = ChannelStatus::timeout;
  std::thread s([&] { st = ch.send(2, kLong); });
  // With capacity 1, the 2 gets in only after this receive has taken the 1; the next receive then
  // waits for the sender if it has to.
  EXPECT_EQ(*ch.receive(kLong), 1);
  EXPECT_EQ(*ch.receive(kLong), 2);
  s.join();
  EXPECT_EQ(st, ChannelStatus::ok);
}

TEST(BoundedChannel, ManyProducersAndConsumersDeliverEveryValueOnce) {
  constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 2000;
  // Eight places for 8000 values make the threads wait for each other, and unique_ptr, which
  // cannot be copied, proves that values are moved through.
  BoundedChannel<std::unique_ptr<int>> ch(8);
  std::vector<std::thread> producers, consumers;
  // Sized before the threads start, and each consumer appends only to its own inner vector, so no
  // lock is needed.
  std::vector<std::vector<int>> got(kConsumers);
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      // Each producer sends its own range: p = 0 sends 0 to 1999 and p = 3 sends 6000 to 7999, so
      // together they cover 0 to 7999 without overlap.
      for (int i = 0; i < kPerProducer; ++i)
        ASSERT_EQ(ch.send(std::make_unique<int>(p * kPerProducer + i), kLong), ChannelStatus::ok);
    });
  for (int c = 0; c < kConsumers; ++c)
    consumers.emplace_back([&, c] {
      while (auto v = ch.receive(kLong)) got[c].push_back(**v);
    });
  // The producers must be done before close(), or their later sends would answer closed. The
  // consumers can be joined only after it, since closed is what ends their loops once the queue is
  // drained.
  for (auto& t : producers) t.join();
  ch.close();
  for (auto& t : consumers) t.join();

  std::vector<int> all;
  for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
  // Which consumer got what differs from run to run; once sorted, a lost value or one delivered
  // twice still shows as a difference from want.
  std::sort(all.begin(), all.end());
  std::vector<int> want(kProducers * kPerProducer);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(all, want);
}

TEST(ReplySlot, DeliversOneAnswerAcrossThreads) {
  auto [slot, reply] = make_reply_slot<std::unique_ptr<std::string>>();
  EXPECT_TRUE(slot.is_open());
  std::thread t([s = std::move(slot)]() mutable {
    EXPECT_TRUE(s.send(std::make_unique<std::string>("done")));
    EXPECT_FALSE(s.is_open());
    EXPECT_FALSE(s.send(std::make_unique<std::string>("again")));
  });
  auto r = reply.receive(kLong);
  t.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(**r, "done");
  // The answer is delivered once.
  EXPECT_EQ(reply.receive(kLong).status, ChannelStatus::closed);
}

TEST(ReplySlot, WaitTimesOutWhileTheSlotIsAlive) {
  auto [slot, reply] = make_reply_slot<int>();
  // An open slot without an answer yet is reported as timeout even by try_receive(), where a
  // channel would say empty.
  EXPECT_EQ(reply.try_receive().status, ChannelStatus::timeout);
  EXPECT_EQ(reply.receive(10ms).status, ChannelStatus::timeout);
  EXPECT_TRUE(slot.send(5));
  EXPECT_EQ(*reply.try_receive(), 5);
}

TEST(ReplySlot, DroppedOrReplacedSlotClosesTheReply) {
  ReplyReceiver<int> dropped_reply;
  {
    auto [slot, reply] = make_reply_slot<int>();
    // The receiver is moved out so that it outlives its slot, which ends unanswered at the closing
    // brace.
    dropped_reply = std::move(reply);
  }
  EXPECT_EQ(dropped_reply.receive(kLong).status, ChannelStatus::closed);

  auto [first, first_reply] = make_reply_slot<int>();
  auto [second, second_reply] = make_reply_slot<int>();
  first = std::move(second);  // the first slot is abandoned
  EXPECT_EQ(first_reply.receive(kLong).status, ChannelStatus::closed);
  // first now holds the slot that came from second, so the 9 arrives at second_reply.
  EXPECT_TRUE(first.send(9));
  EXPECT_EQ(*second_reply.receive(kLong), 9);

  // Halves made by default have no partner: a send is refused, and a receive says closed rather
  // than timeout.
  ReplySlot<int> empty;
  EXPECT_FALSE(empty.send(1));
  ReplyReceiver<int> unbound;
  EXPECT_EQ(unbound.receive(0s).status, ChannelStatus::closed);
}

TEST(ReplySlot, CarriedByACommandThroughAChannel) {
  struct Command {
    int x;
    ReplySlot<int> reply;
  };
  BoundedChannel<Command> commands(4);
  std::thread worker([&] {
    while (auto c = commands.receive(kLong)) c->reply.send(c->x * 2);
  });
  for (int i = 0; i < 10; ++i) {
    auto [slot, reply] = make_reply_slot<int>();
    ASSERT_EQ(commands.send(Command{i, std::move(slot)}, kLong), ChannelStatus::ok);
    auto r = reply.receive(kLong);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, i * 2);
  }
  // Closing makes the worker's next receive() false and so ends its loop; without it, join() would
  // wait out the worker's kLong.
  commands.close();
  worker.join();

  // A command dropped unanswered (here: still queued when its channel goes) closes its reply.
  auto [slot, reply] = make_reply_slot<int>();
  {
    BoundedChannel<Command> doomed(1);
    ASSERT_EQ(doomed.try_send(Command{1, std::move(slot)}), ChannelStatus::ok);
  }
  EXPECT_EQ(reply.receive(kLong).status, ChannelStatus::closed);
}

}  // namespace
}  // namespace dovize
