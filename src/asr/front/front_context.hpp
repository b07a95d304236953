// What every road of the recognition front runs with: the time limits (with
// a scalable second, so tests shrink them), a pool for blocking work, the
// time-limited form of a recognition session, and the context record that
// bundles the application hooks, the local engine and the cloud registry.
//
// Session operations are coroutines; the front adds a limit to each: a call
// that outlives its limit is abandoned (it runs on to its end in the
// session's own task, its result dropped) instead of waited for.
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
#include "asr/front/front_hooks.hpp"
#include "asr/local/onnx_adapter.hpp"
#include "asr/front/streaming_session.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/blocking_pool.hpp"
#include "core/runtime.hpp"

namespace dovize::asr {

using dovize::BlockingPool;
using dovize::PendingCall;
using dovize::run_blocking;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

struct FrontTimings {
  // The length of one second in every limit counted in seconds (15 s sends,
  // the 30 s final wait, the local limits, the speed test's wait). Tests
  // shrink it; texts keep naming whole seconds.
  nanoseconds second{std::chrono::seconds(1)};
  milliseconds tick{10};            // the live loop's poll of stop signal and audio
  milliseconds send_spacing{50};    // least time between live sends
  milliseconds pump_slice{25};      // longest single wait of the event pump
  milliseconds pump_after_send{1};  // pump budget after a send or an empty tick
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

// A recognition session driven from a task. Calls run one at a time in the
// order made, in a task of the session's own (a call abandoned at its limit
// still runs before the next); an event read abandoned at its limit is
// resumed by the next read, so no event is lost.
class AsyncSession {
 public:
  explicit AsyncSession(std::unique_ptr<StreamingAsrSession> session);
  ~AsyncSession();
  AsyncSession(const AsyncSession&) = delete;
  AsyncSession& operator=(const AsyncSession&) = delete;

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
  Task<std::optional<Result<uint64_t>>> run_on_session(std::function<Task<Result<uint64_t>>(StreamingAsrSession&)> f,
                                                       std::optional<nanoseconds> limit);

  struct Shared;
  struct EventRead;

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<EventRead> pending_event_;
  bool closed_ = false;
};

// Opens an on-device session for a route; the engine's `create_local_session`
// unless replaced (tests use instrumented engines).
using LocalSessionFactory =
    std::function<Result<std::unique_ptr<StreamingAsrSession>>(const LocalModelOptions& options)>;
LocalSessionFactory engine_session_factory(std::shared_ptr<LocalAsrEngine> engine);

// Everything a road of the front runs with.
struct FrontContext {
  RecognitionHooksPtr hooks;               // null: no application (nothing emitted or shown)
  LocalSessionFactory local_sessions;      // on-device sessions
  std::shared_ptr<BlockingPool> blocking;  // blocking work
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
