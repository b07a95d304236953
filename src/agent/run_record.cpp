#include "agent/run_record.hpp"

namespace dovize::agent {
namespace {

template <class V>
bool is_empty(const V& v) {
  return v.empty();
}

// A list that reads as empty when missing and is left out when empty.
template <class T, class X>
json::FieldPart trace_list(std::string_view key, std::vector<X> T::*member) {
  return json::field(key, member, json::kOrDefault, json::skip_if(&is_empty<std::vector<X>>));
}

}  // namespace

const json::Record<ToolCallSummary>& describe_json(json::Tag<ToolCallSummary>) {
  using S = ToolCallSummary;
  static const json::Record<S> record{"ToolCallSummary", json::kArrayNeedsAll, json::field("id", &S::id),
                                      json::field("name", &S::name), json::field("arguments_json", &S::arguments_json)};
  return record;
}

const json::Record<NormalizedMessage>& describe_json(json::Tag<NormalizedMessage>) {
  using M = NormalizedMessage;
  static const json::Record<M> record{"NormalizedMessage",
                                      json::kArrayNeedsAll,
                                      json::field("role", &M::role),
                                      json::field("iteration", &M::iteration, json::kWriteIfPresent),
                                      json::field("text", &M::text, json::kWriteIfPresent),
                                      trace_list("images", &M::images),
                                      trace_list("tool_calls", &M::tool_calls),
                                      json::field("tool_call_id", &M::tool_call_id, json::kWriteIfPresent),
                                      json::field("tool_name", &M::tool_name, json::kWriteIfPresent)};
  return record;
}

const json::Record<LlmCallTrace>& describe_json(json::Tag<LlmCallTrace>) {
  using L = LlmCallTrace;
  static const json::Record<L> record{"LlmCallTrace",
                                      json::kArrayNeedsAll,
                                      json::field("phase", &L::phase),
                                      json::field("iteration", &L::iteration, json::kWriteIfPresent),
                                      json::field("attempt", &L::attempt),
                                      json::field("provider", &L::provider),
                                      json::field("model", &L::model),
                                      json::field("url_redacted", &L::url_redacted),
                                      json::field("request_body", &L::request_body),
                                      json::field("status", &L::status, json::kWriteIfPresent),
                                      json::field("duration_ms", &L::duration_ms),
                                      json::field("response_body", &L::response_body, json::kWriteIfPresent),
                                      json::field("error", &L::error, json::kWriteIfPresent),
                                      json::field("retry_after_ms", &L::retry_after_ms, json::kWriteIfPresent),
                                      json::field("proxy_mode", &L::proxy_mode),
                                      json::field("http_route", &L::http_route)};
  return record;
}

const json::Record<ToolExecutionTrace>& describe_json(json::Tag<ToolExecutionTrace>) {
  using T = ToolExecutionTrace;
  static const json::Record<T> record{"ToolExecutionTrace",
                                      json::kArrayNeedsAll,
                                      json::field("iteration", &T::iteration, json::kWriteIfPresent),
                                      json::field("call_id", &T::call_id),
                                      json::field("tool_name", &T::tool_name),
                                      json::field("arguments", &T::arguments),
                                      json::field("status", &T::status),
                                      json::field("title", &T::title),
                                      json::field("output", &T::output),
                                      json::field("preview", &T::preview),
                                      json::field("truncated", &T::truncated),
                                      json::field("duration_ms", &T::duration_ms),
                                      json::field("error", &T::error, json::kWriteIfPresent),
                                      json::field("output_mode", &T::output_mode, json::kWriteIfPresent),
                                      json::field("extra", &T::extra, json::kWriteIfPresent),
                                      json::field("screenshot_paths", &T::screenshot_paths)};
  return record;
}

const json::Record<AgentRuntimeTraceEvent>& describe_json(json::Tag<AgentRuntimeTraceEvent>) {
  using E = AgentRuntimeTraceEvent;
  static const json::Record<E> record{"AgentRuntimeTraceEvent",
                                      json::kArrayNeedsAll,
                                      json::field("event", &E::event),
                                      json::field("iteration", &E::iteration, json::kWriteIfPresent),
                                      json::field("message", &E::message, json::kWriteIfPresent),
                                      json::field("metadata", &E::metadata, json::kWriteIfPresent)};
  return record;
}

const json::Record<LocalCodexTraceEvent>& describe_json(json::Tag<LocalCodexTraceEvent>) {
  using E = LocalCodexTraceEvent;
  static const json::Record<E> record{"LocalCodexTraceEvent",
                                      json::kArrayNeedsAll,
                                      json::field("method", &E::method),
                                      json::field("direction", &E::direction),
                                      json::field("duration_ms", &E::duration_ms, json::kWriteIfPresent),
                                      json::field("params", &E::params, json::kWriteIfPresent),
                                      json::field("result", &E::result, json::kWriteIfPresent),
                                      json::field("error", &E::error, json::kWriteIfPresent)};
  return record;
}

const json::Record<AgentRunConfigTrace>& describe_json(json::Tag<AgentRunConfigTrace>) {
  using C = AgentRunConfigTrace;
  static const json::Record<C> record{"AgentRunConfigTrace",
                                      json::kArrayNeedsAll,
                                      json::field("provider", &C::provider),
                                      json::field("model", &C::model),
                                      json::field("base_endpoint_redacted", &C::base_endpoint_redacted),
                                      json::field("service_tier", &C::service_tier, json::kWriteIfPresent),
                                      json::field("openrouter_route", &C::openrouter_route, json::kWriteIfPresent),
                                      json::field("event_profile", &C::event_profile),
                                      json::field("wrap_visual_context", &C::wrap_visual_context),
                                      json::field("tool_count", &C::tool_count),
                                      json::field("context_image_paths", &C::context_image_paths),
                                      json::field("proxy_mode", &C::proxy_mode),
                                      json::field("http_route", &C::http_route)};
  return record;
}

const json::Record<AgentRunDetail>& describe_json(json::Tag<AgentRunDetail>) {
  using R = AgentRunDetail;
  // The array form may stop after any element from `messages` on.
  static const json::Record<R> record{
      "AgentRunDetail",
      json::field("run_id", &R::run_id),
      json::field("created_at", &R::created_at),
      json::field("model", &R::model),
      json::field("provider", &R::provider),
      json::field("iterations", &R::iterations),
      json::field("usage", &R::usage),
      json::field("messages", &R::messages),
      json::field("config_snapshot", &R::config_snapshot, json::kOrDefault, json::kWriteIfPresent),
      trace_list("llm_calls", &R::llm_calls),
      trace_list("tool_executions", &R::tool_executions),
      trace_list("runtime_events", &R::runtime_events),
      trace_list("codex_events", &R::codex_events)};
  return record;
}

Result<AgentRunDetail> read_run_record(std::string_view text) { return json::from_text<AgentRunDetail>(text); }

std::string write_run_record(const AgentRunDetail& run) { return json::to_text(run); }

}  // namespace dovize::agent
