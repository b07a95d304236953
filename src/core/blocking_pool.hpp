// Threads for blocking work, and the awaitable form of a call made on them.
// Captures, encoders, file work and peers that answer slowly run here, so the
// runtime's workers never wait in a blocking call; a call that outlives its
// limit is abandoned (it finishes on the pool, its result dropped).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/runtime.hpp"

namespace dovize {

using std::chrono::nanoseconds;

// Threads for blocking work: a job runs at once on an idle thread or on a new
// one, so a job that hangs never holds up the others. Idle threads end after
// a while. Threads still busy when the pool goes are left to finish alone.
class BlockingPool {
 public:
  explicit BlockingPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void post(std::function<void()> job);
  // Threads alive now (busy and idle).
  size_t threads() const;
  size_t busy() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

namespace detail {
template <class T>
struct BlockingCall {
  std::mutex mu;
  std::optional<T> value;
  std::shared_ptr<boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>> done;
};
}  // namespace detail

// A blocking call in flight on the pool; awaiting it with a limit gives its
// value, or nothing when the limit passed first (the call stays in flight
// and may be awaited again).
template <class T>
class PendingCall {
 public:
  PendingCall() = default;
  bool valid() const { return state_ != nullptr; }

  template <class F>
  static Task<PendingCall> start(BlockingPool& pool, F f) {
    PendingCall p;
    p.state_ = std::make_shared<detail::BlockingCall<T>>();
    p.state_->done = std::make_shared<
        boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>>(
        co_await boost::asio::this_coro::executor, 1);
    pool.post([s = p.state_, f = std::move(f)]() mutable {
      T v = f();
      {
        std::lock_guard lock(s->mu);
        s->value.emplace(std::move(v));
      }
      s->done->try_send(boost::system::error_code{});
    });
    co_return p;
  }

  // The value when the call ends within `limit` (none: no limit).
  Task<std::optional<T>> wait(std::optional<nanoseconds> limit) {
    auto s = state_;
    if (!s) co_return std::nullopt;
    {
      std::lock_guard lock(s->mu);
      if (s->value) co_return take(*s);
    }
    if (limit) {
      bool in_time = co_await with_timeout(receive(s), *limit);
      if (!in_time) co_return std::nullopt;
    } else {
      co_await receive(s);
    }
    std::lock_guard lock(s->mu);
    co_return take(*s);
  }

 private:
  static Task<void> receive(std::shared_ptr<detail::BlockingCall<T>> s) {
    co_await s->done->async_receive(boost::asio::use_awaitable);
  }
  std::optional<T> take(detail::BlockingCall<T>& s) {
    std::optional<T> v = std::move(s.value);
    s.value.reset();
    state_.reset();
    return v;
  }
  std::shared_ptr<detail::BlockingCall<T>> state_;
};

// Runs `f()` on the pool and waits up to `limit` (none: no limit) for it.
template <class F, class T = std::invoke_result_t<F&>>
Task<std::optional<T>> run_blocking(BlockingPool& pool, F f, std::optional<nanoseconds> limit = std::nullopt) {
  auto call = co_await PendingCall<T>::start(pool, std::move(f));
  co_return co_await call.wait(limit);
}

}  // namespace dovize
