// The task runtime: a Boost.Asio thread pool running C++20 coroutines.
//
//   Runtime rt(4);
//   auto task = rt.spawn([]() -> Task<int> {
//     co_await sleep_for(50ms);
//     co_return 42;
//   });
//   task.abort();                       // or wait:
//   std::optional<Result<int>> r = task.join(5s);
//
// Each spawned task runs on its own strand, so one task never runs on two
// threads at once. abort() cancels the operation the task is waiting on (a
// timer, a socket read, a join...) and makes every later co_await of an
// asynchronous operation throw; the task then ends with "task aborted". Code
// that waits in a blocking call is not interrupted. A task that throws ends
// with "task failed: <what>". Dropping a TaskHandle detaches the task.
//
// A task that waits on work of another strand (a stream's own strand) goes
// there through run_on(), never through a bare co_spawn into use_awaitable:
// run_on() holds what a late cancellation reaches, so a time limit that
// passes as the work ends touches nothing the finished work freed.
#pragma once

#include "core/cancel.hpp"
#include "core/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace dovize {

template <class T = void>
using Task = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;

inline constexpr const char* kTaskAbortedText = "task aborted";

namespace detail {

using JoinChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Fires when the task is aborted: a timer that never expires on its own and
// is cancelled on the task's strand. Owned by the running task.
struct AbortTrigger {
  explicit AbortTrigger(Executor strand) : timer(std::move(strand), std::chrono::steady_clock::time_point::max()) {}
  boost::asio::steady_timer timer;
};

// What every task state has, whatever its value type. It holds nothing tied
// to the pool, so handles may outlive the runtime.
struct TaskControl {
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  bool abort_requested = false;
  std::weak_ptr<AbortTrigger> trigger;
  std::vector<std::weak_ptr<JoinChannel>> joiners;

  virtual ~TaskControl() = default;

  void request_abort() {
    std::shared_ptr<AbortTrigger> t;
    {
      std::lock_guard lock(mu);
      if (abort_requested || finished) return;
      abort_requested = true;
      t = trigger.lock();
    }
    if (t) boost::asio::post(t->timer.get_executor(), [t] { t->timer.cancel(); });
  }
  // Called by the task when it starts; false when it was aborted before.
  bool arm(const std::shared_ptr<AbortTrigger>& t) {
    std::lock_guard lock(mu);
    trigger = t;
    return !abort_requested;
  }
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu);
    return cv.wait_until(lock, deadline, [&] { return finished; });
  }
};

template <class T>
struct TaskState : TaskControl {
  std::optional<Result<T>> outcome;
  bool taken = false;

  // `wake_joiners` is false while the pool is being torn down: the joining
  // tasks are being dropped too.
  void finish(Result<T> r, bool wake_joiners = true) {
    std::vector<std::weak_ptr<JoinChannel>> to_wake;
    {
      std::lock_guard lock(mu);
      if (finished) return;
      outcome.emplace(std::move(r));
      finished = true;
      to_wake.swap(joiners);
    }
    cv.notify_all();
    if (!wake_joiners) return;
    for (auto& w : to_wake)
      if (auto ch = w.lock()) ch->try_send(boost::system::error_code{});
  }
};

inline std::chrono::steady_clock::time_point deadline_in(std::chrono::steady_clock::duration timeout) {
  auto now = std::chrono::steady_clock::now();
  if (timeout <= std::chrono::steady_clock::duration::zero()) return now;
  if (timeout >= std::chrono::steady_clock::time_point::max() - now)
    return std::chrono::steady_clock::time_point::max();
  return now + timeout;
}

inline Error error_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    if (se.code() == boost::asio::error::operation_aborted ||
        se.code() == boost::asio::experimental::error::channel_cancelled)
      return err(kTaskAbortedText);
    return err(std::string("task failed: ") + se.what());
  } catch (const std::exception& ex) {
    return err(std::string("task failed: ") + ex.what());
  } catch (...) {
    return err("task failed: unknown exception");
  }
}

template <class T>
Task<std::optional<T>> wrap_value(Task<T> t) {
  co_return std::optional<T>(co_await std::move(t));
}

// Runs `op` and `stop` side by side. When `op` ends first its value is
// returned (or its exception rethrown) and `stop` is cancelled; when `stop`
// ends first `op` is cancelled, waited for, and nothing is returned. Both
// run on the caller's executor; work either awaits on another strand goes
// through run_on(), which keeps what the cancellation reaches alive.
template <class T>
Task<std::optional<T>> race(Task<T> op, Task<void> stop) {
  namespace ex = boost::asio::experimental;
  auto exec = co_await boost::asio::this_coro::executor;
  auto [order, e0, r0, e1] =
      co_await ex::make_parallel_group(boost::asio::co_spawn(exec, wrap_value(std::move(op)), boost::asio::deferred),
                                       boost::asio::co_spawn(exec, std::move(stop), boost::asio::deferred))
          .async_wait(ex::wait_for_one(), boost::asio::deferred);
  if (order[0] == 0) {
    if (e0) std::rethrow_exception(e0);
    co_return std::move(r0);
  }
  if (e1) std::rethrow_exception(e1);
  co_return std::nullopt;
}

// The same for an operation without a value: true when `op` ended first.
inline Task<bool> race(Task<void> op, Task<void> stop) {
  namespace ex = boost::asio::experimental;
  auto exec = co_await boost::asio::this_coro::executor;
  auto [order, e0, e1] =
      co_await ex::make_parallel_group(boost::asio::co_spawn(exec, std::move(op), boost::asio::deferred),
                                       boost::asio::co_spawn(exec, std::move(stop), boost::asio::deferred))
          .async_wait(ex::wait_for_one(), boost::asio::deferred);
  if (order[0] == 0) {
    if (e0) std::rethrow_exception(e0);
    co_return true;
  }
  if (e1) std::rethrow_exception(e1);
  co_return false;
}

inline Task<void> wait_for_abort(std::shared_ptr<AbortTrigger> t) {
  boost::system::error_code ec;  // cancelled by abort(), or by race() when the task ends
  co_await t->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

inline Task<void> wait_timer(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Runs the task against its abort trigger and records the outcome.
template <class T>
Task<void> run_task(std::shared_ptr<TaskState<T>> state, Task<T> task) {
  auto trigger = std::make_shared<AbortTrigger>(co_await boost::asio::this_coro::executor);
  if (!state->arm(trigger)) {
    state->finish(err(kTaskAbortedText));
    co_return;
  }
  auto r = co_await race(std::move(task), wait_for_abort(trigger));
  if constexpr (std::is_void_v<T>) {
    state->finish(r ? ok_status() : Status(err(kTaskAbortedText)));
  } else {
    if (r)
      state->finish(Result<T>(std::move(*r)));
    else
      state->finish(err(kTaskAbortedText));
  }
}

// The completion of a spawned task: reports an escaped exception. A handler
// destroyed without being called (the pool was torn down before the task
// ended) finishes the task as aborted.
template <class T>
class TaskCompletion {
 public:
  explicit TaskCompletion(std::shared_ptr<TaskState<T>> s) : state_(std::move(s)) {}
  TaskCompletion(TaskCompletion&& o) noexcept : state_(std::move(o.state_)) {}
  TaskCompletion& operator=(TaskCompletion&&) = delete;
  ~TaskCompletion() {
    if (state_) state_->finish(err(kTaskAbortedText), /*wake_joiners=*/false);
  }
  void operator()(std::exception_ptr e) {
    auto s = std::move(state_);
    if (e) s->finish(error_of(e));
    s->finish(err(kTaskAbortedText));  // no-op when the task recorded its outcome
  }

 private:
  std::shared_ptr<TaskState<T>> state_;
};

}  // namespace detail

template <class T>
class TaskHandle;
class Runtime;

template <class T>
class TaskHandle {
 public:
  using Duration = std::chrono::steady_clock::duration;

  TaskHandle() = default;

  // Asks the task to stop (see the file comment). Idempotent.
  void abort() const {
    if (state_) state_->request_abort();
  }
  bool abort_requested() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mu);
    return state_->abort_requested;
  }

  bool valid() const { return state_ != nullptr; }
  bool is_finished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mu);
    return state_->finished;
  }

  // Waits up to `timeout` for the task to end; true when it has.
  bool wait(Duration timeout) const { return !state_ || state_->wait_until(detail::deadline_in(timeout)); }

  // Waits up to `timeout` and takes the task's result: its value, "task
  // aborted" or "task failed: ..."; nothing when the time passed. The result
  // is handed out once; later calls give "task result already taken".
  std::optional<Result<T>> join(Duration timeout) {
    if (!state_) return Result<T>(err("task result already taken"));
    if (!state_->wait_until(detail::deadline_in(timeout))) return std::nullopt;
    std::lock_guard lock(state_->mu);
    return take_locked(*state_);
  }

  // The same for a coroutine: waits without blocking a thread. Aborting the
  // waiting task ends the wait.
  Task<Result<T>> async_join() const {
    auto state = state_;  // the handle may go away while this waits
    if (!state) co_return Result<T>(err("task result already taken"));
    auto ch = std::make_shared<detail::JoinChannel>(co_await boost::asio::this_coro::executor, 1);
    bool wait = false;
    {
      std::lock_guard lock(state->mu);
      if (!state->finished) {
        state->joiners.push_back(std::weak_ptr<detail::JoinChannel>(ch));
        wait = true;
      }
    }
    if (wait) co_await ch->async_receive(boost::asio::use_awaitable);
    std::lock_guard lock(state->mu);
    co_return take_locked(*state);
  }

 private:
  template <class U>
  friend TaskHandle<U> spawn(Executor ex, Task<U> task);
  friend class Runtime;
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> s) : state_(std::move(s)) {}

  static Result<T> take_locked(detail::TaskState<T>& state) {
    if (state.taken) return err("task result already taken");
    state.taken = true;
    return std::move(*state.outcome);
  }

  std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `task` on its own strand of `ex`.
template <class T>
TaskHandle<T> spawn(Executor ex, Task<T> task) {
  auto state = std::make_shared<detail::TaskState<T>>();
  boost::asio::co_spawn(boost::asio::make_strand(std::move(ex)), detail::run_task<T>(state, std::move(task)),
                        detail::TaskCompletion<T>(state));
  return TaskHandle<T>(state);
}

// Starts the coroutine `f()`. Prefer this form for lambdas: the lambda is kept
// alive (and its captures valid) until the coroutine ends.
// clang-format off
template <class F>
  requires std::is_invocable_v<F&>
auto spawn(Executor ex, F f) {
  // clang-format on
  using A = std::invoke_result_t<F&>;
  using T = typename A::value_type;
  return spawn<T>(ex, [](F fn) -> Task<T> { co_return co_await fn(); }(std::move(f)));
}

// Suspends the calling task for `d`.
inline Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Suspends the calling task for `d` or until `token` is cancelled; true when
// the full time passed, false when cancelled.
inline Task<bool> sleep_for(std::chrono::steady_clock::duration d, CancelToken token) {
  if (token.is_cancelled()) co_return false;
  auto ex = co_await boost::asio::this_coro::executor;
  // The cancel is posted to the task's own executor (its strand), never run
  // beside the task's use of the timer.
  auto timer = std::make_shared<boost::asio::steady_timer>(ex, d);
  auto registration = token.on_cancel([timer, ex] { boost::asio::post(ex, [timer] { timer->cancel(); }); });
  boost::system::error_code ec;
  co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec == boost::asio::error::operation_aborted && !token.is_cancelled())
    throw boost::system::system_error(ec);  // the task itself was aborted
  co_return !token.is_cancelled();
}

namespace detail {

// What the caller's cancellation shares with work run on another strand:
// the signal the work's waits are bound to, and whether the work has ended.
// Touched on the work's strand only, and owned by every party that may still
// reach it, so a cancellation queued there while the work ends finds it.
struct HopState {
  boost::asio::cancellation_signal signal;
  bool ended = false;
};

template <class T>
using HopValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
Task<std::optional<HopValue<T>>> hop_body(Task<T> work, std::shared_ptr<HopState> hop) {
  std::optional<HopValue<T>> value;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(work);
      value.emplace();
    } else {
      value.emplace(co_await std::move(work));
    }
  } catch (...) {
    hop->ended = true;
    throw;
  }
  hop->ended = true;
  co_return value;
}

// Starts the body on the target strand. The caller's cancellation is carried
// there and dropped once the body has ended; the completion goes back to the
// caller's executor, where the caller's slot is cleared before it resumes.
class HopInitiation {
 public:
  HopInitiation(Executor target, std::shared_ptr<HopState> hop) : target_(std::move(target)), hop_(std::move(hop)) {}

  template <class Handler, class V>
  void operator()(Handler handler, Task<V> body) const {
    namespace asio = boost::asio;
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected())
      slot.assign([target = target_, hop = hop_](asio::cancellation_type type) {
        asio::dispatch(target, [hop, type] {
          if (!hop->ended) hop->signal.emit(type);
        });
      });
    auto back = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    asio::co_spawn(target_, std::move(body),
                   asio::bind_cancellation_slot(
                       hop_->signal.slot(), [handler = std::move(handler), back](std::exception_ptr e, V v) mutable {
                         asio::dispatch(back, [handler = std::move(handler), e, v = std::move(v)]() mutable {
                           auto caller_slot = asio::get_associated_cancellation_slot(handler);
                           if (caller_slot.is_connected()) caller_slot.clear();
                           std::move(handler)(e, std::move(v));
                         });
                       }));
  }

 private:
  Executor target_;
  std::shared_ptr<HopState> hop_;
};

}  // namespace detail

// Runs `work` on `target` (a strand: one handler at a time) and resumes the
// caller on its own executor with the work's value or exception. Cancelling
// the caller cancels the work at its pending wait, and the caller resumes
// once the work has ended.
template <class T>
Task<T> run_on(Executor target, Task<T> work) {
  using V = std::optional<detail::HopValue<T>>;
  auto hop = std::make_shared<detail::HopState>();
  detail::HopInitiation start(std::move(target), hop);
  V value = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(std::exception_ptr, V)>(
      start, boost::asio::use_awaitable, detail::hop_body(std::move(work), hop));
  if constexpr (!std::is_void_v<T>) co_return std::move(*value);
}

// Runs `op` with a time limit: its value, or nothing when `d` passed first
// (`op` is then cancelled at its pending operation and waited for).
template <class T>
Task<std::optional<T>> with_timeout(Task<T> op, std::chrono::steady_clock::duration d) {
  return detail::race(std::move(op), detail::wait_timer(d));
}

// For an operation without a value: true when it finished in time.
inline Task<bool> with_timeout(Task<void> op, std::chrono::steady_clock::duration d) {
  return detail::race(std::move(op), detail::wait_timer(d));
}

namespace detail {

// The shared state of with_timeout_owned: the operation's outcome, and the
// timer that is armed only when the operation waits.
template <class T>
struct OwnedTimedCall {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
  std::optional<boost::asio::steady_timer> timer;
  boost::asio::cancellation_signal cancel;
};

template <class T>
Task<void> run_owned_timed(Task<T> op, std::shared_ptr<OwnedTimedCall<T>> call) {
  try {
    call->value.emplace(co_await std::move(op));
  } catch (...) {
    call->error = std::current_exception();
  }
  call->done = true;
  if (call->timer) call->timer->cancel();
}

template <class T>
std::optional<T> owned_timed_outcome(OwnedTimedCall<T>& call) {
  if (call.error) std::rethrow_exception(call.error);
  return std::move(call.value);
}

}  // namespace detail

// with_timeout for an operation that owns everything it uses (its
// arguments taken by value): the same value, or nothing when `d` passed
// first (`op` is then cancelled at its pending operation and waited for).
// It costs less: an operation that ends without waiting needs neither a
// timer nor a second task. When the caller is aborted, `op` is cancelled
// and left to end on its own.
template <class T>
Task<std::optional<T>> with_timeout_owned(Task<T> op, std::chrono::steady_clock::duration d) {
  namespace asio = boost::asio;
  Executor ex = co_await asio::this_coro::executor;
  // The operation and this wait share the state without a lock: on one
  // strand only.
  if (!ex.target<asio::strand<Executor>>()) co_return co_await with_timeout(std::move(op), d);
  auto call = std::make_shared<detail::OwnedTimedCall<T>>();
  // Runs at once on this strand, up to the operation's first wait.
  asio::co_spawn(ex, detail::run_owned_timed(std::move(op), call),
                 asio::bind_cancellation_slot(call->cancel.slot(), [call](std::exception_ptr) {}));
  if (call->done) co_return detail::owned_timed_outcome(*call);
  call->timer.emplace(ex, d);
  bool expired = false;
  try {
    for (;;) {
      boost::system::error_code ec;
      co_await call->timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (call->done) break;
      if (ec) throw boost::system::system_error(ec);  // this task was aborted
      // The time is up: the operation is cancelled and waited for.
      expired = true;
      call->cancel.emit(asio::cancellation_type::all);
      if (call->done) break;
      call->timer->expires_at(std::chrono::steady_clock::time_point::max());
    }
  } catch (...) {
    if (!call->done) call->cancel.emit(asio::cancellation_type::all);
    throw;
  }
  if (expired) co_return std::nullopt;
  co_return detail::owned_timed_outcome(*call);
}

class Runtime {
 public:
  // `threads` 0 means one per hardware thread (at least 2).
  explicit Runtime(unsigned threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return pool_.get_executor(); }

  // Tasks started here are aborted by shutdown(); after it they end at once
  // as "task aborted" without running.
  template <class T>
  TaskHandle<T> spawn(Task<T> task) {
    auto handle = dovize::spawn<T>(executor(), std::move(task));
    if (!track(handle.state_)) handle.state_->finish(err(kTaskAbortedText));
    return handle;
  }
  // clang-format off
  template <class F>
    requires std::is_invocable_v<F&>
  auto spawn(F f) {
    // clang-format on
    auto handle = dovize::spawn(executor(), std::move(f));
    if (!track(handle.state_)) handle.state_->finish(err(kTaskAbortedText));
    return handle;
  }

  // Runs a plain function on a pool thread.
  template <class F>
  void post(F f) {
    boost::asio::post(pool_, std::move(f));
  }

  // Aborts every task started through this runtime, gives them up to `grace`
  // to end, then stops the pool and waits for its threads. Tasks still
  // running are dropped and finish as "task aborted". Idempotent; done with
  // a 5 s grace on destruction.
  void shutdown(std::chrono::steady_clock::duration grace = std::chrono::seconds(5));

  // Tasks started through this runtime that have not ended.
  std::size_t live_tasks();

  // Aborts every task started through this runtime that has not ended (each
  // ends at its next wait); tasks started later run as usual.
  void abort_all();

 private:
  // Registers a new task; false once the runtime is shut down (the task will not run).
  bool track(std::shared_ptr<detail::TaskControl> task);

  boost::asio::thread_pool pool_;
  std::mutex mu_;
  std::vector<std::weak_ptr<detail::TaskControl>> tasks_;
  bool shut_down_ = false;
};

}  // namespace dovize
