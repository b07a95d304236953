#include "asr/front/front_context.hpp"

#include <atomic>

#include "core/log.hpp"

namespace dovize::asr {

// ---------------------------------------------------------------- AsyncSession

namespace {

using DoneChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The value of one call, set by the session's task and taken by the caller;
// the channel only wakes the caller (the value stays here when its wait
// gave up, for a later wait to take).
template <class T>
struct CallSlot {
  std::mutex mu;
  std::optional<T> value;
  std::shared_ptr<DoneChannel> done;

  void set(T v) {
    std::shared_ptr<DoneChannel> wake;
    {
      std::lock_guard lock(mu);
      value.emplace(std::move(v));
      wake = done;
    }
    wake->try_send(boost::system::error_code{});
  }
  std::optional<T> take() {
    std::lock_guard lock(mu);
    return std::exchange(value, std::nullopt);
  }
};

template <class T>
Task<std::shared_ptr<CallSlot<T>>> new_slot() {
  auto slot = std::make_shared<CallSlot<T>>();
  slot->done = std::make_shared<DoneChannel>(co_await boost::asio::this_coro::executor, 1);
  co_return slot;
}

template <class T>
Task<void> receive_on(std::shared_ptr<CallSlot<T>> slot) {
  co_await slot->done->async_receive(boost::asio::use_awaitable);
}

// The call's value when it ends within `limit` (none: no limit).
template <class T>
Task<std::optional<T>> wait_slot(std::shared_ptr<CallSlot<T>> slot, std::optional<nanoseconds> limit) {
  if (auto v = slot->take()) co_return v;
  if (limit) {
    bool in_time = co_await with_timeout(receive_on(slot), *limit);
    if (!in_time) {
      // A receive given up leaves Boost's buffered channel refusing the next
      // send while nobody waits, so a value set before the next wait began
      // to receive would signal nothing: the next wait listens on a new
      // channel (a value set meanwhile is read first).
      auto fresh = std::make_shared<DoneChannel>(co_await boost::asio::this_coro::executor, 1);
      {
        std::lock_guard lock(slot->mu);
        slot->done = std::move(fresh);
      }
      co_return slot->take();
    }
  } else {
    co_await receive_on(slot);
  }
  co_return slot->take();
}

template <class R>
R failed_value(std::string message) {
  if constexpr (std::is_same_v<R, AsyncSession::Accessors>)
    return R{};
  else
    return err(std::move(message));
}

}  // namespace

struct AsyncSession::Shared {
  using Job = std::function<Task<void>(Shared&)>;
  std::mutex mu;
  std::deque<Job> queue;
  bool draining = false;
  int in_flight = 0;  // calls queued or running, until their value is handed over
  std::unique_ptr<StreamingAsrSession> session;
};

struct AsyncSession::EventRead : CallSlot<Result<std::optional<AsrStreamEvent>>> {};

namespace {

// Runs the queued calls in order until none is left.
Task<void> drain(std::shared_ptr<AsyncSession::Shared> shared) {
  for (;;) {
    AsyncSession::Shared::Job job;
    {
      std::lock_guard lock(shared->mu);
      if (shared->queue.empty()) {
        shared->draining = false;
        co_return;
      }
      job = std::move(shared->queue.front());
      shared->queue.pop_front();
    }
    co_await job(*shared);
  }
}

void enqueue(const std::shared_ptr<AsyncSession::Shared>& shared, const Executor& ex, AsyncSession::Shared::Job job) {
  bool start = false;
  {
    std::lock_guard lock(shared->mu);
    shared->queue.push_back(std::move(job));
    ++shared->in_flight;
    start = !std::exchange(shared->draining, true);
  }
  if (!start) return;
  // The session's task runs on a strand of its own, beside the caller's, so
  // a call that outlives its limit never holds up the caller's timer.
  // (Tasks started from tasks sit on strands within strands: all are unwrapped.)
  Executor pool = ex;
  while (const auto* strand = pool.target<boost::asio::strand<Executor>>()) {
    Executor inner = strand->get_inner_executor();
    pool = std::move(inner);
  }
  (void)dovize::spawn(pool, drain(shared));
}

// Queues `op(session)` and fills `slot` with its value: "Session is closed"
// once the session is gone, the failure text when the operation throws.
template <class R, class Op>
void queue_call(const std::shared_ptr<AsyncSession::Shared>& shared, const Executor& ex,
                std::shared_ptr<CallSlot<R>> slot, Op op) {
  auto job = [slot, op = std::move(op)](AsyncSession::Shared& s) mutable -> Task<void> {
    std::optional<R> r;
    if (!s.session) {
      r.emplace(failed_value<R>("Session is closed"));
    } else {
      std::string failure;
      try {
        r.emplace(co_await op(s));
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (!r) r.emplace(failed_value<R>("Session call failed: " + failure));
    }
    // The call counts as done before its caller can see the value (a close
    // made right after it must find nothing in flight).
    {
      std::lock_guard lock(s.mu);
      --s.in_flight;
    }
    slot->set(std::move(*r));
  };
  enqueue(shared, ex, std::move(job));
}

template <class R, class Op>
Task<std::optional<R>> call(const std::shared_ptr<AsyncSession::Shared>& shared, Op op,
                            std::optional<nanoseconds> limit) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto slot = co_await new_slot<R>();
  queue_call<R>(shared, ex, slot, std::move(op));
  auto r = co_await wait_slot(std::move(slot), limit);
  co_return r;
}

}  // namespace

AsyncSession::AsyncSession(std::unique_ptr<StreamingAsrSession> session) : shared_(std::make_shared<Shared>()) {
  shared_->session = std::move(session);
}

// The session goes with the last call that holds it.
AsyncSession::~AsyncSession() = default;

Task<std::optional<Status>> AsyncSession::send_audio(std::vector<int16_t> samples, std::optional<nanoseconds> limit) {
  auto op = [s = std::move(samples)](Shared& x) { return x.session->send_audio(s); };
  auto r = co_await call<Status>(shared_, std::move(op), limit);
  co_return r;
}

Task<std::optional<Result<uint64_t>>> AsyncSession::run_on_session(
    std::function<Task<Result<uint64_t>>(StreamingAsrSession&)> f, std::optional<nanoseconds> limit) {
  auto op = [f = std::move(f)](Shared& x) { return f(*x.session); };
  auto r = co_await call<Result<uint64_t>>(shared_, std::move(op), limit);
  co_return r;
}

Task<std::optional<Status>> AsyncSession::finish(std::optional<nanoseconds> limit) {
  auto op = [](Shared& x) { return x.session->finish(); };
  auto r = co_await call<Status>(shared_, std::move(op), limit);
  co_return r;
}

Task<std::optional<Status>> AsyncSession::keepalive(nanoseconds idle, std::optional<nanoseconds> limit) {
  auto op = [idle](Shared& x) { return x.session->keepalive(idle); };
  auto r = co_await call<Status>(shared_, std::move(op), limit);
  co_return r;
}

Task<std::optional<Result<std::optional<AsrStreamEvent>>>> AsyncSession::next_event(std::optional<nanoseconds> limit) {
  if (!pending_event_) {
    std::optional<milliseconds> allowance;
    if (limit) allowance = std::chrono::ceil<milliseconds>(*limit);
    auto slot = std::make_shared<EventRead>();
    slot->done = std::make_shared<DoneChannel>(co_await boost::asio::this_coro::executor, 1);
    auto op = [allowance](Shared& x) { return x.session->next_event(allowance); };
    queue_call<Result<std::optional<AsrStreamEvent>>>(shared_, co_await boost::asio::this_coro::executor, slot,
                                                      std::move(op));
    pending_event_ = std::move(slot);
  }
  std::shared_ptr<CallSlot<Result<std::optional<AsrStreamEvent>>>> slot = pending_event_;
  auto r = co_await wait_slot(std::move(slot), limit);
  if (r) pending_event_.reset();
  co_return r;
}

Task<std::optional<AsyncSession::Accessors>> AsyncSession::take_accessors(std::optional<nanoseconds> limit) {
  auto op = [](Shared& x) -> Task<Accessors> {
    Accessors a;
    a.model_time = x.session->take_model_time();
    a.text_pair = x.session->take_text_pair();
    a.trace_id = x.session->trace_id();
    co_return a;
  };
  auto r = co_await call<Accessors>(shared_, std::move(op), limit);
  co_return r;
}

Task<std::optional<Status>> AsyncSession::close(std::optional<nanoseconds> limit) {
  if (closed_) co_return Status{};
  closed_ = true;
  // Behind a call that was abandoned at its limit the close is queued, not
  // waited for: the session closes once that call returns.
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->in_flight > 0) limit = nanoseconds::zero();
  }
  // The session is released with its close, so a closed session holds
  // nothing while the call that closed it winds down.
  auto op = [](Shared& x) -> Task<Status> {
    auto st = co_await x.session->close();
    x.session.reset();
    co_return st;
  };
  auto r = co_await call<Status>(shared_, std::move(op), limit);
  co_return r;
}

// ---------------------------------------------------------------- context

LocalSessionFactory engine_session_factory(std::shared_ptr<LocalAsrEngine> engine) {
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
  co_return std::make_unique<AsyncSession>(std::move(**opened));
}

}  // namespace dovize::asr
