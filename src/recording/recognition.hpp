// The recognition of a take on either road and its outcome step: a
// finished recording recognised and settled, a live session's end settled,
// and the step that takes a recognition's outcome (interim text to the
// overlay, the error's ending, a text without usable words) and hands a
// recognised text to its road: the voice-input road for a dictation, the
// assistant's turn for the voice assistant. The settling itself goes
// through `RecognitionEffects`, the port the session implements.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <variant>

#include "recording/assistant/voice_assistant.hpp"
#include "recording/processing_timeout.hpp"
#include "recording/recognition_outcome.hpp"
#include "recording/session_context.hpp"
#include "recording/session_notices.hpp"
#include "recording/slot_records.hpp"
#include "recording/voice_input.hpp"

namespace dovize::recording {

class Recognition : SessionPart {
 public:
  Recognition(SessionContext& cx, SlotRecords& records, SessionNotices& notices, ProcessingTimeout& timeout,
              VoiceInput& voice_input, VoiceAssistant& assistant)
      : SessionPart(cx),
        records_(records),
        notices_(notices),
        timeout_(timeout),
        voice_input_(voice_input),
        assistant_(assistant) {}
  // The port the outcomes are settled through (set once, at the session's
  // creation).
  void set_effects(RecognitionEffectsPtr effects) { effects_ = std::move(effects); }

  // Recognises a finished recording and settles its outcome; one that could
  // not start settles as a failed recognition with its reason.
  Task<Status> recognise_and_settle(BatchRequest request);
  // Awaits a live session and settles its end; `cancelled` is set by a
  // cancel's stop signal (the cancel then owns the ending).
  Task<void> settle_live_session(std::string provider, Task<std::variant<StreamingResult, StreamingFailure>> session,
                                 std::shared_ptr<std::atomic<bool>> cancelled);
  // The outcome step of one recognition.
  Task<void> process_transcription_result(RecognitionOutcome outcome, ProviderExtras extras, Instant started,
                                          Samples samples, std::string trigger_source);

 private:
  Task<void> recognition_error_tail(std::string message, Samples samples);
  // The end of a final result without usable text.
  Task<void> empty_result_ending(std::uint64_t asr_duration_ms, std::optional<std::string> provider,
                                 std::optional<std::string> model, Samples samples, std::string trigger_source,
                                 bool all_zero, float duration);

  SlotRecords& records_;
  SessionNotices& notices_;
  ProcessingTimeout& timeout_;
  VoiceInput& voice_input_;
  VoiceAssistant& assistant_;
  RecognitionEffectsPtr effects_;
};

}  // namespace dovize::recording
