#include "veziz_avovaz/learning/records.hpp"

#include <algorithm>
#include <limits>

namespace dovize::veziz_avovaz {

const json::Record<VezizAvovazLearningUsage>& describe_json(json::Tag<VezizAvovazLearningUsage>) {
  using U = VezizAvovazLearningUsage;
  static const json::Record<U> record{"VezizAvovazLearningUsage",
                                      json::kNoArrayForm,
                                      json::field("input_tokens", &U::input_tokens),
                                      json::field("output_tokens", &U::output_tokens),
                                      json::field("total_tokens", &U::total_tokens),
                                      json::field("credits", &U::credits, json::kWriteIfPresent),
                                      json::field("estimated", &U::estimated, json::kOrDefault),
                                      json::field("llm_calls", &U::llm_calls, json::kOrDefault),
                                      json::field("tool_calls", &U::tool_calls, json::kOrDefault),
                                      json::field("tool_duration_ms", &U::tool_duration_ms, json::kOrDefault)};
  return record;
}

const json::Record<VezizAvovazLearningInputStats>& describe_json(json::Tag<VezizAvovazLearningInputStats>) {
  using S = VezizAvovazLearningInputStats;
  static const json::Record<S> record{
      "VezizAvovazLearningInputStats", json::kNoArrayForm, json::field("frames_total", &S::frames_total),
      json::field("frames_used", &S::frames_used), json::field("events_total", &S::events_total)};
  return record;
}

const json::Record<VezizAvovazLearningMemoryWrite>& describe_json(json::Tag<VezizAvovazLearningMemoryWrite>) {
  using W = VezizAvovazLearningMemoryWrite;
  static const json::Record<W> record{"VezizAvovazLearningMemoryWrite", json::kNoArrayForm,
                                      json::field("target", &W::target), json::field("count", &W::count)};
  return record;
}

const json::Record<VezizAvovazLearningStep>& describe_json(json::Tag<VezizAvovazLearningStep>) {
  using S = VezizAvovazLearningStep;
  static const json::Record<S> record{"VezizAvovazLearningStep",
                                      json::kNoArrayForm,
                                      json::field("title", &S::title),
                                      json::field("status", &S::status),
                                      json::field("detail", &S::detail, json::kWriteIfPresent),
                                      json::field("tool", &S::tool, json::kWriteIfPresent),
                                      json::field("duration_ms", &S::duration_ms, json::kWriteIfPresent)};
  return record;
}

const json::Record<StoredLearningRun>& describe_json(json::Tag<StoredLearningRun>) {
  using R = StoredLearningRun;
  static const json::Record<R> record{"StoredLearningRun",
                                      json::kNoArrayForm,
                                      json::field("run_id", &R::run_id),
                                      json::field("agent_run_id", &R::agent_run_id, json::kWriteIfPresent),
                                      json::field("status", &R::status),
                                      json::field("provider", &R::provider, json::kWriteIfPresent),
                                      json::field("model", &R::model, json::kWriteIfPresent),
                                      json::field("duration_ms", &R::duration_ms, json::kWriteIfPresent),
                                      json::field("usage", &R::usage, json::kWriteIfPresent),
                                      json::field("input_stats", &R::input_stats, json::kWriteIfPresent),
                                      json::field("summary_uri", &R::summary_uri, json::kWriteIfPresent),
                                      json::field("memory_writes", &R::memory_writes, json::kOrDefault),
                                      json::field("steps", &R::steps, json::kOrDefault)};
  return record;
}

const json::Record<VezizAvovazLearningCandidate>& describe_json(json::Tag<VezizAvovazLearningCandidate>) {
  using C = VezizAvovazLearningCandidate;
  static const json::Record<C> record{"VezizAvovazLearningCandidate",
                                      json::kNoArrayForm,
                                      json::field("type", &C::type),
                                      json::field("subject", &C::subject, json::kWriteIfPresent),
                                      json::field("claim", &C::claim, json::kWriteIfPresent),
                                      json::field("normalized_value", &C::normalized_value, json::kWriteIfPresent),
                                      json::field("evidence_ids", &C::evidence_ids, json::kOrDefault),
                                      json::field("episode_id", &C::episode_id, json::kWriteIfPresent),
                                      json::field("source_role", &C::source_role, json::kWriteIfPresent),
                                      json::field("confidence", &C::confidence, json::kWriteIfPresent),
                                      json::field("risk", &C::risk, json::kWriteIfPresent),
                                      json::field("reason", &C::reason, json::kWriteIfPresent),
                                      json::field("status", &C::status, json::kOrDefault),
                                      json::field("target_document", &C::target_document, json::kWriteIfPresent),
                                      json::field("new_content", &C::new_content, json::kWriteIfPresent),
                                      json::field("title", &C::title, json::kWriteIfPresent),
                                      json::field("section_title", &C::section_title, json::kWriteIfPresent),
                                      json::field("description", &C::description, json::kWriteIfPresent),
                                      json::field("backup_path", &C::backup_path, json::kWriteIfPresent)};
  return record;
}

const json::Record<CandidateDraft>& describe_json(json::Tag<CandidateDraft>) {
  static const json::Record<CandidateDraft> record{
      "CandidateDraft", json::kNoArrayForm, json::field("candidates", &CandidateDraft::candidates, json::kOrDefault)};
  return record;
}

void retain_supported_candidates(std::vector<VezizAvovazLearningCandidate>& candidates) {
  std::erase_if(candidates, [](const VezizAvovazLearningCandidate& c) {
    return c.type != "dictionary" && c.type != "knowledge_note";
  });
}

std::vector<VezizAvovazLearningStep> build_learning_steps(const VezizAvovazLearningInputStats& stats,
                                                          uint64_t image_count, std::string_view model_status,
                                                          std::string_view artefact_status,
                                                          const std::optional<std::string>& error, bool retry) {
  std::vector<VezizAvovazLearningStep> steps(5);
  steps[0] = {"Build Episode", "completed",
              std::to_string(stats.frames_total) + " screenshot(s), " + std::to_string(stats.frames_used) +
                  " usable after deduplication",
              "episode_builder", std::nullopt};
  steps[1] = {retry ? "Retry Learning" : "Direct Learning", "completed",
              "The user triggered learning from the Veziz Avovaz detail view", std::nullopt, std::nullopt};
  steps[2] = {"Call Memory Learning Model", std::string(model_status),
              model_status == "failed" && error
                  ? *error
                  : "Submitted " + std::to_string(image_count) + " image(s) to the vision model",
              "vision_memory_learning", std::nullopt};
  steps[3] = {"Write Summary And Long-Term Memory Candidates", std::string(artefact_status),
              artefact_status == "failed" && error ? error : std::nullopt, "write_learning_artifacts", std::nullopt};
  steps[4] = {"Write Long-Term Memory", "pending", "Waiting for qualified candidates to be written to long-term memory",
              "memory_signal_engine", std::nullopt};
  return steps;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  const uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<uint64_t>::max() : sum;
}

}  // namespace dovize::veziz_avovaz
