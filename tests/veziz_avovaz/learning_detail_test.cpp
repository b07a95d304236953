// The learning detail: golden JSON for each way a segment can stand, the
// memory writes of a run and its last step.
#include <gtest/gtest.h>

#include <fstream>

#include "support/file_text.hpp"
#include "support/temp_dir.hpp"
#include "veziz_avovaz/learning/detail.hpp"
#include "veziz_avovaz/learning/store.hpp"

namespace dovize::veziz_avovaz {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

void put(const fs::path& p, std::string_view text) { dovize::testing::write_file_text(p, text); }

LearningSegment segment(std::string id = "seg-1") { return {id, {"e1", "e2"}, 100, 200}; }

std::string detail_json(const fs::path& data, LearningSegment s, SegmentEventCounts counts = {12, 9}) {
  auto d = load_learning_detail(data, std::move(s), counts);
  EXPECT_TRUE(d.ok()) << d.error();
  return d.ok() ? learning_detail_json(*d) : "";
}

TEST(LearningDetail, NotStarted) {
  TempDir dir;
  EXPECT_EQ(
      detail_json(dir.path(), segment()),
      R"({"episode_id":"seg-1","status":"not_started","status_label":"Not Started",)"
      R"("input_stats":{"frames_total":12,"frames_used":9,"events_total":12},"candidates":[],"memory_writes":[],)"
      R"("steps":[{"title":"Build Episode","status":"completed","detail":"12 screenshot(s), 9 usable after deduplication"},)"
      R"({"title":"Generate Recall Summary","status":"pending","detail":"Waiting for the memory learning Agent to write the summary","tool":"write_recall_summary"},)"
      R"({"title":"Extract Long-Term Memory Candidates","status":"pending","detail":"Waiting for the memory learning Agent to write long-term memory candidates","tool":"write_memory_candidates"},)"
      R"({"title":"Write Long-Term Memory","status":"pending","tool":"memory_signal_engine"}]})");
}

TEST(LearningDetail, SummaryOnly) {
  TempDir dir;
  const std::string id = learning_file_id("seg-1");
  put(summary_path(dir.path(), id), "---\nepisode_id: \"seg-1\"\nrun_id: \"r\"\n---\n\n");
  EXPECT_EQ(
      detail_json(dir.path(), segment(), {1, 1}),
      R"({"episode_id":"seg-1","status":"completed","status_label":"Learned",)"
      R"("input_stats":{"frames_total":1,"frames_used":1,"events_total":1},"summary_uri":"recall://summary/)" +
          id +
          R"(.md","summary":"","candidates":[],"memory_writes":[],)"
          R"("steps":[{"title":"Build Episode","status":"completed","detail":"1 screenshot(s), 1 usable after deduplication"},)"
          R"({"title":"Generate Recall Summary","status":"completed","tool":"write_recall_summary"},)"
          R"({"title":"Extract Long-Term Memory Candidates","status":"pending","detail":"Waiting for the memory learning Agent to write long-term memory candidates","tool":"write_memory_candidates"},)"
          R"({"title":"Write Long-Term Memory","status":"pending","tool":"memory_signal_engine"}]})");
}

TEST(LearningDetail, FailedRunShowsTheFirstFailedStep) {
  TempDir dir;
  const std::string id = learning_file_id("seg-1");
  StoredLearningRun run{.run_id = "run-7", .status = "failed", .provider = "openai", .model = "gpt"};
  run.input_stats = VezizAvovazLearningInputStats{3, 2, 3};
  run.steps = {{"A", "completed", std::nullopt, std::nullopt, std::nullopt},
               {"B", "failed", std::string("  model unreachable \n"), std::nullopt, std::nullopt},
               {"C", "failed", std::string("later"), std::nullopt, std::nullopt}};
  ASSERT_TRUE(save_learning_run(dir.path(), id, run).ok());
  EXPECT_EQ(
      detail_json(dir.path(), segment()),
      R"({"episode_id":"seg-1","status":"failed","status_label":"Learning Failed","failure_reason":"model unreachable",)"
      R"("run_id":"run-7","provider":"openai","model":"gpt",)"
      R"("input_stats":{"frames_total":3,"frames_used":2,"events_total":3},"candidates":[],"memory_writes":[],)"
      R"("steps":[{"title":"A","status":"completed"},{"title":"B","status":"failed","detail":"  model unreachable \n"},)"
      R"({"title":"C","status":"failed","detail":"later"}]})");
  // Without a detail on the first failed step there is no reason, even with a later one.
  run.steps[1].detail.reset();
  ASSERT_TRUE(save_learning_run(dir.path(), id, run).ok());
  EXPECT_EQ(detail_json(dir.path(), segment()).find("failure_reason"), std::string::npos);
  // Labels of other statuses.
  for (const auto& [status, label] : {std::pair{"in_progress", "Unknown"},
                                      {"pending", "Unknown"},
                                      {"learning", "Learning"},
                                      {"manual_requested", "Learning Requested"}})
    EXPECT_EQ(learning_status_label(status), label);
}

TEST(LearningDetail, AlternateIdAndDefaultStepsWithCandidates) {
  TempDir dir;
  VezizAvovazLearningCandidate c{.type = "dictionary", .evidence_ids = {"e1", "e2"}, .status = "applied"};
  ASSERT_TRUE(save_candidates(dir.path(), "other-seg", {c}).ok());
  put(summary_path(dir.path(), "other-seg"), "An earlier summary");
  auto d = load_learning_detail(dir.path(), segment(), {2, 2});
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->episode_id, "seg-1");
  EXPECT_EQ(d->status, "completed");
  EXPECT_EQ(d->summary_uri, std::optional<std::string>("recall://summary/other-seg.md"));
  EXPECT_EQ(d->summary, std::optional<std::string>("An earlier summary"));
  ASSERT_EQ(d->candidates.size(), 1u);
  EXPECT_EQ(d->steps[2].status, "completed");
  EXPECT_EQ(d->steps[3].status, "completed");

  // A broken candidates file of its own is the error.
  put(candidates_path(dir.path(), learning_file_id("seg-1")), "{");
  auto broken = load_learning_detail(dir.path(), segment(), {2, 2});
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().starts_with("Failed to parse Veziz Avovaz candidates: ")) << broken.error();
}

TEST(LearningDetail, MemoryWritesAndLastStep) {
  auto cand = [](const char* type, const char* status, std::optional<std::string> target) {
    return VezizAvovazLearningCandidate{.type = type, .status = status, .target_document = std::move(target)};
  };
  const std::vector<VezizAvovazLearningCandidate> list = {
      cand("knowledge_note", "applied", "memory://knowledge/A.md"),
      cand("dictionary", "applied", "memory://dictionary.md"),
      cand("dictionary", "applied", "memory://other.md"),
      cand("knowledge_note", "applied", std::nullopt),
      cand("dictionary", "applied", "memory://dictionary.md"),
      cand("knowledge_note", "applied", "memory://knowledge/B.md"),
      cand("knowledge_note", "duplicate", "memory://knowledge/C.md"),
  };
  const auto writes = memory_writes_from_candidates(list);
  EXPECT_EQ(writes,
            (std::vector<VezizAvovazLearningMemoryWrite>{{"memory://dictionary.md", 2}, {"memory://knowledge/", 3}}));

  auto steps = build_learning_steps({}, 0, "completed", "completed", std::nullopt, false);
  finalize_memory_write_step(steps, {{"a", 2}, {"b", 3}});
  EXPECT_EQ(steps[4].status, "completed");
  EXPECT_EQ(steps[4].detail, std::optional<std::string>("Wrote 5 long-term memory item(s)"));
  finalize_memory_write_step(steps, {});
  EXPECT_EQ(steps[4].status, "skipped");
  EXPECT_EQ(steps[4].detail, std::optional<std::string>("No qualified long-term memory candidates"));
}

}  // namespace
}  // namespace dovize::veziz_avovaz
