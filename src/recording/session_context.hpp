// What every part of the dictation session reads: its services, the shared
// state and its slots, the clock, the task runtime with its blocking pool,
// the count of takes and the records written at a take's stop. The session
// (`Dictation`) owns one; its parts (the recognition, the voice-input road,
// the assistant's turn, the cancel) each hold it as a `SessionPart`.
//
// Everything here may be called from any task of the session's runtime.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "recording/services.hpp"
#include "recording/take_records.hpp"

namespace dovize::recording {

template <class F>
Task<std::optional<std::invoke_result_t<F&>>> detail_run_value(F f) {
  co_return f();
}
template <class F>
Task<void> detail_run_void(F f) {
  f();
  co_return;
}

class SessionContext {
 public:
  explicit SessionContext(SessionServices services);
  SessionContext(const SessionContext&) = delete;
  SessionContext& operator=(const SessionContext&) = delete;

  // Stops the runtime's tasks (at most 2 s) and joins the blocking pool.
  void shutdown();

  // Keeps the session alive for the task that holds it (null once it ends).
  std::shared_ptr<const void> hold() const { return owner.lock(); }
  Instant now() const { return clock->now(); }
  void spawn_detached(Task<void> task) { (void)rt->spawn(std::move(task)); }

  // Runs `f` on the blocking pool and resumes the calling task with its value.
  // The job is a named object of the caller: GCC 12 mishandles lambda and
  // braced temporaries inside a co_await expression, so none is made there.
  //
  // An abort of the calling task is not passed on to the job: the job holds
  // references into the caller's frame, so the caller waits for it and the
  // abort takes effect at its next wait. (Passed on, the job's coroutine, which
  // never suspends, would throw the abort on its way back and end the
  // process.)
  // clang-format off
  template <class F>
    requires(!std::is_void_v<std::invoke_result_t<F&>>)
  Task<std::invoke_result_t<F&>> blocking(F& f) {
    // clang-format on
    auto r = co_await boost::asio::co_spawn(blocking_pool.get_executor(), detail_run_value(std::ref(f)), unaborted());
    co_return std::move(*r);
  }
  // clang-format off
  template <class F>
    requires std::is_void_v<std::invoke_result_t<F&>>
  Task<void> blocking(F& f) {
    // clang-format on
    co_await boost::asio::co_spawn(blocking_pool.get_executor(), detail_run_void(std::ref(f)), unaborted());
  }

  // Each start of a take (a recording, or an undo that resumes one) counts
  // here; a task that outlives its take reads a newer count and leaves the
  // session's slots to the take that owns them.
  std::uint64_t begin_take() { return takes.fetch_add(1) + 1; }
  std::uint64_t current_take() const { return takes.load(); }
  // Neither recording nor holding a cancelled dictation for its undo.
  bool idle_owned() const;
  bool owns_session(std::uint64_t take) const { return idle_owned() && takes.load() == take; }

  // The event to the main window, when there is one.
  Task<void> emit_if_main(const std::string& event, const Json& payload);
  // Aborts the recording limit and the processing timeout, and forgets when
  // the recording started.
  void reset_session_slots();
  // Forgets the audio kept for processing and its trigger.
  void clear_processing_audio();
  // Back to idle (status and overlay) unless a recording or an undoable
  // cancel owns the session.
  Task<void> emit_overlay_idle();
  // Lets a Bluetooth capture go, so that the headset can return to its
  // playback profile.
  void release_bluetooth_audio_thread();

  const SessionServices svc;
  const std::shared_ptr<config::AppState> state;
  const Clock* const clock;
  const std::unique_ptr<Runtime> rt;
  boost::asio::thread_pool blocking_pool;
  std::weak_ptr<const void> owner;
  std::atomic<std::uint64_t> takes{0};
  TakeRecords take_records;

 private:
  // The awaitable completion with no cancellation slot.
  static auto unaborted() {
    return boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable);
  }
};

// A part of the session over its context, with the context's members under
// the short names its code uses.
class SessionPart {
 protected:
  explicit SessionPart(SessionContext& cx) : cx_(cx), svc_(cx.svc), s_(cx.state), rt_(cx.rt) {}
  ~SessionPart() = default;
  SessionPart(const SessionPart&) = delete;
  SessionPart& operator=(const SessionPart&) = delete;

  std::shared_ptr<const void> hold() const { return cx_.hold(); }
  Instant now() const { return cx_.now(); }
  void spawn_detached(Task<void> task) { cx_.spawn_detached(std::move(task)); }
  template <class F>
  auto blocking(F& f) {
    return cx_.blocking(f);
  }
  std::uint64_t current_take() const { return cx_.current_take(); }
  bool idle_owned() const { return cx_.idle_owned(); }
  Task<void> emit_if_main(const std::string& event, const Json& payload) { return cx_.emit_if_main(event, payload); }

  SessionContext& cx_;
  const SessionServices& svc_;
  const std::shared_ptr<config::AppState>& s_;
  const std::unique_ptr<Runtime>& rt_;
};

}  // namespace dovize::recording
