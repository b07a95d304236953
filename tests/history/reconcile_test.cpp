// Start-up repair of records left in "processing".
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/atomic_file.hpp"
#include "history/commands.hpp"
#include "history/kept_takes.hpp"
#include "history/reconcile.hpp"
#include "history/record_files.hpp"
#include "history/store.hpp"
#include "history/store_index.hpp"
#include "history/writers.hpp"
#include "support/folder_holder.hpp"
#include "support/temp_dir.hpp"

namespace dovize::history {
namespace {

namespace fs = std::filesystem;

TranscriptionRecord record(std::string id, std::string type, std::string status) {
  TranscriptionRecord r;
  r.id = std::move(id);
  r.text = "Transcribing...";
  r.audio_file = "recordings/" + r.id + ".wav";
  r.record_type = std::move(type);
  r.status = std::move(status);
  return r;
}

TEST(Reconcile, ProcessingRecordsAreRepairedByKind) {
  testing::IsolatedHome home;
  const fs::path path = home.data_dir() / "transcriptions.json";
  fs::create_directories(home.data_dir());
  TranscriptionStore store;
  auto assistant = record("va", "voice_assistant", "processing");
  assistant.output_summary = TranscriptionOutputSummary{1, 2, "pasted", "delivered", "verified", "available"};
  auto input = record("vi", "voice_input", "processing");
  input.asr_provider = "local";
  input.output_summary = TranscriptionOutputSummary{1, 0, "a", "b", "c", "available"};
  store.records = {assistant,
                   input,
                   record("vi2", "voice_input", "processing"),
                   record("odd", "Voice_Input", "processing"),
                   record("odd2", "voice_input", "Processing"),
                   record("done", "voice_input", "success")};
  ASSERT_TRUE(write_transcription_store(path, store).ok());

  auto first = reconcile_stale_voice_assistant_records();
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, 1u);
  auto second = reconcile_stale_voice_input_records();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*second, 2u);
  ASSERT_TRUE(reconcile_output_history().ok());

  auto after = read_transcription_store(path);
  ASSERT_TRUE(after.ok());
  const auto& r = after->records;
  EXPECT_EQ(r[0].text, "ZI Vavev was interrupted. Please try again.");
  EXPECT_EQ(r[0].status, "error");
  EXPECT_EQ(r[0].error_message, r[0].text);
  EXPECT_EQ(
      json::to_text(*r[0].output_summary),
      R"({"schema_version":1,"attachment_count":0,"text_delivery":"failed","attachment_delivery":"not_applicable",)"
      R"("send_verification":"unknown","detail_state":"summary_only"})");
  for (int i : {1, 2}) {
    EXPECT_EQ(r[i].text, "No text generated. You can retry.");
    EXPECT_EQ(r[i].error_message, "No text generated. You can retry.");
    EXPECT_EQ(r[i].status, "empty");
  }
  EXPECT_EQ(r[1].asr_provider, "local");
  EXPECT_EQ(r[1].output_summary, input.output_summary);
  EXPECT_EQ(r[1].audio_file, input.audio_file);
  EXPECT_EQ(r[3].status, "processing");
  EXPECT_EQ(r[4].status, "Processing");

  // Nothing left to repair: nothing is written.
  struct stat before {};
  ::stat(path.c_str(), &before);
  const std::string text = *read_file(path);
  EXPECT_EQ(*reconcile_stale_voice_assistant_records(), 0u);
  EXPECT_EQ(*reconcile_stale_voice_input_records(), 0u);
  struct stat later {};
  ::stat(path.c_str(), &later);
  EXPECT_EQ(before.st_mtim.tv_nsec, later.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_ino, later.st_ino);
  EXPECT_EQ(*read_file(path), text);
}

// A dictation whose delivery the program did not see end keeps its text as
// not delivered; one whose recognition it did not see end is a failed
// recognition, its audio kept for a retry; one with any other reason, or
// none, is still recognition that never ended.
TEST(Reconcile, ARecordLeftWaitingIsSettledByWhatItWaitedFor) {
  testing::IsolatedHome home;
  const fs::path path = home.data_dir() / "transcriptions.json";
  fs::create_directories(home.data_dir());
  auto delivering = record("delivering", "voice_input", "processing");
  delivering.text = "hello world";
  delivering.original_text = "Hello world";
  delivering.asr_provider = "local";
  delivering.error_message = std::string(kDeliveryInterrupted);
  auto recognising = record("recognising", "voice_input", "processing");
  recognising.text = "Transcribing...";
  recognising.asr_provider = "custom_asr_provider_mine";
  recognising.error_message = std::string(kRecognitionInterrupted);
  auto other = record("other", "voice_input", "processing");
  other.error_message = "Not delivered to the focused window: something else";
  TranscriptionStore store;
  store.records = {delivering, recognising, other};
  ASSERT_TRUE(write_transcription_store(path, store).ok());

  auto repaired = reconcile_stale_voice_input_records();
  ASSERT_TRUE(repaired.ok()) << repaired.error();
  EXPECT_EQ(*repaired, 3u);
  auto after = read_transcription_store(path);
  ASSERT_TRUE(after.ok());
  const auto& kept = after->records[0];
  EXPECT_EQ(kept.status, "error");
  EXPECT_EQ(kept.text, "hello world");
  EXPECT_EQ(kept.original_text, "Hello world");
  EXPECT_EQ(kept.asr_provider, "local");
  EXPECT_EQ(kept.audio_file, delivering.audio_file);
  EXPECT_EQ(kept.error_message,
            "Not delivered to the focused window: the program ended before the delivery was confirmed");
  const auto& failed = after->records[1];
  EXPECT_EQ(failed.status, "error");
  EXPECT_EQ(failed.text, "Transcription failed: The program ended before the recording was transcribed");
  EXPECT_EQ(failed.error_message, "The program ended before the recording was transcribed");
  EXPECT_EQ(failed.asr_provider, "custom_asr_provider_mine");
  EXPECT_EQ(failed.audio_file, recognising.audio_file);
  EXPECT_EQ(after->records[2].status, "empty");
  EXPECT_EQ(after->records[2].text, "No text generated. You can retry.");
}

TEST(Reconcile, MissingAndUnparsableDocuments) {
  testing::IsolatedHome home;
  EXPECT_EQ(*reconcile_stale_voice_assistant_records(), 0u);
  EXPECT_EQ(*reconcile_stale_voice_input_records(), 0u);
  EXPECT_TRUE(reconcile_output_history().ok());
  EXPECT_FALSE(fs::exists(home.data_dir() / "transcriptions.json"));

  // A damaged document is kept aside by the first repair; the others go on
  // from what still read.
  std::ofstream(home.data_dir() / "transcriptions.json") << "{\"version\":";
  for (auto step :
       {reconcile_stale_voice_assistant_records, reconcile_stale_voice_input_records, reconcile_output_history}) {
    auto done = step();
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(*done, 0u);
  }
  EXPECT_EQ(*read_file(home.data_dir() / "transcriptions.json"), store_file_text(TranscriptionStore{}));
}

// The sweep of WAVs that no record names compares the records' paths in
// their normal forms: however a record spells its recording's path, the WAV
// stays; only the one no record names goes.
TEST(Reconcile, TheSweepKeepsEveryRecordingARecordNamesHoweverSpelt) {
  testing::IsolatedHome home;
  const fs::path recordings = home.data_dir() / "recordings";
  fs::create_directories(recordings);
  const std::vector<std::pair<std::string, std::string>> named = {
      {"a", "recordings/./a.wav"}, {"b", "./recordings/b.wav"}, {"c", "recordings//c.wav"}, {"d", "recordings/d.wav"}};
  TranscriptionStore store;
  for (const auto& [id, audio] : named) {
    store.records.push_back(record(id, "voice_input", "done"));
    store.records.back().audio_file = audio;
    std::ofstream(recordings / (id + ".wav")) << "RIFF";
  }
  std::ofstream(recordings / "nobody.wav") << "RIFF";
  // As a start finds it.
  std::ofstream(transcriptions_path(home.data_dir())) << store_file_text(store);
  // Only WAVs older than a moment are looked at.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  auto swept = reconcile_recordings();
  ASSERT_TRUE(swept.ok()) << swept.error();
  EXPECT_EQ(*swept, 1u);
  for (const auto& [id, audio] : named) EXPECT_TRUE(fs::exists(recordings / (id + ".wav"))) << audio;
  EXPECT_FALSE(fs::exists(recordings / "nobody.wav"));
}

// Beside a damaged document kept aside, in the start that keeps it and
// after, the prune of the output history and the sweep of the files a
// removal listed remove nothing: the records lost to the damage may own
// folders and name files.
TEST(Reconcile, NothingIsPrunedBesideADamagedDocumentKeptAside) {
  testing::IsolatedHome home;
  const fs::path outputs = home.data_dir() / "history_outputs";
  fs::create_directories(outputs / "lost");
  std::ofstream(outputs / "lost" / "reply.md") << "kept";
  fs::create_directories(home.data_dir() / "screenshots");
  std::ofstream(home.data_dir() / "screenshots" / "lost.jpg") << "jpeg";
  const fs::path list = home.data_dir() / kRecordFilesListName;
  std::ofstream(list) << R"({"screenshots":["screenshots/lost.jpg"],"agent_runs":[]})";
  std::ofstream(home.data_dir() / "transcriptions.json") << "{\"version\": \"1.0\", \"records\": [{\"id\":";
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "the start that keeps it aside" : "a later start");
    auto pruned = reconcile_output_history();
    ASSERT_TRUE(pruned.ok()) << pruned.error();
    EXPECT_EQ(*pruned, 0u);
    EXPECT_TRUE(fs::exists(outputs / "lost" / "reply.md"));
    auto swept = reconcile_record_files();
    ASSERT_TRUE(swept.ok()) << swept.error();
    EXPECT_EQ(*swept, 0u);
    EXPECT_TRUE(fs::exists(home.data_dir() / "screenshots" / "lost.jpg"));
    EXPECT_TRUE(fs::exists(list));
  }
  // Once the damaged copy is gone, the folder no record owns goes, and so
  // does the listed file no record names.
  for (const auto& e : fs::directory_iterator(home.data_dir()))
    if (e.path().filename().string().starts_with("transcriptions.broken-")) fs::remove(e.path());
  auto pruned = reconcile_output_history();
  ASSERT_TRUE(pruned.ok()) << pruned.error();
  EXPECT_EQ(*pruned, 1u);
  EXPECT_FALSE(fs::exists(outputs / "lost"));
  // As the next start, which reads the document whole.
  let_go_of_kept_transcriptions();
  auto swept = reconcile_record_files();
  ASSERT_TRUE(swept.ok()) << swept.error();
  EXPECT_EQ(*swept, 1u);
  EXPECT_FALSE(fs::exists(home.data_dir() / "screenshots" / "lost.jpg"));
  EXPECT_FALSE(fs::exists(list));
}

// The repairs on their own thread: whatever reads or changes the history
// after start_startup_repairs returns comes after them (a take's new
// "processing" record is not taken for a stale one), and their failures are
// handed on with their place in the order.
TEST(Reconcile, StartupRepairsOnTheirThreadComeFirst) {
  testing::IsolatedHome home;
  const fs::path path = home.data_dir() / "transcriptions.json";
  fs::create_directories(home.data_dir());
  TranscriptionStore store;
  store.records.push_back(record("stale", "voice_input", "processing"));
  // Enough records that the repairs are still reading when the calls below
  // are made.
  for (int i = 0; i < 20000; ++i) store.records.push_back(record("done" + std::to_string(i), "voice_input", "success"));
  ASSERT_TRUE(write_transcription_store(path, store).ok());
  // A document written by another process: the kept records are not taken.
  std::string text = *read_file(path);
  ASSERT_FALSE(replace_file_atomic(path, text + " ").has_value());

  std::vector<std::string> failures;
  std::thread repairs = start_startup_repairs(
      RecordsAfterRepairs::keep_for_list,
      [&](std::size_t step, const std::string& error) { failures.push_back(std::to_string(step) + error); });
  auto shown = load_transcriptions_in(home.data_dir());
  ASSERT_TRUE(shown.ok()) << shown.error();
  EXPECT_EQ(shown->records.front().status, "empty");
  {
    std::lock_guard lock(transcription_store_lock());
    auto edit = edit_transcription_store(path);
    ASSERT_TRUE(edit.ok()) << edit.error();
    edit->store().records.insert(edit->store().records.begin(), record("new", "voice_input", "processing"));
    ASSERT_TRUE(write_transcription_store(path, edit->store()).ok());
  }
  repairs.join();
  EXPECT_TRUE(failures.empty());
  auto after = read_transcription_store(path);
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(after->records[0].id, "new");
  EXPECT_EQ(after->records[0].status, "processing");
  EXPECT_EQ(after->records[1].id, "stale");
  EXPECT_EQ(after->records[1].status, "empty");

  std::ofstream(path, std::ios::trunc) << "{\"version\":";
  repairs = start_startup_repairs(RecordsAfterRepairs::keep_for_list, [&](std::size_t step, const std::string& error) {
    failures.push_back(std::to_string(step) + error);
  });
  repairs.join();
  EXPECT_TRUE(failures.empty());
  EXPECT_TRUE(read_transcription_store(path).ok());
}

// Waits until the document's stamp has settled, as at the next start, and
// its index is written.
void settle(const fs::path& path) {
  wait_for_store_index_writes();
  for (;;) {
    const auto stamp = file_stamp(path);
    if (!stamp || file_stamp_settled(*stamp)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The index beside the document says what a start needs of it: written with
// every write of the store, in its declared key order, and taken by the
// repairs and the totals only while the document still has the stamp it
// names; a document changed by another hand is read again.
TEST(StoreIndex, DescribesTheDocumentAsWrittenAndOnlyThatOne) {
  testing::IsolatedHome home;
  const fs::path path = home.data_dir() / "transcriptions.json";
  fs::create_directories(home.data_dir());
  TranscriptionStore store;
  auto assistant = record("va", "voice_assistant", "success");
  assistant.duration_ms = 1500;
  assistant.output_summary = TranscriptionOutputSummary{1, 0, "pasted", "delivered", "verified", "available"};
  auto failed = record("bad", "voice_input", "error");
  failed.duration_ms = 9000;
  auto running = record("run", "voice_input", "processing");
  running.duration_ms = 250;
  store.records = {assistant, failed, running, record("ok", "voice_input", "success")};
  ASSERT_TRUE(write_transcription_store(path, store).ok());
  settle(path);

  const auto stamp = *file_stamp(path);
  // Where the records lie: from the first one's brace to past the last one's.
  const std::string doc = *read_file(path);
  const std::size_t begin = doc.find("\n    {") + 5, end = doc.size() - std::string_view("\n  ]\n}").size();
  ASSERT_EQ(doc.substr(begin, 1), "{");
  ASSERT_EQ(doc.substr(end - 1, 1), "}");
  const std::string body =
      "{\"records\":4,\"processing_voice_assistant\":0,\"processing_voice_input\":1,\"total_duration_ms\":1750,"
      "\"audio_files\":4,\"available_output_ids\":[\"va\"],\"version\":\"1.0\",\"records_begin\":" +
      std::to_string(begin) + ",\"records_end\":" + std::to_string(end) + "}";
  char key[17], sum[17];
  std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(store_index_form().key));
  std::snprintf(sum, sizeof sum, "%016llx", static_cast<unsigned long long>(derived::content_hash(body)));
  const std::string line =
      "dovize-derived transcriptions.index " + std::string(key) + " " + std::to_string(body.size()) + " " + sum +
      " 1 transcriptions.json " + std::to_string(stamp.dev) + "," + std::to_string(stamp.ino) + "," +
      std::to_string(stamp.size) + "," + std::to_string(stamp.mtime_ns) + "," + std::to_string(stamp.ctime_ns);
  char own[17];
  std::snprintf(own, sizeof own, "%016llx", static_cast<unsigned long long>(derived::content_hash(line)));
  const std::string expected = body + "\n" + line + " " + own + "\n";
  EXPECT_EQ(*read_file(home.data_dir() / "transcriptions.index.json"), expected);
  struct stat st {};
  ASSERT_EQ(::stat((home.data_dir() / "transcriptions.index.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(current_store_index(path).has_value());
  EXPECT_EQ(transcription_totals_in(home.data_dir())->total_duration_ms, 1750u);

  // Output history of a record that owns it stays, the rest goes. The
  // index only tells that every folder has an owner: which go is read from
  // the document, even where an index that passes every check says
  // otherwise.
  fs::create_directories(home.data_dir() / "history_outputs" / "va");
  fs::create_directories(home.data_dir() / "history_outputs" / "orphan");
  StoreIndex wrong = *current_store_index(path);
  wrong.available_output_ids = {"orphan"};
  ASSERT_TRUE(write_store_index(path, wrong).ok());
  EXPECT_EQ(*reconcile_output_history(), 1u);
  EXPECT_TRUE(fs::exists(home.data_dir() / "history_outputs" / "va"));
  EXPECT_FALSE(fs::exists(home.data_dir() / "history_outputs" / "orphan"));
  ASSERT_TRUE(write_store_index(path, store_index_of(store, stamp)).ok());
  fs::create_directories(home.data_dir() / "history_outputs" / ".staging" / "x");
  EXPECT_EQ(*reconcile_output_history(), 1u);
  EXPECT_TRUE(fs::exists(home.data_dir() / "history_outputs" / "va"));

  // The index says one voice input is processing: it is repaired, and the
  // index follows the write.
  EXPECT_EQ(*reconcile_stale_voice_assistant_records(), 0u);
  EXPECT_EQ(*reconcile_stale_voice_input_records(), 1u);
  settle(path);
  auto after = current_store_index(path);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->processing_voice_input, 0u);
  EXPECT_EQ(after->records, 4u);

  // Another hand writes a document with a stale record: the index no
  // longer describes it and the repair reads the document.
  auto other = store;
  other.records[3].status = "processing";
  other.records[3].duration_ms = 40;
  ASSERT_FALSE(replace_file_atomic(path, store_file_text(other)).has_value());
  settle(path);
  EXPECT_FALSE(current_store_index(path).has_value());
  EXPECT_EQ(*reconcile_stale_voice_input_records(), 2u);
  EXPECT_EQ(read_transcription_store(path)->records[3].status, "empty");

  // Totals: the kept records while they are the file's, then an index that
  // describes the file, then the file read.
  ASSERT_FALSE(replace_file_atomic(path, store_file_text(other)).has_value());
  settle(path);
  StoreIndex made = store_index_of(other, *file_stamp(path));
  made.total_duration_ms = 777;
  ASSERT_TRUE(write_store_index(path, made).ok());
  EXPECT_EQ(transcription_totals_in(home.data_dir())->total_duration_ms, 777u);
  fs::remove(home.data_dir() / "transcriptions.index.json");
  EXPECT_EQ(transcription_totals_in(home.data_dir())->total_duration_ms, 1790u);
  // The read wrote the index of what it read.
  wait_for_store_index_writes();
  EXPECT_EQ(current_store_index(path)->total_duration_ms, 1790u);
}

// The totals command counts the history as its list shows it: while another
// process holds the data folder, a take kept beside its recording counts in
// its kept version (once, where the document holds an older one), one the
// document never held counts too, and a record whose removal waits for the
// folder does not. Once the folder frees, the index of the document the
// fold wrote gives the same sum.
TEST(HistoryTotals, CountTheKeptTakesOnceAndNoRecordPendingRemoval) {
  testing::IsolatedHome home;
  const fs::path data = home.data_dir();
  const fs::path path = transcriptions_path(data);
  fs::create_directories(data / "recordings");
  auto timed = [](std::string id, std::string status, std::uint64_t duration_ms) {
    auto r = record(id, "voice_input", std::move(status));
    r.audio_file = "recordings/1767000000_" + id + ".wav";
    r.timestamp = 1767000000;
    r.duration_ms = duration_ms;
    return r;
  };
  const auto both = timed("both", "success", 300);
  auto both_kept = both;
  both_kept.duration_ms = 700;
  const auto fresh = timed("fresh", "success", 50);
  TranscriptionStore store;
  store.records = {both, timed("gone", "success", 2000), timed("failed", "error", 9000), timed("old", "success", 1000)};
  ASSERT_TRUE(write_transcription_store(path, store).ok());
  for (const auto& r : store.records) std::ofstream(data / r.audio_file) << "RIFF";
  for (const auto& take : {both_kept, fresh}) {
    std::ofstream(data / take.audio_file) << "RIFF";
    TranscriptionStore one;
    one.records.push_back(take);
    std::ofstream(take_file_path(data, take)) << store_file_text(one);
  }
  settle(path);
  EXPECT_EQ(history_totals_in(data)->total_duration_ms, 3300u);

  testing::OtherProcessHolder held(data);
  ASSERT_GT(held.pid(), 0);
  run_startup_repairs(RecordsAfterRepairs::keep_for_list, {});
  ASSERT_TRUE(delete_transcription_in(data, "gone").ok());
  ASSERT_FALSE(kept_takes().listed(data).removed.empty());
  auto totals = history_totals_in(data);
  ASSERT_TRUE(totals.ok()) << totals.error();
  EXPECT_EQ(totals->total_duration_ms, 1750u);
  EXPECT_EQ(read_transcription_store(path)->records, store.records) << "the document is as it was";

  EXPECT_EQ(held.let_go(), 0);
  for (int i = 0; i < 2000 && !kept_takes().listed(data).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(kept_takes().listed(data).empty());
  settle(path);
  wait_for_store_index_writes();
  ASSERT_TRUE(current_store_index(path).has_value());
  EXPECT_EQ(current_store_index(path)->total_duration_ms, 1750u);
  EXPECT_EQ(history_totals_in(data)->total_duration_ms, 1750u);
}

// A document without its index is read for one in pieces: the index made
// so is the one the whole read gives, and a document that does not read so
// (not laid out as its version and its records, damaged, not UTF-8, or
// changed a moment ago) gets none, for the whole read to tell what it holds.
TEST(StoreIndex, MadeInPiecesAsTheWholeReadMakesIt) {
  testing::IsolatedHome home;
  const fs::path path = home.data_dir() / "transcriptions.json";
  fs::create_directories(home.data_dir());
  TranscriptionStore store;
  // Long enough to be read in many pieces, with texts of escapes and
  // brackets so that pieces end inside strings and after a backslash.
  for (int i = 0; i < 6000; ++i) {
    auto r = record("r" + std::to_string(i), i % 7 ? "voice_input" : "voice_assistant",
                    i % 11 == 0 ? "processing" : (i % 13 == 0 ? "error" : "success"));
    r.duration_ms = 100 + static_cast<std::uint64_t>(i);
    r.text = std::string(static_cast<std::size_t>(i % 97), '\\') + "\"}]{[" + std::to_string(i) + "\n\u00e9";
    if (i % 5 == 0) r.output_summary = TranscriptionOutputSummary{1, 0, "pasted", "delivered", "verified", "available"};
    if (i % 3 == 0) r.audio_file = "elsewhere.wav";
    store.records.push_back(std::move(r));
  }
  auto scanned = [&](const std::string& text) {
    ASSERT_FALSE(replace_file_atomic(path, text).has_value());
    settle(path);
    // Its own index is never what is taken.
    fs::remove(home.data_dir() / "transcriptions.index.json");
  };

  const std::string file_form = store_file_text(store);
  ASSERT_GT(file_form.size(), std::size_t{2} << 20);
  for (const std::string& text : {file_form, store_compact_text(store), store_file_text(TranscriptionStore{}),
                                  std::string(" {\"version\" :\"2.0\",\n\"records\":[ ] }\n")}) {
    SCOPED_TRACE(text.substr(0, 60));
    scanned(text);
    auto whole = parse_transcription_store(text);
    ASSERT_TRUE(whole.ok()) << whole.error();
    auto index = scan_store_index(path);
    ASSERT_TRUE(index.has_value());
    // The writer's own form tells where its records lie.
    StoreIndex expected = store_index_of(*whole, *file_stamp(path));
    if (text == file_form) {
      expected.records_begin = text.find("\n    {") + 5;
      expected.records_end = text.size() - std::string_view("\n  ]\n}").size();
    }
    EXPECT_EQ(*index, expected);
  }
  EXPECT_EQ(scan_store_index(path)->records, 0u);
  scanned(file_form);
  const StoreIndex made = *scan_store_index(path);
  EXPECT_EQ(made.records, 6000u);
  EXPECT_EQ(made.processing_voice_input + made.processing_voice_assistant, 546u);
  EXPECT_EQ(made.available_output_ids.size(), 1200u);

  const std::string one = R"({"version":"1.0","records":[{"id":"a","text":"t","timestamp":1,"audio_file":""}]})";
  for (const std::string& text : std::vector<std::string>{
           file_form.substr(0, file_form.size() / 2),       // cut
           file_form + "x",                                 // more after the end
           one.substr(0, 35) + "\xff" + one.substr(35),     // not UTF-8 inside a record
           R"({"records":[],"version":"1.0"})",             // another order
           R"({"version":"1.0","records":[],"more":1})",    // another member
           R"({"version":1,"records":[]})",                 // a version that is no text
           R"({"version":"1.0","records":[{"id":5}]})",     // a record that does not read
           R"({"version":"1.0","records":[{"id":"a"},]})",  // a comma with nothing after it
           R"({"version":"1.0","records":{}})",             // no list
           R"(["version"])",
           std::string(),
       }) {
    SCOPED_TRACE(text.substr(0, 60));
    scanned(text);
    EXPECT_FALSE(scan_store_index(path).has_value());
  }

  // A document changed a moment ago may change again under the same stamp.
  ASSERT_FALSE(replace_file_atomic(path, file_form).has_value());
  EXPECT_FALSE(scan_store_index(path).has_value());
  fs::remove(path);
  EXPECT_FALSE(scan_store_index(path).has_value());
}

// The index of a document in the writer's form, with where its records lie.
StoreIndex with_places(StoreIndex index, const std::string& text) {
  index.records_begin = text.find("\n    {") + 5;
  index.records_end = text.size() - std::string_view("\n  ]\n}").size();
  return index;
}

// A start that may stay hidden on a history without its index keeps none of
// it once the repairs are done, whether they had work to do or not, and
// leaves the index for the next start; a launch that shows the history keeps
// the records its repairs read for the first list.
TEST(Reconcile, AHiddenStartKeepsNoRecordsAndLeavesTheIndex) {
  testing::IsolatedHome home;
  const fs::path path = home.data_dir() / "transcriptions.json";
  const fs::path index_path = home.data_dir() / "transcriptions.index.json";
  fs::create_directories(home.data_dir());
  TranscriptionStore store;
  for (int i = 0; i < 20000; ++i) store.records.push_back(record("done" + std::to_string(i), "voice_input", "success"));
  ASSERT_TRUE(write_transcription_store(path, store).ok());
  settle(path);
  enum class Where { own_thread, here };
  auto start = [](RecordsAfterRepairs after, Where where = Where::own_thread) {
    std::vector<std::string> failures;
    auto failed = [&](std::size_t step, const std::string& error) { failures.push_back(std::to_string(step) + error); };
    if (where == Where::own_thread)
      start_startup_repairs(after, failed).join();
    else
      run_startup_repairs(after, failed);
    wait_for_store_index_writes();
    EXPECT_TRUE(failures.empty());
  };

  // Kept records go, and the next read takes the file again.
  EXPECT_TRUE(let_go_of_kept_transcriptions());
  EXPECT_FALSE(let_go_of_kept_transcriptions());
  EXPECT_EQ(read_transcription_store(path)->records.size(), 20000u);
  EXPECT_TRUE(let_go_of_kept_transcriptions());

  // Nothing to do: the document is read in pieces, never kept, never
  // written; the second start takes the index it left.
  const std::string text = *read_file(path);
  const FileStamp stamp = *file_stamp(path);
  fs::remove(index_path);
  for (int launch = 0; launch < 2; ++launch) {
    SCOPED_TRACE(launch);
    start(RecordsAfterRepairs::let_go);
    EXPECT_FALSE(let_go_of_kept_transcriptions());
    EXPECT_EQ(*file_stamp(path), stamp);
    ASSERT_TRUE(current_store_index(path).has_value());
    EXPECT_EQ(*current_store_index(path), with_places(store_index_of(store, stamp), text));
  }
  EXPECT_EQ(*read_file(path), text);

  // The sum of the usage event a hidden page asks while the start's repairs
  // read the document for its index takes that index: nothing is kept.
  fs::remove(index_path);
  {
    std::thread repairs = start_startup_repairs(RecordsAfterRepairs::let_go, nullptr);
    auto totals = transcription_totals_in(home.data_dir());
    repairs.join();
    ASSERT_TRUE(totals.ok()) << totals.error();
    EXPECT_EQ(totals->total_duration_ms, store_index_of(store, stamp).total_duration_ms);
    EXPECT_FALSE(let_go_of_kept_transcriptions());
    EXPECT_TRUE(current_store_index(path).has_value());
  }

  // A stale record to repair (here, as when no thread can be started): read
  // whole, repaired, let go; the index follows the repaired document.
  store.records[7].status = "processing";
  ASSERT_FALSE(replace_file_atomic(path, store_file_text(store)).has_value());
  settle(path);
  fs::remove(index_path);
  start(RecordsAfterRepairs::let_go, Where::here);
  EXPECT_FALSE(let_go_of_kept_transcriptions());
  settle(path);
  auto repaired = read_transcription_store(path);
  ASSERT_TRUE(repaired.ok()) << repaired.error();
  EXPECT_EQ(repaired->records[7].status, "empty");
  ASSERT_TRUE(current_store_index(path).has_value());
  EXPECT_EQ(*current_store_index(path), with_places(store_index_of(*repaired, *file_stamp(path)), *read_file(path)));
  EXPECT_TRUE(let_go_of_kept_transcriptions());

  // A launch that shows the history keeps what its repairs read, and also
  // leaves the index.
  fs::remove(index_path);
  start(RecordsAfterRepairs::keep_for_list);
  EXPECT_TRUE(let_go_of_kept_transcriptions());
  EXPECT_TRUE(current_store_index(path).has_value());
}

}  // namespace
}  // namespace dovize::history
