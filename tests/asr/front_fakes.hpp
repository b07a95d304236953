// Fakes of the recognition front's neighbours: the application hooks and
// the session's effects (recording every call in order), scripted
// recognition sessions that record the time and arguments of each call, and
// a cloud provider entry that opens them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "asr/cloud/registry.hpp"
#include "asr/front/batch.hpp"
#include "asr/front/front_context.hpp"
#include "asr/front/front_hooks.hpp"
#include "asr/front/routing.hpp"
#include "recording/recognition_outcome.hpp"

namespace dovize::asr::testing {

using Clock = std::chrono::steady_clock;

// The user's dictionary as the recognisers read it, holding `terms` while
// the value lives (none afterwards).
struct ScopedDictionary {
  // Installs one shared reader, so two of these must not overlap: whichever ends first removes the
  // reader for both.
  explicit ScopedDictionary(std::vector<std::string> terms) {
    // The reader owns its own copy of the terms and hands out a fresh copy on each read, so it
    // does not refer back to this object.
    set_dictionary_terms_reader([terms]() -> Result<std::vector<std::string>> { return terms; });
  }
  // Clears the reader instead of bringing back an earlier one.
  ~ScopedDictionary() { set_dictionary_terms_reader(nullptr); }
  // A copy would remove the reader when it ends, while the first value still counts on it.
  ScopedDictionary(const ScopedDictionary&) = delete;
  ScopedDictionary& operator=(const ScopedDictionary&) = delete;
};

// Calls that hang wait here until the test releases them.
struct Gate {
  // Guards `open`. The gate works once: nothing closes it again, so later waits pass straight
  // through.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lock(mu);
    // The predicate covers a release that came before the wait as well as spurious wake-ups.
    cv.wait(lock, [&] { return open; });
  }
  // The same for a coroutine: looks at the gate every millisecond.
  Task<void> wait_async() {
    for (;;) {
      {
        // The lock ends with this block, before the coroutine suspends. Waiting on the condition
        // variable here would block a runtime thread that other coroutines need.
        std::lock_guard lock(mu);
        if (open) co_return;
      }
      co_await sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Frees all waiters of both kinds, and calling it again changes nothing.
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// The front's hooks and the session's effects in one fake, so that a test
// sees what the front asked for and what the session settled its outcome
// through in one list.
class FakeHooks : public RecognitionHooks, public recording::RecognitionEffects {
 public:
  // Settings of the fake.
  std::optional<std::string> token;
  // Atomic, like the two flags below, so that a test may change it while the runtime's threads
  // read it. The plain fields further down are best set before a run starts.
  std::atomic<bool> recording{false};
  std::atomic<bool> current_session{false};
  // Decides whether the two finalize_protected functions report a record.
  std::atomic<bool> has_protected{false};
  // When false, emit_to for "main" returns false and leaves no entry in the call list.
  bool main_window = true;
  // Makes save_error_record fail after its call has been noted.
  bool save_fails = false;
  Status stop_streaming_status;
  std::optional<std::string> pending_assistant_id;
  // What current_settings() returns. It is separate from the settings a test passes to the
  // recognition, so a test can tell which of the two was used.
  config::AppConfig settings;

  // What happened, in order ("emit auth-expired null", "notify asr-error", ...).
  std::vector<std::string> calls() {
    // Returns a copy made under the lock, so a test can look while tasks are still adding calls.
    std::lock_guard lock(mu_);
    return calls_;
  }
  struct HandOver {
    std::string text;
    // Number of samples; the audio itself is not kept.
    size_t samples = 0;
    std::string trigger;
  };
  std::vector<HandOver> handovers() {
    std::lock_guard lock(mu_);
    return handovers_;
  }
  std::vector<std::pair<std::string, size_t>> error_records() {
    std::lock_guard lock(mu_);
    return error_records_;
  }
  std::vector<std::string> finalized() {
    std::lock_guard lock(mu_);
    return finalized_;
  }
  // Compares the whole entry. A notice with a payload is stored with it, so "notify asr-error"
  // matches one sent without a payload and misses one sent with it.
  bool saw(const std::string& call) {
    auto c = calls();
    return std::find(c.begin(), c.end(), call) != c.end();
  }

  Status emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    // The payload is written as JSON: a string keeps its quotes and a missing one reads null, as
    // in `emit auth-expired null`.
    note("emit " + std::string(event) + " " + payload.dump());
    return {};
  }
  bool emit_to(std::string_view window, std::string_view event, const nlohmann::ordered_json& payload) override {
    if (window == "main" && !main_window) return false;
    note("emit_to " + std::string(window) + " " + std::string(event) + " " + payload.dump());
    return true;
  }
  Task<void> show_notification(std::string kind) override {
    note("notify " + kind);
    co_return;
  }
  Task<Status> show_notification_with(std::string kind, std::optional<std::string> payload) override {
    note("notify " + kind + " " + payload.value_or("<none>"));
    co_return Status{};
  }
  Status position_overlay() override {
    note("position_overlay");
    return {};
  }
  void park_overlay_offscreen() override { note("park"); }
  Task<std::string> microphone_label() override { co_return std::string("Auto Select"); }
  std::optional<std::string> session_token() override { return token; }
  bool is_recording() override { return recording; }
  bool has_current_session() override { return current_session; }
  bool cancel_pending() override { return false; }
  void clear_processing() override { note("clear_processing"); }
  config::AppConfig current_settings() override { return settings; }
  std::optional<nlohmann::ordered_json> member_correction_context(const config::AppConfig&,
                                                                  std::string_view trigger) override {
    // Echoes the trigger, so a test can check in the provider's request that the right one was
    // passed on.
    return nlohmann::ordered_json{{"trigger", std::string(trigger)}};
  }
  FocusInfo cached_focus() override {
    FocusInfo f;
    // This name reappears in the "save_error ... editor" entries.
    f.app_name = "editor";
    return f;
  }
  std::optional<FocusInfo> session_focus() override { return cached_focus(); }
  std::optional<FocusInfo> current_session_focus() override { return std::nullopt; }
  Task<void> process_transcription_result(std::string text, std::vector<int16_t> recording, std::string trigger,
                                          Clock::time_point, recording::ProviderExtras) override {
    // note() takes the same mutex, which is not recursive, so it has to come before the lock
    // below. The other functions that do both keep this order.
    note("handover " + text);
    std::lock_guard lock(mu_);
    handovers_.push_back({text, recording.size(), trigger});
    co_return;
  }
  Task<bool> finalize_protected_record_as_error(std::string text, std::string provider,
                                                std::optional<std::string> model) override {
    // Writes the same call text as finalize_protected_record, so the call list does not tell the
    // two apart.
    note("finalize_protected " + text);
    std::lock_guard lock(mu_);
    finalized_.push_back(text + " | " + provider + " | " + model.value_or("<none>"));
    co_return has_protected.load();
  }
  Task<std::optional<recording::FinalizedProtectedRecord>> finalize_protected_record(
      std::string error, std::optional<std::string> provider, std::optional<std::string> model) override {
    // The attempt is noted whether or not there is a protected record, so the entry alone does not
    // prove that one was finalised.
    note("finalize_protected " + error);
    {
      std::lock_guard lock(mu_);
      finalized_.push_back(error + " | " + provider.value_or("<none>") + " | " + model.value_or("<none>"));
    }
    // No record tells the caller that nothing was protected; in the batch tests a new error record
    // is then saved instead.
    if (!has_protected.load()) co_return std::nullopt;
    co_return recording::FinalizedProtectedRecord{"p1", nlohmann::ordered_json{{"id", "p1"}, {"status", "error"}}};
  }
  // The windows were told of every protected record here.
  Task<void> drop_untold_protected_record() override { co_return; }
  void keep_protected_record_id(std::string id) override { note("keep_protected " + id); }
  std::pair<std::optional<std::string>, std::optional<std::string>> active_asr_model_name() override {
    return {settings.asr.provider, std::nullopt};
  }
  Task<Result<nlohmann::ordered_json>> save_error_record(std::vector<int16_t> recording, std::string text,
                                                         std::optional<FocusInfo> focus) override {
    // Noted before the failure check: a save that fails appears in calls() but not in
    // error_records().
    note("save_error " + text + " " + (focus ? focus->app_name : std::string("<none>")));
    if (save_fails) co_return err("disk full");
    std::lock_guard lock(mu_);
    error_records_.emplace_back(text, recording.size());
    co_return nlohmann::ordered_json{{"id", "r1"}, {"status", "error"}};
  }
  Status stop_capture_streaming() override {
    note("stop_capture_streaming");
    return stop_streaming_status;
  }
  void release_bluetooth_audio_thread() override { note("release_bluetooth"); }
  void restore_mute() override { note("restore_mute"); }
  void clear_recording_flag() override { note("clear_recording_flag"); }
  void reset_session_slots() override { note("reset_session_slots"); }
  void rebind_capture_if_idle(std::string reason) override { note("rebind " + reason); }
  // Runs the job in place instead of on another thread, so its effects are in the list before the
  // awaiting code goes on.
  Task<void> off_thread(std::function<void()> job) override {
    job();
    co_return;
  }
  std::optional<std::string> take_pending_assistant_record_id() override {
    note("take_pending");
    // Hands the id out once; a second call finds none. The call is noted in both cases.
    return std::exchange(pending_assistant_id, std::nullopt);
  }
  Task<void> finalize_voice_assistant_record(std::string message, std::string id) override {
    note("finalize_assistant " + id + " " + message);
    co_return;
  }

 private:
  void note(std::string s) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(s));
  }
  // Guards the four lists below.
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<HandOver> handovers_;
  std::vector<std::pair<std::string, size_t>> error_records_;
  std::vector<std::string> finalized_;
};

// A finished recording recognised by the front and its outcome settled as
// the dictation session settles it, through the fake `ctx.hooks`.
inline Task<Status> recognise_and_settle(config::AppConfig settings, std::vector<int16_t> samples, std::string trigger,
                                         FrontContext ctx) {
  // The hooks in the context must be a FakeHooks, since the same object also serves as the
  // effects. The parameters are taken by value so that they live as long as the coroutine, which
  // can outlast the caller's arguments.
  std::shared_ptr<recording::RecognitionEffects> effects = std::dynamic_pointer_cast<FakeHooks>(ctx.hooks);
  // The trigger is passed on without a move because the settling step below still needs it.
  auto outcome = co_await transcribe_batch(std::move(settings), std::move(samples), trigger, ctx);
  // An error here returns before anything is settled, so the hooks see no ending for it and the
  // caller gets the error itself.
  if (!outcome) co_return err(std::move(outcome).error());
  recording::RecognitionEnd ended = recording::recognition_end(std::move(*outcome));
  co_await recording::settle_recognition_outcome(std::move(ended), std::move(trigger), std::move(effects));
  co_return Status{};
}

// What a scripted session does and what it saw.
struct SessionScript {
  struct Call {
    std::string op;  // "send", "finish", "keepalive", "next_event", "close", ...
    Clock::time_point at;
    size_t samples = 0;                                  // send
    std::optional<std::chrono::milliseconds> allowance;  // next_event
  };
  // Events handed out by next_event, in order; when empty the session waits
  // out the allowance and yields none (or hangs when told to).
  std::deque<Result<std::optional<AsrStreamEvent>>> events;
  // next_event yields this once the session has been finished.
  std::optional<AsrStreamEvent> after_finish;
  // The three hang flags share `gate`, so one release frees every call that waits.
  bool hang_next_event = false;
  bool hang_finish = false;
  bool hang_send = false;
  // Set errors are returned after a possible hang, and again on each later call until they are
  // cleared.
  std::optional<std::string> send_error, finish_error, keepalive_error;
  std::optional<std::string> connect_error;
  std::chrono::milliseconds connect_delay{0};
  std::optional<uint64_t> model_time;
  Gate gate;

  // Guards the four pieces that change during a run: `events`, `log`, `finished` and `closes`. The
  // settings above it are read without the lock.
  std::mutex mu;
  std::vector<Call> log;
  // Belongs to the script and not to a session: a second session on the same script starts out as
  // finished.
  bool finished = false;
  int closes = 0;

  void record(Call c) {
    std::lock_guard lock(mu);
    log.push_back(std::move(c));
  }
  std::vector<Call> calls() {
    std::lock_guard lock(mu);
    return log;
  }
  // Works on a copy of the log and keeps the order of the calls.
  std::vector<Call> calls_of(const std::string& op) {
    std::vector<Call> out;
    for (auto& c : calls())
      if (c.op == op) out.push_back(c);
    return out;
  }
  int close_count() {
    std::lock_guard lock(mu);
    return closes;
  }
};

// Holds no state of its own; everything it does and sees is in the shared script, so the test can
// still read it after the session has gone.
class ScriptedSession : public StreamingAsrSession {
 public:
  explicit ScriptedSession(std::shared_ptr<SessionScript> s) : s_(std::move(s)) {}
  Task<Status> send_audio(std::span<const int16_t> samples) override {
    // Recorded before the hang and the error, so a call that stalls or fails is in the log too.
    // The other scripted calls do the same.
    s_->record({"send", Clock::now(), samples.size(), {}});
    if (s_->hang_send) co_await s_->gate.wait_async();
    if (s_->send_error) co_return err(*s_->send_error);
    co_return Status{};
  }
  Task<Status> finish() override {
    s_->record({"finish", Clock::now(), 0, {}});
    if (s_->hang_finish) co_await s_->gate.wait_async();
    if (s_->finish_error) co_return err(*s_->finish_error);
    // Reached just when finish neither fails nor still hangs, so a failed finish does not let
    // `after_finish` out. The lock is taken after the last co_await.
    std::lock_guard lock(s_->mu);
    s_->finished = true;
    co_return Status{};
  }
  Task<Status> keepalive(std::chrono::nanoseconds) override {
    s_->record({"keepalive", Clock::now(), 0, {}});
    if (s_->keepalive_error) co_return err(*s_->keepalive_error);
    co_return Status{};
  }
  Task<Result<std::optional<AsrStreamEvent>>> next_event(std::optional<std::chrono::milliseconds> allowance) override {
    s_->record({"next_event", Clock::now(), 0, allowance});
    if (s_->hang_next_event) {
      // Ignores the allowance and any queued events; once released it yields no event.
      co_await s_->gate.wait_async();
      co_return std::optional<AsrStreamEvent>();
    }
    // Waits (in small steps) for an event until the allowance runs out.
    const auto until = Clock::now() + allowance.value_or(std::chrono::milliseconds(0));
    for (;;) {
      {
        std::lock_guard lock(s_->mu);
        // Queued events come first, even after finish. An entry may be an error, which is how a
        // test makes next_event fail midway.
        if (!s_->events.empty()) {
          auto e = std::move(s_->events.front());
          s_->events.pop_front();
          co_return e;
        }
        if (s_->finished && s_->after_finish) co_return std::optional(*s_->after_finish);
      }
      if (Clock::now() >= until) co_return std::optional<AsrStreamEvent>();
      // Sleeps 2 ms or what is left, whichever is shorter: with an allowance of 5 ms it looks
      // after about 0, 2, 4 and 5 ms.
      co_await sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(2), until - Clock::now()));
    }
  }
  // Reading does not clear the value, so repeated calls give the same one.
  std::optional<uint64_t> take_model_time() override { return s_->model_time; }
  std::optional<std::string> trace_id() override { return std::string("trace-1"); }
  Task<Status> close() override {
    s_->record({"close", Clock::now(), 0, {}});
    std::lock_guard lock(s_->mu);
    // Counts calls, so closing a session twice shows as 2.
    ++s_->closes;
    co_return Status{};
  }

 private:
  std::shared_ptr<SessionScript> s_;
};

// A registry entry whose sessions follow one script; it also answers
// recorded audio with a fixed text or error.
class FakeProvider : public cloud::CloudAsrProvider {
 public:
  // The key goes to the base class; the tests use the provider's id, under which the registry then
  // finds this entry.
  FakeProvider(std::string key, std::shared_ptr<SessionScript> script)
      : CloudAsrProvider(std::move(key)), script(std::move(script)) {}
  std::shared_ptr<SessionScript> script;
  // The answer to recorded audio, which stays the same for each call until a test replaces it.
  Result<std::string> recorded = std::string("cloud text");
  std::vector<cloud::LiveConnectRequest> connects;
  std::vector<cloud::RecordedAudioRequest> recorded_requests;
  std::vector<size_t> recorded_sizes;
  // Guards the three lists above.
  std::mutex mu;

  Task<Result<std::unique_ptr<StreamingAsrSession>>> connect(cloud::LiveConnectRequest r) override {
    {
      std::lock_guard lock(mu);
      // Noted before the delay and the error, so refused attempts count as well. The block ends
      // the lock before the coroutine can suspend.
      connects.push_back(r);
    }
    if (script->connect_delay.count() > 0) co_await sleep_for(script->connect_delay);
    if (script->connect_error) co_return err(*script->connect_error);
    // Sessions opened by this provider share one script, and with it the event queue and the log.
    co_return std::unique_ptr<StreamingAsrSession>(std::make_unique<ScriptedSession>(script));
  }
  Result<std::string> recognise_recorded(const cloud::RecordedAudioRequest& r) override {
    // Held for the whole call, which is possible because this is a plain function and does not
    // suspend.
    std::lock_guard lock(mu);
    recorded_requests.push_back(r);
    recorded_sizes.push_back(r.samples.size());
    return recorded;
  }
  Task<Result<uint64_t>> send_recorded_audio_paced(StreamingAsrSession& session, std::span<const int16_t> samples,
                                                   uint32_t rate) override {
    uint64_t sent = 0;
    // Steps by a fifth of a second without waiting in between. The rate must be at least 5, or the
    // step would be zero and the loop would not advance.
    for (size_t at = 0; at < samples.size(); at += rate / 5) {
      // Sends a third of each block's length, as 48 kHz audio brought to 16 kHz would have. At
      // 48000 a full block of 9600 becomes 3200 samples, so 96000 samples make ten blocks and
      // 32000 sent.
      const size_t n = std::min<size_t>(rate / 5, samples.size() - at) / 3;
      // The block is silence; the session gets the right lengths but not the recording's samples.
      std::vector<int16_t> block(n);
      // The first failed send ends the loop, and the error replaces the count of samples sent so
      // far.
      if (auto st = co_await session.send_audio(block); !st) co_return err(st.error());
      sent += n;
    }
    co_return sent;
  }
};

}  // namespace dovize::asr::testing
