#include "veziz_avovaz/learning/run.hpp"

#include <chrono>
#include <limits>

#include "agent/context_window.hpp"
#include "core/log.hpp"
#include "veziz_avovaz/commands.hpp"
#include "veziz_avovaz/episodes/learning_reading.hpp"
#include "veziz_avovaz/learning/run_inputs.hpp"
#include "veziz_avovaz/learning/run_prompt.hpp"
#include "veziz_avovaz/learning/store.hpp"
#include "veziz_avovaz/learning/tools.hpp"

namespace dovize::veziz_avovaz {
namespace fs = std::filesystem;
namespace {

uint64_t elapsed_ms(const Clock& clock, std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
  return d < 0 ? 0 : uint64_t(d);
}

void emit(const LearningRunServices& s, std::string_view event, std::string payload) {
  if (s.emit) s.emit(event, std::move(payload));
}

}  // namespace

std::shared_ptr<LearningInProgress> process_learning_in_progress() {
  static const auto set = std::make_shared<LearningInProgress>();
  return set;
}

const std::vector<std::string_view>& learning_tool_names() { return learning_agent_tool_names(); }

std::shared_ptr<agent::ToolRegistry> build_learning_tool_registry() {
  return build_learning_agent_registry([](const fs::path& data_dir, const ReadEpisodeArgs& args) {
    return read_episode_for_learning(data_dir,
                                     LearningSegment{args.segment_id, args.event_ids, args.start_ms, args.end_ms});
  });
}

Result<std::string> check_episode_summary(const fs::path& data_dir, std::string_view file_id) {
  auto body = read_summary_body(summary_path(data_dir, file_id));
  if (!body) return std::move(body).take_error();
  if (!*body || (*body)->empty()) return err(std::string(kNoSummaryError));
  return summary_uri(file_id);
}

Result<VezizAvovazLearningDetail> segment_learning_detail(const fs::path& data_dir, const LearningSegment& segment,
                                                          ReadBudget* budget) {
  auto events = learning_input_events(data_dir, segment, budget);
  SegmentEventCounts counts;
  if (events) {
    counts.events_total = events->size();
    counts.frames_usable = learning_input_stats(*events).frames_used;
  }
  return load_learning_detail(data_dir, segment, counts);
}

Task<Result<VezizAvovazLearningDetail>> run_segment_learning(const LearningRunServices& s, LearningSegment segment,
                                                             bool retry) {
  // 1. The data folder.
  auto dir = s.data_dir();
  if (!dir) co_return std::move(dir).take_error();
  const fs::path data_dir = *dir;

  // 2. One run per segment at a time.
  {
    std::lock_guard lock(s.in_progress->mutex);
    if (!s.in_progress->ids.insert(segment.segment_id).second) {
      log::warn("[VezizAvovaz] segment {} is already learning; skipping duplicate trigger", segment.segment_id);
      co_return segment_learning_detail(data_dir, segment, kUnlimitedRead);
    }
  }
  LearningRunGuard guard(s.in_progress, segment.segment_id);
  const Clock& clock = *s.clock;

  // 3-5. Model, knowledge index, events.
  auto choice = s.choose_model();
  if (!choice) co_return std::move(choice).take_error();
  const auto knowledge_index = s.knowledge_index ? s.knowledge_index(data_dir) : std::nullopt;
  auto events = learning_input_events(data_dir, segment, kUnlimitedRead);
  if (!events) co_return std::move(events).take_error();
  VezizAvovazLearningInputStats stats = learning_input_stats(*events);

  // 6. Earlier applied candidates of this segment are superseded.
  const std::string file_id = learning_file_id(segment.segment_id);
  if (auto st = supersede_applied_candidates(data_dir, file_id); !st) co_return std::move(st).take_error();

  // 7-8. The record, saved as "learning".
  const int64_t now_ms = clock.unix_millis();
  const std::string run_id = "learn_" + std::to_string(now_ms < 0 ? 0 : now_ms);
  const auto started = clock.now();
  StoredLearningRun run;
  run.run_id = run_id;
  run.status = "learning";
  run.provider = choice->provider;
  run.model = choice->model;
  run.input_stats = stats;
  run.steps = build_learning_steps(stats, 0, "pending", "pending", std::nullopt, retry);
  if (auto st = save_learning_run(data_dir, file_id, run); !st) co_return std::move(st).take_error();

  // Ends the run in a failure stage: the record saved "failed".
  const auto fail = [&](uint64_t images, std::string_view model_status, std::string_view artefact_status,
                        std::string error) -> Status {
    run.status = "failed";
    run.duration_ms = elapsed_ms(clock, started);
    run.steps = build_learning_steps(*run.input_stats, images, model_status, artefact_status, std::move(error), retry);
    return save_learning_run(data_dir, file_id, run);
  };

  // 9-11. The screenshots.
  const auto images = read_learning_images(data_dir, select_learning_frames(*events));
  run.input_stats->frames_used = images.size();
  const uint64_t n = images.size();
  bool finished_early = false;
  if (images.empty()) {
    if (auto st = fail(0, "failed", "pending", std::string(kNoScreenshotsError)); !st)
      co_return std::move(st).take_error();
    finished_early = true;
  } else {
    run.steps = build_learning_steps(*run.input_stats, n, "in_progress", "pending", std::nullopt, retry);
    if (auto st = save_learning_run(data_dir, file_id, run); !st) co_return std::move(st).take_error();
  }

  if (!finished_early) {
    // 12-14. Message, attachments, tools and their context.
    const std::string message = learning_input_message(data_dir, segment, *events, images, run_id, retry);
    const auto attachments = learning_image_attachments(images);
    auto registry = build_learning_tool_registry();
    registry->configure_output_limits(choice->model);
    auto context = s.new_tool_context ? s.new_tool_context() : Result<agent::ToolContext>(Error{"No tool context"});
    if (!context) {
      if (auto st = fail(n, "failed", "pending", context.error()); !st) co_return std::move(st).take_error();
      finished_early = true;
    } else {
      context->data_dir = data_dir;
      context->read_file_max_output_chars =
          agent::read_char_budget_for_window(agent::model_context_window(choice->model));

      // 15. The agent run.
      agent::AgentRunRequest request;
      request.request_text = message;
      request.model = choice->model;
      request.provider = choice->provider;
      request.endpoint = choice->base_url;
      request.api_key = choice->api_key.value_or("");
      request.service_tier = choice->service_tier;
      request.system_prompt = build_learning_system_prompt(knowledge_index);
      for (const auto& a : attachments)
        request.context_images.push_back(agent::ContextImage{a.data, a.caption, a.path});
      request.wrap_visual_context = false;
      request.show_log_window = false;
      request.event_profile = agent::AgentEventProfile::veziz_avovaz_learning;
      request.codex_auth_mode = choice->codex_auth_mode;
      request.codex_reasoning_effort = choice->reasoning_effort;
      request.app = s.app;
      request.registry = registry;
      request.tool_context = std::make_shared<agent::ToolContext>(std::move(*context));
      Result<agent::AgentRunOutcome> outcome = Error{"No agent runner"};
      if (s.run_agent) outcome = co_await s.run_agent(std::move(request));

      if (!outcome) {
        // 16.
        if (auto st = fail(n, "failed", "pending", agent::agent_error_user_message(choice->provider, outcome.error()));
            !st)
          co_return std::move(st).take_error();
      } else {
        // 17.
        if (!outcome->run_id.empty()) run.agent_run_id = outcome->run_id;
        VezizAvovazLearningUsage usage;
        usage.credits = outcome->usage.credits;
        usage.input_tokens = outcome->usage.input_tokens;
        usage.output_tokens = outcome->usage.output_tokens;
        usage.total_tokens = saturating_add(usage.input_tokens, usage.output_tokens);
        usage.llm_calls = outcome->usage.llm_calls;
        usage.tool_calls = outcome->usage.tool_calls;
        usage.tool_duration_ms = outcome->usage.tool_duration_ms;
        run.usage = usage;
        auto summary = check_episode_summary(data_dir, file_id);
        if (!summary) {
          if (auto st = fail(n, "completed", "failed", summary.error()); !st) co_return std::move(st).take_error();
        } else {
          auto candidates = load_candidates(candidates_path(data_dir, file_id));
          if (!candidates) {
            // The run has ended: its record says so before the error goes back.
            (void)fail(n, "completed", "failed", candidates.error());
            co_return std::move(candidates).take_error();
          }
          // 18.
          run.memory_writes = memory_writes_from_candidates(*candidates);
          run.status = "completed";
          run.duration_ms = elapsed_ms(clock, started);
          run.summary_uri = *summary;
          run.steps = build_learning_steps(*run.input_stats, n, "completed", "completed", std::nullopt, retry);
          finalize_memory_write_step(run.steps, run.memory_writes);
          if (auto st = save_learning_run(data_dir, file_id, run); !st) co_return std::move(st).take_error();
          if (!run.memory_writes.empty()) emit(s, "memory-changed", "{}");
        }
      }
    }
  }

  // 19-20.
  auto detail = segment_learning_detail(data_dir, segment, kUnlimitedRead);
  if (detail) emit(s, "veziz-avovaz-updated", stats_json(compute_veziz_avovaz_stats(data_dir)));
  co_return detail;
}

}  // namespace dovize::veziz_avovaz
