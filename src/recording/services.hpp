// What the dictation session needs of its neighbours, as small interfaces
// the application implements: the shell's windows, events and
// notifications; audio capture; recognition; the history; text delivery;
// and the timers of the session (a test clock in tests).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/audio_thread.hpp"
#include "config/app_config.hpp"
#include "ai/correction/correction.hpp"
#include "asr/front/batch_outcome.hpp"
#include "config/app_state.hpp"
#include "config/dictionary_entry.hpp"
#include "config/outgoing_records.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "history/transcription_output.hpp"
#include "input/delivery_way.hpp"
#include "platform/focus_info.hpp"
#include "recording/recognition_outcome.hpp"
#include "recording/session.hpp"

namespace dovize::recording {

class AssistantServices;

using Json = nlohmann::ordered_json;

// The shell as the session sees it. Window operations are posted to the UI
// thread by the implementation; nothing here waits for the user.
class SessionUi {
 public:
  virtual ~SessionUi() = default;
  // An event to every window.
  virtual void emit(const std::string& event, const Json& payload) = 0;
  virtual bool window_exists(const std::string& label) = 0;
  // Places the overlay on the monitor under the pointer.
  virtual Status position_overlay() = 0;
  // Moves the overlay off-screen (nothing when there is no overlay).
  virtual void park_overlay() = 0;
  // Lets clicks pass through the overlay (true) or not; the change runs on
  // the UI thread after the call returned, with the tool-window style
  // applied again. The error is the posting's.
  virtual Status set_overlay_cursor_events(bool ignore) = 0;
  virtual void raise_overlay_topmost() = 0;
  // Shows the notification card of `kind` next to the overlay (may wait
  // briefly for the window system).
  virtual Status show_notification_at_overlay(const std::string& kind, const std::optional<std::string>& message) = 0;
  virtual void hide_notification() = 0;
  // The window that has the keyboard focus now.
  virtual std::optional<FocusInfo> capture_focus_info() = 0;
};

class SessionAudio {
 public:
  virtual ~SessionAudio() = default;
  // Whether there is a default input device, or why that cannot be told
  // (the sound server's answer).
  virtual Result<bool> has_default_input_device() = 0;
  // The name of the listed device that the setting `device` chooses
  // (audio::DeviceCatalogue::device_name).
  virtual std::optional<std::string> device_name(const std::string& device) = 0;
  virtual Result<std::unique_ptr<audio::AudioThread>> create_thread(const std::optional<std::string>& device) = 0;
  virtual void apply_mute() = 0;
  virtual void restore_mute() = 0;
};

// What a recogniser hands to the pipeline.
struct RecognitionOutcome {
  enum class Kind { Partial, Final, Error };
  Kind kind = Kind::Final;
  std::string text;  // the text, or the error text
};

// A live session's text as the recognition front ends it; `final_wait_ms`
// is how long the session waited for its final result after the stop.
struct StreamingResult {
  std::string text;
  std::string trigger_source;
  Samples samples;
  std::uint64_t final_wait_ms = 0;
  ProviderExtras extras;
};

struct BatchRequest {
  config::AppConfig settings;
  Samples samples;
  std::vector<config::DictionaryEntry> dictionary;
  std::string trigger_source;
};

class SessionRecognition {
 public:
  virtual ~SessionRecognition() = default;
  // Recognises a finished recording: the text, or the failure with its kind
  // (the session settles either); an error when recognition could not start.
  virtual Task<Result<asr::BatchOutcome>> recognise_batch(BatchRequest request) = 0;
  // Opens a live session over the capture's chunk channel for the settings'
  // provider: its stop signal, and the session to await (until the stop and
  // the final result). The received audio is kept in `audio_tap` by the time
  // the stop signal was taken.
  struct StreamingStart {
    std::shared_ptr<StopSender> stop;
    Task<std::variant<StreamingResult, StreamingFailure>> session;
  };
  virtual StreamingStart open_streaming(std::shared_ptr<audio::LiveAudioChannel> chunks, config::AppConfig settings,
                                        std::optional<std::string> session_token, config::Cell<Samples> audio_tap) = 0;
  // Whether a recording with these settings streams.
  virtual bool provider_streams(const config::AppConfig& settings, const std::optional<std::string>& token) = 0;
  // The provider and model names a record carries.
  virtual std::pair<std::optional<std::string>, std::optional<std::string>> active_asr_model_name(
      const config::AppConfig& settings) = 0;
  // Whether the local model of the settings is installed with all its files.
  virtual bool local_model_ready(const config::AppConfig& settings) = 0;
};

// History writes (each holds the history store's lock for its whole write).
struct FinalizeRequest {
  std::string record_id;
  std::string text;
  std::string status;
  std::optional<std::string> original_text, normalized_text, ai_corrected_text, ai_model, asr_provider, asr_model,
      error_message;
  std::optional<std::uint64_t> ai_duration_ms, asr_duration_ms;
  std::optional<config::TokenUsage> ai_token_usage;
};
struct NewRecordRequest {
  std::optional<std::uint64_t> ai_duration_ms, asr_duration_ms;
  std::optional<config::TokenUsage> ai_token_usage;
  std::string text;
  std::vector<std::uint8_t> wav;
  std::optional<std::string> original_text, normalized_text, ai_corrected_text, ai_model, asr_provider, asr_model;
  std::optional<FocusInfo> focus;
  std::string record_type = "voice_input";
  std::optional<std::string> voice_instruction, screenshot_path, agent_run_id;
  // "success" unless told otherwise (a text that was not delivered).
  std::string status = "success";
  std::optional<std::string> error_message;
};

// The completion of a voice-assistant record with its reply.
struct AssistantCompletion {
  std::string record_id;
  std::string text;
  std::string status;
  std::optional<std::string> error_message;
  std::optional<std::uint64_t> ai_duration_ms, asr_duration_ms;
  std::optional<config::TokenUsage> ai_token_usage;
  std::optional<std::string> ai_model, asr_provider, asr_model, screenshot_path, agent_run_id;
  // The retained-output description.
  std::optional<history::OutputHistoryInput> output;
};

// A record as the events carry it (it has "id").
using Record = Json;

// The kind of a take's record: a dictation's ("voice_input") or the voice
// assistant's ("voice_assistant").
enum class TakeKind { dictation, assistant };

class SessionHistory {
 public:
  virtual ~SessionHistory() = default;
  // A take's record at its stop, before its audio is recognised:
  // "processing" with its kind's placeholder text and the take's WAV; a
  // dictation's waits with history::kRecognitionInterrupted as its reason,
  // an assistant's without its request (describe_assistant_request).
  virtual Result<Record> create_take_record(TakeKind kind, const std::vector<std::uint8_t>& wav,
                                            const std::optional<std::string>& provider,
                                            const std::optional<std::string>& model,
                                            const std::optional<FocusInfo>& focus) = 0;
  // The recognised request of the assistant record `id` written at its stop.
  virtual Result<Record> describe_assistant_request(const std::string& id, const std::string& instruction,
                                                    const std::optional<std::string>& provider,
                                                    const std::optional<std::string>& model,
                                                    std::uint64_t asr_duration_ms) = 0;
  // Removes the record `id` and its files (a take's record that no ending
  // keeps).
  virtual Status remove_record(const std::string& id) = 0;
  virtual Result<Record> create_voice_input_processing_record(const std::vector<std::uint8_t>& wav,
                                                              const std::optional<std::string>& provider,
                                                              const std::optional<std::string>& model,
                                                              const std::optional<FocusInfo>& focus) = 0;
  // The updated record, or nothing when it was final already.
  virtual Result<std::optional<Record>> finalize_voice_input_record(const FinalizeRequest& request) = 0;
  virtual Result<Record> save_error_record(const Samples& samples, const std::string& error,
                                           const std::optional<std::string>& provider,
                                           const std::optional<std::string>& model,
                                           const std::optional<FocusInfo>& focus) = 0;
  virtual Result<Record> save_transcription_record(const NewRecordRequest& request) = 0;
  // A "processing" voice-assistant record with the utterance's WAV.
  virtual Result<Record> create_voice_assistant_processing_record(const std::vector<std::uint8_t>& wav,
                                                                  const std::string& instruction,
                                                                  const std::optional<std::string>& provider,
                                                                  const std::optional<std::string>& model,
                                                                  std::uint64_t asr_duration_ms,
                                                                  const std::optional<FocusInfo>& focus) = 0;
  // The voice-assistant record `id` marked with `status` and `error`.
  virtual Result<std::optional<Record>> finalize_voice_assistant_record(const std::string& id,
                                                                        const std::string& status,
                                                                        const std::string& error) = 0;
  // The eager screenshot on a "processing" or "cancelled" voice-assistant
  // record; the record's status (and no record) when it is final already.
  struct ScreenshotAttach {
    std::optional<Record> record;
    std::string final_status;
  };
  virtual Result<ScreenshotAttach> attach_eager_screenshot(const std::string& id, const std::string& path) = 0;
  // The voice-assistant record completed with its reply; nothing when the
  // store wrote nothing.
  virtual Task<Result<std::optional<Record>>> complete_voice_assistant_record(AssistantCompletion request) = 0;
  // Told (on a thread of the history's own) when takes kept beside their
  // recordings have waited a moment for the history because another program
  // holds the data folder.
  virtual void on_history_waiting(std::function<void()> told) { (void)told; }
  // Told (on the same thread) when the takes of such a wait are in the
  // history.
  virtual void on_history_waiting_over(std::function<void()> told) { (void)told; }
  // Waits until what create_take_record wrote for the take `id` is flushed
  // to disk (written at the stop, flushed beside the recognition): the
  // failure of that flush, if any.
  virtual Status wait_take_on_disk(const std::string& id) {
    (void)id;
    return {};
  }
  // At the end of a run: the kept takes put into the history, waiting at
  // most `limit`; what is left stays kept for the next start. Whether none
  // is left.
  virtual bool finish_kept_takes(std::chrono::milliseconds limit) {
    (void)limit;
    return true;
  }
};

class SessionTextOutput {
 public:
  virtual ~SessionTextOutput() = default;
  virtual Status paste_via_clipboard(const std::string& text, bool restore_clipboard) = 0;
  // The delivery of a dictation into the focused window, the way that window
  // reads text (input::TextDelivery::deliver_to_window): an error when it
  // cannot have reached the window. `known` runs once that is known (the
  // target took the paste, or the text was typed, or neither), before the
  // wait for the earlier clipboard to come back.
  virtual Status deliver_to_window(const std::string& text, input::DeliveryWay way, bool restore_clipboard,
                                   const input::DeliveryKnown& known) = 0;
  virtual Status send_text_input(const std::string& text) = 0;
  // A paste that, without the restore, waits until the target has taken
  // the text before the clipboard may change again.
  virtual Status insert_text(const std::string& text, bool restore_clipboard) = 0;
  virtual Status write_clipboard_text(const std::string& text) = 0;
  // The files on the clipboard as a file list.
  virtual Status set_clipboard_files(const std::vector<std::string>& paths) = 0;
  // A key combination such as "cmd+v" (Ctrl+V here).
  virtual Status simulate_key_combo(const std::string& combo) = 0;
};

// Text improvement after recognition and the neighbours of a delivery. The
// organiser blocks (a network round trip); the session runs it on its
// blocking pool.
class SessionCorrection {
 public:
  virtual ~SessionCorrection() = default;
  // Model correction: never fails; after a failure the input text with
  // `succeeded` false.
  virtual Task<ai::CorrectionOutput> correct_text(const ai::CorrectionRequest& request, std::string text) = 0;
  virtual Result<ai::MemberOrganized> member_voice_input_organize(const ai::MemberOrganizeRequest& request) = 0;
  // The analytics event of a successful correction (sent in the background).
  virtual void track_ai_correction_success(const std::string& model, std::uint64_t latency_ms) = 0;
  // Activity capture of a delivered paste.
  virtual void trigger_paste_capture(const std::optional<FocusInfo>& focus, const std::string& tag) = 0;
};

// The correction core and the organiser of src/ai/correction. A successful
// correction goes to `report_success`, the application's usage report; a
// delivered paste asks activity capture for a picture through
// `paste_capture` (each does nothing when unset).
class AiCorrection final : public SessionCorrection {
 public:
  using PasteCapture = std::function<void(const std::optional<FocusInfo>& focus, const std::string& tag)>;
  using SuccessReport = std::function<void(const std::string& model, std::uint64_t latency_ms)>;
  AiCorrection() = default;
  explicit AiCorrection(PasteCapture paste_capture, SuccessReport report_success = {})
      : paste_capture_(std::move(paste_capture)), report_success_(std::move(report_success)) {}

  Task<ai::CorrectionOutput> correct_text(const ai::CorrectionRequest& request, std::string text) override {
    co_return co_await ai::correct_text(request, text);
  }
  Result<ai::MemberOrganized> member_voice_input_organize(const ai::MemberOrganizeRequest& request) override {
    return ai::member_voice_input_organize(request);
  }
  void track_ai_correction_success(const std::string& model, std::uint64_t latency_ms) override {
    if (report_success_) report_success_(model, latency_ms);
  }
  void trigger_paste_capture(const std::optional<FocusInfo>& focus, const std::string& tag) override {
    if (paste_capture_) paste_capture_(focus, tag);
  }

 private:
  PasteCapture paste_capture_;
  SuccessReport report_success_;
};

// Connections opened while the user speaks, so that the first request after
// the recording finds them ready. Fire and forget: outcomes are only logged.
class SessionWarmups {
 public:
  virtual ~SessionWarmups() = default;
  // The member service's authorised warm-up request.
  virtual void member_auth(std::optional<std::string> session_token) = 0;
  // The correction provider's connection; the session runs it as a detached
  // task.
  virtual Task<void> ai_connection(std::string provider, std::string endpoint) = 0;
};

// The model connection through the correction core's warm-up; the member
// service's warm-up belongs to the account client, which the application
// wiring provides.
class AiWarmups : public SessionWarmups {
 public:
  void member_auth(std::optional<std::string>) override {}
  Task<void> ai_connection(std::string provider, std::string endpoint) override;
};

class SessionTimers {
 public:
  virtual ~SessionTimers() = default;
  virtual Task<void> sleep(std::chrono::steady_clock::duration d) = 0;
};

// Real timers of the task runtime.
class RuntimeTimers final : public SessionTimers {
 public:
  Task<void> sleep(std::chrono::steady_clock::duration d) override { co_await sleep_for(d); }
};

struct SessionServices {
  std::shared_ptr<config::AppState> state;
  std::shared_ptr<SessionUi> ui;
  std::shared_ptr<SessionAudio> audio;
  std::shared_ptr<SessionRecognition> recognition;
  std::shared_ptr<SessionHistory> history;
  std::shared_ptr<SessionTextOutput> text;
  std::shared_ptr<SessionCorrection> correction = std::make_shared<AiCorrection>();
  // The voice assistant's neighbours; without them every assistant run
  // fails with its not-configured ending.
  std::shared_ptr<AssistantServices> assistant;
  std::shared_ptr<SessionTimers> timers = std::make_shared<RuntimeTimers>();
  std::shared_ptr<SessionWarmups> warmups = std::make_shared<AiWarmups>();
  // The maker's service API base (the endpoint of the provider warm-ups that
  // go through the service).
  std::string service_api_base;
  const Clock* clock = nullptr;  // the system clock when null
  unsigned task_threads = 4;
  unsigned blocking_threads = 8;
};

}  // namespace dovize::recording
