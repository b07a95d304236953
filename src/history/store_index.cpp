/*
 * Counts a history's records into a StoreIndex and keeps that index in a derived file beside the
 * document, so that a reader can have the counts without parsing the history. Counting goes record
 * by record through one function, and the counts of two stretches of records can be joined. A
 * write, at once or scheduled, stores the document's name and stamp with the counts. A read gives
 * the index back only while the document still has that name and stamp, and otherwise none, which
 * leaves the caller to count again.
 */
#include "history/store_index.hpp"

#include "core/json/record.hpp"
#include "history/recordings.hpp"

namespace dovize::history {

namespace fs = std::filesystem;

namespace {

// An index is a few numbers and one id per voice-assistant record: anything
// much longer is not one.
constexpr std::uintmax_t kMaxIndexBytes = std::uintmax_t{64} << 20;

}  // namespace

// The status and record type given here add nothing to the processing counts; sample_store changes
// them on its copies to reach those.
TranscriptionRecord sample_transcription_record() {
  TranscriptionRecord r;
  r.id = "sample";
  r.text = "t";
  r.original_text = "o";
  r.normalized_text = "n";
  r.ai_corrected_text = "c";
  r.ai_token_usage = TokenUsage{1, 2, 3, 0.5};
  r.ai_duration_ms = 4;
  r.ai_model = "m";
  r.asr_provider = "p";
  r.asr_model = "a";
  r.asr_duration_ms = 5;
  r.timestamp = 6;
  r.audio_file = "recordings/sample.wav";
  r.duration_ms = 3;
  r.status = "success";
  r.error_message = "e";
  FocusInfo focus;
  focus.app_name = "app";
  focus.app_bundle_id = "b";
  focus.app_executable = "/x";
  focus.app_pid = 8;
  focus.window_id = 9;
  focus.window_class = "w";
  focus.window_title = "title";
  r.focus_info = focus;
  r.record_type = "voice_input";
  r.voice_instruction = "v";
  r.screenshot_path = "s.png";
  r.screenshot_paths = {"s.png"};
  r.agent_run_id = "run_1_ab";
  r.output_summary = TranscriptionOutputSummary{1, 2, "d", "a", "v", "available"};
  return r;
}

namespace {

// The history a sample index is made of: a record of each kind it counts.
TranscriptionStore sample_store() {
  // Counted, these four records give one processing record of each type and a total duration of 3
  // + 7 + 3 = 13: the failed record's 11 is left out. The differing durations make a change in
  // what is summed show in the sample's text.
  TranscriptionStore store;
  TranscriptionRecord assistant = sample_transcription_record();
  assistant.record_type = "voice_assistant";
  assistant.status = "processing";
  TranscriptionRecord input = sample_transcription_record();
  input.status = "processing";
  input.duration_ms = 7;
  TranscriptionRecord failed = sample_transcription_record();
  failed.status = "error";
  failed.duration_ms = 11;
  store.records = {assistant, input, failed, sample_transcription_record()};
  return store;
}

}  // namespace

const json::Record<StoreIndex>& describe_json(json::Tag<StoreIndex>) {
  using S = StoreIndex;
  // The `document` stamp is not a field here: it travels as the derived file's source entry, and
  // current_store_index puts it back.
  static const json::Record<S> record{"StoreIndex",
                                      json::field("records", &S::records),
                                      json::field("processing_voice_assistant", &S::processing_voice_assistant),
                                      json::field("processing_voice_input", &S::processing_voice_input),
                                      json::field("total_duration_ms", &S::total_duration_ms),
                                      json::field("audio_files", &S::audio_files),
                                      json::field("available_output_ids", &S::available_output_ids),
                                      json::field("version", &S::version),
                                      json::field("records_begin", &S::records_begin),
                                      json::field("records_end", &S::records_end)};
  return record;
}

const derived::Form& store_index_form() {
  // Made once, on the first call. The key is taken from the text of a counted sample, so a change
  // to the fields or to the counting rules that alters this text reaches the key without a number
  // to raise by hand.
  static const derived::Form form = [] {
    // store_index_of does not set where the records lie, so the sample gets places of its own.
    StoreIndex sample = store_index_of(sample_store(), FileStamp{});
    sample.records_begin = 1;
    sample.records_end = 2;
    return derived::Form{"transcriptions.index", derived::form_key("transcriptions.index", json::to_text(sample))};
  }();
  return form;
}

// `stamp` has to be that of the document holding exactly these records, since a later read trusts
// the counts on its word alone.
StoreIndex store_index_of(const TranscriptionStore& store, const FileStamp& stamp) {
  StoreIndex index;
  index.document = stamp;
  index.version = store.version;
  for (const auto& r : store.records) count_in_store_index(index, r);
  return index;
}

// Only adds to what `index` holds, so records can be counted in one at a time.
void count_in_store_index(StoreIndex& index, const TranscriptionRecord& r) {
  ++index.records;
  if (r.status == "processing") {
    if (r.record_type == "voice_assistant") ++index.processing_voice_assistant;
    if (r.record_type == "voice_input") ++index.processing_voice_input;
  }
  // A record still processing counts with its duration; only "error" is left out.
  if (r.status != "error") index.total_duration_ms += r.duration_ms;
  // Counts records, not distinct files: two records naming the same recording add two.
  if (r.audio_file.starts_with(kRecordingsPrefix)) ++index.audio_files;
  if (r.output_summary && r.output_summary->detail_state == "available") index.available_output_ids.push_back(r.id);
}

// Uses the index's own counting so that both totals follow one rule; the pointers must not be
// null.
TranscriptionTotals transcription_totals_of(const std::vector<const TranscriptionRecord*>& records) {
  StoreIndex index;
  for (const TranscriptionRecord* r : records) count_in_store_index(index, *r);
  return TranscriptionTotals{index.total_duration_ms};
}

// `later` must cover records that follow those of `index`, which keeps the ids in record order,
// and must be another object, as a vector cannot insert a range of itself. The stamp, version and
// record places of `index` stay as they were, for the caller to bring up to date.
void append_store_index(StoreIndex& index, const StoreIndex& later) {
  index.records += later.records;
  index.processing_voice_assistant += later.processing_voice_assistant;
  index.processing_voice_input += later.processing_voice_input;
  index.total_duration_ms += later.total_duration_ms;
  index.audio_files += later.audio_files;
  index.available_output_ids.insert(index.available_output_ids.end(), later.available_output_ids.begin(),
                                    later.available_output_ids.end());
}

// The name is fixed, so documents in one folder share an index file; the source name stored in it
// tells whose it is.
fs::path store_index_path(const fs::path& document) { return document.parent_path() / kStoreIndexFileName; }

Status write_store_index(const fs::path& document, const StoreIndex& index) {
  const std::string text = json::to_text(index);
  const std::string_view body[] = {text};
  return derived::write_derived_file(store_index_path(document), store_index_form(),
                                     {{document.filename().string(), index.document}}, body);
}

// The job owns copies of the path and index, as it may run after the caller's are gone. Its status
// is dropped, so a failed write is not reported.
void write_store_index_later(const fs::path& document, StoreIndex index) {
  derived::LaterWriter::schedule(store_index_path(document), std::chrono::milliseconds(0),
                                 [document, index = std::move(index)] { (void)write_store_index(document, index); });
}

void wait_for_store_index_writes() { derived::LaterWriter::flush(); }

void wait_for_store_index_write(const fs::path& document) { derived::LaterWriter::flush(store_index_path(document)); }

std::optional<StoreIndex> current_store_index(const fs::path& document) {
  const auto stamp = file_stamp(document);
  // Without a settled stamp the index file is not even opened.
  if (!stamp || !file_stamp_settled(*stamp)) return std::nullopt;
  auto kept = derived::read_derived_file(store_index_path(document), store_index_form(), document.parent_path(),
                                         kMaxIndexBytes);
  // The index must name this document as its single source, with the stamp just taken.
  if (!kept || kept->sources.size() != 1 || kept->sources.front().name != document.filename().string() ||
      kept->sources.front().stamp != stamp)
    return std::nullopt;
  auto index = json::from_text<StoreIndex>(kept->body);
  if (!index.ok()) return std::nullopt;
  index->document = *stamp;
  return std::move(*index);
}

}  // namespace dovize::history
