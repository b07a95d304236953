// The records a learning run leaves behind: the run record with its usage,
// input statistics, memory writes and steps, and the long-term-memory
// candidates with the candidates file that holds them. Every record reads
// and writes through the descriptor engine of core/json, keys in declared
// order, optional members left out when absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/record.hpp"

namespace dovize::veziz_avovaz {

struct VezizAvovazLearningUsage {
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  uint64_t total_tokens = 0;
  std::optional<double> credits;  // a value that is not finite is written as null
  bool estimated = false;
  uint64_t llm_calls = 0;
  uint64_t tool_calls = 0;
  uint64_t tool_duration_ms = 0;
  bool operator==(const VezizAvovazLearningUsage&) const = default;
};
const json::Record<VezizAvovazLearningUsage>& describe_json(json::Tag<VezizAvovazLearningUsage>);

struct VezizAvovazLearningInputStats {
  uint64_t frames_total = 0;
  uint64_t frames_used = 0;
  uint64_t events_total = 0;
  bool operator==(const VezizAvovazLearningInputStats&) const = default;
};
const json::Record<VezizAvovazLearningInputStats>& describe_json(json::Tag<VezizAvovazLearningInputStats>);

struct VezizAvovazLearningMemoryWrite {
  std::string target;
  uint64_t count = 0;
  bool operator==(const VezizAvovazLearningMemoryWrite&) const = default;
};
const json::Record<VezizAvovazLearningMemoryWrite>& describe_json(json::Tag<VezizAvovazLearningMemoryWrite>);

struct VezizAvovazLearningStep {
  std::string title;
  std::string status;
  std::optional<std::string> detail;
  std::optional<std::string> tool;
  std::optional<uint64_t> duration_ms;
  bool operator==(const VezizAvovazLearningStep&) const = default;
};
const json::Record<VezizAvovazLearningStep>& describe_json(json::Tag<VezizAvovazLearningStep>);

struct StoredLearningRun {
  std::string run_id;
  std::optional<std::string> agent_run_id;
  std::string status;  // "learning", "completed", "failed"
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<uint64_t> duration_ms;
  std::optional<VezizAvovazLearningUsage> usage;
  std::optional<VezizAvovazLearningInputStats> input_stats;
  std::optional<std::string> summary_uri;
  std::vector<VezizAvovazLearningMemoryWrite> memory_writes;
  std::vector<VezizAvovazLearningStep> steps;
  bool operator==(const StoredLearningRun&) const = default;
};
const json::Record<StoredLearningRun>& describe_json(json::Tag<StoredLearningRun>);

// One proposed change to long-term memory with its evidence and outcome.
struct VezizAvovazLearningCandidate {
  std::string type;  // "dictionary" or "knowledge_note"
  std::optional<std::string> subject;
  std::optional<std::string> claim;
  std::optional<std::string> normalized_value;
  std::vector<std::string> evidence_ids;
  std::optional<std::string> episode_id;
  std::optional<std::string> source_role;
  std::optional<float> confidence;
  std::optional<std::string> risk;
  std::optional<std::string> reason;
  std::string status;
  std::optional<std::string> target_document;
  std::optional<std::string> new_content;
  std::optional<std::string> title;
  std::optional<std::string> section_title;
  std::optional<std::string> description;
  std::optional<std::string> backup_path;

  bool operator==(const VezizAvovazLearningCandidate&) const = default;
};
const json::Record<VezizAvovazLearningCandidate>& describe_json(json::Tag<VezizAvovazLearningCandidate>);

// The candidates file: {"candidates": [...]}.
struct CandidateDraft {
  std::vector<VezizAvovazLearningCandidate> candidates;
  bool operator==(const CandidateDraft&) const = default;
};
const json::Record<CandidateDraft>& describe_json(json::Tag<CandidateDraft>);

// What one learning works on: a span of captured events.
struct LearningSegment {
  std::string segment_id;
  std::vector<std::string> event_ids;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  bool operator==(const LearningSegment&) const = default;
};

inline constexpr std::string_view kDictionaryTarget = "memory://dictionary.md";
inline constexpr std::string_view kKnowledgeTarget = "memory://knowledge/";
inline constexpr std::string_view kLearningAgentRole = "veziz_avovaz_learning_agent";

// Keeps the candidates whose type is exactly "dictionary" or "knowledge_note", in order.
void retain_supported_candidates(std::vector<VezizAvovazLearningCandidate>& candidates);

// The five steps of a run at one stage. `model_status` is step 3's status,
// `artefact_status` step 4's; `error` shows in the failed one of the two.
std::vector<VezizAvovazLearningStep> build_learning_steps(const VezizAvovazLearningInputStats& stats,
                                                          uint64_t image_count, std::string_view model_status,
                                                          std::string_view artefact_status,
                                                          const std::optional<std::string>& error, bool retry);

// Saturating addition for token counts.
uint64_t saturating_add(uint64_t a, uint64_t b);

}  // namespace dovize::veziz_avovaz
