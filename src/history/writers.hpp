// The record writers of the dictation session and the retry. Each is one
// read-modify-write of `transcriptions.json` under transcription_store_lock()
// together with the record's WAV in `recordings`, made once more on the
// document as it then stands when another program wrote it during the save
// (saved_once_more_if_refused); a change of a take not folded yet is written
// to its take file instead (kept_takes(), history/kept_takes.hpp), so the
// callers never say where a record lives. They emit nothing: the
// caller sends the returned record as "transcription-added" (new record) or
// "transcription-updated" (changed record), and logs a returned error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "history/store.hpp"
#include "platform/focus_info.hpp"

namespace dovize::history {

// A dictation whose text reached the window in no way keeps its text in an
// "error" record whose `error_message` begins with this, then the reason.
inline constexpr std::string_view kNotDeliveredPrefix = "Not delivered to the focused window: ";
// A dictation record waits in "processing" with its text while the text is
// being delivered, holding this reason: should the program end before the
// delivery does, the next start turns it into such an "error" record, text
// kept (whether the text arrived cannot be known).
inline constexpr std::string_view kDeliveryInterrupted =
    "Not delivered to the focused window: the program ended before the delivery was confirmed";
// A take's record is written at the stop, before its audio is recognised,
// and waits in "processing" holding this reason: should the program end
// before the text is known, the next start turns it into an "error" record
// with this reason, its audio kept for a retry.
inline constexpr std::string_view kRecognitionInterrupted = "The program ended before the recording was transcribed";

// The result fields a finalisation or an update writes. An absent value
// clears its field; for a finalisation the three recognition fields are
// written only when given.
struct RecordOutcome {
  std::string text;
  std::string status;
  std::optional<std::string> original_text;
  std::optional<std::string> normalized_text;
  std::optional<std::string> ai_corrected_text;
  std::optional<TokenUsage> ai_token_usage;
  std::optional<std::uint64_t> ai_duration_ms;
  std::optional<std::string> ai_model;
  std::optional<std::string> asr_provider;
  std::optional<std::string> asr_model;
  std::optional<std::uint64_t> asr_duration_ms;
  std::optional<std::string> error_message;
};

// A finished dictation saved in one step.
struct NewTranscription {
  std::string text;
  std::optional<std::string> original_text;
  std::optional<std::string> normalized_text;
  std::optional<std::string> ai_corrected_text;
  std::optional<TokenUsage> ai_token_usage;
  std::optional<std::uint64_t> ai_duration_ms;
  std::optional<std::string> ai_model;
  std::optional<std::string> asr_provider;
  std::optional<std::string> asr_model;
  std::optional<std::uint64_t> asr_duration_ms;
  std::optional<FocusInfo> focus_info;
  std::optional<std::string> record_type;  // "voice_input" when absent
  std::optional<std::string> voice_instruction;
  std::optional<std::string> screenshot_path;
  std::optional<std::string> agent_run_id;
  std::optional<std::string> status;  // "success" when absent
  std::optional<std::string> error_message;
};

// A "processing" record with the text "Transcribing..." and the WAV (48 kHz
// mono 16-bit, 44-byte header) saved under the timed name; `waiting_reason`
// is its `error_message` while it waits (kRecognitionInterrupted).
Result<TranscriptionRecord> create_voice_input_processing_record(
    std::span<const std::uint8_t> wav, std::optional<std::string> asr_provider, std::optional<std::string> asr_model,
    std::optional<FocusInfo> focus_info, std::optional<std::string> waiting_reason = std::nullopt);

// A take's record at its stop, kept away from the document: the record
// create_voice_input_processing_record (waiting with kRecognitionInterrupted)
// or create_voice_assistant_processing_record (without its request) would put
// in front, its WAV saved under the timed name, handed to `keep` with the data
// folder instead (history/kept_takes.hpp keeps it in a file of its own until
// the document takes it). The WAV is written without a flush to disk, which
// `keep` sees to, and removed again when `keep` fails.
enum class TakeRecordKind { voice_input, voice_assistant };
using KeepRecord = std::function<Status(const std::filesystem::path& data_dir, const TranscriptionRecord& record)>;
Result<TranscriptionRecord> keep_take_record(TakeRecordKind kind, std::span<const std::uint8_t> wav,
                                             std::optional<std::string> asr_provider,
                                             std::optional<std::string> asr_model, std::optional<FocusInfo> focus_info,
                                             const KeepRecord& keep);

// A "processing" voice-assistant record ("ZI Vavev is processing...") with
// the utterance's WAV saved under the timed name and the pending delivery
// summary. Written at the stop, before the request is recognised, it has
// neither `voice_instruction` nor `asr_duration_ms` until
// describe_voice_assistant_request gives them.
Result<TranscriptionRecord> create_voice_assistant_processing_record(std::span<const std::uint8_t> wav,
                                                                     std::optional<std::string> voice_instruction,
                                                                     std::optional<std::string> asr_provider,
                                                                     std::optional<std::string> asr_model,
                                                                     std::optional<std::uint64_t> asr_duration_ms,
                                                                     std::optional<FocusInfo> focus_info);

// The recognised request of a "processing" voice-assistant record: its
// instruction, the recognition's duration and, when given, the provider and
// model names. An error when the record is missing, of another type or no
// longer "processing".
Result<TranscriptionRecord> describe_voice_assistant_request(std::string_view record_id, std::string voice_instruction,
                                                             std::optional<std::string> asr_provider,
                                                             std::optional<std::string> asr_model,
                                                             std::uint64_t asr_duration_ms);

// What describe_voice_assistant_request and finalize_voice_input_record
// change on the record itself, for a record kept outside the document: the
// request on a "processing" assistant record (else the same refusal), and
// the outcome of a finalisation (the recognition fields only when given).
Status write_assistant_request(TranscriptionRecord& record, const std::string& voice_instruction,
                               const std::optional<std::string>& asr_provider,
                               const std::optional<std::string>& asr_model, std::uint64_t asr_duration_ms);
void write_finalize_outcome(TranscriptionRecord& record, const RecordOutcome& outcome);

// keep_take_record kept by the history's own kept takes (kept_takes()).
Result<TranscriptionRecord> keep_take(TakeRecordKind kind, std::span<const std::uint8_t> wav,
                                      std::optional<std::string> asr_provider, std::optional<std::string> asr_model,
                                      std::optional<FocusInfo> focus_info);

// The output summary of a new voice-assistant record: everything pending.
TranscriptionOutputSummary default_delivery_status();

// Moves a "processing" voice-input record to its final state. Nothing (and
// nothing written) when the record is already final. A take kept beside its
// recording that this settles is folded at once when the folder is free; a
// history that cannot take it then is the error (the take stays kept).
Result<std::optional<TranscriptionRecord>> finalize_voice_input_record(std::string_view record_id,
                                                                       const RecordOutcome& outcome);

// A new "success" record with the WAV saved under the timed name.
Result<TranscriptionRecord> save_transcription_record(const NewTranscription& request,
                                                      std::span<const std::uint8_t> wav);

// Replaces the result fields of any record, whatever its type and status.
Result<TranscriptionRecord> update_transcription_text(std::string_view record_id, const RecordOutcome& outcome);

// A new "error" record; the samples (48 kHz mono) are saved under the plain name.
Result<TranscriptionRecord> save_error_record(std::span<const std::int16_t> samples, std::string_view error,
                                              std::optional<FocusInfo> focus_info);

}  // namespace dovize::history
