#include "veziz_avovaz/learning/detail.hpp"

#include "core/unicode.hpp"
#include "veziz_avovaz/learning/store.hpp"

namespace dovize::veziz_avovaz {

const json::Record<VezizAvovazLearningDetail>& describe_json(json::Tag<VezizAvovazLearningDetail>) {
  using D = VezizAvovazLearningDetail;
  static const json::Record<D> record{"VezizAvovazLearningDetail",
                                      json::kNoArrayForm,
                                      json::field("episode_id", &D::episode_id),
                                      json::field("status", &D::status),
                                      json::field("status_label", &D::status_label),
                                      json::field("failure_reason", &D::failure_reason, json::kWriteIfPresent),
                                      json::field("run_id", &D::run_id, json::kWriteIfPresent),
                                      json::field("agent_run_id", &D::agent_run_id, json::kWriteIfPresent),
                                      json::field("provider", &D::provider, json::kWriteIfPresent),
                                      json::field("model", &D::model, json::kWriteIfPresent),
                                      json::field("duration_ms", &D::duration_ms, json::kWriteIfPresent),
                                      json::field("usage", &D::usage, json::kWriteIfPresent),
                                      json::field("input_stats", &D::input_stats),
                                      json::field("summary_uri", &D::summary_uri, json::kWriteIfPresent),
                                      json::field("summary", &D::summary, json::kWriteIfPresent),
                                      json::field("candidates", &D::candidates, json::kOrDefault),
                                      json::field("memory_writes", &D::memory_writes, json::kOrDefault),
                                      json::field("steps", &D::steps, json::kOrDefault)};
  return record;
}

std::string learning_status_label(std::string_view status) {
  if (status == "learning") return "Learning";
  if (status == "manual_requested") return "Learning Requested";
  if (status == "completed") return "Learned";
  if (status == "failed") return "Learning Failed";
  if (status == "not_started") return "Not Started";
  return "Unknown";
}

namespace {

struct Loaded {
  std::optional<StoredLearningRun> run;
  std::optional<std::string> summary;
  std::vector<VezizAvovazLearningCandidate> candidates;
  bool empty() const { return !run && !summary && candidates.empty(); }
};

Result<Loaded> load_files(const std::filesystem::path& data_dir, const std::string& file_id) {
  Loaded out;
  auto run = load_learning_run(data_dir, file_id);
  if (!run) return err(run.error());
  out.run = std::move(*run);
  auto summary = read_summary_body(summary_path(data_dir, file_id));
  if (!summary) return err(summary.error());
  out.summary = std::move(*summary);
  auto candidates = load_candidates(candidates_path(data_dir, file_id));
  if (!candidates) return err(candidates.error());
  out.candidates = std::move(*candidates);
  return out;
}

std::vector<VezizAvovazLearningStep> default_steps(const SegmentEventCounts& events, bool has_summary,
                                                   bool has_candidates, std::string_view status) {
  using S = VezizAvovazLearningStep;
  std::vector<S> steps;
  steps.push_back({"Build Episode", "completed",
                   std::to_string(events.events_total) + " screenshot(s), " + std::to_string(events.frames_usable) +
                       " usable after deduplication",
                   std::nullopt, std::nullopt});
  steps.push_back({"Generate Recall Summary", has_summary ? "completed" : "pending",
                   has_summary
                       ? std::nullopt
                       : std::optional<std::string>("Waiting for the memory learning Agent to write the summary"),
                   "write_recall_summary", std::nullopt});
  steps.push_back({"Extract Long-Term Memory Candidates", has_candidates ? "completed" : "pending",
                   has_candidates ? std::nullopt
                                  : std::optional<std::string>(
                                        "Waiting for the memory learning Agent to write long-term memory candidates"),
                   "write_memory_candidates", std::nullopt});
  steps.push_back({"Write Long-Term Memory", has_candidates && status == "completed" ? "completed" : "pending",
                   std::nullopt, "memory_signal_engine", std::nullopt});
  return steps;
}

}  // namespace

Result<VezizAvovazLearningDetail> load_learning_detail(const std::filesystem::path& data_dir, LearningSegment segment,
                                                       const SegmentEventCounts& events) {
  std::string file_id = learning_file_id(segment.segment_id);
  auto loaded = load_files(data_dir, file_id);
  if (!loaded) return err(loaded.error());
  if (loaded->empty()) {
    auto alternate = find_alternate_learning_id(data_dir, segment.event_ids, file_id);
    if (!alternate) return err(alternate.error());
    if (*alternate) {
      file_id = **alternate;
      loaded = load_files(data_dir, file_id);
      if (!loaded) return err(loaded.error());
    }
  }
  Loaded& l = *loaded;
  VezizAvovazLearningDetail d;
  d.episode_id = std::move(segment.segment_id);
  d.status = l.run ? l.run->status : (l.summary || !l.candidates.empty() ? "completed" : "not_started");
  if (l.summary)
    d.summary_uri = summary_uri(file_id);
  else if (l.run)
    d.summary_uri = l.run->summary_uri;
  if (l.run && !l.run->steps.empty())
    d.steps = l.run->steps;
  else
    d.steps = default_steps(events, l.summary.has_value(), !l.candidates.empty(), d.status);
  if (d.status == "failed") {
    for (const auto& step : d.steps) {
      if (step.status != "failed") continue;
      if (step.detail && !unicode::trim(*step.detail).empty())
        d.failure_reason = std::string(unicode::trim(*step.detail));
      break;
    }
  }
  d.status_label = learning_status_label(d.status);
  d.input_stats = l.run && l.run->input_stats
                      ? *l.run->input_stats
                      : VezizAvovazLearningInputStats{events.events_total, events.frames_usable, events.events_total};
  if (l.run) {
    d.run_id = l.run->run_id;
    d.agent_run_id = l.run->agent_run_id;
    d.provider = l.run->provider;
    d.model = l.run->model;
    d.duration_ms = l.run->duration_ms;
    d.usage = l.run->usage;
    d.memory_writes = l.run->memory_writes;
  }
  d.summary = std::move(l.summary);
  d.candidates = std::move(l.candidates);
  return d;
}

std::string learning_detail_json(const VezizAvovazLearningDetail& detail) { return json::to_text(detail); }

std::vector<VezizAvovazLearningMemoryWrite> memory_writes_from_candidates(
    const std::vector<VezizAvovazLearningCandidate>& candidates) {
  uint64_t dictionary = 0, notes = 0;
  for (const auto& c : candidates) {
    if (c.status != "applied") continue;
    if (c.type == "dictionary" && c.target_document == kDictionaryTarget) ++dictionary;
    if (c.type == "knowledge_note") ++notes;
  }
  std::vector<VezizAvovazLearningMemoryWrite> writes;
  if (dictionary > 0) writes.push_back({std::string(kDictionaryTarget), dictionary});
  if (notes > 0) writes.push_back({std::string(kKnowledgeTarget), notes});
  return writes;
}

void finalize_memory_write_step(std::vector<VezizAvovazLearningStep>& steps,
                                const std::vector<VezizAvovazLearningMemoryWrite>& writes) {
  uint64_t sum = 0;
  for (const auto& w : writes) sum = saturating_add(sum, w.count);
  for (auto& step : steps) {
    if (step.tool != "memory_signal_engine") continue;
    if (sum > 0) {
      step.status = "completed";
      step.detail = "Wrote " + std::to_string(sum) + " long-term memory item(s)";
    } else {
      step.status = "skipped";
      step.detail = "No qualified long-term memory candidates";
    }
    return;
  }
}

}  // namespace dovize::veziz_avovaz
