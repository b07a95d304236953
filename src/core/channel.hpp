// Thread-to-thread messaging with timed waits.
//
// BoundedChannel<T>: a multi-producer, multi-consumer queue of fixed capacity.
// Senders wait (up to a time limit) while it is full; receivers wait (up to a
// time limit) while it is empty. After close() every send fails with `closed`;
// receivers still get the values already queued, then `closed`.
//
// ReplySlot<T> / ReplyReceiver<T>: a one-shot reply carried by a command. The
// handler answers once through the slot; the requester waits on the receiver.
// A slot destroyed without an answer closes the reply, so the requester learns
// at once that no answer is coming instead of running into its time limit.
//
//   auto [slot, reply] = make_reply_slot<Status>();
//   commands.send(Command{..., std::move(slot)}, 1s);
//   auto answer = reply.receive(5s);   // answer.status: ok, timeout or closed
#pragma once

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace dovize {

enum class ChannelStatus {
  ok,
  timeout,  // the time limit passed (a timed send on a full channel, a receive on an empty one)
  full,     // try_send on a full channel
  empty,    // try_receive on an empty channel
  closed,   // the channel is closed (for receivers: closed and drained)
};

inline const char* to_string(ChannelStatus s) {
  switch (s) {
    case ChannelStatus::ok:
      return "ok";
    case ChannelStatus::timeout:
      return "timeout";
    case ChannelStatus::full:
      return "full";
    case ChannelStatus::empty:
      return "empty";
    case ChannelStatus::closed:
      return "closed";
  }
  return "unknown";
}

// The outcome of a receive: a value (status ok) or why there is none.
// Used like an optional: `if (auto m = ch.receive(100ms)) use(*m);`
template <class T>
struct Received {
  ChannelStatus status = ChannelStatus::empty;
  std::optional<T> value;

  bool ok() const noexcept { return value.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  T& operator*() & { return *value; }
  const T& operator*() const& { return *value; }
  T&& operator*() && { return std::move(*value); }
  T* operator->() { return &*value; }
  const T* operator->() const { return &*value; }

  static Received of(T v) { return Received{ChannelStatus::ok, std::move(v)}; }
  static Received none(ChannelStatus s) { return Received{s, std::nullopt}; }
};

namespace detail {
// now + timeout without overflow; a zero or negative timeout means "now".
inline std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::duration timeout) {
  auto now = std::chrono::steady_clock::now();
  if (timeout <= std::chrono::steady_clock::duration::zero()) return now;
  if (timeout >= std::chrono::steady_clock::time_point::max() - now)
    return std::chrono::steady_clock::time_point::max();
  return now + timeout;
}
}  // namespace detail

template <class T>
class BoundedChannel {
 public:
  using Duration = std::chrono::steady_clock::duration;

  explicit BoundedChannel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) { assert(capacity > 0); }
  BoundedChannel(const BoundedChannel&) = delete;
  BoundedChannel& operator=(const BoundedChannel&) = delete;

  // Queues `value`, waiting up to `timeout` for room. On timeout or close the
  // value is dropped and the status says why.
  ChannelStatus send(T value, Duration timeout) {
    return send_until(std::move(value), detail::deadline_after(timeout));
  }

  ChannelStatus send_until(T value, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    if (!not_full_.wait_until(lock, deadline, [&] { return closed_ || queue_.size() < capacity_; }))
      return ChannelStatus::timeout;
    if (closed_) return ChannelStatus::closed;
    queue_.push_back(std::move(value));
    lock.unlock();
    not_empty_.notify_one();
    return ChannelStatus::ok;
  }

  // Queues `value` when there is room now: ok, full or closed.
  ChannelStatus try_send(T value) {
    std::unique_lock lock(mu_);
    if (closed_) return ChannelStatus::closed;
    if (queue_.size() >= capacity_) return ChannelStatus::full;
    queue_.push_back(std::move(value));
    lock.unlock();
    not_empty_.notify_one();
    return ChannelStatus::ok;
  }

  // Takes the oldest value, waiting up to `timeout` for one. Queued values are
  // still delivered after close(); `closed` comes once the queue is drained.
  Received<T> receive(Duration timeout) { return receive_until(detail::deadline_after(timeout)); }

  Received<T> receive_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    if (!not_empty_.wait_until(lock, deadline, [&] { return closed_ || !queue_.empty(); }))
      return Received<T>::none(ChannelStatus::timeout);
    return pop_locked(lock);
  }

  // Takes the oldest value if there is one now: ok, empty or closed.
  Received<T> try_receive() {
    std::unique_lock lock(mu_);
    if (queue_.empty()) return Received<T>::none(closed_ ? ChannelStatus::closed : ChannelStatus::empty);
    return pop_locked(lock);
  }

  // Wakes every waiter; later sends fail. Idempotent.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool is_closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  Received<T> pop_locked(std::unique_lock<std::mutex>& lock) {
    if (queue_.empty()) return Received<T>::none(ChannelStatus::closed);
    T v = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return Received<T>::of(std::move(v));
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> queue_;
  bool closed_ = false;
};

namespace detail {
template <class T>
struct ReplyState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool closed = false;  // answered or abandoned
  bool taken = false;
};
}  // namespace detail

template <class T>
class ReplyReceiver;

// The answering side of a one-shot reply. Move-only; destroying it without
// sending closes the reply.
template <class T>
class ReplySlot {
 public:
  ReplySlot() = default;  // an empty slot: send() does nothing
  ReplySlot(ReplySlot&& other) noexcept : state_(std::move(other.state_)) {}
  ReplySlot& operator=(ReplySlot&& other) noexcept {
    if (this != &other) {
      abandon();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ReplySlot(const ReplySlot&) = delete;
  ReplySlot& operator=(const ReplySlot&) = delete;
  ~ReplySlot() { abandon(); }

  // Delivers the answer. True when it was delivered (the first send on a
  // live slot), false for an empty or already answered slot.
  bool send(T value) {
    if (!state_) return false;
    auto state = std::move(state_);
    {
      std::lock_guard lock(state->mu);
      if (state->closed) return false;
      state->value.emplace(std::move(value));
      state->closed = true;
    }
    state->cv.notify_all();
    return true;
  }

  // True while an answer can still be sent.
  bool is_open() const { return state_ != nullptr; }

 private:
  template <class U>
  friend std::pair<ReplySlot<U>, ReplyReceiver<U>> make_reply_slot();
  explicit ReplySlot(std::shared_ptr<detail::ReplyState<T>> s) : state_(std::move(s)) {}

  void abandon() {
    if (!state_) return;
    auto state = std::move(state_);
    {
      std::lock_guard lock(state->mu);
      state->closed = true;
    }
    state->cv.notify_all();
  }

  std::shared_ptr<detail::ReplyState<T>> state_;
};

// The waiting side of a one-shot reply.
template <class T>
class ReplyReceiver {
 public:
  using Duration = std::chrono::steady_clock::duration;

  ReplyReceiver() = default;
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&&) noexcept = default;
  ReplyReceiver(const ReplyReceiver&) = delete;
  ReplyReceiver& operator=(const ReplyReceiver&) = delete;

  // Waits up to `timeout` for the answer: ok with the value, timeout, or
  // closed (the slot was dropped unanswered, or the answer was already taken).
  Received<T> receive(Duration timeout) {
    if (!state_) return Received<T>::none(ChannelStatus::closed);
    std::unique_lock lock(state_->mu);
    if (!state_->cv.wait_until(lock, detail::deadline_after(timeout), [&] { return state_->closed; }))
      return Received<T>::none(ChannelStatus::timeout);
    if (!state_->value || state_->taken) return Received<T>::none(ChannelStatus::closed);
    state_->taken = true;
    return Received<T>::of(std::move(*state_->value));
  }

  Received<T> try_receive() { return receive(Duration::zero()); }

 private:
  template <class U>
  friend std::pair<ReplySlot<U>, ReplyReceiver<U>> make_reply_slot();
  explicit ReplyReceiver(std::shared_ptr<detail::ReplyState<T>> s) : state_(std::move(s)) {}

  std::shared_ptr<detail::ReplyState<T>> state_;
};

template <class T>
std::pair<ReplySlot<T>, ReplyReceiver<T>> make_reply_slot() {
  auto state = std::make_shared<detail::ReplyState<T>>();
  return {ReplySlot<T>(state), ReplyReceiver<T>(state)};
}

}  // namespace dovize
