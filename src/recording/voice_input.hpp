// The road of a recognised dictation, cut at its steps: the text finished
// and corrected (the member organiser or a model, when correction runs),
// delivered into the focused field, and recorded (staged before the
// delivery's waits, settled once it is known whether the text reached the
// window).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "history/writers.hpp"
#include "recording/recognition_outcome.hpp"
#include "recording/session_context.hpp"
#include "recording/session_notices.hpp"
#include "recording/slot_records.hpp"

namespace dovize::config {
enum class CorrectorProvider;
}  // namespace dovize::config

namespace dovize::recording {

// How a dictation's text goes into the field, and what the log says of it.
struct DeliveryOptions {
  bool type_directly = false;      // typed key by key instead of pasted
  bool restore_clipboard = false;  // a paste gives the earlier clipboard back
  bool mark_injecting = false;     // the injection flag is up while the text goes in
  const char* failure_line = "";   // the start of the log line of a failed delivery
  bool log_success = false;        // a delivered text is logged
};

// What the road of a recognised dictation is told besides its text.
struct VoiceInputOptions {
  bool correction_runs = false;    // a model corrects the text first (`correction_runs_for`)
  bool type_directly = false;      // typed key by key instead of pasted
  bool restore_clipboard = false;  // a paste gives the earlier clipboard back
};

// A correcting model's part in a dictation's record.
struct CorrectionFields {
  std::optional<std::string> corrected;  // the corrected text
  std::optional<std::string> model;
  std::optional<std::uint64_t> duration_ms;
  std::optional<config::TokenUsage> usage;
};

// A dictation's text after the correction step: the finished text to
// deliver, the way it goes into the field, and the model's part.
struct CorrectedText {
  std::string text;
  DeliveryOptions delivery;
  CorrectionFields ai;
};

// What a dictation's record takes from its take: the protected record's id
// (when the recording has one) and the focus the record carries.
struct TakeRecord {
  std::optional<std::string> protected_id;
  std::optional<FocusInfo> focus;
};

// A delivery under way: the paste's task, and where it tells whether the
// text reached the window (before the wait to give the earlier clipboard
// back).
struct DeliveryWatch;
struct Delivered {
  TaskHandle<void> rest;
  std::shared_ptr<DeliveryWatch> watch;
};

// The record of a dictation that reached the window in no way: its
// `error_message` begins with this, followed by the reason.
inline constexpr std::string_view kNotDeliveredPrefix = history::kNotDeliveredPrefix;
// The notices of such a dictation: its text left on the clipboard, or not
// (followed by the reason).
inline constexpr std::string_view kUndeliveredOnClipboard =
    "The focused window did not take the text, and it could not be typed either. The text is on the clipboard: "
    "paste it by hand. It is also in the history.";
inline constexpr std::string_view kUndeliveredText =
    "The text did not reach the focused window; it is in the history. Reason: ";
// The same notices when the history could not take the text either (a full
// disk): where the text is, then kNotInHistoryReason and the reason.
inline constexpr std::string_view kUndeliveredOnClipboardUnsaved =
    "The focused window did not take the text, and it could not be typed either. The text is on the clipboard: "
    "paste it by hand.";
inline constexpr std::string_view kNoWindowFocusedUnsaved =
    "No window had the focus: the text is on the clipboard. Paste it by hand.";
inline constexpr std::string_view kUndeliveredUnsavedText = "The text did not reach the focused window: ";
inline constexpr std::string_view kNotInHistoryReason = " It could not be saved to the history either. Reason: ";

// Whether model correction runs for a dictation with these settings:
// correction on with a usable provider that is not "dovize_member" (whose
// recogniser corrects on the server).
bool correction_runs_for(const config::AppConfig& settings);

class VoiceInput : SessionPart {
 public:
  VoiceInput(SessionContext& cx, SlotRecords& records, SessionNotices& notices)
      : SessionPart(cx), records_(records), notices_(notices) {}

  // The road, its steps in turn: a blank text ends here; else corrected
  // (`correct_dictation`, which finishes the text), delivered (`deliver`)
  // and recorded (`record_dictation`).
  Task<void> voice_input_path(RecognisedText heard, VoiceInputOptions options);

 private:
  // The finished text to deliver and how: as it is when correction does not
  // run or its provider id no longer parses, else the member organiser's or
  // the model's text (the recognised one when that fails).
  Task<CorrectedText> correct_dictation(const RecognisedText& heard, const VoiceInputOptions& options);
  // The member organiser's finished text (else the recognised one), its part
  // written into `ai` on success.
  Task<std::string> organize_with_member(const RecognisedText& heard, const config::AppConfig& settings,
                                         CorrectionFields& ai);
  // The model `id`'s finished correction (else the recognised text), its
  // part written into `ai`.
  Task<std::string> correct_with_model(const RecognisedText& heard, const config::AppConfig& settings,
                                       const std::string& id, config::CorrectorProvider provider, CorrectionFields& ai);
  // A take whose text goes to the field from here on no longer belongs to
  // the session's slots: its task leaves the recognition slot (a new start
  // neither aborts it nor waits for it) and its protected record `id` leaves
  // the protected slot (no new start finalises it as empty).
  void release_take_for_delivery(const std::optional<std::string>& protected_id);
  // The delivery of a dictation's text; the organiser and correction paths
  // mark the injection. The take is released first (its protected record
  // `protected_id` with it): the delivery and the record that follows run
  // to their end whatever starts meanwhile.
  // Resumes once the paste has been started; `delivery_outcome` then waits
  // until it is known whether the text reached the field.
  Task<Delivered> deliver(std::string text, DeliveryOptions options, const std::optional<std::string>& protected_id);
  // Nothing when the wait ended without an answer (the session's runtime
  // shuts down).
  Task<std::optional<input::DeliveryOutcome>> delivery_outcome(const Delivered& delivery);
  // The record of a delivered dictation, written while the delivery still
  // waits to be told whether the text reached the window ("processing", with
  // the text and the reason a start gives it should the program end before
  // the delivery does); the staged record, or why it could not be written.
  Task<Result<Record>> stage_delivered_record(const std::optional<std::string>& protected_id, FinalizeRequest fields,
                                              NewRecordRequest request);
  // The record of a delivered dictation: staged before the delivery's waits,
  // settled once the delivery's outcome is known (or the protected record
  // ended as empty when the finished text is blank), then the notices of
  // the delivery and of a history that could not take the text, which agree
  // on where it is; completes when the paste has run to its end.
  Task<void> record_dictation(const RecognisedText& heard, const VoiceInputOptions& options,
                              const CorrectedText& corrected, const TakeRecord& take, Delivered& paste);
  // Settles a staged record (or, when staging failed, writes the protected
  // record or a new one) with the delivery's status.
  // Why the history does not hold the text, when it does not.
  Task<std::optional<std::string>> settle_dictation_record(const std::optional<std::string>& protected_id,
                                                           const Result<Record>& staged, FinalizeRequest& fields,
                                                           const NewRecordRequest& request);
  // Tells the user through the notification window that a dictation did not
  // reach the focused window, and where its text is (with why the history
  // could not take it, `unsaved`); or that it was typed after a paste key
  // the window did not take as one.
  void show_delivery_notice(const input::DeliveryOutcome& outcome, const std::optional<std::string>& unsaved);

  SlotRecords& records_;
  SessionNotices& notices_;
};

}  // namespace dovize::recording
