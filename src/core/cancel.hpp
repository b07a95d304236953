// Cooperative cancellation shared between threads and tasks.
//
// A CancelToken is a cheap, copyable handle to one cancellation state: every
// copy sees the same cancel(). A child token is cancelled with its parent (and
// can be cancelled alone). Work checks is_cancelled(), sleeps with wait_for(),
// or registers a callback with on_cancel().
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace dovize {

// Keeps a cancel callback registered while it lives. Destroying it
// unregisters the callback; if the callback is running on another thread at
// that moment, the destructor waits for it to return.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&&) noexcept = default;
  CancelRegistration& operator=(CancelRegistration&&) noexcept = default;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;

  void reset() { callback_.reset(); }

 private:
  friend class CancelToken;
  using Callback = std::stop_callback<std::function<void()>>;
  explicit CancelRegistration(std::unique_ptr<Callback> cb) : callback_(std::move(cb)) {}
  std::unique_ptr<Callback> callback_;
};

class CancelToken {
 public:
  using Duration = std::chrono::steady_clock::duration;

  CancelToken() : state_(std::make_shared<State>()) {}

  // Cancels this token, its copies and its children. Idempotent; returns true
  // for the call that did it. Callbacks run on the calling thread.
  bool cancel() const { return state_->source.request_stop(); }
  bool is_cancelled() const { return state_->source.stop_requested(); }

  // A token cancelled when this one is; cancelling the child leaves this one alone.
  CancelToken child() const {
    CancelToken c;
    std::stop_source child_source = c.state_->source;
    c.state_->parent_link.emplace(state_->source.get_token(),
                                  std::function<void()>([child_source]() mutable { child_source.request_stop(); }));
    return c;
  }

  // Waits until cancelled or until `timeout` passes; true when cancelled.
  bool wait_for(Duration timeout) const {
    auto now = std::chrono::steady_clock::now();
    auto deadline = timeout >= std::chrono::steady_clock::time_point::max() - now
                        ? std::chrono::steady_clock::time_point::max()
                        : now + (timeout < Duration::zero() ? Duration::zero() : timeout);
    std::unique_lock lock(state_->mu);
    state_->cv.wait_until(lock, state_->source.get_token(), deadline, [] { return false; });
    return is_cancelled();
  }

  // Runs `f` once when the token is cancelled (at once, on this thread, if it
  // already is). `f` must not throw.
  template <class F>
  [[nodiscard]] CancelRegistration on_cancel(F&& f) const {
    return CancelRegistration(std::make_unique<CancelRegistration::Callback>(
        state_->source.get_token(), std::function<void()>(std::forward<F>(f))));
  }

  std::stop_token stop_token() const { return state_->source.get_token(); }

  // True when both handles share one cancellation state.
  bool same_as(const CancelToken& other) const { return state_ == other.state_; }

 private:
  struct State {
    std::stop_source source;
    std::mutex mu;
    std::condition_variable_any cv;
    // Registered on the parent's state; destroyed (unregistered) with this one.
    std::optional<std::stop_callback<std::function<void()>>> parent_link;
  };
  std::shared_ptr<State> state_;
};

}  // namespace dovize
