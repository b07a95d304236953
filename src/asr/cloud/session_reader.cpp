/*
 * A spawned coroutine moves whatever the connection delivers into a mutex-guarded queue, and
 * next() takes items from its front. The two sides share the State, which the task holds by
 * shared_ptr, so the queue outlasts the reader while the task winds down. A push wakes a waiting
 * next() through a one-slot channel.
 */
#include "asr/cloud/session_reader.hpp"

#include <deque>
#include <mutex>

#include <boost/asio/experimental/concurrent_channel.hpp>

namespace dovize::asr::cloud {

using WakeChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct SessionReader::State {
  std::mutex mu;
  std::deque<Item> items;
  std::optional<Item> last;  // the end or failure that ended reading
  std::weak_ptr<WakeChannel> waiter;

  void push(Item item) {
    std::shared_ptr<WakeChannel> wake;
    {
      std::lock_guard lock(mu);
      items.push_back(std::move(item));
      wake = waiter.lock();
    }
    // Sent after the lock is released. The channel buffers one signal, so a push that comes before
    // async_receive starts still wakes it.
    if (wake) wake->try_send(boost::system::error_code{});
  }
  std::optional<Item> pop() {
    std::lock_guard lock(mu);
    if (!items.empty()) {
      Item item = std::move(items.front());
      items.pop_front();
      // Kept past the queue, so calls after the end get it again instead of waiting.
      if (!item.ok() || !*item) last = item;
      return item;
    }
    if (last) return *last;
    return std::nullopt;
  }
};

namespace {

Task<void> read_all(std::shared_ptr<WsConnection> connection, std::shared_ptr<SessionReader::State> state) {
  for (;;) {
    auto got = co_await connection->receive();
    const bool over = !got.ok() || !*got;
    state->push(std::move(got));
    if (over) co_return;
  }
}

}  // namespace

SessionReader::SessionReader(std::shared_ptr<WsConnection> connection)
    : connection_(std::move(connection)), state_(std::make_shared<State>()) {}

SessionReader::~SessionReader() {
  if (!executor_) return;  // never read: the connection goes with its owner
  auto closing = [connection = connection_]() -> Task<void> {
    (void)co_await with_timeout(connection->close(), std::chrono::seconds(2));
  };
  (void)dovize::spawn(*executor_, std::move(closing));
}

Task<std::optional<SessionReader::Item>> SessionReader::next(std::chrono::nanoseconds wait) {
  auto ex = co_await boost::asio::this_coro::executor;
  if (!task_.valid()) {
    executor_ = ex;
    task_ = dovize::spawn(ex, read_all(connection_, state_));
  }
  if (auto item = state_->pop()) co_return item;
  if (wait <= std::chrono::nanoseconds::zero()) co_return std::nullopt;
  auto wake = std::make_shared<WakeChannel>(ex, 1);
  {
    std::lock_guard lock(state_->mu);
    state_->waiter = wake;
  }
  // An item pushed between the first pop and the registration signalled nobody, so the queue is
  // checked again before waiting.
  if (auto item = state_->pop()) co_return item;
  auto receive = [wake]() -> Task<void> { co_await wake->async_receive(boost::asio::use_awaitable); };
  (void)co_await with_timeout(receive(), wait);
  // Pops after a timeout too, so an item that arrived at the deadline is returned.
  co_return state_->pop();
}

}  // namespace dovize::asr::cloud
