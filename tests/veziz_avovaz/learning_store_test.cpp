// The learning artefact store and its records: file forms byte for byte,
// candidate loading, the start-up repair, alternate ids and usage totals.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "core/log.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"
#include "veziz_avovaz/event_log.hpp"
#include "veziz_avovaz/learning/store.hpp"

namespace dovize::veziz_avovaz {
namespace {

using testing::TempDir;

std::string read_text(const fs::path& p) { return dovize::testing::read_file_text(p); }
void put(const fs::path& p, std::string_view text) { dovize::testing::write_file_text(p, text); }

// Falls back to the current directory when DOVIZE_SOURCE_DIR is unset, so without the variable the
// tests have to run from the source root to find their golden files.
std::string fixture(const std::string& name) {
  const char* root = std::getenv("DOVIZE_SOURCE_DIR");
  return read_text(fs::path(root ? root : ".") / "tests/fixtures/veziz_avovaz/learning" / name);
}

TEST(LearningFileId, SlugAndHash) {
  // The space and the colon both turn into dashes: "seg 12:30" gives "seg-12-30", then a dash (10
  // characters so far) and 8 characters of hash.
  const std::string a = learning_file_id("seg 12:30");
  EXPECT_EQ(a.substr(0, 10), "seg-12-30-");
  EXPECT_EQ(a.size(), 10u + 8);
  // With no character usable in the slug, the fixed word "episode" stands in, and the hash alone
  // tells such ids apart.
  const std::string han = learning_file_id("张三李四");
  EXPECT_EQ(han.substr(0, 8), "episode-");
  EXPECT_EQ(han.size(), 8u + 8);
  // The slug is cut at 60 characters. The tail compared here comes from the result itself, so this
  // pins the 60 x's and the dash at index 60.
  const std::string longer = learning_file_id(std::string(100, 'x'));
  EXPECT_EQ(longer, std::string(60, 'x') + "-" + longer.substr(61));
  // Same slug, different hash.
  const std::string colon = learning_file_id("a:b"), slash = learning_file_id("a/b");
  EXPECT_EQ(colon.substr(0, 4), "a-b-");
  EXPECT_EQ(slash.substr(0, 4), "a-b-");
  EXPECT_NE(colon, slash);
  // SHA-256 of "" begins e3b0c442.
  EXPECT_EQ(learning_file_id(""), "episode-e3b0c442");
}

TEST(LearningRecords, GoldenFilesRoundTripByteForByte) {
  TempDir dir;
  // The golden text has to be exactly what the writer emits, key order and whitespace included,
  // because it is compared as text after being parsed and written again.
  const std::string run_text = fixture("run.json");
  auto run = json::from_text<StoredLearningRun>(run_text);
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(learning_run_file_text(*run), run_text);
  ASSERT_TRUE(save_learning_run(dir.path(), "seg-1-abcdef12", *run).ok());
  EXPECT_EQ(read_text(run_path(dir.path(), "seg-1-abcdef12")), run_text);
  // Loading yields a result around an optional: the outer layer reports a failed read, the inner
  // one whether a run exists. Hence the double dereference below.
  auto loaded = load_learning_run(dir.path(), "seg-1-abcdef12");
  ASSERT_TRUE(loaded.ok() && loaded->has_value());
  EXPECT_EQ(**loaded, *run);

  const std::string cand_text = fixture("candidates.json");
  // The golden file goes in under "f", is loaded, and is saved under "g". Comparing "g" with the
  // golden text covers both the reader and the writer, and shows that normalising on load changes
  // nothing in these three candidates.
  put(candidates_path(dir.path(), "f"), cand_text);
  auto cands = load_candidates(candidates_path(dir.path(), "f"));
  ASSERT_TRUE(cands.ok()) << cands.error();
  ASSERT_EQ(cands->size(), 3u);
  EXPECT_EQ((*cands)[0].confidence, std::optional<float>(0.72f));
  ASSERT_TRUE(save_candidates(dir.path(), "g", *cands).ok());
  EXPECT_EQ(read_text(candidates_path(dir.path(), "g")), cand_text);
  // The folders the store makes, from the data folder down, are private.
  TempDir fresh;
  // A second temp folder is needed because put() has also written into the first one, so the
  // folders there need not be the store's own work.
  ASSERT_TRUE(save_candidates(fresh.path(), "g", *cands).ok());
  ASSERT_TRUE(save_learning_run(fresh.path(), "seg-1-abcdef12", *run).ok());
  // Walks from the parent of each file up to the data folder and stops before it, as the temp
  // folder itself is not made by the store. The comparison is for equality, so any group or other
  // permission bit fails it.
  for (const fs::path& file : {candidates_path(fresh.path(), "g"), run_path(fresh.path(), "seg-1-abcdef12")})
    for (fs::path folder = file.parent_path(); folder != fresh.path(); folder = folder.parent_path())
      EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all) << folder;
}

TEST(LearningRecords, OmissionsDefaultsAndRejections) {
  StoredLearningRun bare{.run_id = "r", .status = "learning"};
  // The two lists are written even when empty, while the unset optional fields leave no key at
  // all.
  EXPECT_EQ(json::to_text(bare), R"({"run_id":"r","status":"learning","memory_writes":[],"steps":[]})");
  // Keys may come in any order, an unknown key such as "extra" is ignored, and absent lists read
  // as empty.
  auto read = json::from_text<StoredLearningRun>(R"({"status":"x","run_id":"r","extra":1})");
  ASSERT_TRUE(read.ok());
  EXPECT_TRUE(read->memory_writes.empty() && read->steps.empty());

  // The three token counts are enough to read a usage record. The flag and the other counters take
  // their defaults and are then written out, whereas unset credits are left out.
  auto usage = json::from_text<VezizAvovazLearningUsage>(R"({"input_tokens":1,"output_tokens":2,"total_tokens":3})");
  ASSERT_TRUE(usage.ok());
  EXPECT_EQ(json::to_text(*usage),
            R"({"input_tokens":1,"output_tokens":2,"total_tokens":3,"estimated":false,"llm_calls":0,"tool_calls":0,)"
            R"("tool_duration_ms":0})");
  // JSON has no NaN or infinity, so a credits value that is set but not finite is written as null,
  // and null reads back as unset. The key stays in the text, unlike for credits that were never
  // set.
  usage->credits = std::nan("");
  const std::string with_nan = json::to_text(*usage);
  EXPECT_NE(with_nan.find(R"("credits":null)"), std::string::npos);
  EXPECT_FALSE(json::from_text<VezizAvovazLearningUsage>(with_nan)->credits.has_value());
  usage->credits = std::numeric_limits<double>::infinity();
  EXPECT_NE(json::to_text(*usage).find(R"("credits":null)"), std::string::npos);

  EXPECT_EQ(json::to_text(VezizAvovazLearningStep{.title = "t", .status = "pending"}),
            R"({"title":"t","status":"pending"})");

  // One bad part fails the whole run record; nothing is skipped or patched. The last three rows
  // each leave out a required field of a nested record: the third input count, the count of a
  // memory write, and total_tokens.
  const char* rejected[] = {
      R"({"status":"x"})",                                       // no run_id
      R"({"run_id":"r","status":"x","duration_ms":-1})",         // negative
      R"({"run_id":"r","status":"x","duration_ms":1.5})",        // fraction
      R"({"run_id":"r","run_id":"s","status":"x"})",             // twice
      R"({"run_id":"r","status":"x","steps":[{"title":"t"}]})",  // step without status
      R"({"run_id":"r","status":"x","input_stats":{"frames_total":1,"frames_used":1}})",
      R"({"run_id":"r","status":"x","memory_writes":[{"target":"t"}]})",
      R"({"run_id":"r","status":"x","usage":{"input_tokens":1,"output_tokens":2}})",
  };
  for (const char* text : rejected) EXPECT_FALSE(json::from_text<StoredLearningRun>(text).ok()) << text;

  // A candidate with only its type writes its three fixed keys.
  auto only_type = json::from_text<VezizAvovazLearningCandidate>(R"({"type":"dictionary","confidence":null})");
  // A null confidence reads as unset, so the key disappears when the candidate is written again.
  ASSERT_TRUE(only_type.ok());
  EXPECT_EQ(json::to_text(*only_type), R"({"type":"dictionary","evidence_ids":[],"status":""})");
  // The type is the required field of a candidate: a status without it is refused, while a type
  // without a status was accepted above.
  EXPECT_FALSE(json::from_text<VezizAvovazLearningCandidate>(R"({"status":"applied"})").ok());
}

TEST(LearningStore, CandidateLoadingNormalises) {
  TempDir dir;
  const fs::path path = candidates_path(dir.path(), "c");
  // Overwrites the same file on each call, so every case goes through the real file reader and
  // sees nothing of the case before it.
  auto load = [&](std::string_view text) {
    put(path, text);
    return load_candidates(path);
  };
  // A missing file and an object without a "candidates" key both mean an empty list, not an error.
  // Callers can load before anything has been saved.
  EXPECT_TRUE(load_candidates(dir / "missing.json")->empty());
  EXPECT_TRUE(load("{}")->empty());
  EXPECT_TRUE(load(R"({"candidates":[],"other":1})")->empty());
  // A candidate without a type fails the whole load, in contrast to one of an unknown type, which
  // is dropped silently further down.
  EXPECT_FALSE(load(R"({"candidates":[{"status":"x"}]})").ok());
  // Text after the closing brace makes the file invalid, even though the object before it is
  // complete.
  auto bad = load(R"({"candidates":[]} x)");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().starts_with("Failed to parse Veziz Avovaz candidates: ")) << bad.error();

  auto kinds = load(R"({"candidates":[{"type":"dictionary","status":"  "},{"type":"memory"},)"
                    R"({"type":"knowledge_candidate"},{"type":"Dictionary"},{"type":"knowledge_note","status":"x"}]})");
  ASSERT_TRUE(kinds.ok());
  // Of five entries two remain. "memory" and "knowledge_candidate" are not kept, and "Dictionary"
  // is dropped because the type is matched by case. A status of blanks becomes "reinforcing"; a
  // given status such as "x" stays.
  ASSERT_EQ(kinds->size(), 2u);
  EXPECT_EQ((*kinds)[0].status, "reinforcing");
  EXPECT_EQ((*kinds)[1].type, "knowledge_note");

  // The last applied note candidate per key survives; duplicates all stay;
  // one without target always stays.
  auto notes = load(
      R"({"candidates":[)"
      R"({"type":"knowledge_note","status":"applied","target_document":" memory://knowledge/A.md ","section_title":"S","reason":"first"},)"
      R"({"type":"knowledge_note","status":"duplicate","target_document":"memory://knowledge/A.md","section_title":"S"},)"
      R"({"type":"knowledge_note","status":"applied"},)"
      R"({"type":"knowledge_note","status":"applied"},)"
      R"({"type":"knowledge_note","status":"applied","target_document":"memory://knowledge/A.md","section_title":" S","reason":"second"},)"
      R"({"type":"knowledge_note","status":"applied","target_document":"memory://knowledge/A.md","title":"T"}]})");
  ASSERT_TRUE(notes.ok());
  // Six entries become five. Target and section are trimmed before they are compared, so the entry
  // with reason "first" and the one with reason "second" share the key A.md plus S, and the
  // earlier one goes. The two entries without a target stay although they are identical.
  ASSERT_EQ(notes->size(), 5u);
  EXPECT_EQ((*notes)[0].status, "duplicate");
  // The survivor keeps its own later place in the list instead of moving to where the dropped one
  // stood: the duplicate is now at 0, the two without target at 1 and 2, "second" at 3.
  EXPECT_EQ((*notes)[3].reason, std::optional<std::string>("second"));
  // Same document, but it has a title and no section S, so it does not replace the entry before
  // it.
  EXPECT_EQ((*notes)[4].title, std::optional<std::string>("T"));
}

TEST(LearningStore, SupersedeRewritesOnlyWhenChanged) {
  TempDir dir;
  // A segment without a candidates file is a success, and the call must not create an empty file
  // for it.
  EXPECT_TRUE(supersede_applied_candidates(dir.path(), "none").ok());
  EXPECT_FALSE(fs::exists(candidates_path(dir.path(), "none")));
  std::vector<VezizAvovazLearningCandidate> list(3);
  list[0] = {.type = "dictionary", .status = "applied"};
  list[1] = {.type = "knowledge_note", .status = "applied"};
  list[2] = {.type = "dictionary", .status = "duplicate"};
  ASSERT_TRUE(save_candidates(dir.path(), "s", list).ok());
  ASSERT_TRUE(supersede_applied_candidates(dir.path(), "s").ok());
  auto after = load_candidates(candidates_path(dir.path(), "s"));
  ASSERT_TRUE(after.ok());
  // The applied status alone decides, whatever the type: both applied entries change and the
  // duplicate keeps its status.
  EXPECT_EQ((*after)[0].status, "superseded");
  EXPECT_EQ((*after)[1].status, "superseded");
  EXPECT_EQ((*after)[2].status, "duplicate");
}

TEST(LearningStore, SummaryBody) {
  TempDir dir;
  const fs::path p = dir / "s.md";
  // A missing summary is a successful result holding no value, which callers can tell apart from a
  // summary that exists but is empty.
  EXPECT_FALSE(read_summary_body(p)->has_value());
  const struct {
    const char* text;
    const char* body;
  } cases[] = {
      {"---\nepisode_id: \"a\"\nrun_id: \"r\"\n---\n\n  The summary\n", "The summary"},
      {"---\nno end here\n", "---\nno end here"},
      {"---\nx: 1\n---\n\n", ""},
      {"plain \xe3\x80\x80", "plain"},
  };
  // The cases cover front matter removed and the rest trimmed, an opening "---" that is never
  // closed and so counts as body, front matter with nothing after it giving a present but empty
  // body, and a trailing ideographic space (three UTF-8 bytes) trimmed like ASCII blanks.
  for (const auto& c : cases) {
    put(p, c.text);
    auto body = read_summary_body(p);
    ASSERT_TRUE(body.ok() && body->has_value());
    EXPECT_EQ(**body, c.body) << c.text;
  }
}

TEST(LearningStore, StartupCleanupRepairsInterruptedRuns) {
  TempDir dir;
  {
    // Captures in a scope of its own, so that it has ended before the second capture below begins.
    // With nothing to repair the count is 0 and no line is logged.
    log::ScopedCapture capture;
    EXPECT_EQ(*cleanup_stale_learning_runs(dir.path()), 0u);
    EXPECT_FALSE(capture.contains("Cleaned up"));
  }
  StoredLearningRun run{.run_id = "r1", .status = "learning", .model = "m"};
  run.input_stats = VezizAvovazLearningInputStats{6, 4, 6};
  ASSERT_TRUE(save_learning_run(dir.path(), "a", run).ok());
  run.status = "pending";
  ASSERT_TRUE(save_learning_run(dir.path(), "b", run).ok());
  const fs::path runs = run_path(dir.path(), "a").parent_path();
  // Three files the clean-up must pass over: an upper-case extension, another extension, and a
  // .json cut off in the middle. The broken one must not make the whole clean-up fail either.
  put(runs / "c.JSON", R"({"run_id":"r","status":"learning"})");
  put(runs / "d.txt", R"({"run_id":"r","status":"learning"})");
  put(runs / "e.json", R"({"run_id":"r","sta)");
  // Taken before the clean-up, to prove afterwards that a pending run is left as it was, byte for
  // byte.
  const std::string pending = read_text(runs / "b.json");

  log::ScopedCapture capture;
  auto repaired = cleanup_stale_learning_runs(dir.path());
  ASSERT_TRUE(repaired.ok());
  // Only "a" counts: it is the one readable .json file whose status is "learning".
  EXPECT_EQ(*repaired, 1u);
  EXPECT_TRUE(capture.contains("[VezizAvovaz] Cleaned up 1 stale learning runs at startup"));
  auto a = load_learning_run(dir.path(), "a");
  ASSERT_TRUE(a.ok() && a->has_value());
  EXPECT_EQ((*a)->status, "failed");
  EXPECT_EQ((*a)->model, std::optional<std::string>("m"));
  // The run was saved without steps; the repair builds all five from the stored input stats. The 6
  // and the 4 in the first detail are the first two of those stats.
  ASSERT_EQ((*a)->steps.size(), 5u);
  EXPECT_EQ((*a)->steps[0].detail, std::optional<std::string>("6 screenshot(s), 4 usable after deduplication"));
  EXPECT_EQ((*a)->steps[1].title, "Direct Learning");
  EXPECT_EQ((*a)->steps[2].status, "failed");
  // The interruption is pinned on the learning step, where its text replaces the usual line on
  // submitted images. The step after it was not reached, so it stays pending without a detail.
  EXPECT_EQ((*a)->steps[2].detail, std::optional<std::string>(std::string(kInterruptedRunDetail)));
  EXPECT_EQ((*a)->steps[3].status, "pending");
  EXPECT_FALSE((*a)->steps[3].detail.has_value());
  EXPECT_EQ(read_text(runs / "b.json"), pending);
  EXPECT_EQ(read_text(runs / "c.JSON"), R"({"run_id":"r","status":"learning"})");
}

TEST(LearningStore, StepsPerStage) {
  const VezizAvovazLearningInputStats stats{3, 2, 3};
  // The last argument picks the title of step 1: true gives "Retry Learning", false the "Direct
  // Learning" seen in the clean-up test. The image count in step 2 comes from the second argument,
  // so it is 0 here although the stats hold 2 usable frames.
  auto first = build_learning_steps(stats, 0, "pending", "pending", std::nullopt, true);
  EXPECT_EQ(first[1].title, "Retry Learning");
  EXPECT_EQ(first[2].detail, std::optional<std::string>("Submitted 0 image(s) to the vision model"));
  auto no_summary = build_learning_steps(stats, 2, "completed", "failed", std::string("No summary"), false);
  // When the later stage fails, the error goes to step 3 and step 2 keeps its ordinary text.
  EXPECT_EQ(no_summary[2].detail, std::optional<std::string>("Submitted 2 image(s) to the vision model"));
  EXPECT_EQ(no_summary[3].detail, std::optional<std::string>("No summary"));
  // An error with neither stage failed shows nowhere.
  auto hidden = build_learning_steps(stats, 2, "in_progress", "pending", std::string("e"), false);
  EXPECT_FALSE(hidden[3].detail.has_value());
  EXPECT_EQ(hidden[4].detail,
            std::optional<std::string>("Waiting for qualified candidates to be written to long-term memory"));
}

TEST(LearningStore, AlternateIdAndDeletion) {
  TempDir dir;
  EXPECT_FALSE(find_alternate_learning_id(dir.path(), {"e1"}, "x")->has_value());
  auto cite = [](std::vector<std::string> ids) {
    return VezizAvovazLearningCandidate{.type = "dictionary", .evidence_ids = std::move(ids)};
  };
  ASSERT_TRUE(save_candidates(dir.path(), "zeta", {cite({"e1"}), cite({"e2"})}).ok());
  ASSERT_TRUE(save_candidates(dir.path(), "alpha", {cite({"e1", "e2", "other"})}).ok());
  ASSERT_TRUE(save_candidates(dir.path(), "none", {cite({"other"})}).ok());
  ASSERT_TRUE(save_candidates(dir.path(), "own", {cite({"e1", "e2", "e3"})}).ok());
  // "own" cites all three ids but is skipped, being the id passed in last. No other file cites e3,
  // so a partial overlap is enough. "alpha" wins over "zeta", which was saved first, and its extra
  // "other" does not rule it out.
  EXPECT_EQ(find_alternate_learning_id(dir.path(), {"e1", "e2", "e3"}, "own")->value_or(""), "alpha");
  // An empty id list matches nothing, even with candidates files present.
  EXPECT_FALSE(find_alternate_learning_id(dir.path(), {}, "own")->has_value());
  EXPECT_FALSE(find_alternate_learning_id(dir.path(), {"nothing"}, "own")->has_value());

  // Deletion takes the raw segment id and derives the file id itself, so the files have to be
  // saved under learning_file_id("seg"), not under "seg".
  const std::string id = learning_file_id("seg");
  ASSERT_TRUE(save_candidates(dir.path(), id, {}).ok());
  ASSERT_TRUE(save_learning_run(dir.path(), id, StoredLearningRun{.run_id = "r", .status = "completed"}).ok());
  delete_learning_artefacts(dir.path(), "seg");
  EXPECT_FALSE(fs::exists(candidates_path(dir.path(), id)));
  EXPECT_FALSE(fs::exists(run_path(dir.path(), id)));
  EXPECT_TRUE(fs::exists(candidates_path(dir.path(), "alpha")));
}

TEST(LearningStore, UsageTotalsSaturate) {
  TempDir dir;
  EXPECT_EQ(*learning_usage_totals(dir.path()), LearningUsageTotals{});
  // Five below the maximum, so adding the 10 of run "b" would wrap round to 4. The sum has to stop
  // at the maximum instead.
  const uint64_t big = std::numeric_limits<uint64_t>::max() - 5;
  StoredLearningRun a{.run_id = "a", .status = "completed"};
  a.usage = VezizAvovazLearningUsage{.input_tokens = big, .output_tokens = 1, .total_tokens = big};
  StoredLearningRun b{.run_id = "b", .status = "failed"};
  b.usage = VezizAvovazLearningUsage{.input_tokens = 10, .output_tokens = 2, .total_tokens = 12, .estimated = true};
  ASSERT_TRUE(save_learning_run(dir.path(), "a", a).ok());
  ASSERT_TRUE(save_learning_run(dir.path(), "b", b).ok());
  // A run without usage adds nothing and is no error.
  ASSERT_TRUE(save_learning_run(dir.path(), "c", StoredLearningRun{.run_id = "c", .status = "learning"}).ok());
  put(run_path(dir.path(), "d").parent_path() / "d.JSON",
      R"({"run_id":"d","status":"x","usage":{"input_tokens":1,"output_tokens":1,"total_tokens":1,"estimated":true}})");
  auto totals = learning_usage_totals(dir.path());
  ASSERT_TRUE(totals.ok());
  EXPECT_EQ(totals->input_tokens, std::numeric_limits<uint64_t>::max());
  // 1 + 2, so the failed run counts as well. The upper-case d.JSON is ignored; with it the sum
  // would be 4.
  EXPECT_EQ(totals->output_tokens, 3u);
  EXPECT_EQ(totals->total_tokens, std::numeric_limits<uint64_t>::max());
  // One estimated run is enough to mark the whole total as estimated.
  EXPECT_TRUE(totals->estimated);
}

}  // namespace
}  // namespace dovize::veziz_avovaz

namespace dovize::veziz_avovaz {
namespace {

TEST(LearningStore, DeletingASegmentsEventsDeletesItsLearningFiles) {
  TempDir dir;
  // The remover is process-wide state: set here so that deleting events also reaches the learning
  // files, and reset to null at the end so that later tests do not run with it.
  set_segment_files_remover(&remove_segment_learning_files);
  VezizAvovazEvent e;
  e.id = "ev-1";
  e.timestamp_ms = 1'766'000'000'000;
  e.app = "Editor";
  // Event paths are relative to the data folder, which is why the test can put the files at dir /
  // path.
  e.screenshot_path = "memory/.veziz-avovaz/screenshots/ev-1.jpg";
  e.thumb_path = "memory/.veziz-avovaz/screenshots/ev-1.thumb.jpg";
  put(dir / e.screenshot_path, "jpeg");
  put(dir / e.thumb_path, "jpeg");
  ASSERT_TRUE(append_event(dir.path(), e).ok());
  // Built from the same segment id that is passed to delete_events_by_ids below; with another id
  // the files would not be found.
  const std::string id = learning_file_id("seg 1");
  ASSERT_TRUE(save_candidates(dir.path(), id, {}).ok());
  put(summary_path(dir.path(), id), "summary");
  // Backups of memory documents sit under the learning folder too, but belong to no single
  // segment, so they must survive the deletion.
  put(learning_dir(dir.path()) / "backups/core/dictionary.1.backup.md", "kept");
  auto deleted = delete_events_by_ids(dir.path(), {"ev-1"}, "seg 1");
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  EXPECT_FALSE(fs::exists(candidates_path(dir.path(), id)));
  EXPECT_FALSE(fs::exists(summary_path(dir.path(), id)));
  EXPECT_TRUE(fs::exists(learning_dir(dir.path()) / "backups/core/dictionary.1.backup.md"));
  set_segment_files_remover(nullptr);
}

}  // namespace
}  // namespace dovize::veziz_avovaz
