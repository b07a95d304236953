// A lock that tasks may hold across suspension points.
//
//   AsyncMutex m;
//   {
//     auto guard = co_await m.lock();   // suspends the task, not the thread
//     co_await do_io();                 // still held
//   }                                   // released here
//
// Waiters are served first come, first served. A task aborted while it waits
// leaves the queue (and passes the lock on if it was just handed to it).
// Threads outside the runtime use try_lock() or lock_for(timeout).
//
// AsyncLocked<T> is a value behind such a lock: `auto g = co_await cell.lock();
// g->field = 1;`.
#pragma once

#include "core/runtime.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace dovize {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    bool owns_lock() const { return m_ != nullptr; }
    // Unlocks early; the guard is then empty.
    void release() {
      if (auto* m = std::exchange(m_, nullptr)) m->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits (without blocking the thread) until the lock is this task's.
  Task<Guard> lock() {
    auto w = std::make_shared<Waiter>();
    std::shared_ptr<detail::JoinChannel> ch;
    {
      std::lock_guard l(mu_);
      if (!locked_) {
        locked_ = true;
        co_return Guard(this);
      }
      ch = std::make_shared<detail::JoinChannel>(co_await boost::asio::this_coro::executor, 1);
      w->task = true;
      w->channel = ch;
      waiters_.push_back(w);
    }
    std::exception_ptr failure;
    try {
      co_await ch->async_receive(boost::asio::use_awaitable);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      bool granted;
      {
        std::lock_guard l(mu_);
        granted = w->granted;
        if (!granted) std::erase(waiters_, w);
      }
      if (granted) unlock();  // handed over just as the wait was cancelled: pass it on
      std::rethrow_exception(failure);
    }
    co_return Guard(this);
  }

  std::optional<Guard> try_lock() {
    std::lock_guard l(mu_);
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
  }

  // For threads: waits up to `timeout` (blocking the calling thread).
  std::optional<Guard> lock_for(std::chrono::steady_clock::duration timeout) {
    std::unique_lock l(mu_);
    if (!locked_) {
      locked_ = true;
      return Guard(this);
    }
    auto w = std::make_shared<Waiter>();
    waiters_.push_back(w);
    if (!cv_.wait_until(l, detail::deadline_in(timeout), [&] { return w->granted; })) {
      std::erase(waiters_, w);
      return std::nullopt;
    }
    return Guard(this);
  }

  bool is_locked() const {
    std::lock_guard l(mu_);
    return locked_;
  }
  // Tasks and threads waiting for the lock.
  std::size_t waiters() const {
    std::lock_guard l(mu_);
    return waiters_.size();
  }

 private:
  struct Waiter {
    // Set for a task; a thread waits on cv_. The task owns the channel, so a
    // task dropped while it waits (pool torn down) leaves an expired entry.
    bool task = false;
    std::weak_ptr<detail::JoinChannel> channel;
    bool granted = false;
  };

  // Passes the lock to the first live waiter, or frees it.
  void unlock() {
    for (;;) {
      std::shared_ptr<Waiter> next;
      std::shared_ptr<detail::JoinChannel> ch;
      {
        std::lock_guard l(mu_);
        if (waiters_.empty()) {
          locked_ = false;
          return;
        }
        next = waiters_.front();
        waiters_.pop_front();
        if (next->task) {
          ch = next->channel.lock();
          if (!ch) continue;  // its task is gone
        }
        next->granted = true;
      }
      if (ch)
        ch->try_send(boost::system::error_code{});
      else
        cv_.notify_all();
      return;
    }
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// A value that is only reached through an AsyncMutex.
template <class T>
class AsyncLocked {
 public:
  class Guard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    void release() {
      lock_.release();
      value_ = nullptr;
    }

   private:
    friend class AsyncLocked;
    Guard(AsyncMutex::Guard g, T* v) : lock_(std::move(g)), value_(v) {}
    AsyncMutex::Guard lock_;
    T* value_;
  };

  AsyncLocked() = default;
  explicit AsyncLocked(T value) : value_(std::move(value)) {}

  Task<Guard> lock() { co_return Guard(co_await mutex_.lock(), &value_); }
  std::optional<Guard> try_lock() {
    auto g = mutex_.try_lock();
    if (!g) return std::nullopt;
    return Guard(std::move(*g), &value_);
  }
  std::optional<Guard> lock_for(std::chrono::steady_clock::duration timeout) {
    auto g = mutex_.lock_for(timeout);
    if (!g) return std::nullopt;
    return Guard(std::move(*g), &value_);
  }

 private:
  AsyncMutex mutex_;
  T value_{};
};

}  // namespace dovize
