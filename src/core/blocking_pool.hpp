// Threads for blocking work, and the awaitable form of a call made on them.
// Captures, encoders, file work, file and network transfers and peers that
// answer slowly run here, so the runtime's workers never wait in a blocking
// call; the awaiting task is resumed on its own executor when the call ends.
// A call that outlives its limit, or whose task is aborted, is abandoned (it
// finishes on the pool, its result dropped).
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

// The process-wide pool, for work that has no pool of its own. Never
// destroyed: a transfer still running when the process ends must not hold up
// its exit.
BlockingPool& process_blocking_pool();

namespace detail {
using CallDone = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
// The job reaches the completion channel, which the awaiting side owns, only
// under the call's lock and only while that side exists: the waiter's end
// clears it under the same lock. So a pool thread never signals a channel
// (or the task's executor in it) whose task, or whose runtime, is already
// gone, and a call given up drops the channel with its caller, never later on
// a pool thread.
template <class T>
struct BlockingCall {
  std::mutex mu;
  std::optional<T> value;
  CallDone* done = nullptr;
};
template <class T>
struct CallWaiter {
  CallWaiter(const boost::asio::any_io_executor& ex, std::shared_ptr<BlockingCall<T>> s)
      : channel(ex, 1), call(std::move(s)) {
    std::lock_guard lock(call->mu);
    call->done = &channel;
  }
  ~CallWaiter() {
    std::lock_guard lock(call->mu);
    if (call->done == &channel) call->done = nullptr;
  }
  CallWaiter(const CallWaiter&) = delete;
  CallWaiter& operator=(const CallWaiter&) = delete;

  CallDone channel;
  std::shared_ptr<BlockingCall<T>> call;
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
    p.done_ = std::make_shared<detail::CallWaiter<T>>(co_await boost::asio::this_coro::executor, p.state_);
    pool.post([s = p.state_, f = std::move(f)]() mutable {
      T v = f();
      std::lock_guard lock(s->mu);
      s->value.emplace(std::move(v));
      if (s->done) s->done->try_send(boost::system::error_code{});
    });
    co_return p;
  }

  // The value when the call ends within `limit` (none: no limit).
  Task<std::optional<T>> wait(std::optional<nanoseconds> limit) {
    auto s = state_;
    auto done = done_;
    if (!s) co_return std::nullopt;
    {
      std::lock_guard lock(s->mu);
      if (s->value) co_return take(*s);
    }
    if (limit) {
      bool in_time = co_await with_timeout(receive(done), *limit);
      if (!in_time) {
        // A receive given up leaves Boost's buffered channel refusing the
        // next send while nobody waits (it takes the channel as full), so
        // the job's signal would be lost if it came before the next wait
        // began to receive: the next wait listens on a new channel. A job
        // that ends meanwhile has left its value, which every wait reads
        // first.
        done_ = std::make_shared<detail::CallWaiter<T>>(co_await boost::asio::this_coro::executor, s);
        co_return std::nullopt;
      }
    } else {
      co_await receive(done);
    }
    std::lock_guard lock(s->mu);
    co_return take(*s);
  }

 private:
  static Task<void> receive(std::shared_ptr<detail::CallWaiter<T>> done) {
    co_await done->channel.async_receive(boost::asio::use_awaitable);
  }
  std::optional<T> take(detail::BlockingCall<T>& s) {
    std::optional<T> v = std::move(s.value);
    s.value.reset();
    state_.reset();
    done_.reset();
    return v;
  }
  std::shared_ptr<detail::BlockingCall<T>> state_;
  std::shared_ptr<detail::CallWaiter<T>> done_;
};

// Runs `f()` on the pool and waits up to `limit` (none: no limit) for it.
template <class F, class T = std::invoke_result_t<F&>>
Task<std::optional<T>> run_blocking(BlockingPool& pool, F f, std::optional<nanoseconds> limit = std::nullopt) {
  auto call = co_await PendingCall<T>::start(pool, std::move(f));
  co_return co_await call.wait(limit);
}

// Runs `job()` on the process-wide pool and gives its value. When the
// awaiting task is aborted, the wait ends at once, `on_abort` runs (to make
// the job give up early) and the job's value is dropped when it finishes.
// clang-format off
template <class F>
  requires(!std::is_void_v<std::invoke_result_t<F&>>)
Task<std::invoke_result_t<F&>> run_blocking(F job, std::function<void()> on_abort = {}) {
  // clang-format on
  using R = std::invoke_result_t<F&>;
  auto call = co_await PendingCall<R>::start(process_blocking_pool(), std::move(job));
  std::optional<R> value;
  try {
    value = co_await call.wait(std::nullopt);
  } catch (...) {
    if (on_abort) on_abort();
    throw;
  }
  co_return std::move(*value);
}

}  // namespace dovize
