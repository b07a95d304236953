// The record writers: names, durations, fields, the once-only finalisation
// and the failures that leave the document alone.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <map>
#include <regex>

#include "core/atomic_file.hpp"
#include "core/atomic_file_writer.hpp"
#include "history/commands.hpp"
#include "history/record_files.hpp"
#include "history/recordings.hpp"
#include "history/store.hpp"
#include "history/writers.hpp"
#include "support/temp_dir.hpp"

namespace dovize::history {
namespace {

namespace fs = std::filesystem;

// Expects the relative form stored in a record. The check does not stop the caller, and a string
// shorter than the 11 characters of the prefix would make substr throw.
std::string file_name_of(const std::string& audio_file) {
  EXPECT_TRUE(audio_file.starts_with("recordings/")) << audio_file;
  return audio_file.substr(std::string("recordings/").size());
}

// Leaves each other field at its default. That matters to the callers, because finalising and
// updating treat an absent field as a value to clear, with the exceptions tested below.
RecordOutcome outcome_of(const std::string& text, const std::string& status) {
  RecordOutcome o;
  o.text = text;
  o.status = status;
  return o;
}

// The smallest request for a save: a text and nothing else, so the writer's own defaults show in
// the record.
NewTranscription new_text(const std::string& text) {
  NewTranscription n;
  n.text = text;
  return n;
}

// The mask drops the file type and keeps the permission bits. The struct starts zeroed, so after a
// failed stat the result is 0 and not a random mode.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// A recording takes 44 bytes of header and then 96 bytes for each millisecond, which is 48 samples
// of two bytes. Both functions round down.
TEST(RecordingNames, DurationsFromBytesAndSamples) {
  // A size below the header must give 0; an unsigned subtraction without that check would wrap
  // around to a huge duration.
  EXPECT_EQ(wav_duration_ms(0), 0u);
  EXPECT_EQ(wav_duration_ms(44), 0u);
  // 138 - 44 = 94 bytes, two short of a millisecond. The next line has the full 96.
  EXPECT_EQ(wav_duration_ms(138), 0u);
  EXPECT_EQ(wav_duration_ms(140), 1u);
  EXPECT_EQ(wav_duration_ms(44 + 96000), 1000u);
  // 28,800,000 / 96 = 300,000 ms, five minutes. The same length in samples follows: 14,400,000 /
  // 48.
  EXPECT_EQ(wav_duration_ms(28'800'044), 300000u);
  EXPECT_EQ(samples_duration_ms(14'400'000), 300000u);
  EXPECT_EQ(samples_duration_ms(47), 0u);
  EXPECT_EQ(samples_duration_ms(48), 1u);
}

// Follows one dictation from its pending record through the first and a second finalisation to a
// later update of the text.
TEST(RecordWriters, CreateFinaliseAndTheOnceOnlyRule) {
  // Has to stand before any writer is called: the writers here take no path, and the files are
  // then looked up under this home.
  testing::IsolatedHome home;
  // One second of sound by its size, 96,000 / 96 = 1000 ms. The bytes are all 7 and form no valid
  // header, so the duration can only come from the length.
  const std::vector<std::uint8_t> wav(44 + 96000, 7);
  FocusInfo focus{"code", std::nullopt, "/usr/bin/code", 42u, std::nullopt, std::nullopt, std::nullopt};
  auto created = create_voice_input_processing_record(wav, "local", "sensevoice", focus);
  ASSERT_TRUE(created.ok()) << created.error();
  const auto& r = *created;
  EXPECT_TRUE(std::regex_match(file_name_of(r.audio_file), std::regex(R"(^\d+_[0-9a-f-]{36}\.wav$)")));
  // The name is built from the record's own timestamp and id, so a recording can be matched to its
  // record without the document.
  EXPECT_EQ(file_name_of(r.audio_file), std::to_string(r.timestamp) + "_" + r.id + ".wav");
  EXPECT_EQ(r.text, "Transcribing...");
  EXPECT_EQ(r.status, "processing");
  EXPECT_EQ(r.duration_ms, 1000u);
  EXPECT_EQ(r.focus_info, focus);
  const fs::path data = home.data_dir();
  EXPECT_EQ(read_file(data / r.audio_file)->size(), wav.size());
  // Audio and texts are private: files may be read and written by their owner only, and the folder
  // opened by nobody else.
  EXPECT_EQ(mode_of(data / r.audio_file), 0600u);
  EXPECT_EQ(mode_of(data / "recordings"), 0700u);
  EXPECT_EQ(mode_of(data / "transcriptions.json"), 0600u);
  auto store = read_transcription_store(data / "transcriptions.json");
  ASSERT_TRUE(store.ok());
  ASSERT_EQ(store->records.size(), 1u);
  // The returned record equals the one read back, so nothing is lost or altered by writing it.
  EXPECT_EQ(store->records[0], r);

  // Finalising without a provider keeps the stored one; absent fields clear.
  RecordOutcome outcome = outcome_of("hello", "success");
  // Set only for the finalisation. The update further down leaves it out and thereby clears it.
  outcome.original_text = "hello.";
  auto finalized = finalize_voice_input_record(r.id, outcome);
  ASSERT_TRUE(finalized.ok()) << finalized.error();
  ASSERT_TRUE(finalized->has_value());
  // The outcome names no provider or model, and the values from the creation stay.
  EXPECT_EQ((*finalized)->asr_provider, "local");
  EXPECT_EQ((*finalized)->asr_model, "sensevoice");
  EXPECT_EQ((*finalized)->text, "hello");
  EXPECT_EQ((*finalized)->original_text, "hello.");
  // Keeps the exact bytes, so that the second call can be shown to leave the document as it is.
  const std::string after_first = *read_file(data / "transcriptions.json");

  // The second finalisation writes nothing and returns nothing.
  auto again = finalize_voice_input_record(r.id, outcome_of("other", "error"));
  ASSERT_TRUE(again.ok());
  // A record that is already final gives success with an empty result. Callers must look at the
  // value and not only at ok().
  EXPECT_FALSE(again->has_value());
  EXPECT_EQ(*read_file(data / "transcriptions.json"), after_first);

  // Updating without a provider clears it, whatever the status.
  auto updated = update_transcription_text(r.id, outcome_of("new", "empty"));
  ASSERT_TRUE(updated.ok()) << updated.error();
  // Differs from finalising: here an absent provider overwrites the stored one. The two calls are
  // not interchangeable for a caller that leaves the field out.
  EXPECT_FALSE(updated->asr_provider.has_value());
  EXPECT_FALSE(updated->original_text.has_value());
  // Creation time, audio file and focus belong to the recording, so an update of the text does not
  // touch them.
  EXPECT_EQ(updated->timestamp, r.timestamp);
  EXPECT_EQ(updated->audio_file, r.audio_file);
  EXPECT_EQ(updated->focus_info, focus);

  auto unknown = update_transcription_text("nope", outcome);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "Record not found: nope");
}

// Covers a missing document, a record of another type and two records with the same id.
TEST(RecordWriters, FinaliseRefusals) {
  testing::IsolatedHome home;
  const fs::path data = home.data_dir();
  RecordOutcome outcome = outcome_of("x", "success");
  // No document: nothing is created.
  auto none = finalize_voice_input_record("a", outcome);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "Transcriptions file not found");
  auto none2 = update_transcription_text("a", outcome);
  ASSERT_FALSE(none2.ok());
  EXPECT_EQ(none2.error(), "Transcriptions file not found");
  // A refused call must not leave an empty document behind, which would turn "file not found" into
  // "record not found" at the next attempt.
  EXPECT_FALSE(fs::exists(data / "transcriptions.json"));

  TranscriptionStore store;
  // Still processing like the others, so its type is the only reason for the refusal.
  TranscriptionRecord assistant;
  assistant.id = "va";
  assistant.status = "processing";
  assistant.record_type = "voice_assistant";
  TranscriptionRecord first, second;
  first.id = second.id = "dup";
  first.status = second.status = "processing";
  first.text = "front";
  second.text = "back";
  // The order matters: the two records with id "dup" differ only in text, and the check below goes
  // by their positions 1 and 2.
  store.records = {assistant, first, second};
  fs::create_directories(data);
  ASSERT_TRUE(write_transcription_store(data / "transcriptions.json", store).ok());
  auto refused = finalize_voice_input_record("va", outcome);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Record is not a voice_input: va");
  auto front = finalize_voice_input_record("dup", outcome);
  ASSERT_TRUE(front.ok() && front->has_value());
  auto now = read_transcription_store(data / "transcriptions.json");
  EXPECT_EQ(now->records[1].status, "success");
  // Only the first match is finalised; the second keeps waiting.
  EXPECT_EQ(now->records[2].status, "processing");
}

// Compares a normal save with the record of a failed take, which differ in file name, text and
// status.
TEST(RecordWriters, SaveAndErrorRecords) {
  testing::IsolatedHome home;
  const fs::path data = home.data_dir();
  fs::create_directories(data / "agent_runs");
  // A stored agent run whose user message names two images. The record saved with this run id
  // takes its list of screenshots from here.
  std::ofstream(data / "agent_runs/run_1_ab.json")
      << R"({"run_id":"run_1_ab","created_at":"2026-01-01T00:00:00+00:00","model":"m","provider":"p","iterations":0,)"
         R"("usage":{"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,"tool_calls":0,"tool_duration_ms":0,)"
         R"("llm_calls":0,"retries":0},"messages":[{"role":"user","images":["screenshots/a.jpg","screenshots/b.jpg"]}]})";
  NewTranscription request;
  request.text = "héllo";
  request.asr_provider = "soniox";
  // The leading blank stays in screenshot_path as it was given, while the list holds
  // "screenshots/a.jpg" once and without it. Treated as another file, it would add a third entry.
  request.screenshot_path = " screenshots/a.jpg";
  request.agent_run_id = "run_1_ab";
  request.ai_token_usage = TokenUsage{1, 2, 3, 0.5};
  // 140 - 44 = 96 bytes, exactly one millisecond.
  const std::vector<std::uint8_t> wav(140, 1);
  auto saved = save_transcription_record(request, wav);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_TRUE(std::regex_match(file_name_of(saved->audio_file), std::regex(R"(^\d+_[0-9a-f-]{36}\.wav$)")));
  EXPECT_NE(saved->audio_file.find(saved->id), std::string::npos);
  EXPECT_EQ(saved->status, "success");
  EXPECT_EQ(saved->record_type, "voice_input");
  EXPECT_EQ(saved->duration_ms, 1u);
  EXPECT_EQ(saved->screenshot_paths, (std::vector<std::string>{"screenshots/a.jpg", "screenshots/b.jpg"}));
  EXPECT_EQ(saved->screenshot_path, " screenshots/a.jpg");

  // Five minutes of samples, so that the duration and the size of the written file are checked at
  // a realistic length.
  std::vector<std::int16_t> samples(14'400'000, 3);
  auto error = save_error_record(samples, "  Network down ", std::nullopt);
  ASSERT_TRUE(error.ok()) << error.error();
  // Unlike the other writers, this one names the file by id alone, without a timestamp, so code
  // that takes file names apart has to accept both forms.
  EXPECT_TRUE(std::regex_match(file_name_of(error->audio_file), std::regex(R"(^[0-9a-f-]{36}\.wav$)")));
  EXPECT_EQ(file_name_of(error->audio_file), error->id + ".wav");
  EXPECT_EQ(error->duration_ms, 300000u);
  // The message is trimmed for the text that is shown, while error_message keeps it with its
  // blanks.
  EXPECT_EQ(error->text, "Transcription failed: Network down");
  EXPECT_EQ(error->error_message, "  Network down ");
  EXPECT_EQ(error->status, "error");
  auto wav_bytes = read_file(data / error->audio_file);
  // A header of 44 bytes and two bytes for each sample, 28,800,044 in all. The caller passes bare
  // samples, so the writer has to add the header itself.
  EXPECT_EQ(wav_bytes->size(), 44u + 2u * samples.size());
  EXPECT_EQ(wav_bytes->substr(0, 4), "RIFF");
  EXPECT_EQ(mode_of(data / error->audio_file), 0600u);

  auto store = read_transcription_store(data / "transcriptions.json");
  ASSERT_EQ(store->records.size(), 2u);
  EXPECT_EQ(store->records[0].id, error->id);  // newest first
  EXPECT_EQ(store->records[1].id, saved->id);
}

// How many times each record id stands in the document, which must parse.
std::map<std::string, int> ids_in(const fs::path& doc) {
  std::map<std::string, int> ids;
  auto text = read_file(doc);
  EXPECT_TRUE(text.ok());
  // If the file could not be read, an empty text is parsed instead. The result is then an empty
  // map, and the comparison in the calling test fails too instead of passing on old data.
  auto store = parse_transcription_store(text.ok() ? *text : std::string());
  EXPECT_TRUE(store.ok()) << store.error();
  if (store.ok())
    for (const auto& r : store->records) ++ids[r.id];
  return ids;
}

// Another program that takes no lock (an older version, a copy on another
// machine) puts its own save, made on what the name holds, in place at a
// held moment of this process's save: right after the rename, or between
// the swap and the put-back, with the file taken out of place changed in
// place as well. Each save answered ok is in the document once, so is the
// other program's record, and the document parses.
TEST(RecordWriters, AnotherProgramsSaveAtAHeldMomentLosesNoAnsweredRecord) {
  // Each moment gets a fresh home, so records from the first pass cannot hide a loss in the
  // second.
  for (const ReplaceMoment moment : {ReplaceMoment::placed, ReplaceMoment::swapped}) {
    SCOPED_TRACE(moment == ReplaceMoment::placed ? "right after the rename" : "between the swap and the put-back");
    testing::IsolatedHome home;
    const fs::path doc = home.data_dir() / "transcriptions.json";
    const std::vector<std::uint8_t> wav(140, 1);
    auto first = save_transcription_record(new_text("first"), wav);
    ASSERT_TRUE(first.ok()) << first.error();
    // Also checked after the save: if the hook were never reached, the test would otherwise pass
    // without having tested anything.
    bool acted = false;
    set_replace_moment_hook([&](ReplaceMoment at, const fs::path& target) {
      // The hook may be called at several moments and again when the save is retried. Only the
      // first call at the chosen moment acts, or the other program would write its record more
      // than once.
      if (acted || at != moment) return;
      acted = true;
      // Appends a blank to the temporary file beside the document. The JSON still parses, but the
      // file is no longer what it was when it was swapped out.
      if (moment == ReplaceMoment::swapped)
        for (const auto& e : fs::directory_iterator(target.parent_path()))
          if (is_atomic_temp_name(e.path().filename().string())) std::ofstream(e.path(), std::ios::app) << ' ';
      auto theirs = parse_transcription_store(*read_file(target));
      // A failed assertion inside the lambda leaves only the lambda. The counts at the end then
      // show that "theirs" is missing.
      ASSERT_TRUE(theirs.ok()) << theirs.error();
      // Copies an existing record and changes id and text, so the other fields are sure to be
      // valid. The first save above guarantees that there is one to copy.
      TranscriptionRecord r = theirs->records.front();
      r.id = "theirs";
      r.text = "their take";
      theirs->records.push_front(r);
      // The stream is a temporary, closed at the end of the statement, so the file is complete
      // before the rename puts it in place.
      std::ofstream(target.parent_path() / "other.tmp") << store_file_text(*theirs);
      fs::rename(target.parent_path() / "other.tmp", target);
    });
    auto second = save_transcription_record(new_text("second"), wav);
    // The hook refers to local variables of this pass and would act on later saves, so it is taken
    // out before anything else is saved or checked.
    set_replace_moment_hook({});
    ASSERT_TRUE(acted);
    EXPECT_TRUE(second.ok()) << second.error();
    auto third = save_transcription_record(new_text("third"), wav);
    ASSERT_TRUE(third.ok()) << third.error();
    const auto ids = ids_in(doc);
    // Comparing the whole map finds both kinds of damage: a lost record is absent, and one merged
    // in twice has the count 2.
    EXPECT_EQ(ids, (std::map<std::string, int>{{first->id, 1}, {second->id, 1}, {third->id, 1}, {"theirs", 1}}));
  }
}

// A delete whose document write fails keeps the record with its WAV and
// screenshot, and leaves no list of files to remove (whether the list could
// be written or not); once the document without it is in place, they go.
TEST(RecordWriters, ADeleteThatCannotWriteTheDocumentKeepsTheRecordAndItsFiles) {
  // Makes writes fail through a limit on the file size, which needs no special rights and no
  // change to the folder.
  testing::IsolatedHome home;
  const fs::path data = home.data_dir();
  fs::create_directories(data / "screenshots");
  std::ofstream(data / "screenshots/shot.jpg") << "jpeg";
  // The long text keeps the document above 200 bytes even after the other record is taken out. A
  // shorter one could fit below the limit of 100, and the delete would succeed.
  auto other = save_transcription_record(new_text(std::string(200, 'o')), std::vector<std::uint8_t>(140, 1));
  ASSERT_TRUE(other.ok()) << other.error();
  NewTranscription request = new_text("keep me");
  request.screenshot_path = "screenshots/shot.jpg";
  auto saved = save_transcription_record(request, std::vector<std::uint8_t>(140, 1));
  ASSERT_TRUE(saved.ok()) << saved.error();
  const fs::path wav = data / saved->audio_file;
  ASSERT_TRUE(fs::exists(wav));
  // The expected state after each refused call: both records, each of them once.
  const std::map<std::string, int> both = {{saved->id, 1}, {other->id, 1}};
  // Files past a few bytes cannot be written: neither the list nor the
  // document (without the record, past 200 bytes still) nor an empty one;
  // up to 100 bytes, the list can be and the document cannot.
  for (const rlim_t limit : {rlim_t{8}, rlim_t{100}}) {
    SCOPED_TRACE("files up to " + std::to_string(limit) + " bytes");
    // Writing past the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets
    // the write fail with an error that the code under test can handle.
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // Only the soft limit is lowered. The hard one stays, so an unprivileged process may raise the
    // limit again afterwards.
    rlimit small = old_limit;
    small.rlim_cur = limit;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The results are stored and checked later. While the limit holds, a test report that goes to
    // a file could not be written either.
    const Status refused = delete_transcription_in(data, saved->id);
    // An empty document is as short as the list.
    const std::optional<Status> cleared =
        limit == 8 ? std::optional<Status>(clear_transcriptions_in(data)) : std::nullopt;
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(refused.ok());
    // With the limit of 100 an empty document could be written and clearing would succeed, so it
    // is not tried there and the empty optional passes.
    EXPECT_TRUE(!cleared || !cleared->ok());
    EXPECT_EQ(ids_in(data / "transcriptions.json"), both);
    EXPECT_TRUE(fs::exists(wav));
    EXPECT_TRUE(fs::exists(data / "screenshots/shot.jpg"));
    // A list left behind would name files that a record still in the document needs, and a later
    // clean-up could remove them.
    EXPECT_FALSE(fs::exists(data / kRecordFilesListName));
  }

  // The limit is back to normal, so this is the same call as before and shows that the refusals
  // left nothing in its way.
  ASSERT_TRUE(delete_transcription_in(data, saved->id).ok());
  // The list only bridges the time between the new document and the removal of the files, so it is
  // gone when the call returns.
  EXPECT_FALSE(fs::exists(data / kRecordFilesListName));
  EXPECT_EQ(ids_in(data / "transcriptions.json"), (std::map<std::string, int>{{other->id, 1}}));
  EXPECT_FALSE(fs::exists(wav));
  // The screenshot belongs to the deleted record alone. The other record stays with its own audio.
  EXPECT_FALSE(fs::exists(data / "screenshots/shot.jpg"));
}

// A document that does not parse is kept aside and the save goes on; one
// that cannot be read at all keeps its place, and the save's audio goes with
// the record that could not be written.
TEST(RecordWriters, ADamagedDocumentIsKeptAsideAndAnUnreadableOneKeepsNoAudio) {
  testing::IsolatedHome home;
  const fs::path data = home.data_dir();
  fs::create_directories(data);
  // Valid JSON, but not a valid document, so it takes the path for a damaged one.
  std::ofstream(data / "transcriptions.json") << "{}";
  // 44 bytes are a header without sound, which is accepted and gives a duration of 0.
  auto saved = save_transcription_record(new_text("t"), std::vector<std::uint8_t>(44));
  ASSERT_TRUE(saved.ok()) << saved.error();
  // The new document starts from nothing and holds just the record of this save.
  EXPECT_EQ(read_transcription_store(data / "transcriptions.json")->records.size(), 1u);
  std::size_t aside = 0;
  for (const auto& e : fs::directory_iterator(data))
    if (e.path().filename().string().starts_with("transcriptions.broken-")) {
      // The old bytes are set aside unchanged, so whatever was in them can still be recovered by
      // hand.
      EXPECT_EQ(*read_file(e.path()), "{}");
      ++aside;
    }
  // Exactly one copy: the damaged document is set aside once and not again by a later step of the
  // same save.
  EXPECT_EQ(aside, 1u);
  EXPECT_EQ(std::distance(fs::directory_iterator(data / "recordings"), fs::directory_iterator()), 1);

  // Removes the audio of the first part, so that the folder can be checked for being empty at the
  // end.
  fs::remove_all(data / "recordings");
  fs::remove(data / "transcriptions.json");
  // A directory under the document's name cannot be read as a file, even by a user for whom
  // permissions do not count.
  fs::create_directories(data / "transcriptions.json");
  auto refused = save_transcription_record(new_text("t"), std::vector<std::uint8_t>(44));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().starts_with("Failed to read transcriptions: ")) << refused.error();
  auto error = save_error_record(std::vector<std::int16_t>(10, 1), "x", std::nullopt);
  ASSERT_FALSE(error.ok());
  // Both writers have put their audio on disk before the document failed and have to take it back,
  // or it would lie there with no record naming it. The folder itself exists, otherwise is_empty
  // would throw.
  EXPECT_TRUE(fs::is_empty(data / "recordings"));
  // What stood in the document's place is neither replaced nor written into.
  EXPECT_TRUE(fs::is_empty(data / "transcriptions.json"));
}

// The assistant's record is pending in two ways: its status is "processing", and its output
// summary already exists with the delivery still open.
TEST(RecordWriters, AssistantPendingRecord) {
  testing::IsolatedHome home;
  const fs::path data = home.data_dir();
  // 48,000 bytes of sound / 96 = 500 ms.
  const std::vector<std::uint8_t> wav(48'044, 3);
  auto first = create_voice_assistant_processing_record(wav, "ZI Vavev", "local", "sensevoice", 420, std::nullopt);
  ASSERT_TRUE(first.ok()) << first.error();
  const auto& r = *first;
  EXPECT_EQ(r.duration_ms, 500u);
  EXPECT_EQ(r.audio_file, "recordings/" + std::to_string(r.timestamp) + "_" + r.id + ".wav");
  // The request is part of the text shown while waiting, where a dictation has a fixed text.
  EXPECT_EQ(r.text, "ZI Vavev is processing...");
  EXPECT_EQ(r.status, "processing");
  EXPECT_EQ(r.record_type, "voice_assistant");
  EXPECT_EQ(r.voice_instruction, "ZI Vavev");
  EXPECT_EQ(r.asr_duration_ms, 420u);
  EXPECT_TRUE(r.screenshot_paths.empty());
  ASSERT_TRUE(r.output_summary);
  // A summary is present from the start, so readers of a pending record find delivery values
  // instead of a gap.
  EXPECT_EQ(*r.output_summary, default_delivery_status());
  EXPECT_EQ(r.output_summary->text_delivery, "pending");
  EXPECT_EQ(r.output_summary->send_verification, "unknown");
  EXPECT_FALSE(r.original_text || r.ai_model || r.error_message || r.agent_run_id);
  // Without a document before, it is the only record; the record's JSON keys
  // keep their order.
  auto store = read_transcription_store(data / "transcriptions.json");
  ASSERT_TRUE(store.ok());
  ASSERT_EQ(store->records.size(), 1u);
  // Checks that the two keys stand next to each other in this order, so a field written between
  // them would be noticed.
  EXPECT_NE(record_compact_text(r).find(R"("voice_instruction":"ZI Vavev","output_summary":{"schema_version":1,)"),
            std::string::npos)
      << record_compact_text(r);

  // A second one at once: its own file, first in the list.
  auto second = create_voice_assistant_processing_record(wav, "open mail", std::nullopt, std::nullopt, 0, std::nullopt);
  ASSERT_TRUE(second.ok());
  // Both takes may fall into the same millisecond and so share a timestamp. The id in the name
  // still keeps the files apart.
  EXPECT_NE(second->audio_file, r.audio_file);
  store = read_transcription_store(data / "transcriptions.json");
  ASSERT_EQ(store->records.size(), 2u);
  EXPECT_EQ(store->records[0].id, second->id);
  EXPECT_TRUE(fs::exists(data / second->audio_file));

  // An unreadable document: no record, and its audio does not stay.
  fs::remove(data / "transcriptions.json");
  fs::create_directories(data / "transcriptions.json");
  auto failed = create_voice_assistant_processing_record(wav, "x", std::nullopt, std::nullopt, 0, std::nullopt);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().starts_with("Failed to read transcriptions: ")) << failed.error();
  // The two files belong to the records made above. A third would be the audio of the take that
  // could not be recorded.
  EXPECT_EQ(std::distance(fs::directory_iterator(data / "recordings"), fs::directory_iterator()), 2);
  auto input = create_voice_input_processing_record(wav, std::nullopt, std::nullopt, std::nullopt);
  // The dictation writer shares the rule: no record, no audio left.
  ASSERT_FALSE(input.ok());
  EXPECT_EQ(std::distance(fs::directory_iterator(data / "recordings"), fs::directory_iterator()), 2);
}

// A take's records written at its stop, before the text is known: the
// dictation's holds the reason a later start settles it by; the assistant's
// has no request until it is recognised, then takes it in place, keys in
// their order.
TEST(RecordWriters, RecordsWrittenAtTheStop) {
  testing::IsolatedHome home;
  const fs::path data = home.data_dir();
  const std::vector<std::uint8_t> wav(48'044, 3);
  // The reason is passed at creation, so it is already on disk if the program ends before the text
  // is known.
  auto dictation = create_voice_input_processing_record(wav, "local", "sensevoice", std::nullopt,
                                                        std::string(kRecognitionInterrupted));
  ASSERT_TRUE(dictation.ok()) << dictation.error();
  EXPECT_EQ(dictation->status, "processing");
  EXPECT_EQ(dictation->text, "Transcribing...");
  // The error message is set while the status is still "processing", so its presence alone does
  // not mean that the take has failed.
  EXPECT_EQ(dictation->error_message, "The program ended before the recording was transcribed");

  auto early =
      create_voice_assistant_processing_record(wav, std::nullopt, "local", "sensevoice", std::nullopt, std::nullopt);
  ASSERT_TRUE(early.ok()) << early.error();
  EXPECT_FALSE(early->voice_instruction || early->asr_duration_ms);
  const std::string written = record_compact_text(*early);
  // An unknown value is left out of the JSON altogether, not written as null.
  EXPECT_EQ(written.find("voice_instruction"), std::string::npos) << written;
  EXPECT_EQ(written.find("asr_duration_ms"), std::string::npos) << written;

  // Provider and model are passed as absent and the stored ones stay, as when finalising and
  // unlike an update of the text.
  auto described = describe_voice_assistant_request(early->id, "open mail", std::nullopt, std::nullopt, 420);
  ASSERT_TRUE(described.ok()) << described.error();
  EXPECT_EQ(described->voice_instruction, "open mail");
  EXPECT_EQ(described->asr_duration_ms, 420u);
  EXPECT_EQ(described->asr_provider, "local");
  EXPECT_EQ(described->audio_file, early->audio_file);
  // The duration was added later but stands between the model and the timestamp: keys follow a
  // fixed order, not the order in which they were set.
  EXPECT_NE(record_compact_text(*described).find(R"("asr_model":"sensevoice","asr_duration_ms":420,"timestamp":)"),
            std::string::npos)
      << record_compact_text(*described);
  auto store = read_transcription_store(data / "transcriptions.json");
  ASSERT_TRUE(store.ok());
  ASSERT_EQ(store->records.size(), 2u);
  // The request was put into the existing record. There are still two, and the newer one is first.
  EXPECT_EQ(store->records[0], *described);

  // Only a voice-assistant record still waiting takes a request.
  auto input = describe_voice_assistant_request(dictation->id, "x", std::nullopt, std::nullopt, 1);
  ASSERT_FALSE(input.ok());
  EXPECT_EQ(input.error(), "Record is not a voice_assistant: " + dictation->id);
  EXPECT_EQ(describe_voice_assistant_request("nope", "x", std::nullopt, std::nullopt, 1).error(),
            "Record not found: nope");
  // Gives the record a final status, after which the same call has to be refused.
  ASSERT_TRUE(update_transcription_text(early->id, outcome_of("done", "success")).ok());
  auto final_already = describe_voice_assistant_request(early->id, "x", std::nullopt, std::nullopt, 1);
  ASSERT_FALSE(final_already.ok());
  // The message names the stored status, so a caller can see how the record ended. The refusal
  // keeps a late recognition result from changing a finished record.
  EXPECT_EQ(final_already.error(), "Voice assistant record " + early->id + " is already finalized as success");
}

}  // namespace
}  // namespace dovize::history
