// A dictation session over fakes: a shell that records events and window
// calls, a scripted audio host under the real capture thread, a recogniser
// with a fixed answer, an in-memory history, a recording text output and
// timers on a test clock.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "audio/audio_devices.hpp"
#include "config/app_state.hpp"
#include "core/log.hpp"
#include "platform/fake/fake_audio_host.hpp"
#include "asr/front/routing.hpp"
#include "input/text_delivery.hpp"
#include "recording/dictation.hpp"

namespace dovize::recording::testing {

using namespace std::chrono_literals;

// Tests the predicate before the deadline, so it runs at least once and a condition that already
// holds succeeds even with a limit of zero. Time is real steady time here, not the test clock, and
// the predicate runs on the calling thread; one that blocks can overrun the limit.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Counts lines, not occurrences: a line that holds the needle twice adds one. An empty needle
// matches each line.
inline int count_lines(const log::ScopedCapture& cap, const std::string& needle) {
  int n = 0;
  for (const auto& l : cap.lines()) n += l.find(needle) != std::string::npos;
  return n;
}

// Events and window calls share one log, so a test can check their order against each other, such
// as a park that has to come after an event.
struct UiCall {
  std::string what;  // an event name, or "park", "position", "cursor:true", "notify:<kind>", ...
  Json payload;
};

class FakeUi final : public SessionUi {
 public:
  void emit(const std::string& event, const Json& payload) override { add(event, payload); }
  // Answers from `windows`, so a test takes a label out of that list to play a window that was not
  // created.
  bool window_exists(const std::string& label) override {
    std::lock_guard l(mu);
    return std::find(windows.begin(), windows.end(), label) != windows.end();
  }
  Status position_overlay() override {
    add("position", nullptr);
    return {};
  }
  void park_overlay() override { add("park", nullptr); }
  Status set_overlay_cursor_events(bool ignore) override {
    add(ignore ? "cursor:ignore" : "cursor:clickable", nullptr);
    return {};
  }
  void raise_overlay_topmost() override { add("raise", nullptr); }
  Status show_notification_at_overlay(const std::string& kind, const std::optional<std::string>& message) override {
    add("notify:" + kind, message ? Json(*message) : Json(nullptr));
    return {};
  }
  void hide_notification() override { add("hide-notification", nullptr); }
  std::optional<FocusInfo> capture_focus_info() override {
    std::lock_guard l(mu);
    return focus;
  }

  // Hands out a copy, so callers can walk it while the session's threads go on logging. The lock
  // is taken in here: names(), events() and count() must not hold `mu` when they call it, as the
  // mutex is not recursive.
  std::vector<UiCall> calls() {
    std::lock_guard l(mu);
    return log;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& c : calls()) out.push_back(c.what);
    return out;
  }
  // The event names in order, without the window calls.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    // Cursor and notification entries drop out through their colon, the other window calls by
    // name; an event whose own name has a colon would be left out too. A string payload is joined
    // on, so an event "state" with payload "idle" reads "state=idle", while any other payload
    // leaves the bare name.
    for (auto& c : calls())
      if (c.what.find(':') == std::string::npos && c.what != "park" && c.what != "position" && c.what != "raise" &&
          c.what != "hide-notification")
        out.push_back(c.what + (c.payload.is_string() ? "=" + c.payload.get<std::string>() : std::string()));
    return out;
  }
  int count(const std::string& what) {
    int n = 0;
    for (auto& c : calls()) n += c.what == what;
    return n;
  }
  // Payloads compare as JSON values. A window call without an argument was logged with null, so a
  // null payload finds it.
  int count(const std::string& what, const Json& payload) {
    int n = 0;
    for (auto& c : calls()) n += c.what == what && c.payload == payload;
    return n;
  }
  // Looks through the whole log, so a matching call made earlier satisfies it at once. To wait for
  // a new one, clear() the log before the step that causes it.
  bool wait_for(const std::string& what, const Json& payload, std::chrono::milliseconds limit = 10s) {
    return wait_until([&] { return count(what, payload) > 0; }, limit);
  }
  bool wait_for(const std::string& what, std::chrono::milliseconds limit = 10s) {
    return wait_until([&] { return count(what) > 0; }, limit);
  }
  void clear() {
    std::lock_guard l(mu);
    log.clear();
  }

  // Guards the three fields below. They are public for tests to set up; a change made while a
  // session runs needs this lock, as window_exists() and capture_focus_info() read them under it.
  std::mutex mu;
  std::vector<std::string> windows{"main", "overlay", "notification"};
  std::optional<FocusInfo> focus;
  std::vector<UiCall> log;

 private:
  void add(std::string what, Json payload) {
    std::lock_guard l(mu);
    log.push_back({std::move(what), std::move(payload)});
  }
};

// Only the host is scripted: the catalogue and the capture thread made here are the program's own
// classes running over it. Samples go in through play() and reach the session by way of that
// thread.
class FakeAudio final : public SessionAudio {
 public:
  FakeAudio() {
    // play() pushes 16-bit samples to the id "mic", so the id and the sample format here have to
    // agree with it. The single channel at 48000 Hz is what makes its 480-sample block last 10 ms.
    host->set_devices({platform::fake_device("mic", "Test Mic", platform::InterfaceType::usb,
                                             platform::StreamConfig{1, 48000, platform::SampleFormat::I16})});
    host->set_default("mic");
  }
  Result<bool> has_default_input_device() override {
    DOVIZE_TRY_ASSIGN(auto device, host->query_default_input_device());
    return device.has_value();
  }
  std::optional<std::string> device_name(const std::string& device) override { return catalogue->device_name(device); }
  Result<std::unique_ptr<audio::AudioThread>> create_thread(const std::optional<std::string>& device) override {
    // Counted before the attempt, so a creation that fails is counted as well.
    ++creates;
    audio::AudioThreadOptions o;
    o.catalogue = catalogue;
    // Read at each creation: a test that wants a shorter timeout sets the field before the
    // recording starts.
    o.reply_timeout = reply_timeout;
    o.join_limit = 200ms;
    return audio::AudioThread::create(device, std::move(o));
  }
  // Counts calls and keeps no muted state, so a test compares `mutes` with `unmutes` to see that
  // each mute was undone.
  void apply_mute() override { ++mutes; }
  void restore_mute() override { ++unmutes; }

  // Plays `n` samples of `value` into the capture in 10 ms blocks.
  void play(std::size_t n, std::int16_t value = 1000) {
    while (n > 0) {
      // The last block may be shorter: 1000 samples go out as 480, 480 and 40.
      const std::size_t k = std::min<std::size_t>(n, 480);
      std::vector<std::int16_t> block(k, value);
      // Even positions get the negated value, so the default plays -1000, 1000, -1000 and so on: a
      // signal that swings around zero instead of a constant level.
      for (std::size_t i = 0; i < k; i += 2) block[i] = static_cast<std::int16_t>(-value);
      // A push that reaches no stream is tried again until one takes it, and the loop ends with
      // the first accepted push, so a block is not repeated after that. A failed assertion leaves
      // play() only; the calling test runs on unless it checks for the failure.
      ASSERT_TRUE(wait_until([&] { return host->push_i16("mic", block) > 0; }));
      n -= k;
    }
  }

  std::shared_ptr<platform::FakeAudioHost> host = std::make_shared<platform::FakeAudioHost>();
  // Built from `host`, so it has to stay declared after it: members are initialised in the order
  // of declaration.
  std::shared_ptr<audio::DeviceCatalogue> catalogue = std::make_shared<audio::DeviceCatalogue>(host);
  std::chrono::milliseconds reply_timeout{5000};
  std::atomic<int> creates{0}, mutes{0}, unmutes{0};
};

// A recogniser with a fixed answer; a streaming session waits for its stop.
class FakeRecognition final : public SessionRecognition {
 public:
  // The scripted outcomes are tried in a fixed order: the hook, then `hang`, `batch_error`,
  // `outcome_error` and last the answer. With several set, the earlier one wins. The counters
  // change before the hook, so the hook already sees this call counted.
  Task<Result<asr::BatchOutcome>> recognise_batch(BatchRequest request) override {
    ++batches;
    last_samples = request.samples.size();
    if (on_batch) on_batch();
    // An hour is far longer than the waits in this harness, so in a test such a recognition ends
    // by being cancelled.
    if (hang) co_await sleep_for(std::chrono::hours(1));
    if (batch_error) co_return err(*batch_error);
    const auto started = std::chrono::steady_clock::now();
    // Unlike `batch_error`, which makes the whole result an error, this is a successful result
    // that carries a failure. The samples travel back in it, so the caller still has the audio to
    // keep.
    if (outcome_error) {
      asr::BatchFailure failure;
      failure.text = *outcome_error;
      failure.samples = std::move(request.samples);
      failure.provider = request.settings.asr.provider;
      co_return asr::BatchOutcome(std::move(failure));
    }
    co_return asr::BatchOutcome(asr::BatchText{answer, std::move(request.samples), started});
  }
  StreamingStart open_streaming(std::shared_ptr<audio::LiveAudioChannel> chunks, config::AppConfig settings,
                                std::optional<std::string>, config::Cell<Samples> audio_tap) override {
    // The two ends of one channel part here: the sender goes back to the caller in `start.stop`,
    // the receiver into the live session, which ends when a stop arrives on it.
    auto [sender, receiver] = make_stop_channel();
    last_settings = settings;
    StreamingStart start;
    start.stop = sender;
    start.session = live(std::move(chunks), std::move(audio_tap), std::move(receiver));
    return start;
  }
  // Each turn drains the queued chunks, publishes them to the tap, looks for a failure or a stop,
  // and then sleeps 10 ms. The stop is polled after the drain, so audio queued when the turn began
  // is part of the result unless `hold_chunks` is set.
  Task<std::variant<StreamingResult, StreamingFailure>> live(std::shared_ptr<audio::LiveAudioChannel> chunks,
                                                             config::Cell<Samples> audio_tap, StopReceiver stop) {
    ++streams;
    Samples got;
    std::optional<std::string> trigger;
    for (;;) {
      bool held = false;
      while (chunks) {
        // Tested before each receive, so a hold set in the middle of a drain leaves the remaining
        // chunks in the channel.
        if (hold_chunks) {
          held = true;
          break;
        }
        auto r = chunks->try_receive();
        // An empty queue ends the drain of this turn only. The session goes on until it sees a
        // stop or fails, whatever status the channel gave.
        if (r.status != ChannelStatus::ok) break;
        got.insert(got.end(), r.value->samples.begin(), r.value->samples.end());
      }
      // The tap gets everything received so far, not just the new chunks: after chunks of 480 and
      // 480 samples it holds 960. A reader can therefore take its content as the whole take up to
      // now.
      audio_tap->set(got);
      // Set after the tap, so that a test which sees `holding` can rely on the tap. It is not set
      // back when the hold is lifted.
      if (held) holding = true;
      // Busy on its thread: the stop is seen without the session suspending.
      while (busy_until_stop && !stop.poll().ready) {
        busy = true;
        // Blocks the thread on purpose; a co_await here would let other tasks of the same executor
        // run, and the session would no longer count as busy.
        std::this_thread::sleep_for(1ms);
      }
      // A plain failure ends the session in its first turn, after one drain. With
      // `wait_for_stop_on_failure` the loop runs on and the failure comes out only once the stop
      // was seen.
      if (stream_failure && !wait_for_stop_on_failure) break;
      // Polled again after the busy loop, which may have seen the stop already, so a stop has to
      // stay ready once it has arrived.
      auto p = stop.poll();
      if (p.ready) {
        trigger = p.text;
        if (on_stop) on_stop();
        break;
      }
      co_await sleep_for(10ms);
    }
    if (stream_failure) {
      // `failure_samples` replaces the received audio, which lets a test fail with a take of
      // chosen length, or an empty one, whatever was played.
      Samples samples = failure_samples ? *failure_samples : got;
      co_return StreamingFailure{*stream_failure, std::move(samples)};
    }
    co_return StreamingResult{answer, trigger.value_or(""), got, 0, {}};
  }
  // Uses the program's own routing rule, so the configuration a test sets decides between the live
  // and the batch path.
  bool provider_streams(const config::AppConfig& c, const std::optional<std::string>& token) override {
    return asr::provider_streams(c, token);
  }
  std::pair<std::optional<std::string>, std::optional<std::string>> active_asr_model_name(
      const config::AppConfig& c) override {
    if (c.asr.provider == "local") return {std::string("local"), std::string("sensevoice")};
    return {c.asr.provider, std::nullopt};
  }
  bool local_model_ready(const config::AppConfig&) override { return model_ready; }

  std::string answer = "hello world";
  // Runs as a finished recording's recognition starts, and as a live
  // session sees its stop.
  std::function<void()> on_batch, on_stop;
  // Plain fields without a lock, unlike the atomics below: set them before the recording starts,
  // since the session's tasks read them while it runs.
  std::optional<std::string> batch_error, outcome_error, stream_failure;
  std::optional<Samples> failure_samples;
  bool wait_for_stop_on_failure = false;
  // The live session stops taking chunks (they stay queued in the capture);
  // `holding` tells that it saw the hold with the tap up to date.
  std::atomic<bool> hold_chunks{false}, holding{false};
  // The live session waits for its stop without suspending (`busy` once it does).
  std::atomic<bool> busy_until_stop{false}, busy{false};
  bool model_ready = true;
  bool hang = false;
  std::atomic<int> batches{0}, streams{0};
  std::atomic<std::size_t> last_samples{0};
  config::AppConfig last_settings;
};

// Voice input records live in `records`, assistant ones in `pending_assistant`, and both draw ids
// from `next`: a voice input followed by an assistant request gives "rec-1" and "va-2". Records
// stay in their list after they are finished, and only a removal takes them out.
class FakeHistory final : public SessionHistory {
 public:
  Result<Record> create_take_record(TakeKind kind, const std::vector<std::uint8_t>& wav,
                                    const std::optional<std::string>& provider, const std::optional<std::string>& model,
                                    const std::optional<FocusInfo>& focus) override {
    // The hooks run before `mu` is taken, so a hook may itself call into this history, for
    // instance to read all().
    if (on_take) on_take();
    if (kind == TakeKind::assistant) {
      auto r = create_voice_assistant_processing_record(wav, "", provider, model, 0, focus);
      if (r) {
        std::lock_guard l(mu);
        // At the stop the instruction is not known yet, so the field is absent rather than empty
        // until describe_assistant_request() fills it in. It goes from the stored record and from
        // the returned copy, so that both agree.
        pending_assistant.back().erase("voice_instruction");
        r->erase("voice_instruction");
      }
      return r;
    }
    // Called without the lock, because the callee takes `mu` itself.
    auto r = create_voice_input_processing_record(wav, provider, model, focus);
    if (!r) return r;
    std::lock_guard l(mu);
    (*r)["error_message"] = std::string(history::kRecognitionInterrupted);
    // The stored record takes over the interruption text as well. A take thus counts as
    // interrupted from the start, and finalize_voice_input_record() later overwrites the field
    // with the real error or with null.
    records.back() = *r;
    return r;
  }
  Result<Record> describe_assistant_request(const std::string& id, const std::string& instruction,
                                            const std::optional<std::string>&, const std::optional<std::string>&,
                                            std::uint64_t) override {
    std::lock_guard l(mu);
    for (auto& r : pending_assistant)
      if (r["id"] == id) {
        if (r["status"] != "processing") return err("Voice assistant record " + id + " is already finalized");
        r["voice_instruction"] = instruction;
        return r;
      }
    return err("Record not found: " + id);
  }
  Status remove_record(const std::string& id) override {
    std::lock_guard l(mu);
    // Noted even when no record has this id, and the call succeeds then too.
    removed.push_back(id);
    std::erase_if(records, [&](const Record& r) { return r["id"] == id; });
    std::erase_if(pending_assistant, [&](const Record& r) { return r["id"] == id; });
    return {};
  }
  Result<Record> create_voice_input_processing_record(const std::vector<std::uint8_t>& wav,
                                                      const std::optional<std::string>& provider,
                                                      const std::optional<std::string>& model,
                                                      const std::optional<FocusInfo>&) override {
    std::lock_guard l(mu);
    Record r;
    r["id"] = "rec-" + std::to_string(++next);
    r["status"] = "processing";
    r["text"] = "Transcribing...";
    r["wav_bytes"] = wav.size();
    r["asr_provider"] = provider ? Json(*provider) : Json(nullptr);
    r["asr_model"] = model ? Json(*model) : Json(nullptr);
    records.push_back(r);
    return r;
  }
  // Has three outcomes: an unknown id is an error, a record that is no longer "processing" gives
  // an empty optional and stays as it is, and otherwise the changed record comes back.
  Result<std::optional<Record>> finalize_voice_input_record(const FinalizeRequest& req) override {
    if (on_finalize) on_finalize();
    std::lock_guard l(mu);
    // Noted before the lookup, so refused calls count too: finalising "rec-1" twice leaves two
    // requests here but only the first one's text in the record.
    finalized.push_back(req);
    for (auto& r : records)
      if (r["id"] == req.record_id) {
        if (r["status"] != "processing") return std::optional<Record>();
        r["status"] = req.status;
        r["text"] = req.text;
        r["error_message"] = req.error_message ? Json(*req.error_message) : Json(nullptr);
        return std::optional<Record>(r);
      }
    return err("Record not found: " + req.record_id);
  }
  Result<Record> save_error_record(const Samples& samples, const std::string& error, const std::optional<std::string>&,
                                   const std::optional<std::string>&, const std::optional<FocusInfo>&) override {
    std::lock_guard l(mu);
    Record r;
    r["id"] = "rec-" + std::to_string(++next);
    r["status"] = "error";
    r["text"] = ensure_transcription_failed_prefix(error);
    r["samples"] = samples.size();
    records.push_back(r);
    return r;
  }
  Result<Record> save_transcription_record(const NewRecordRequest& req) override {
    if (on_save) on_save();
    std::lock_guard l(mu);
    saved.push_back(req);
    Record r;
    r["id"] = "rec-" + std::to_string(++next);
    r["status"] = req.status;
    r["text"] = req.text;
    // Present only when an error was given, whereas a finalised record has the field with null. A
    // test has to tell a missing field from a null one.
    if (req.error_message) r["error_message"] = *req.error_message;
    r["wav_bytes"] = req.wav.size();
    r["asr_provider"] = req.asr_provider ? Json(*req.asr_provider) : Json(nullptr);
    r["asr_model"] = req.asr_model ? Json(*req.asr_model) : Json(nullptr);
    r["original_text"] = req.original_text ? Json(*req.original_text) : Json(nullptr);
    records.push_back(r);
    return r;
  }
  Result<Record> create_voice_assistant_processing_record(const std::vector<std::uint8_t>& wav,
                                                          const std::string& instruction,
                                                          const std::optional<std::string>&,
                                                          const std::optional<std::string>&, std::uint64_t,
                                                          const std::optional<FocusInfo>&) override {
    std::lock_guard l(mu);
    // Refused before anything is stored, so no id is used up. An assistant take in
    // create_take_record() fails the same way, as it comes through here.
    if (assistant_create_error) return err(*assistant_create_error);
    Record r;
    r["id"] = "va-" + std::to_string(++next);
    r["status"] = "processing";
    r["record_type"] = "voice_assistant";
    r["voice_instruction"] = instruction;
    r["wav_bytes"] = wav.size();
    pending_assistant.push_back(r);
    return r;
  }
  Result<std::optional<Record>> finalize_voice_assistant_record(const std::string& id, const std::string& status,
                                                                const std::string& error) override {
    std::lock_guard l(mu);
    Record r;
    r["id"] = id;
    r["status"] = status;
    r["error_message"] = error;
    // Keeps each call, including those refused below. An id without a pending record is no error
    // here: the caller gets back the small record just built, with id, status and error only.
    assistant.push_back(r);
    // Only a record still "processing" changes.
    for (auto& p : pending_assistant)
      if (p["id"] == id) {
        if (p["status"] != "processing") return std::optional<Record>();
        p["status"] = status;
        p["text"] = error;
      }
    return std::optional<Record>(r);
  }
  Result<ScreenshotAttach> attach_eager_screenshot(const std::string& id, const std::string& path) override {
    std::lock_guard l(mu);
    attached.emplace_back(id, path);
    for (auto& r : pending_assistant)
      if (r["id"] == id) {
        // A cancelled record still takes its screenshot. Any other finished state refuses it and
        // names that state: for a "success" record the answer is no record and the text "success".
        if (r["status"] != "processing" && r["status"] != "cancelled")
          return ScreenshotAttach{std::nullopt, r["status"].get<std::string>()};
        r["screenshot_path"] = path;
        return ScreenshotAttach{r, {}};
      }
    return err("Record not found: " + id);
  }
  Task<Result<std::optional<Record>>> complete_voice_assistant_record(AssistantCompletion request) override {
    // Held to the end of the coroutine, which works because nothing below suspends; a co_await
    // added here would keep the lock across the suspension.
    std::lock_guard l(mu);
    completions.push_back(request);
    for (auto& r : pending_assistant)
      if (r["id"] == request.record_id) {
        // A record finished in the meantime, say cancelled while the answer was being made, keeps
        // its state, and the caller learns it from the empty optional.
        if (r["status"] != "processing") co_return std::optional<Record>();
        r["status"] = request.status;
        r["text"] = request.text;
        co_return std::optional<Record>(r);
      }
    co_return Error{"Record not found: " + request.record_id};
  }
  std::vector<Record> all() {
    std::lock_guard l(mu);
    return records;
  }
  std::vector<std::pair<std::string, std::string>> attached;
  std::vector<AssistantCompletion> completions;
  std::mutex mu;
  int next = 0;
  std::vector<Record> records, assistant, pending_assistant;
  std::vector<FinalizeRequest> finalized;
  std::function<void()> on_finalize;  // runs before each finalisation
  std::function<void()> on_save;      // runs before each new record is written
  std::function<void()> on_take;      // runs before each take's record at its stop
  std::vector<std::string> removed;   // the ids of removed records
  std::vector<NewRecordRequest> saved;
  std::optional<std::string> assistant_create_error;
};

// Each method notes its text before it looks at its scripted failure, so the lists hold attempts,
// not successes.
class FakeText final : public SessionTextOutput {
 public:
  Status paste_via_clipboard(const std::string& text, bool restore) override {
    std::lock_guard l(mu);
    pasted.push_back(text);
    // insert_text() adds to the same list, so an index here matches `pasted` only as long as
    // nothing was inserted.
    restores.push_back(restore);
    if (fail) return err(*fail);
    return {};
  }
  Status send_text_input(const std::string& text) override {
    std::lock_guard l(mu);
    typed.push_back(text);
    if (type_fail) return err(*type_fail);
    return {};
  }
  // As the desktop's: with no window focused (`no_window`) the text only
  // goes on the clipboard; a typed way types, a terminal gets one line; the
  // paste fails with `fail`. A window that never reads the paste (`unread`)
  // is typed into instead, after the paste key; when that fails as well, the
  // text stays on the clipboard.
  Status deliver_to_window(const std::string& text, input::DeliveryWay way, bool restore,
                           const input::DeliveryKnown& known) override {
    {
      // Locked for this one line only: the methods called further down take `mu` themselves and
      // would deadlock if it were still held.
      std::lock_guard l(mu);
      ways.push_back(way);
    }
    if (no_window) {
      Status kept = write_clipboard_text(text);
      // Missing the window is the result even when the clipboard write worked; whether the text
      // was kept is told through `known` alone.
      Status missed = err(input::kNoWindowFocused);
      known({.reached = missed, .on_clipboard = kept.ok(), .no_window_focused = true});
      return missed;
    }
    if (way == input::DeliveryWay::typing || way == input::DeliveryWay::editor_typing) {
      Status st = send_text_input(text);
      known({st, false});
      return st;
    }
    const std::string line = way == input::DeliveryWay::terminal_paste ? input::terminal_line(text) : text;
    Status st = paste_via_clipboard(line, restore);
    // Runs with `mu` free, so the hook may call back into this object, and before `known`, so a
    // test can act while the outcome is still open.
    if (taking) taking();
    bool on_clipboard = false, typed_after_key = false;
    if (st.ok() && unread) {
      // Only a paste that succeeded can go unread, so a failed one is not typed. With `unread` and
      // `type_fail` set, the text is in `pasted` and in `typed`, the status is an error naming
      // both failures, and the text is reported as on the clipboard.
      if (Status typed_in = send_text_input(line); !typed_in) {
        st = err(std::string(input::kPasteNotRead) + ", and typing it failed: " + typed_in.error());
        on_clipboard = true;
      } else {
        typed_after_key = true;
      }
    }
    // Each path through this method reports exactly once, before it returns, with the same status
    // it returns.
    known({st, on_clipboard, typed_after_key});
    return st;
  }
  Status insert_text(const std::string& text, bool restore) override {
    std::lock_guard l(mu);
    inserted.push_back(text);
    restores.push_back(restore);
    if (insert_fail) return err(*insert_fail);
    return {};
  }
  Status write_clipboard_text(const std::string& text) override {
    std::lock_guard l(mu);
    clipboard.push_back(text);
    if (clipboard_fail) return err(*clipboard_fail);
    return {};
  }
  Status set_clipboard_files(const std::vector<std::string>& paths) override {
    std::lock_guard l(mu);
    files.push_back(paths);
    return {};
  }
  Status simulate_key_combo(const std::string& combo) override {
    std::lock_guard l(mu);
    combos.push_back(combo);
    if (combo_fail) return err(*combo_fail);
    return {};
  }
  std::vector<std::string> pastes() {
    std::lock_guard l(mu);
    return pasted;
  }
  std::mutex mu;
  std::vector<std::string> pasted, typed, inserted, clipboard, combos;
  std::vector<std::vector<std::string>> files;
  std::vector<bool> restores;
  std::vector<input::DeliveryWay> ways;
  // Read without the lock, so set this and the next flag before a delivery starts.
  bool unread = false;
  bool no_window = false;
  std::optional<std::string> fail, insert_fail, clipboard_fail, combo_fail, type_fail;
  // The window's time to take the text: runs once the text went out, before
  // it is known whether it arrived.
  std::function<void()> taking;
};

// A corrector with a scripted answer; the organiser likewise.
class FakeCorrection final : public SessionCorrection {
 public:
  Task<ai::CorrectionOutput> correct_text(const ai::CorrectionRequest& request, std::string text) override {
    std::lock_guard l(mu);
    requests.push_back(request);
    // With no answer set the text comes back unchanged and marked as not corrected, which is not
    // an error. The organiser below treats the same missing answer as a failure.
    if (!answer) co_return ai::CorrectionOutput{std::move(text), false, std::nullopt};
    co_return ai::CorrectionOutput{*answer, true, usage};
  }
  Result<ai::MemberOrganized> member_voice_input_organize(const ai::MemberOrganizeRequest& request) override {
    std::lock_guard l(mu);
    organize_requests.push_back(request);
    if (!answer) return err(std::string("organiser unreachable"));
    return ai::MemberOrganized{*answer, usage};
  }
  void track_ai_correction_success(const std::string& model, std::uint64_t) override {
    std::lock_guard l(mu);
    tracked.push_back(model);
  }
  void trigger_paste_capture(const std::optional<FocusInfo>&, const std::string& tag) override {
    std::lock_guard l(mu);
    captures.push_back(tag);
  }
  std::mutex mu;
  std::optional<std::string> answer;
  std::optional<config::TokenUsage> usage;
  std::vector<ai::CorrectionRequest> requests;
  std::vector<ai::MemberOrganizeRequest> organize_requests;
  std::vector<std::string> tracked, captures;
};

// Timers that fire when the test clock is moved past them.
// Warm-ups that only note what they were asked.
class FakeWarmups final : public SessionWarmups {
 public:
  void member_auth(std::optional<std::string> token) override {
    std::lock_guard l(mu);
    member.push_back(std::move(token));
  }
  // Takes its strings by value: a coroutine may run on after the caller's own strings are gone.
  Task<void> ai_connection(std::string provider, std::string endpoint) override {
    std::lock_guard l(mu);
    ai.emplace_back(std::move(provider), std::move(endpoint));
    // Makes the function a coroutine, which its return type needs as nothing in it is awaited.
    co_return;
  }
  std::mutex mu;
  std::vector<std::optional<std::string>> member;
  std::vector<std::pair<std::string, std::string>> ai;
};

// Sleepers wait on real asio timers that do not expire by themselves; advance() moves the test
// clock and wakes those whose deadline it reached. Tests call in from their own thread while the
// sleepers run on their executors, hence the lock around the list.
class ManualTimers final : public SessionTimers {
 public:
  explicit ManualTimers(FakeClock& clock) : clock_(clock) {}
  Task<void> sleep(std::chrono::steady_clock::duration d) override {
    auto ex = co_await boost::asio::this_coro::executor;
    // The expiry lies at the end of time, so the wait ends only through a cancel. Firing and
    // aborting then look alike to asio, and `fired` is what tells them apart.
    auto timer = std::make_shared<boost::asio::steady_timer>(ex, std::chrono::steady_clock::time_point::max());
    auto fired = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard l(mu_);
      waiters_.push_back({clock_.now() + d, timer, fired, ex});
    }
    boost::system::error_code ec;
    // The error is redirected because even a timer that fired ends as a cancelled wait, which
    // would otherwise throw.
    co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    {
      std::lock_guard l(mu_);
      // Finds nothing after advance() or clear(), which take the entry out themselves. It matters
      // when the sleeping task is cancelled from elsewhere and would leave a stale entry behind.
      std::erase_if(waiters_, [&](const Waiter& w) { return w.timer == timer; });
    }
    // A wait that did not fire must not look like time that passed, so the sleeper's task is
    // unwound as cancelled.
    if (!fired->load()) throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
  void advance(std::chrono::steady_clock::duration d) {
    clock_.advance(d);
    std::lock_guard l(mu_);
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      // A deadline exactly reached counts as passed: a sleep of 400 ms still waits after
      // advance(399ms) and fires with 1 ms more.
      if (it->deadline <= clock_.now()) {
        it->fired->store(true);
        // Posted to the sleeper's executor because a steady_timer must not be used from two
        // threads at once. The lambda holds the timer alive, and the flag is set first so that the
        // woken sleeper finds it.
        boost::asio::post(it->ex, [t = it->timer] { t->cancel(); });
        // Taken out at once, so pending() drops before the sleeper has run again.
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::size_t pending() {
    std::lock_guard l(mu_);
    return waiters_.size();
  }
  // Whether some timer would fire within `d` of the test clock.
  bool waits_within(std::chrono::steady_clock::duration d) {
    std::lock_guard l(mu_);
    for (const auto& w : waiters_)
      if (w.deadline <= clock_.now() + d) return true;
    return false;
  }
  void clear() {
    std::lock_guard l(mu_);
    // `fired` stays false here, so these sleepers end with operation_aborted instead of going on
    // as if their time had come.
    for (auto& w : waiters_) boost::asio::post(w.ex, [t = w.timer] { t->cancel(); });
    waiters_.clear();
  }

 private:
  struct Waiter {
    Instant deadline;
    std::shared_ptr<boost::asio::steady_timer> timer;
    std::shared_ptr<std::atomic<bool>> fired;
    Executor ex;
  };
  // Held by reference, so the clock has to outlive the timers; SessionTest declares it first for
  // that.
  FakeClock& clock_;
  std::mutex mu_;
  std::vector<Waiter> waiters_;
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { build(); }
  void TearDown() override {
    if (dictation) {
      // Work still running at the end fails the test here, before the session is torn down under
      // it.
      EXPECT_TRUE(drain());
    }
    timers->clear();  // its timers belong to the session's runtime
    dictation.reset();
  }
  // A new session with the current fakes (manual timers when asked).
  void build(bool manual_timers = false) {
    // The state is new but the fakes are the same objects, so a second build() in a test starts
    // with the logs and counters of the first unless they are cleared.
    state = config::AppState::create();
    SessionServices s;
    s.state = state;
    s.ui = ui;
    s.audio = audio;
    s.recognition = recognition;
    s.history = history;
    s.text = text;
    if (core_correction)
      s.correction = std::make_shared<AiCorrection>();
    else
      s.correction = correction;
    s.assistant = assistant;
    s.warmups = warmups;
    s.service_api_base = "https://service.test";
    // Without manual timers the session sleeps on its default ones, while its clock is the test
    // clock either way. advance() then still moves the measured durations but wakes no sleeper.
    if (manual_timers) s.timers = timers;
    s.clock = &clock;
    dictation = Dictation::create(std::move(s));
  }
  void set(std::function<void(config::AppConfig&)> edit) {
    // Edits a copy and puts it in place as a whole, so a running session does not meet a
    // half-edited configuration.
    auto c = state->config_copy();
    edit(c);
    state->replace_config(std::move(c));
  }
  // Moves the test clock (debounce and session durations).
  void advance(std::chrono::milliseconds d) { timers->advance(d); }
  // Waits until no task of the session runs; the recording limit and the
  // processing timeout wait on the test clock and are left out. The parked
  // ones are counted before and after the running ones, as a task may start
  // one of them (or end one) between two readings, and the count holds on
  // two readings in a row.
  bool drain(std::chrono::milliseconds limit = 15s) {
    auto parked = [&] {
      std::size_t n = 0;
      if (auto t = state->recording_limit_handle->get(); t && !t->is_finished()) ++n;
      if (auto t = state->processing_timeout->get(); t && !t->is_finished()) ++n;
      return n;
    };
    int quiet = 0;
    return wait_until(
        [&] {
          const auto before = parked();
          const auto running = dictation->runtime().live_tasks();
          // With the recording limit parked and a recognition still running, 2 tasks against 1
          // parked sets the count back to 0. Once the recognition ends it is 1 against 1, and two
          // such readings in a row finish the wait.
          quiet = before == parked() && running <= before ? quiet + 1 : 0;
          return quiet >= 2;
        },
        limit);
  }
  // A plain Hook start with the press-hold trigger text.
  bool start(RecordingMode mode = RecordingMode::PressHold, const std::string& trigger = "keyboard_presshold") {
    // Set before the request, so the trigger text is in place when the start is handled.
    state->last_trigger_source->set(trigger);
    return dictation->request_start_recording(mode, TriggerSource::Hook);
  }
  bool wait_capturing() {
    // Both are needed: an open stream for play() to push into, and a start time in the state for
    // the session's duration to be measured from.
    return wait_until([&] { return audio->host->live_streams() > 0 && state->recording_started_at->get(); });
  }
  // A press-hold take with `trigger`: started past the debounce, `samples`
  // played into it, the clock moved by `session`, stopped through the Hook
  // gate. The session's tasks go on.
  void record_and_stop(std::size_t samples, std::chrono::milliseconds session,
                       const std::string& trigger = "keyboard_presshold") {
    // The clock stands still between calls, so without this step a second take would start at the
    // very instant the previous one stopped.
    advance(400ms);
    ASSERT_TRUE(start(RecordingMode::PressHold, trigger));
    ASSERT_TRUE(wait_capturing());
    audio->play(samples);
    // play() returns once the host accepted the blocks, which is earlier than the capture thread
    // has counted them. Stopping before that could cut the take short.
    ASSERT_TRUE(wait_until([&] {
      auto t = state->audio_thread->get();
      return t && t->captured_samples() >= samples;
    }));
    // The session's length is set here and not by the audio: 4800 samples with a session of 2 s
    // make 100 ms of sound in a take two seconds long. With manual timers this step also fires the
    // timers it passes.
    advance(session);
    ASSERT_TRUE(dictation->request_stop(TriggerSource::Hook));
  }

  // Declared before its users: the timers refer to it and the session gets its address, and
  // members are destroyed in reverse order.
  FakeClock clock;
  std::shared_ptr<FakeUi> ui = std::make_shared<FakeUi>();
  std::shared_ptr<FakeAudio> audio = std::make_shared<FakeAudio>();
  std::shared_ptr<FakeRecognition> recognition = std::make_shared<FakeRecognition>();
  std::shared_ptr<FakeHistory> history = std::make_shared<FakeHistory>();
  std::shared_ptr<FakeText> text = std::make_shared<FakeText>();
  std::shared_ptr<FakeCorrection> correction = std::make_shared<FakeCorrection>();
  // The voice assistant's neighbours (none unless a test sets them).
  std::shared_ptr<AssistantServices> assistant;
  std::shared_ptr<ManualTimers> timers = std::make_shared<ManualTimers>(clock);
  std::shared_ptr<FakeWarmups> warmups = std::make_shared<FakeWarmups>();
  bool core_correction = false;  // build() with the correction core in place of the fake
  std::shared_ptr<config::AppState> state;
  std::shared_ptr<Dictation> dictation;
};

}  // namespace dovize::recording::testing
