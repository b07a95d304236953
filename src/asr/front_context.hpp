// What every road of the recognition front runs with: the time limits (with
// a scalable second, so tests shrink them), a pool for blocking work, the
// asynchronous form of a recognition session, and the context record that
// bundles the application hooks, the local engine and the cloud registry.
//
// Every session operation is blocking (cloud clients wait for their peer,
// on-device sessions recognise in `next_event`), so the front runs each on
// the blocking pool and awaits it with a timer: the runtime's workers never
// wait for a session, and a call that outlives its limit is abandoned (it
// finishes on the pool, its result dropped) instead of waited for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "asr/cloud/registry.hpp"
#include "asr/front_hooks.hpp"
#include "asr/onnx_adapter.hpp"
#include "asr/streaming_session.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace dovize::asr {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

struct FrontTimings {
  // The length of one second in every limit counted in seconds (15 s sends,
  // the 30 s final wait, the local limits, the speed test's wait). Tests
  // shrink it; texts keep naming whole seconds.
  nanoseconds second{std::chrono::seconds(1)};
  milliseconds tick{10};             // the live loop's poll of stop signal and audio
  milliseconds send_spacing{50};     // least time between live sends
  milliseconds pump_slice{25};       // longest single wait of the event pump
  milliseconds pump_after_send{1};   // pump budget after a send or an empty tick
  // Allowance for `close` and the accessors, in seconds (a session that hangs
  // there is left behind).
  uint32_t close_seconds = 5;
  // Measures elapsed times for logs and results.
  const Clock* clock = &SystemClock::instance();

  nanoseconds seconds(double n) const {
    return std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double, std::nano>(second) * n);
  }
  std::chrono::steady_clock::time_point now() const { return clock->now(); }
  // Elapsed time since `t` in seconds of this scale.
  double elapsed_seconds(std::chrono::steady_clock::time_point t) const {
    return std::chrono::duration<double>(now() - t) / std::chrono::duration<double>(second);
  }
};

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

// A recognition session driven from a task. Calls run one at a time in the
// order made (a call abandoned at its limit still runs before the next);
// an event read abandoned at its limit is resumed by the next read, so no
// event is lost.
class AsyncSession {
 public:
  AsyncSession(std::unique_ptr<StreamingAsrSession> session, std::shared_ptr<BlockingPool> pool);
  ~AsyncSession();

  // Each gives nothing when its limit passed.
  Task<std::optional<Status>> send_audio(std::vector<int16_t> samples, std::optional<nanoseconds> limit);
  Task<std::optional<Status>> finish(std::optional<nanoseconds> limit);
  Task<std::optional<Status>> keepalive(nanoseconds idle, std::optional<nanoseconds> limit);
  // The session is also told the allowance, so a well-behaved one returns
  // without an event when it runs out.
  Task<std::optional<Result<std::optional<AsrStreamEvent>>>> next_event(std::optional<nanoseconds> limit);
  struct Accessors {
    std::optional<uint64_t> model_time;
    std::optional<std::pair<std::string, std::string>> text_pair;
    std::optional<std::string> trace_id;
  };
  // take_model_time, take_text_pair and trace_id, in this order.
  Task<std::optional<Accessors>> take_accessors(std::optional<nanoseconds> limit);
  // Closes the session the first time (later calls succeed at once).
  Task<std::optional<Status>> close(std::optional<nanoseconds> limit);
  bool closed() const { return closed_; }

  // Runs a provider's own operation on the session (a paced replay) in turn
  // with the other calls; its count of samples sent or its error.
  Task<std::optional<Result<uint64_t>>> run_on_session(std::function<Result<uint64_t>(StreamingAsrSession&)> f,
                                                       std::optional<nanoseconds> limit);

  struct Shared;

 private:
  template <class F>
  auto call(F f, std::optional<nanoseconds> limit) -> Task<std::optional<std::invoke_result_t<F&, StreamingAsrSession&>>>;

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<BlockingPool> pool_;
  PendingCall<Result<std::optional<AsrStreamEvent>>> pending_event_;
  bool closed_ = false;
};

// Opens an on-device session for a route; the engine's `create_local_session`
// unless replaced (tests use instrumented engines).
using LocalSessionFactory =
    std::function<Result<std::unique_ptr<StreamingAsrSession>>(const LocalModelOptions& options)>;
LocalSessionFactory engine_session_factory(std::shared_ptr<LocalAsrEngine> engine);

// Everything a road of the front runs with.
struct FrontContext {
  RecognitionHooksPtr hooks;                // null: no application (nothing emitted or shown)
  LocalSessionFactory local_sessions;       // on-device sessions
  std::shared_ptr<BlockingPool> blocking;   // blocking work
  const cloud::CloudAsrRegistry* registry = &cloud::cloud_asr_registry();
  FrontTimings timings;
};

// A context with the process-wide registry, a new blocking pool and the
// engine's sessions.
FrontContext make_front_context(RecognitionHooksPtr hooks, std::shared_ptr<LocalAsrEngine> engine);

// The not yet started opening of a local session for `route`: nothing runs
// until it is awaited; the session is created on the blocking pool.
Task<Result<std::unique_ptr<AsyncSession>>> box_asr_future(FrontContext ctx, LocalModelOptions route);

}  // namespace dovize::asr
