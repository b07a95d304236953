// The history document: reading rules, the file form, the store's reads and
// atomic writes, the lock, and the small shared helpers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/atomic_file.hpp"
#include "agent/run_persist.hpp"
#include "history/store.hpp"
#include "history/store_file.hpp"
#include "history/store_index.hpp"
#include "history/writers.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace dovize::history {
namespace {

namespace fs = std::filesystem;

// Looks under the source tree that DOVIZE_SOURCE_DIR names, so that variable has to be set for the
// run. A fixture that can't be read marks the test failed and yields an empty string, and the
// caller's own checks then run against that.
std::string fixture(const std::string& name) {
  const char* root = std::getenv("DOVIZE_SOURCE_DIR");
  auto text = read_file(fs::path(root) / "tests/fixtures/history" / name);
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : std::string();
}

using dovize::testing::write_file_text;

// `inner` lands right after the 5 of `duration_ms`, so it is either empty or starts with its own
// comma: `,"status":null` adds a field, while an empty string gives a plain valid document.
std::string record_json(const std::string& inner) {
  return R"({"version":"1.0","records":[{"id":"a","text":"t","timestamp":1,"audio_file":"recordings/a.wav","duration_ms":5)" +
         inner + "}]}";
}

TEST(HistoryDocument, GoldenFileReadsAndWritesBackByteForByte) {
  const std::string golden = fixture("transcriptions.json");
  auto store = parse_transcription_store(golden);
  ASSERT_TRUE(store.ok()) << store.error();
  ASSERT_EQ(store->records.size(), 3u);
  // Quotes, a newline, a tab and a control character have to be escaped in JSON, so the byte
  // comparison below also pins how the writer spells them, and that it leaves the Chinese text and
  // the dash as the fixture has them.
  EXPECT_EQ(store->records[0].text, "你好，世界 — \"quoted\"\n\t\x01");
  EXPECT_EQ(store->records[0].ai_token_usage->credits, 3.0);
  EXPECT_EQ(store->records[1].ai_token_usage->credits, 0.5);
  // Credits that were not given stay without a value instead of becoming 0, which the write back
  // would show as a difference.
  EXPECT_FALSE(store->records[2].ai_token_usage->credits.has_value());
  EXPECT_EQ(store_file_text(*store), golden);
  // The compact form has the same keys in the same order.
  EXPECT_EQ(nlohmann::ordered_json::parse(store_compact_text(*store)).dump(2), golden);
}

// One record brings together an unknown nested key, an empty list, a null optional text and
// whole-number credits, and leaves out `status` and `record_type`.
TEST(HistoryDocument, DefaultsOmissionsAndUnknownKeys) {
  auto store = parse_transcription_store(
      record_json(R"(,"zzz":{"deep":[1,2,{"x":null}]},"screenshot_paths":[],"original_text":null,)"
                  R"("ai_token_usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"credits":3})"));
  ASSERT_TRUE(store.ok()) << store.error();
  const auto& r = store->records[0];
  EXPECT_EQ(r.status, "success");
  EXPECT_EQ(r.record_type, "voice_input");
  EXPECT_FALSE(r.original_text.has_value());
  // The order is the writer's and not the input's: `ai_token_usage` came last and goes out after
  // `text`. The unknown key, the empty list and the null are dropped, the two defaults are written
  // out, and credits read as 3 become 3.0.
  EXPECT_EQ(store_compact_text(*store),
            R"({"version":"1.0","records":[{"id":"a","text":"t","ai_token_usage":{"prompt_tokens":1,)"
            R"("completion_tokens":2,"total_tokens":3,"credits":3.0},"timestamp":1,"audio_file":"recordings/a.wav",)"
            R"("duration_ms":5,"status":"success","record_type":"voice_input"}]})");
  // An empty store, and the pretty form of an empty list.
  EXPECT_EQ(store_file_text(TranscriptionStore{}), "{\n  \"version\": \"1.0\",\n  \"records\": []\n}");
  // An output summary may lack keys on reading.
  auto partial = parse_transcription_store(record_json(R"(,"output_summary":{"detail_state":"available"})"));
  ASSERT_TRUE(partial.ok()) << partial.error();
  // A summary without its version reads as 0 and does not fail the whole document.
  EXPECT_EQ(partial->records[0].output_summary->schema_version, 0);
  EXPECT_EQ(partial->records[0].output_summary->detail_state, "available");
}

// Every text goes through two paths: the parser must refuse it with a telling message, and the
// store, given the same bytes on disk, must still answer with success.
TEST(HistoryDocument, UnreadableDocuments) {
  struct Case {
    std::string text;
    std::string needle;  // what the reader's message must name
  };
  // Stops short of `duration_ms` so that a case can supply its own value. 4294967296 is one more
  // than the largest 32-bit unsigned number, and -1 is one less than the smallest.
  const std::string base = R"({"version":"1.0","records":[{"id":"a","text":"t","timestamp":1,"audio_file":"f",)";
  // A missing `status` takes its default, yet a null one is an error, unlike the null
  // `original_text` accepted above. The record without `id` lacks `timestamp` too, and the message
  // has to name `id`.
  const Case cases[] = {
      {record_json(R"(,"status":null)"), "expected a string"},
      {record_json(R"(,"record_type":null)"), "expected a string"},
      {record_json(R"(,"screenshot_paths":null)"), "expected a sequence"},
      {base + R"("duration_ms":-1}]})", "u32"},
      {base + R"("duration_ms":4294967296}]})", "u32"},
      {R"({"version":"1.0","records":[{"id":"a","text":"t","timestamp":1.5,"audio_file":"f","duration_ms":1}]})",
       "i64"},
      {record_json(R"(,"id":"b")"), "duplicate field `id`"},
      {record_json("") + " x", "trailing characters"},
      {"", "EOF"},
      {"{}", "missing field `version`"},
      {R"({"version":"1.0"})", "missing field `records`"},
      {R"({"version":"1.0","records":[{"text":"t","audio_file":"f","duration_ms":1}]})", "missing field `id`"},
      {R"({"version":"1.0","records":[7]})", "struct TranscriptionRecord"},
      {R"([])", "struct TranscriptionStore"},
      {R"({"version":"1.0","records":[{"id":"a","text":"t","timestamp":1,"audio_file":"f","duration_ms":1,)"
       R"("ai_token_usage":{"prompt_tokens":1,"total_tokens":3}}]})",
       "missing field `completion_tokens`"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_transcription_store(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_NE(parsed.error().find(c.needle), std::string::npos) << c.text << " -> " << parsed.error();
    // The store keeps such a document aside as it was and goes on.
    testing::TempDir dir;
    write_file_text(dir / "transcriptions.json", c.text);
    auto read = read_transcription_store(dir / "transcriptions.json");
    ASSERT_TRUE(read.ok()) << read.error();
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with("transcriptions.broken-")) aside.push_back(e.path());
    // Exactly one copy: none would mean the user's bytes were lost, two that a single read set
    // them aside twice.
    ASSERT_EQ(aside.size(), 1u) << c.text;
    EXPECT_EQ(*read_file(aside[0]), c.text);
    // The document's own path holds a readable document again after the read, so a later start
    // does not meet the same damage.
    EXPECT_TRUE(parse_transcription_store(*read_file(dir / "transcriptions.json")).ok());
  }
}

// The records a damaged document still holds, in order; the rest of it goes.
TEST(HistoryDocument, TheRecordsOfADamagedDocumentThatStillRead) {
  TranscriptionStore three;
  for (const char* id : {"a", "b", "c"}) {
    TranscriptionRecord r;
    r.id = id;
    // The unmatched brace, bracket and quote sit inside a string. A search for record ends that
    // counted brackets without following strings would go wrong on these otherwise sound records.
    r.text = std::string("text of ") + id + " {[\"";
    r.audio_file = std::string("recordings/") + id + ".wav";
    three.records.push_back(r);
  }
  const std::string whole = store_file_text(three);
  // Gives a position counted from the second record's `"id": "b"`. Offset 4 is the colon, 12 falls
  // in the indent before the next key, and 20 is inside that key's name, so each damage stays
  // within the second record.
  auto second = [&](std::size_t plus) { return whole.find("\"id\": \"b\"") + plus; };
  // `version` comes last with a default, so a case names it just where it differs. Empty text and
  // a document that is no object are thus expected to give version 1.0 with no records.
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> ids;
    std::string version = "1.0";
  } cases[] = {
      {"whole", whole, {"a", "b", "c"}},
      {"torn by two bytes", whole.substr(0, whole.size() - 2), {"a", "b", "c"}},
      {"cut after the first record's brace", whole.substr(0, whole.find("\n    },") + 6), {"a"}},
      {"cut inside the second record", whole.substr(0, second(20)), {"a"}},
      {"the second record's key damaged", std::string(whole).erase(second(4), 1), {"a", "c"}},
      {"a quote more in the second record", std::string(whole).insert(second(12), "\""), {"a", "c"}},
      {"not UTF-8 in the second record", std::string(whole).insert(second(12), "\xff"), {"a", "c"}},
      {"the list's bracket gone", std::string(whole).erase(whole.find('['), 1), {}},
      {"another version", "{\"version\": \"2.0\", \"records\": [{\"id\": \"x\"", {}, "2.0"},
      {"nothing", "", {}},
      {"not an object", "[1, 2]", {}},
  };
  // Damage inside the second record costs that record alone and the third is still found, whereas
  // a cut loses everything from the cut on. Without the list's bracket no record is taken, though
  // all three are intact.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TranscriptionStore got = salvage_transcription_store(c.text);
    std::vector<std::string> ids;
    for (const auto& r : got.records) ids.push_back(r.id);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(got.version, c.version);
    // A rescued record must equal its original in every field; a matching id with half its content
    // would not do.
    for (const auto& r : got.records) EXPECT_EQ(r, *find_record(three, r.id));
  }
}

// The lenient and the strict read part ways here: the first takes a missing file for an empty
// history, the second reports it.
TEST(HistoryStore, MissingFileIsAnEmptyStoreAndCreatesNothing) {
  testing::IsolatedHome home;
  auto store = load_transcriptions();
  ASSERT_TRUE(store.ok()) << store.error();
  EXPECT_EQ(store->version, "1.0");
  EXPECT_TRUE(store->records.empty());
  EXPECT_FALSE(fs::exists(home.data_dir() / "transcriptions.json"));
  auto strict = read_existing_transcription_store(home.data_dir() / "transcriptions.json");
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error(), "Transcriptions file not found");
}

// The link points at itself, so opening it fails with ELOOP, which is error 40 on Linux. That is
// neither a missing file nor a damaged one, and treating it as either would lead to writing over
// the path.
TEST(HistoryStore, SymlinkLoopIsUnreadableAndNeverReplaced) {
  testing::IsolatedHome home;
  fs::create_directories(home.data_dir());
  const fs::path path = home.data_dir() / "transcriptions.json";
  fs::create_symlink("transcriptions.json", path);
  auto read = read_transcription_store(path);
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(read.error().starts_with("Failed to read transcriptions: ")) << read.error();
  EXPECT_NE(read.error().find("os error 40"), std::string::npos) << read.error();
  std::vector<std::uint8_t> wav(44, 0);
  auto created = create_voice_input_processing_record(wav, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(created.ok());
  // The same error as the plain read shows that creating a record reads the history first and
  // gives up there, before anything is written in its place.
  EXPECT_EQ(created.error(), read.error());
  // `is_symlink` looks at the link itself without following it, so it can answer even for a loop.
  EXPECT_TRUE(fs::is_symlink(path));
}

TEST(HistoryStore, FailedRenameLeavesOldDocumentAndNoTemporary) {
  testing::TempDir dir;
  const fs::path path = dir / "transcriptions.json";
  // A file can't be renamed over a folder, so the write gets as far as its last step and fails
  // there, the point at which a temporary could be left behind.
  fs::create_directories(path / "inside");  // a non-empty folder in its place
  TranscriptionStore store;
  auto written = write_transcription_store(path, store);
  ASSERT_FALSE(written.ok());
  EXPECT_TRUE(written.error().starts_with("Failed to replace transcriptions file atomically: ")) << written.error();
  EXPECT_TRUE(fs::is_directory(path / "inside"));
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".transcriptions.")) << e.path();
  // A normal write: 0600, the pretty form, no temporary left: the folder
  // holds the document, its index, the answer kept for the next start and
  // the folder's write lock.
  fs::remove_all(path);
  ASSERT_TRUE(write_transcription_store(path, store).ok());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that `st_mode` also carries and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The listing below expects the index too, so it has to wait for index writes still under way.
  wait_for_store_index_writes();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  // A directory is listed in no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".write.lock", "transcriptions.index.json", "transcriptions.json",
                                             "transcriptions.list.cache"}));
  // A bare file name has an empty parent path, which the write must take as the working folder.
  // The files land outside `dir`, hence the removal by hand below.
  EXPECT_EQ(write_transcription_store("transcriptions.json", store).ok(), true);  // relative: the working folder
  wait_for_store_index_writes();
  fs::remove("transcriptions.json");
  fs::remove("transcriptions.index.json");
  fs::remove("transcriptions.list.cache");
  fs::remove(".write.lock");
}

// Eight threads each create and finalize 100 records, two rewrites a record, which makes the
// 1,600. Threads count their failures in atomics, and the assertions run after the joins.
TEST(HistoryStore, ConcurrentWritersLoseNothingAndReadersSeeWholeDocuments) {
  // 1,600 flushed rewrites: on a memory file system, so the test measures
  // the locking and not the disk.
  std::optional<testing::ScopedEnv> tmp;
  // Set before `home` is built, so that a temporary folder made for it under TMPDIR lands in
  // memory.
  if (fs::is_directory("/dev/shm")) tmp.emplace("TMPDIR", "/dev/shm");
  testing::IsolatedHome home;
  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0}, reads{0};
  std::thread reader([&] {
    while (!done) {
      auto store = load_transcriptions();
      if (!store.ok()) ++bad_reads;
      ++reads;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  const std::vector<std::uint8_t> wav(44 + 960, 0);
  for (int t = 0; t < 8; ++t)
    writers.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        auto created = create_voice_input_processing_record(wav, "local", "sensevoice", std::nullopt);
        if (!created.ok()) {
          ++failures;
          // A failed create has no id to finalize, so the round ends here and counts as one
          // failure.
          continue;
        }
        RecordOutcome outcome;
        outcome.text = "done";
        outcome.status = "success";
        auto finalized = finalize_voice_input_record(created->id, outcome);
        // Success without a record inside is also a failure: the record just created was not there
        // to be finalized.
        if (!finalized.ok() || !finalized->has_value()) ++failures;
      }
    });
  for (auto& w : writers) w.join();
  // Raised after the writers are joined, so the reader keeps loading for as long as documents are
  // being replaced.
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(bad_reads.load(), 0);
  // Without a single read, zero bad reads would prove nothing.
  EXPECT_GT(reads.load(), 0);
  auto store = load_transcriptions();
  ASSERT_TRUE(store.ok());
  // 8 threads times 100 records. A create overwritten by another thread's older copy would lower
  // the count; the statuses below check the finalizing writes.
  EXPECT_EQ(store->records.size(), 800u);
  for (const auto& r : store->records) EXPECT_EQ(r.status, "success");
}

TEST(HistoryStore, LoadFillsScreenshotListsInMemoryOnly) {
  testing::IsolatedHome home;
  const fs::path data = home.data_dir();
  // The run's images come in the order b, a, then a padded c, with a message between them that has
  // no `images` at all.
  write_file_text(
      data / "agent_runs/run_1_ab.json",
      R"({"run_id":"run_1_ab","created_at":"2026-01-01T00:00:00+00:00","model":"m","provider":"p","iterations":0,)"
      R"("usage":{"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,"tool_calls":0,"tool_duration_ms":0,"llm_calls":0,"retries":0},)"
      R"("messages":[{"role":"user","images":["screenshots/b.jpg","screenshots/a.jpg"]},{"role":"x"},)"
      R"({"role":"tool","images":[" screenshots/c.jpg "]}]})");
  const std::string doc = R"({"version":"1.0","records":[)"
                          R"({"id":"a","text":"t","timestamp":1,"audio_file":"f","duration_ms":1,)"
                          R"("screenshot_path":"  screenshots/a.jpg ","agent_run_id":"run_1_ab"},)"
                          R"({"id":"b","text":"t","timestamp":1,"audio_file":"f","duration_ms":1,)"
                          R"("screenshot_path":" screenshots/z.jpg","agent_run_id":"run_missing"},)"
                          R"({"id":"c","text":"t","timestamp":1,"audio_file":"f","duration_ms":1,)"
                          R"("screenshot_path":"screenshots/q.jpg","agent_run_id":"../agent_runs/run_1_ab"},)"
                          R"({"id":"d","text":"t","timestamp":1,"audio_file":"f","duration_ms":1,)"
                          R"("screenshot_paths":["kept"],"agent_run_id":"run_1_ab"}]})";
  write_file_text(data / "transcriptions.json", doc);
  auto store = load_transcriptions();
  ASSERT_TRUE(store.ok()) << store.error();
  using V = std::vector<std::string>;
  // The record's own path comes first, trimmed, then the run's images in message order. The run's
  // a is already in the list and is not added twice, so b, a, c becomes a, b, c.
  EXPECT_EQ(store->records[0].screenshot_paths, (V{"screenshots/a.jpg", "screenshots/b.jpg", "screenshots/c.jpg"}));
  // A run whose file is missing adds nothing and does not fail the load.
  EXPECT_EQ(store->records[1].screenshot_paths, (V{"screenshots/z.jpg"}));
  // Joined to the runs folder as it stands, this id would lead back to the real run file and bring
  // in its images.
  EXPECT_EQ(store->records[2].screenshot_paths, (V{"screenshots/q.jpg"}));  // not a run id: never a path
  // A list that already has entries is left alone, even though the run named here has images to
  // add.
  EXPECT_EQ(store->records[3].screenshot_paths, (V{"kept"}));
  EXPECT_EQ(*read_file(data / "transcriptions.json"), doc);
}

TEST(HistoryHelpers, FailedPrefixBulletsAndRunIds) {
  EXPECT_EQ(ensure_transcription_failed_prefix("  boom \n"), "Transcription failed: boom");
  // The prefix is recognized without its trailing space, so the text is trimmed but not prefixed
  // again.
  EXPECT_EQ(ensure_transcription_failed_prefix(" Transcription failed:x "), "Transcription failed:x");
  EXPECT_EQ(ensure_transcription_failed_prefix("Transcription failed: y"), "Transcription failed: y");
  EXPECT_EQ(ensure_transcription_failed_prefix(""), "Transcription failed: ");
  // Headings and blank lines go, `-` and `*` markers both become `- `, and a line without a marker
  // gains one. The `-*-` line is stripped down to nothing and still leaves a bare `- `. Lines are
  // joined without a final newline.
  EXPECT_EQ(format_bullet_lines("# Title\n- one \n\n* two\r\n three\n-*-\n"), "- one\n- two\n- three\n- ");
  EXPECT_EQ(format_bullet_lines("\n#only\n"), "");
  for (const char* good : {"run_", "run_1_ab", "run_A-b_9"}) EXPECT_TRUE(agent::is_valid_agent_run_id(good)) << good;
  // Ids become file names, so separators and dots are refused. The prefix has to stand at the
  // start in lower case, and letters outside ASCII don't count.
  for (const char* bad : {"run", "Run_1", "run_a/b", "run_a\\b", "run_a.b", "", "xrun_1", "run_é"})
    EXPECT_FALSE(agent::is_valid_agent_run_id(bad)) << bad;
  std::vector<std::string> list;
  push_unique_path(list, "  ");
  push_unique_path(list, " a ");
  push_unique_path(list, "a");
  push_unique_path(list, "A");
  // The blank path is skipped and the second `a` is a duplicate once the first is trimmed; `A`
  // stays because case matters.
  EXPECT_EQ(list, (std::vector<std::string>{"a", "A"}));
  TranscriptionRecord r;
  r.ai_model = "m";
  RecordUpdates updates;
  updates.asr_provider = "local";
  updates.agent_run_id = "run_x";
  apply_record_updates(r, updates);
  // A field the update leaves unset keeps the record's value and is not cleared.
  EXPECT_EQ(r.ai_model, "m");
  EXPECT_EQ(r.asr_provider, "local");
  EXPECT_EQ(r.agent_run_id, "run_x");
}

TEST(AgentRunFiles, ReadAndParseFailures) {
  testing::TempDir dir;
  // `run_` alone is a valid id, so the failure comes from the missing file and not from the id
  // check.
  auto missing = agent::load_agent_run(dir.path(), "run_");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().starts_with("无法读取 Agent 链路记录: No such file or directory")) << missing.error();
  write_file_text(dir / "agent_runs/run_bad.json", "{\"a\":");
  auto bad = agent::load_agent_run(dir.path(), "run_bad");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().starts_with("Agent 链路记录格式错误: ")) << bad.error();
  const std::string record =
      R"({"run_id":"run_ok","created_at":"2026-01-01T00:00:00+00:00","model":"m","provider":"p","iterations":0,)"
      R"("usage":{"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,"tool_calls":0,"tool_duration_ms":0,)"
      R"("llm_calls":0,"retries":0},"messages":[]})";
  // `substr(1)` drops the record's opening brace, since the new text brings its own with an
  // unknown key `z` in front.
  write_file_text(dir / "agent_runs/run_ok.json", R"({"z":1,)" + record.substr(1));
  auto good = agent::load_agent_run(dir.path(), "run_ok");
  ASSERT_TRUE(good.ok()) << good.error();
  // The unknown key is gone and everything else is written back in the same form and order.
  EXPECT_EQ(agent::write_run_record(*good), record);
  agent::delete_agent_run(dir.path(), "run_ok");
  // Deleting a run that has no file has to pass quietly, as there is no result to look at.
  agent::delete_agent_run(dir.path(), "run_none");
  EXPECT_FALSE(fs::exists(dir / "agent_runs/run_ok.json"));
}

}  // namespace
}  // namespace dovize::history
