/*
 * Creates, changes and settles the records of dictations and assistant requests, each tied to a
 * WAV file. A new record's audio is written first, the record then goes to the front of the
 * document or to a take's keeper, and the audio is removed again if that second step fails. A
 * change is offered to the kept takes first and reaches the document only when they do not hold
 * the record. Document writes run under the store's lock and are made once more when refused, so
 * the code inside them must be able to run twice.
 */
#include "history/writers.hpp"

#include "config/install_record.hpp"
#include "core/deferred_flush.hpp"
#include "audio/audio_utils.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/unicode.hpp"
#include "history/kept_takes.hpp"
#include "history/recordings.hpp"

#include <unistd.h>

#include <utility>

namespace dovize::history {

namespace fs = std::filesystem;

namespace {

// A negative clock reading becomes an error here, so no record or timed file name carries a time
// before 1970; zero itself passes.
Result<std::int64_t> now_seconds() {
  const std::int64_t seconds = SystemClock::instance().unix_seconds();
  if (seconds < 0) return err("Time error: the system clock is set before the Unix epoch");
  return seconds;
}

// The WAV of a new record, written before the record names it; removed
// again unless named() says the record naming it is written, so that no
// recording is left without a record.
struct SavedAudio {
  // The id and timestamp that go into the file name are also copied into the record, so the two
  // agree.
  std::string id;
  std::int64_t timestamp = 0;
  std::string audio_file;
  // Empty means there is nothing to remove: before a path is chosen, after a move, after a failed
  // write and after named(). The destructor looks at this field alone.
  fs::path file;

  SavedAudio() = default;
  // The source's path is emptied by the exchange, not merely moved from, because a moved-from path
  // has no promised value. Were it still set, the destructor of the source would unlink the WAV
  // the new object has just taken over.
  SavedAudio(SavedAudio&& other) noexcept
      : id(std::move(other.id)),
        timestamp(other.timestamp),
        audio_file(std::move(other.audio_file)),
        file(std::exchange(other.file, {})) {}
  // Assigning over an object that still holds a file would have to decide what becomes of that
  // file, so it is ruled out. The declared move constructor also rules out copies, which leaves
  // one owner for each path.
  SavedAudio& operator=(SavedAudio&&) = delete;
  ~SavedAudio() {
    // The result is dropped on purpose: a destructor has nobody to tell, and the caller is already
    // returning the error that led here.
    if (!file.empty()) (void)::unlink(file.c_str());
  }
  // Call it only once the record is stored. Earlier, a failed save would leave the WAV behind;
  // forgotten, a good record would lose its audio when the function returns.
  void named() { file.clear(); }
};

// Makes the folder, reads the clock and picks the id before anything is written, so a failure in
// those steps leaves no file. The object handed back still owns the WAV: the caller must store the
// record and then call named(), or the file goes when the object does.
Result<SavedAudio> save_timed_wav(const fs::path& data_dir, std::span<const std::uint8_t> wav,
                                  AtomicFlush flush = AtomicFlush::now) {
  DOVIZE_TRY_ASSIGN(auto dir, ensure_recordings_dir(data_dir));
  SavedAudio saved;
  DOVIZE_TRY_ASSIGN(saved.timestamp, now_seconds());
  saved.id = config::new_uuid_v4();
  const std::string name = timed_wav_name(saved.timestamp, saved.id);
  saved.file = dir / name;
  // The path is already set at this point, so the object would unlink it on the way out. With
  // by_caller the bytes may not be on disk when this returns, and whoever asked for that must
  // flush them before relying on the record.
  auto written =
      flush == AtomicFlush::now ? write_recording_durably(saved.file, wav) : write_recording_unflushed(saved.file, wav);
  if (!written.ok()) {
    saved.file.clear();  // the writer removes what it could not finish
    return err("Failed to save audio file: " + written.error());
  }
  saved.audio_file = recording_relative_path(name);
  return saved;
}

// A new record put before the others and saved (once more if refused).
Status save_in_front(const fs::path& path, const TranscriptionRecord& record) {
  // Kept outside the lambda so that it outlives the first run. The first run finds it false and
  // inserts; a second finds it true and looks for the id first. With id A already in the document,
  // the second run overwrites A in place, where a plain insert would leave two records A.
  bool again = false;
  return saved_once_more_if_refused(path, [&]() -> Status {
    // The edit is opened inside the lambda, so a second run works on the document as it stands
    // then and not on the one the refused save was based on.
    DOVIZE_TRY_ASSIGN(auto edit, edit_transcription_store(path, EditReach::front));
    // Made again: the other program may have saved on this one's file while
    // it stood in place a moment, and so hold the record already.
    if (std::exchange(again, true))
      if (TranscriptionRecord* there = edit.change(record.id)) {
        *there = record;
        return edit.save(path);
      }
    edit.insert_front(record);
    return edit.save(path);
  });
}

// Copies the outcome field by field, so the outcome can be applied again on a second run. The flag
// matters only for the three recognition fields: if the record has an asr_model and the outcome
// has none, false keeps the record's model and true clears it.
void write_outcome(TranscriptionRecord& r, const RecordOutcome& o, bool recognition_always) {
  r.text = o.text;
  r.status = o.status;
  r.original_text = o.original_text;
  r.normalized_text = o.normalized_text;
  r.ai_corrected_text = o.ai_corrected_text;
  r.ai_token_usage = o.ai_token_usage;
  r.ai_duration_ms = o.ai_duration_ms;
  r.ai_model = o.ai_model;
  // An absent message clears the one held so far. This is how the waiting reason given to a record
  // at its creation goes away once an outcome without an error arrives.
  r.error_message = o.error_message;
  if (recognition_always || o.asr_provider) r.asr_provider = o.asr_provider;
  if (recognition_always || o.asr_model) r.asr_model = o.asr_model;
  if (recognition_always || o.asr_duration_ms) r.asr_duration_ms = o.asr_duration_ms;
}

// What a take kept beside its recording is told with when the history
// cannot take it.
constexpr std::string_view kKeptBesideRecording =
    "The dictation is kept beside its recording until the history can take it";

Error not_of_type(std::string_view type, std::string_view id) {
  return err("Record is not a " + std::string(type) + ": " + std::string(id));
}

// Under the store's lock: the record `record_id` of the existing document
// handed to `change` with the document's edit and path, when it is there
// and of the record type `type` (any type without one); else the refusal,
// nothing written. `change` saves the edit, or leaves it unchanged; a save
// refused so is made once more (saved_once_more_if_refused), so `change`
// may run twice and must leave its inputs as they were.
template <class Change>
auto change_record(std::string_view record_id, std::optional<std::string_view> type, Change change)
    -> decltype(change(std::declval<TranscriptionRecord&>(), std::declval<StoreEdit&>(), fs::path())) {
  using Answer = decltype(change(std::declval<TranscriptionRecord&>(), std::declval<StoreEdit&>(), fs::path()));
  // Held across both runs of the save, so other code taking this lock cannot change the document
  // between the lookup and the write. Callers must not hold it already unless the lock is
  // recursive.
  std::lock_guard lock(transcription_store_lock());
  DOVIZE_TRY_ASSIGN(auto data_dir, config_dir());
  const fs::path path = transcriptions_path(data_dir);
  return saved_once_more_if_refused(path, [&]() -> Answer {
    DOVIZE_TRY_ASSIGN(auto edit, edit_existing_transcription_store(path, EditReach::front));
    // The pointer leads into the edit's own record: what `change` writes through it is what
    // edit.save() stores. It must not be kept beyond this run, since a second run opens a new
    // edit.
    TranscriptionRecord* record = edit.change(record_id);
    if (record == nullptr) {
      // A run that ends without a save declares so on the edit first. The refusals below and the
      // callbacks of the callers follow the same rule.
      edit.unchanged();
      return err("Record not found: " + std::string(record_id));
    }
    if (type && record->record_type != *type) {
      edit.unchanged();
      return not_of_type(*type, record_id);
    }
    return change(*record, edit, path);
  });
}

}  // namespace

namespace {

// Builds the record only and stores nothing. The id, time and path come from the saved audio, so
// call it after the WAV is written.
TranscriptionRecord voice_input_processing_record(const SavedAudio& saved, std::size_t wav_bytes,
                                                  std::optional<std::string> asr_provider,
                                                  std::optional<std::string> asr_model,
                                                  std::optional<FocusInfo> focus_info,
                                                  std::optional<std::string> waiting_reason) {
  TranscriptionRecord record;
  record.id = saved.id;
  record.text = "Transcribing...";
  record.asr_provider = std::move(asr_provider);
  record.asr_model = std::move(asr_model);
  record.timestamp = saved.timestamp;
  record.audio_file = saved.audio_file;
  // The length is taken from the byte count, header included, without reading the WAV. For 48 kHz
  // mono 16-bit audio, 96044 bytes are 44 of header and 96000 of samples, which is 48000 samples
  // or one second.
  record.duration_ms = wav_duration_ms(wav_bytes);
  record.status = "processing";
  // The reason sits in the error field although nothing has failed yet; the status tells a waiting
  // record from a failed one.
  record.error_message = std::move(waiting_reason);
  record.focus_info = std::move(focus_info);
  record.record_type = "voice_input";
  return record;
}

// Shared by the direct creation and by keep_take_record, which passes no instruction and no
// recognition time. Unlike the dictation's record it is given no waiting reason.
TranscriptionRecord voice_assistant_processing_record(const SavedAudio& saved, std::size_t wav_bytes,
                                                      std::optional<std::string> voice_instruction,
                                                      std::optional<std::string> asr_provider,
                                                      std::optional<std::string> asr_model,
                                                      std::optional<std::uint64_t> asr_duration_ms,
                                                      std::optional<FocusInfo> focus_info) {
  TranscriptionRecord record;
  record.id = saved.id;
  record.text = "ZI Vavev is processing...";
  record.timestamp = saved.timestamp;
  record.status = "processing";
  record.record_type = "voice_assistant";
  record.audio_file = saved.audio_file;
  record.duration_ms = wav_duration_ms(wav_bytes);
  record.asr_provider = std::move(asr_provider);
  record.asr_model = std::move(asr_model);
  record.asr_duration_ms = asr_duration_ms;
  record.focus_info = std::move(focus_info);
  record.voice_instruction = std::move(voice_instruction);
  record.output_summary = default_delivery_status();
  return record;
}

}  // namespace

Result<TranscriptionRecord> create_voice_input_processing_record(std::span<const std::uint8_t> wav,
                                                                 std::optional<std::string> asr_provider,
                                                                 std::optional<std::string> asr_model,
                                                                 std::optional<FocusInfo> focus_info,
                                                                 std::optional<std::string> waiting_reason) {
  // Taken before the audio is written, so it is held during that write too. Being declared before
  // `saved`, it is released after it: when the save fails, the WAV is removed while the lock is
  // still held.
  std::lock_guard lock(transcription_store_lock());
  DOVIZE_TRY_ASSIGN(auto data_dir, config_dir());
  DOVIZE_TRY_ASSIGN(auto saved, save_timed_wav(data_dir, wav));
  const fs::path path = transcriptions_path(data_dir);
  TranscriptionRecord record =
      voice_input_processing_record(saved, wav.size(), std::move(asr_provider), std::move(asr_model),
                                    std::move(focus_info), std::move(waiting_reason));
  // A failure returns from here with named() not yet called, and the destructor of `saved` then
  // removes the WAV.
  DOVIZE_TRY(save_in_front(path, record));
  saved.named();
  log::info("[Transcription] Created voice input processing record: {}", record.id);
  return record;
}

// Does not take the store's lock, because the document is not touched here; any locking `keep`
// needs is its own affair. `keep` must have stored the record by the time it reports success,
// since the WAV is released from clean-up right after.
Result<TranscriptionRecord> keep_take_record(TakeRecordKind kind, std::span<const std::uint8_t> wav,
                                             std::optional<std::string> asr_provider,
                                             std::optional<std::string> asr_model, std::optional<FocusInfo> focus_info,
                                             const KeepRecord& keep) {
  DOVIZE_TRY_ASSIGN(auto data_dir, config_dir());
  DOVIZE_TRY_ASSIGN(auto saved, save_timed_wav(data_dir, wav, AtomicFlush::by_caller));
  TranscriptionRecord record =
      kind == TakeRecordKind::voice_assistant
          ? voice_assistant_processing_record(saved, wav.size(), std::nullopt, std::move(asr_provider),
                                              std::move(asr_model), std::nullopt, std::move(focus_info))
          : voice_input_processing_record(saved, wav.size(), std::move(asr_provider), std::move(asr_model),
                                          std::move(focus_info), std::string(kRecognitionInterrupted));
  DOVIZE_TRY(keep(data_dir, record));
  saved.named();
  log::info("[Transcription] Kept the take {} beside its recording", record.id);
  return record;
}

Result<TranscriptionRecord> keep_take(TakeRecordKind kind, std::span<const std::uint8_t> wav,
                                      std::optional<std::string> asr_provider, std::optional<std::string> asr_model,
                                      std::optional<FocusInfo> focus_info) {
  return keep_take_record(
      kind, wav, std::move(asr_provider), std::move(asr_model), std::move(focus_info),
      [](const fs::path& data_dir, const TranscriptionRecord& record) { return kept_takes().add(data_dir, record); });
}

// The starting state of a delivery: no attachments counted, nothing confirmed. The verification
// starts as "unknown" while the other states start as "pending".
TranscriptionOutputSummary default_delivery_status() {
  TranscriptionOutputSummary s;
  s.schema_version = 1;
  s.attachment_count = 0;
  s.text_delivery = "pending";
  s.attachment_delivery = "pending";
  s.send_verification = "unknown";
  s.detail_state = "pending";
  return s;
}

Result<TranscriptionRecord> create_voice_assistant_processing_record(std::span<const std::uint8_t> wav,
                                                                     std::optional<std::string> voice_instruction,
                                                                     std::optional<std::string> asr_provider,
                                                                     std::optional<std::string> asr_model,
                                                                     std::optional<std::uint64_t> asr_duration_ms,
                                                                     std::optional<FocusInfo> focus_info) {
  DOVIZE_TRY_ASSIGN(auto data_dir, config_dir());
  // The audio is written before the document, outside the store's lock.
  DOVIZE_TRY_ASSIGN(auto saved, save_timed_wav(data_dir, wav));
  // Locked only from here on, so a slow audio write does not hold up other users of the document.
  // If the save fails, this lock is released before `saved` removes the WAV.
  std::lock_guard lock(transcription_store_lock());
  const fs::path path = transcriptions_path(data_dir);
  TranscriptionRecord record =
      voice_assistant_processing_record(saved, wav.size(), std::move(voice_instruction), std::move(asr_provider),
                                        std::move(asr_model), asr_duration_ms, std::move(focus_info));
  DOVIZE_TRY(save_in_front(path, record));
  saved.named();
  log::info("[Transcription] Created voice assistant processing record: {}", record.id);
  return record;
}

Result<TranscriptionRecord> describe_voice_assistant_request(std::string_view record_id, std::string voice_instruction,
                                                             std::optional<std::string> asr_provider,
                                                             std::optional<std::string> asr_model,
                                                             std::uint64_t asr_duration_ms) {
  // One rule for both places a record can live. It copies its inputs instead of moving them, as
  // the document path may run it twice. On success it answers true in every case, so the kept path
  // can use the returned record without testing for an empty one.
  auto describe = [&](TranscriptionRecord& record) -> Result<bool> {
    if (record.record_type != "voice_assistant") return not_of_type("voice_assistant", record_id);
    DOVIZE_TRY(write_assistant_request(record, voice_instruction, asr_provider, asr_model, asr_duration_ms));
    log::info("[Transcription] Voice assistant record {} holds its request", record_id);
    return true;
  };
  // An empty answer means the take is not kept here, and the search goes on in the document. An
  // answer holding an error ends the call: the take was found but refused the change.
  if (auto kept = kept_takes().change(record_id, describe)) {
    DOVIZE_TRY_ASSIGN(auto record, std::move(*kept));
    return std::move(*record);
  }
  return change_record(
      record_id, "voice_assistant",
      [&](TranscriptionRecord& record, StoreEdit& edit, const fs::path& path) -> Result<TranscriptionRecord> {
        // The request is tried on a copy, so a refusal leaves the edit's record as it was. The
        // copy is also what the caller gets, independent of the edit that ends with this run.
        TranscriptionRecord copy = record;
        if (auto refused = describe(copy); !refused.ok()) {
          edit.unchanged();
          return std::move(refused).take_error();
        }
        record = copy;
        DOVIZE_TRY(edit.save(path));
        return copy;
      });
}

Status write_assistant_request(TranscriptionRecord& record, const std::string& voice_instruction,
                               const std::optional<std::string>& asr_provider,
                               const std::optional<std::string>& asr_model, std::uint64_t asr_duration_ms) {
  // Checked before the first write, so a refused record stays whole. It also keeps a late
  // recognition result from altering a record that has already been settled.
  if (record.status != "processing")
    return err("Voice assistant record " + record.id + " is already finalized as " + record.status);
  record.voice_instruction = voice_instruction;
  // Names already set at the stop survive when the recognition gives none. The duration below is
  // written in any case.
  if (asr_provider) record.asr_provider = asr_provider;
  if (asr_model) record.asr_model = asr_model;
  record.asr_duration_ms = asr_duration_ms;
  return {};
}

void write_finalize_outcome(TranscriptionRecord& record, const RecordOutcome& outcome) {
  write_outcome(record, outcome, false);
}

Result<std::optional<TranscriptionRecord>> finalize_voice_input_record(std::string_view record_id,
                                                                       const RecordOutcome& outcome) {
  // Three answers: an error for a wrong type, false for a record already settled, true for one
  // changed. A repeated finalisation is therefore harmless: the first outcome stays and the second
  // call only logs.
  auto finalize = [&](TranscriptionRecord& record) -> Result<bool> {
    if (record.record_type != "voice_input") return not_of_type("voice_input", record_id);
    if (record.status != "processing") {
      log::info("[Transcription] Voice input record {} already finalized as {}", record_id, record.status);
      return false;
    }
    write_outcome(record, outcome, false);
    // The outcome may itself be "processing". The text is then stored but the record stays open,
    // and a later call can still settle it; once any other status is written, further calls change
    // nothing.
    if (record.status == "processing")
      log::info("[Transcription] Voice input record {} holds its text until its delivery ends", record_id);
    else
      log::info("[Transcription] Finalized voice input record {} as {}", record_id, record.status);
    return true;
  };
  if (auto kept = kept_takes().change(record_id, finalize)) {
    DOVIZE_TRY_ASSIGN(auto record, std::move(*kept));
    // A settled take goes into the history at once when nothing holds the
    // data folder, so that a history that cannot take it is told now.
    if (record && record->status != "processing")
      if (auto folded = kept_takes().fold_if_free(); !folded.ok())
        return err(folded.error() + ". " + std::string(kKeptBesideRecording));
    return record;
  }
  return change_record(record_id, "voice_input",
                       [&](TranscriptionRecord& record, StoreEdit& edit,
                           const fs::path& path) -> Result<std::optional<TranscriptionRecord>> {
                         TranscriptionRecord copy = record;
                         // Cannot fail here: its only error is a wrong type, which change_record
                         // has already turned away. So the false case below is the one way to
                         // leave without a save, and it marks the edit unchanged.
                         DOVIZE_TRY_ASSIGN(const bool changed, finalize(copy));
                         if (!changed) {
                           edit.unchanged();
                           return std::optional<TranscriptionRecord>();
                         }
                         record = copy;
                         DOVIZE_TRY(edit.save(path));
                         return std::optional<TranscriptionRecord>(std::move(copy));
                       });
}

Result<TranscriptionRecord> save_transcription_record(const NewTranscription& request,
                                                      std::span<const std::uint8_t> wav) {
  // Nothing waits in "processing" on this path: the text is already known, so the audio and the
  // finished record are written in one call.
  DOVIZE_TRY_ASSIGN(auto data_dir, config_dir());
  DOVIZE_TRY_ASSIGN(auto saved, save_timed_wav(data_dir, wav));
  const std::uint32_t duration = wav_duration_ms(wav.size());

  std::lock_guard lock(transcription_store_lock());
  const fs::path path = transcriptions_path(data_dir);
  TranscriptionRecord record;
  record.id = saved.id;
  record.text = request.text;
  record.original_text = request.original_text;
  record.normalized_text = request.normalized_text;
  record.ai_corrected_text = request.ai_corrected_text;
  record.ai_token_usage = request.ai_token_usage;
  record.ai_duration_ms = request.ai_duration_ms;
  record.ai_model = request.ai_model;
  record.asr_provider = request.asr_provider;
  record.asr_model = request.asr_model;
  record.asr_duration_ms = request.asr_duration_ms;
  record.timestamp = saved.timestamp;
  record.audio_file = saved.audio_file;
  record.duration_ms = duration;
  record.status = request.status.value_or("success");
  record.error_message = request.error_message;
  record.focus_info = request.focus_info;
  record.record_type = request.record_type.value_or("voice_input");
  record.voice_instruction = request.voice_instruction;
  record.screenshot_path = request.screenshot_path;
  // Gathered from both the single path and the agent run's id. The single path is also kept in its
  // own field above.
  record.screenshot_paths = collect_screenshot_paths(data_dir, request.screenshot_path, request.agent_run_id);
  record.agent_run_id = request.agent_run_id;
  DOVIZE_TRY(save_in_front(path, record));
  saved.named();
  log::info("Saved transcription: {} characters, {} ms duration", unicode::code_point_count(record.text),
            record.duration_ms);
  return record;
}

Result<TranscriptionRecord> update_transcription_text(std::string_view record_id, const RecordOutcome& outcome) {
  // The callback tests neither type nor status, so a settled or failed record can be rewritten, as
  // a retry needs. It answers true each time, which is why the record is dereferenced below
  // without a test.
  auto kept = kept_takes().change(record_id, [&](TranscriptionRecord& record) -> Result<bool> {
    write_outcome(record, outcome, true);
    return true;
  });
  if (kept) {
    DOVIZE_TRY_ASSIGN(auto record, std::move(*kept));
    log::info("Updated transcription {}: {} characters", record_id, unicode::code_point_count(record->text));
    return std::move(*record);
  }
  return change_record(
      record_id, std::nullopt,
      [&](TranscriptionRecord& record, StoreEdit& edit, const fs::path& path) -> Result<TranscriptionRecord> {
        // Written straight into the edit's record, with no trial copy, because this change has no
        // way to be refused.
        write_outcome(record, outcome, true);
        TranscriptionRecord copy = record;
        DOVIZE_TRY(edit.save(path));
        log::info("Updated transcription {}: {} characters", record_id, unicode::code_point_count(copy.text));
        return copy;
      });
}

Result<TranscriptionRecord> save_error_record(std::span<const std::int16_t> samples, std::string_view error,
                                              std::optional<FocusInfo> focus_info) {
  DOVIZE_TRY_ASSIGN(auto data_dir, config_dir());
  DOVIZE_TRY_ASSIGN(auto dir, ensure_recordings_dir(data_dir));
  // The id, the time and the conversion come before the write, so a failure in one of them leaves
  // no WAV behind.
  const std::string id = config::new_uuid_v4();
  DOVIZE_TRY_ASSIGN(auto timestamp, now_seconds());
  auto wav = audio::samples_to_wav(samples, 48000);
  if (!wav.ok()) return err("Failed to convert audio to WAV: " + wav.error());
  const std::string name = plain_wav_name(id);
  // Used only for its clean-up of the file. Its id, timestamp and relative path stay unset, and
  // the record below is filled from the locals instead.
  SavedAudio saved;
  saved.file = dir / name;
  if (auto written = write_recording_durably(saved.file, *wav); !written.ok()) {
    saved.file.clear();
    return err("Failed to save audio file: " + written.error());
  }

  std::lock_guard lock(transcription_store_lock());
  const fs::path path = transcriptions_path(data_dir);
  TranscriptionRecord record;
  record.id = id;
  // The visible text gets the failure prefix, while error_message further down keeps the error
  // exactly as it was passed.
  record.text = ensure_transcription_failed_prefix(error);
  record.timestamp = timestamp;
  record.audio_file = recording_relative_path(name);
  record.duration_ms = samples_duration_ms(samples.size());
  record.status = "error";
  record.error_message = std::string(error);
  record.focus_info = std::move(focus_info);
  record.record_type = "voice_input";
  DOVIZE_TRY(save_in_front(path, record));
  saved.named();
  log::info("[Transcription] Saved error record");
  return record;
}

}  // namespace dovize::history
