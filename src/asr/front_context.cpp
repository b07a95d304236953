/*
 * Runs blocking recognition-session calls on a thread pool so that a coroutine can await them with
 * a time limit. An operation is wrapped in a job that shares ownership of the session state, takes
 * its mutex, calls the session and hands the result back through the pool call. When the limit
 * passes first, the coroutine goes on with an empty optional while the job still runs to its end.
 * Event reads differ: an unfinished one is kept and awaited again by the next read. Closing
 * releases the session under the same mutex, after which queued jobs find it null.
 */
#include "asr/front_context.hpp"

#include <atomic>

#include "core/log.hpp"

namespace dovize::asr {

// ---------------------------------------------------------------- AsyncSession

struct AsyncSession::Shared {
  std::mutex call_mu;  // one session call at a time
  std::unique_ptr<StreamingAsrSession> session;
  // Raised before the job is posted, so a call still waiting for the mutex counts too; `close`
  // reads it to decide whether to wait.
  std::atomic<int> in_flight{0};  // calls posted and not yet returned
};

namespace {
// What a call gives once `close` has released the session: empty accessors, since that type has no
// error state, and an error for the other results.
template <class R>
R closed_value() {
  if constexpr (std::is_same_v<R, AsyncSession::Accessors>) return R{};
  else return err("Session is closed");
}
}  // namespace

AsyncSession::AsyncSession(std::unique_ptr<StreamingAsrSession> session, std::shared_ptr<BlockingPool> pool)
    : shared_(std::make_shared<Shared>()), pool_(std::move(pool)) {
  shared_->session = std::move(session);
}

// The session goes with the last call that holds it.
AsyncSession::~AsyncSession() = default;

// The limit runs from the posting, so time spent waiting for `call_mu` behind an earlier call uses
// it up as well.
template <class F>
auto AsyncSession::call(F f, std::optional<nanoseconds> limit)
    -> Task<std::optional<std::invoke_result_t<F&, StreamingAsrSession&>>> {
  auto shared = shared_;
  shared->in_flight++;
  // (Lambdas are named before being awaited: GCC 12 mishandles temporaries
  // with destructors inside a co_await expression.)
  auto job = [shared, f = std::move(f)]() mutable {
    std::lock_guard lock(shared->call_mu);
    using R = std::invoke_result_t<F&, StreamingAsrSession&>;
    std::optional<R> r;
    if (shared->session) r.emplace(f(*shared->session));
    else r.emplace(closed_value<R>());
    shared->in_flight--;
    return std::move(*r);
  };
  auto r = co_await run_blocking(*pool_, std::move(job), limit);
  co_return r;
}

Task<std::optional<Status>> AsyncSession::send_audio(std::vector<int16_t> samples, std::optional<nanoseconds> limit) {
  // The job owns the samples, because it may still be reading them after the limit has passed and
  // the caller has gone on.
  auto op = [s = std::move(samples)](StreamingAsrSession& x) { return x.send_audio(s); };
  auto r = co_await call(std::move(op), limit);
  co_return r;
}

Task<std::optional<Result<uint64_t>>> AsyncSession::run_on_session(
    std::function<Result<uint64_t>(StreamingAsrSession&)> f, std::optional<nanoseconds> limit) {
  auto op = [f = std::move(f)](StreamingAsrSession& x) { return f(x); };
  auto r = co_await call(std::move(op), limit);
  co_return r;
}

Task<std::optional<Status>> AsyncSession::finish(std::optional<nanoseconds> limit) {
  auto op = [](StreamingAsrSession& x) { return x.finish(); };
  auto r = co_await call(std::move(op), limit);
  co_return r;
}

Task<std::optional<Status>> AsyncSession::keepalive(nanoseconds idle, std::optional<nanoseconds> limit) {
  auto op = [idle](StreamingAsrSession& x) { return x.keepalive(idle); };
  auto r = co_await call(std::move(op), limit);
  co_return r;
}

Task<std::optional<Result<std::optional<AsrStreamEvent>>>> AsyncSession::next_event(std::optional<nanoseconds> limit) {
  // A read left over from an earlier limit is awaited again instead of starting another; it keeps
  // the allowance it was started with, and the new limit bounds just this wait.
  if (!pending_event_.valid()) {
    std::optional<milliseconds> allowance;
    // Rounded up so that a short limit does not become a zero allowance: 300 µs gives 1 ms, where
    // truncation would give 0.
    if (limit) allowance = std::chrono::ceil<milliseconds>(*limit);
    auto shared = shared_;
    shared->in_flight++;
    auto job = [shared, allowance]() -> Result<std::optional<AsrStreamEvent>> {
      std::lock_guard lock(shared->call_mu);
      auto r = shared->session ? shared->session->next_event(allowance) : closed_value<Result<std::optional<AsrStreamEvent>>>();
      shared->in_flight--;
      return r;
    };
    pending_event_ = co_await PendingCall<Result<std::optional<AsrStreamEvent>>>::start(*pool_, std::move(job));
  }
  auto r = co_await pending_event_.wait(limit);
  co_return r;
}

Task<std::optional<AsyncSession::Accessors>> AsyncSession::take_accessors(std::optional<nanoseconds> limit) {
  // One job reads all three, so no other call can run between them and a single limit covers the
  // lot.
  auto op = [](StreamingAsrSession& x) {
    Accessors a;
    a.model_time = x.take_model_time();
    a.text_pair = x.take_text_pair();
    a.trace_id = x.trace_id();
    return a;
  };
  auto r = co_await call(std::move(op), limit);
  co_return r;
}

Task<std::optional<Status>> AsyncSession::close(std::optional<nanoseconds> limit) {
  if (closed_) co_return Status{};
  // Set before the first await, so a second `close` returns success even while the first is still
  // queued.
  closed_ = true;
  // Behind a call that was abandoned at its limit the close is queued, not
  // waited for: the session closes once that call returns.
  if (shared_->in_flight.load() > 0) limit = nanoseconds::zero();
  // The session is released with its close, so a closed session holds
  // nothing while the call that closed it winds down.
  auto shared = shared_;
  // The status is taken before the reset, which destroys the object `x` refers to; `x` must not be
  // used after it.
  auto op = [shared](StreamingAsrSession& x) {
    auto st = x.close();
    shared->session.reset();
    return st;
  };
  auto r = co_await call(std::move(op), limit);
  co_return r;
}

// ---------------------------------------------------------------- context

LocalSessionFactory engine_session_factory(std::shared_ptr<LocalAsrEngine> engine) {
  // A null engine is reported when a session is opened, not when the factory is made.
  return [engine = std::move(engine)](const LocalModelOptions& o) -> Result<std::unique_ptr<StreamingAsrSession>> {
    if (!engine) return err("Local ASR engine is not available");
    return create_local_session(*engine, o);
  };
}

FrontContext make_front_context(RecognitionHooksPtr hooks, std::shared_ptr<LocalAsrEngine> engine) {
  FrontContext c;
  c.hooks = std::move(hooks);
  c.local_sessions = engine_session_factory(std::move(engine));
  c.blocking = std::make_shared<BlockingPool>();
  return c;
}

Task<Result<std::unique_ptr<AsyncSession>>> box_asr_future(FrontContext ctx, LocalModelOptions route) {
  auto factory = ctx.local_sessions;
  auto job = [factory, route = std::move(route)] { return factory(route); };
  auto opened = co_await run_blocking(*ctx.blocking, std::move(job));
  if (!opened) co_return err("Failed to create local ASR session");
  if (!*opened) co_return err(std::move(*opened).error());
  // The session gets the pool that opened it and shares its ownership, so the pool outlives `ctx`.
  co_return std::make_unique<AsyncSession>(std::move(**opened), ctx.blocking);
}

}  // namespace dovize::asr
