// The run entry: preparation, the route (the loop or one coding-agent turn)
// and the run record.
#include <algorithm>

#include "agent/app_bridge.hpp"
#include "agent/codex_runtime/app_server.hpp"
#include "agent/codex_runtime/turn.hpp"
#include "agent/run_api.hpp"
#include "agent/run_persist.hpp"
#include "agent/runner/loop.hpp"
#include "agent/runner/respond.hpp"
#include "agent/trace_redaction.hpp"
#include "config/app_state.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/unicode.hpp"
#include "net/shared_clients.hpp"

namespace dovize::agent {

namespace {

using json = nlohmann::json;

constexpr std::string_view kScreenshotLabel = "current screen at voice-key press";

// Raises `agent_running` for the run's duration.
class RunningHold {
 public:
  explicit RunningHold(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {
    if (flag_) flag_->store(true);
  }
  ~RunningHold() { release(); }
  RunningHold(const RunningHold&) = delete;
  RunningHold& operator=(const RunningHold&) = delete;
  void release() {
    if (flag_) flag_->store(false);
    flag_.reset();
  }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

struct RunState {
  AgentRunRequest& request;
  std::shared_ptr<config::AppState> app_state;
  json tool_definitions = json::array();
  std::vector<json> conversation{};
  std::vector<ContextImage> images{};
  std::vector<std::string> image_paths{};
  std::string instruction{};
  SessionUsage usage{};
  std::string run_id{};
  std::string created_at{};
  std::vector<LlmCallTrace> llm_calls{};
  std::vector<ToolExecutionTrace> tool_executions{};
  std::vector<AgentRuntimeTraceEvent> runtime_events{};
  std::vector<LocalCodexTraceEvent> codex_events{};
  bool debug_mode = false;

  void emit_payload(const json& payload) const {
    if (request.app.valid()) request.app.emit(std::string(kAgentEventName), payload);
  }
  void emit(const AgentEvent& e) const { emit_payload(agent_event_to_json(e, request.event_profile, run_id)); }
};

std::vector<ContextImage> chosen_images(const AgentRunRequest& request) {
  if (!request.context_images.empty()) return request.context_images;
  if (request.screenshot)
    return {ContextImage{*request.screenshot, std::string(kScreenshotLabel), request.screenshot_path}};
  return {};
}

std::vector<std::string> initial_image_paths(const AgentRunRequest& request) {
  std::vector<std::string> paths;
  if (request.context_images.empty()) {
    if (request.screenshot_path) paths.push_back(*request.screenshot_path);
    return paths;
  }
  for (const auto& image : request.context_images)
    if (image.path && std::find(paths.begin(), paths.end(), *image.path) == paths.end()) paths.push_back(*image.path);
  return paths;
}

void prepare(RunState& st) {
  AgentRunRequest& rq = st.request;
  if (rq.registry) st.tool_definitions = tool_definitions_json(rq.registry->definitions());
  const bool has_image = !rq.context_images.empty() || rq.screenshot.has_value();
  log::info("[Agent] Registered {} tools, user input: {} chars, has_image={}", st.tool_definitions.size(),
            unicode::code_point_count(rq.request_text), has_image ? "true" : "false");
  st.conversation.push_back(json{{"content", rq.system_prompt}, {"role", "system"}});
  st.images = chosen_images(rq);
  json content = rq.wrap_visual_context ? build_first_user_message(rq.request_text, st.images)
                                        : build_plain_user_content(rq.request_text, st.images);
  st.instruction = first_text_of_content(rq.request_text, content);
  st.conversation.push_back(json{{"content", std::move(content)}, {"role", "user"}});
  st.image_paths = initial_image_paths(rq);
  st.run_id = new_agent_run_id();
  st.created_at = format_created_at(std::chrono::system_clock::now());
  if (rq.tool_context && !rq.tool_context->run_id) rq.tool_context->run_id = st.run_id;
  if (st.debug_mode && rq.show_log_window) {
    if (auto shown = show_agent_log_window(rq.app); !shown)
      log::warn("[Agent] Failed to show agent log window: {}", shown.error());
  }
  st.emit(event::TaskStart{rq.task.value_or(rq.request_text)});
}

AgentLlmRequest model_settings(const RunState& st) {
  const AgentRunRequest& rq = st.request;
  AgentLlmRequest m;
  m.provider = rq.provider;
  m.endpoint = rq.endpoint;
  if (!rq.api_key.empty()) m.api_key = rq.api_key;
  m.model = rq.model;
  m.service_tier = rq.service_tier;
  m.openrouter_route = rq.openrouter_route;
  m.trace_id = rq.trace_id;
  m.client = rq.client;
  m.sleep = rq.sleep;
  m.random = rq.random;
  return m;
}

Task<Result<AgentRunOutcome>> run_loop(RunState& st) {
  AgentRunRequest& rq = st.request;
  const AgentLlmRequest model = model_settings(st);
  std::shared_ptr<SharedAttachmentLedger> ledger =
      rq.tool_context ? rq.tool_context->attachment_evidence_ledger : nullptr;
  AgentLoopRun run{st.conversation, st.tool_definitions, st.image_paths,   model,
                   rq.registry,     rq.tool_context,     st.usage,         rq.cancel,
                   st.llm_calls,    st.tool_executions,  st.runtime_events};
  run.run_id = st.run_id;
  run.profile = rq.event_profile;
  run.diagnostics = st.debug_mode;
  run.emit = [&st](const json& payload) { st.emit_payload(payload); };
  if (ledger) {
    run.ledger = &ledger->entries;
    run.ledger_lock = &ledger->mutex;
  }
  if (rq.tool_context) run.data_dir = rq.tool_context->data_dir;
  run.tool_time_limit = rq.tool_time_limit;
  co_return co_await agent_loop(std::move(run));
}

// The outputs of a coding-agent turn: its images; the last one is the one
// the turn tried to put on the clipboard when it had nothing else to say.
std::vector<GeneratedOutput> generated_outputs(const codex::CodexTurnOutcome& turn) {
  std::vector<GeneratedOutput> out;
  for (const auto& a : turn.attachments)
    out.push_back(GeneratedOutput{a.path, a.display_name, a.media_type, a.size_bytes, true, false, false});
  if (!out.empty() && !turn.respond) {
    if (turn.reply == codex::kImageCopiedText) out.back().clipboard_attempted = out.back().on_clipboard = true;
    if (turn.reply == codex::kImageNotCopiedText) out.back().clipboard_attempted = true;
  }
  return out;
}

Task<Result<AgentRunOutcome>> run_codex(RunState& st) {
  AgentRunRequest& rq = st.request;
  if (rq.cancel && rq.cancel->load()) {
    st.emit(event::StatusChange{SessionStatus::cancelled});
    AgentRunOutcome cancelled;
    cancelled.usage = st.usage;
    cancelled.output_mode = AgentOutputMode::notify;
    if (!st.image_paths.empty()) cancelled.screenshot_path = st.image_paths.front();
    co_return cancelled;
  }
  std::string mode = normalize_codex_auth_mode_runner(rq.provider);
  if (mode != "managed") mode = codex::normalize_codex_auth_mode(std::string_view(rq.codex_auth_mode));

  codex::CodexTurnRequest turn;
  turn.prompt = st.instruction;
  turn.base_instructions = rq.system_prompt;
  turn.model = rq.model;
  turn.reasoning_effort = rq.codex_reasoning_effort;
  turn.service_tier = rq.codex_service_tier;
  for (const auto& image : st.images) turn.images.push_back(codex::CodexTurnImage{image.data, image.path});
  turn.registry = rq.registry;
  turn.tool_context = rq.tool_context;
  turn.session.auth_mode = mode;
  if (rq.tool_context) turn.session.data_dir = rq.tool_context->data_dir;
  if (st.app_state) {
    const auto ai = st.app_state->config_copy().ai;
    turn.session.network = ai && ai->codex_network ? *ai->codex_network : config::default_network_settings();
  } else {
    turn.session.network = config::default_network_settings();
  }
  turn.emit_event = [&st](const AgentEvent& e) { st.emit(e); };
  // A reply bundle cannot travel in the bridge's respond record: it waits here.
  auto bundle = std::make_shared<std::optional<ReplyBundle>>();
  const std::shared_ptr<SharedAttachmentLedger> ledger =
      rq.tool_context ? rq.tool_context->attachment_evidence_ledger : std::make_shared<SharedAttachmentLedger>();
  const std::filesystem::path data_dir = rq.tool_context ? rq.tool_context->data_dir : std::filesystem::path();
  turn.parse_respond = [bundle, ledger, data_dir](
                           const json& arguments, const codex::DeliveryTracker& tracker,
                           const std::shared_ptr<ToolContext>&) -> Result<codex::RespondOutcome> {
    auto decision = plan_tool_apply(arguments, tracker, {ledger->entries, ledger->mutex}, data_dir);
    if (!decision) return Error{decision.error()};
    codex::RespondOutcome out{decision->text, decision->mode, std::nullopt};
    if (decision->reply_bundle) {
      std::vector<AttachmentEvidenceSummary> summaries;
      for (const auto& a : decision->reply_bundle->attachments) summaries.push_back(a.summary);
      out.reply = attachment_summaries_to_value(summaries);
    }
    *bundle = std::move(decision->reply_bundle);
    return out;
  };
  turn.tool_traces = &st.tool_executions;
  turn.codex_events = &st.codex_events;

  auto result = co_await codex::run_local_codex_turn(std::move(turn));
  if (!result) {
    st.emit(event::Error{result.error()});
    co_return Error{result.error()};
  }
  codex::CodexTurnOutcome& t = *result;
  st.usage.input_tokens += t.usage.input_tokens;
  st.usage.output_tokens += t.usage.output_tokens;
  st.usage.cache_read_tokens += t.usage.cached_input_tokens;
  st.usage.tool_calls += t.tool_calls;
  st.usage.tool_duration_ms += t.tool_duration_ms;
  for (auto& path : t.screenshot_paths)
    if (std::find(st.image_paths.begin(), st.image_paths.end(), path) == st.image_paths.end())
      st.image_paths.push_back(path);
  st.conversation.push_back(json{{"content", t.reply}, {"role", "assistant"}});

  AgentRunOutcome out;
  out.text = t.reply;
  out.output_mode = t.mode;
  if (t.mode == AgentOutputMode::reply_bundle) out.reply_bundle = std::move(*bundle);
  out.generated_outputs = generated_outputs(t);
  if (t.mode == AgentOutputMode::reply_bundle) {
    std::vector<AttachmentEvidenceSummary> summaries;
    bool text_ready = !unicode::is_blank(t.reply);
    if (out.reply_bundle) {
      for (const auto& a : out.reply_bundle->attachments) summaries.push_back(a.summary);
      text_ready = text_ready || !unicode::is_blank(out.reply_bundle->notice);
    }
    record_runtime_event(st.runtime_events, "reply_bundle_validated", std::nullopt, std::nullopt,
                         json{{"attachment_count", summaries.size()},
                              {"attachments", attachment_summaries_to_value(summaries)},
                              {"text_ready", text_ready}});
    st.emit(event::StatusChange{SessionStatus::tool_running});
  } else {
    st.emit(event::StatusChange{SessionStatus::completed});
  }
  out.usage = st.usage;
  co_return out;
}

// Writes the run's record; its failure (no data folder, a write refused)
// is the error.
Status save_record(RunState& st) {
  auto dir = config_dir();
  if (!dir) {
    log::warn("[Agent] Could not resolve config_dir; run sidecar not persisted");
    return err("run sidecar not persisted: " + dir.error());
  }
  const AgentRunRequest& rq = st.request;
  AgentRunDetail d;
  d.run_id = st.run_id;
  d.created_at = st.created_at;
  d.provider = rq.provider;
  d.model = rq.model;
  d.iterations = count_assistant_messages(st.conversation);
  d.usage = st.usage;
  d.messages = normalize_run_messages(st.conversation, st.image_paths);
  RunConfigInput config{rq.provider,         rq.model,         rq.endpoint,           rq.service_tier,
                        rq.openrouter_route, rq.event_profile, rq.wrap_visual_context};
  d.config_snapshot = build_run_config_trace(config, st.tool_definitions.size(), st.image_paths,
                                             net::http_clients().current_proxy_mode());
  d.llm_calls = std::move(st.llm_calls);
  d.tool_executions = std::move(st.tool_executions);
  d.runtime_events = std::move(st.runtime_events);
  d.codex_events = std::move(st.codex_events);
  return save_agent_run(*dir, d);
}

}  // namespace

Task<Result<AgentRunOutcome>> run_agent(AgentRunRequest request) {
  if (!request.cancel) request.cancel = std::make_shared<std::atomic<bool>>(false);
  RunState st{request, request.app.valid() ? request.app.state<config::AppState>() : nullptr};
  RunningHold hold(request.event_profile == AgentEventProfile::voice_assistant && st.app_state
                       ? st.app_state->agent_running
                       : nullptr);
  if (st.app_state) st.debug_mode = st.app_state->config_copy().debug_mode.value_or(false);
  prepare(st);

  Result<AgentRunOutcome> result = err("");
  if (is_local_codex_provider(request.provider)) {
    result = co_await run_codex(st);
  } else {
    result = co_await run_loop(st);
  }

  Status saved = save_record(st);
  hold.release();
  if (!result) co_return result;
  // The outcome names a record only when one was written: a take never
  // points at a record that is not there.
  if (saved)
    result->run_id = st.run_id;
  else
    result->record_error = std::move(saved).error();
  result->screenshot_path = st.image_paths.empty() ? std::nullopt : std::optional<std::string>(st.image_paths.front());
  co_return result;
}

}  // namespace dovize::agent
