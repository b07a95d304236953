// The learning detail of a segment as the interface shows it, assembled on
// demand from the segment's run record, summary and candidates (or those of
// an earlier learning of the same events), and the memory writes and last
// step of a finished run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "veziz_avovaz/learning/records.hpp"

namespace dovize::veziz_avovaz {

struct VezizAvovazLearningDetail {
  std::string episode_id;
  std::string status;
  std::string status_label;
  std::optional<std::string> failure_reason;
  std::optional<std::string> run_id;
  std::optional<std::string> agent_run_id;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<uint64_t> duration_ms;
  std::optional<VezizAvovazLearningUsage> usage;
  VezizAvovazLearningInputStats input_stats;
  std::optional<std::string> summary_uri;
  std::optional<std::string> summary;
  std::vector<VezizAvovazLearningCandidate> candidates;
  std::vector<VezizAvovazLearningMemoryWrite> memory_writes;
  std::vector<VezizAvovazLearningStep> steps;
  bool operator==(const VezizAvovazLearningDetail&) const = default;
};
const json::Record<VezizAvovazLearningDetail>& describe_json(json::Tag<VezizAvovazLearningDetail>);

// "Learning", "Learning Requested", "Learned", "Learning Failed", "Not Started", else "Unknown".
std::string learning_status_label(std::string_view status);

// `events` are the segment's events as the learning inputs count them: their
// number and how many screenshots are usable after deduplication.
struct SegmentEventCounts {
  uint64_t events_total = 0;
  uint64_t frames_usable = 0;
};
Result<VezizAvovazLearningDetail> load_learning_detail(const std::filesystem::path& data_dir, LearningSegment segment,
                                                       const SegmentEventCounts& events);
// Compact JSON, the command's result.
std::string learning_detail_json(const VezizAvovazLearningDetail& detail);

// Applied dictionary candidates on the dictionary, then applied note candidates.
std::vector<VezizAvovazLearningMemoryWrite> memory_writes_from_candidates(
    const std::vector<VezizAvovazLearningCandidate>& candidates);
// Sets the "memory_signal_engine" step to "completed" with the count, or "skipped".
void finalize_memory_write_step(std::vector<VezizAvovazLearningStep>& steps,
                                const std::vector<VezizAvovazLearningMemoryWrite>& writes);

}  // namespace dovize::veziz_avovaz
