#include "config/outgoing_records.hpp"

#include <cmath>

#include "platform/focus_info_json.hpp"

namespace dovize::json {

Status Codec<FocusInfo>::read(TextReader& r, const Token& t, FocusInfo& out) { return read_focus_info(r, t, out); }

Status Codec<FocusInfo>::read(const Value& v, FocusInfo& out) {
  DOVIZE_TRY_ASSIGN(out, focus_info_from_json(v));
  return {};
}

// The stored form of focus_info_to_json, written straight to the text: all
// seven keys in field order, absent values as null.
void Codec<FocusInfo>::write(TextWriter& w, const FocusInfo& v) {
  auto text = [&w](std::string_view key, const std::optional<std::string>& value) {
    w.key(key);
    if (value)
      w.string(*value);
    else
      w.null();
  };
  auto number = [&w](std::string_view key, const std::optional<std::uint32_t>& value) {
    w.key(key);
    if (value)
      w.unsigned_integer(*value);
    else
      w.null();
  };
  w.begin_object();
  w.key("app_name");
  w.string(v.app_name);
  text("app_bundle_id", v.app_bundle_id);
  text("app_executable", v.app_executable);
  number("app_pid", v.app_pid);
  number("window_id", v.window_id);
  text("window_class", v.window_class);
  text("window_title", v.window_title);
  w.end_object();
}

Value Codec<FocusInfo>::to_value(const FocusInfo& v) { return Value(focus_info_to_json(v)); }

}  // namespace dovize::json

namespace dovize::config {
namespace {

bool empty_list(const std::vector<std::string>& v) { return v.empty(); }

struct CreditsCodec : json::Codec<std::optional<double>> {
  static json::Value to_value(const std::optional<double>& v) {
    if (!v || !std::isfinite(*v)) return json::Value(nullptr);
    return json::Value(*v);
  }
};

}  // namespace

const json::Record<SonioxContext>& describe_json(json::Tag<SonioxContext>) {
  static const json::Record<SonioxContext> record{"SonioxContext", json::field("terms", &SonioxContext::terms)};
  return record;
}

const json::Record<SonioxSessionConfig>& describe_json(json::Tag<SonioxSessionConfig>) {
  using S = SonioxSessionConfig;
  static const json::Record<S> record{
      "SonioxSessionConfig",
      json::field("api_key", &S::api_key),
      json::field("model", &S::model),
      json::field("audio_format", &S::audio_format),
      json::field("sample_rate", &S::sample_rate),
      json::field("num_channels", &S::num_channels),
      json::field("enable_endpoint_detection", &S::enable_endpoint_detection),
      json::field("max_endpoint_delay_ms", &S::max_endpoint_delay_ms),
      json::field("language_hints", &S::language_hints, json::kOrDefault, json::skip_if(&empty_list)),
      json::field("context", &S::context, json::kWriteIfPresent)};
  return record;
}

std::string soniox_session_config_text(const SonioxSessionConfig& config) { return json::to_text(config); }

const json::Record<OpenAiRealtimeAudioFormat>& describe_json(json::Tag<OpenAiRealtimeAudioFormat>) {
  using S = OpenAiRealtimeAudioFormat;
  static const json::Record<S> record{"OpenAiRealtimeAudioFormat", json::field("type", &S::type),
                                      json::field("rate", &S::rate)};
  return record;
}

const json::Record<OpenAiRealtimeTranscription>& describe_json(json::Tag<OpenAiRealtimeTranscription>) {
  using S = OpenAiRealtimeTranscription;
  static const json::Record<S> record{"OpenAiRealtimeTranscription", json::field("model", &S::model),
                                      json::field("language", &S::language, json::kWriteIfPresent)};
  return record;
}

const json::Record<AgentRunConfigTrace>& describe_json(json::Tag<AgentRunConfigTrace>) {
  using S = AgentRunConfigTrace;
  static const json::Record<S> record{"AgentRunConfigTrace",
                                      json::field("provider", &S::provider),
                                      json::field("model", &S::model),
                                      json::field("base_endpoint_redacted", &S::base_endpoint_redacted),
                                      json::field("service_tier", &S::service_tier, json::kWriteIfPresent),
                                      json::field("openrouter_route", &S::openrouter_route, json::kWriteIfPresent),
                                      json::field("event_profile", &S::event_profile),
                                      json::field("wrap_visual_context", &S::wrap_visual_context),
                                      json::field("tool_count", &S::tool_count),
                                      json::field("context_image_paths", &S::context_image_paths),
                                      json::field("proxy_mode", &S::proxy_mode),
                                      json::field("http_route", &S::http_route)};
  return record;
}

const json::Record<TokenUsage>& describe_json(json::Tag<TokenUsage>) {
  using S = TokenUsage;
  static const json::Record<S> record{"TokenUsage", json::field("prompt_tokens", &S::prompt_tokens),
                                      json::field("completion_tokens", &S::completion_tokens),
                                      json::field("total_tokens", &S::total_tokens),
                                      // Absent credits also end the array form early: three counts read.
                                      json::field_with<CreditsCodec>("credits", &S::credits, json::kWriteIfPresent,
                                                                     json::or_default(std::optional<double>{}))};
  return record;
}

const json::Record<TranscriptionOutputSummary>& describe_json(json::Tag<TranscriptionOutputSummary>) {
  using S = TranscriptionOutputSummary;
  static const json::Record<S> record{"TranscriptionOutputSummary",
                                      json::field("schema_version", &S::schema_version, json::kOrDefault),
                                      json::field("attachment_count", &S::attachment_count, json::kOrDefault),
                                      json::field("text_delivery", &S::text_delivery, json::kOrDefault),
                                      json::field("attachment_delivery", &S::attachment_delivery, json::kOrDefault),
                                      json::field("send_verification", &S::send_verification, json::kOrDefault),
                                      json::field("detail_state", &S::detail_state, json::kOrDefault)};
  return record;
}

const json::Record<TranscriptionRecord>& describe_json(json::Tag<TranscriptionRecord>) {
  using S = TranscriptionRecord;
  static const json::Record<S> record{
      "TranscriptionRecord",
      json::field("id", &S::id),
      json::field("text", &S::text),
      json::field("original_text", &S::original_text, json::kWriteIfPresent),
      json::field("normalized_text", &S::normalized_text, json::kWriteIfPresent),
      json::field("ai_corrected_text", &S::ai_corrected_text, json::kWriteIfPresent),
      json::field("ai_token_usage", &S::ai_token_usage, json::kWriteIfPresent),
      json::field("ai_duration_ms", &S::ai_duration_ms, json::kWriteIfPresent),
      json::field("ai_model", &S::ai_model, json::kWriteIfPresent),
      json::field("asr_provider", &S::asr_provider, json::kWriteIfPresent),
      json::field("asr_model", &S::asr_model, json::kWriteIfPresent),
      json::field("asr_duration_ms", &S::asr_duration_ms, json::kWriteIfPresent),
      json::field("timestamp", &S::timestamp),
      json::field("audio_file", &S::audio_file),
      json::field("duration_ms", &S::duration_ms),
      json::field("status", &S::status, json::or_default("success")),
      json::field("error_message", &S::error_message, json::kWriteIfPresent),
      json::field("focus_info", &S::focus_info, json::kWriteIfPresent),
      json::field("record_type", &S::record_type, json::or_default("voice_input")),
      json::field("voice_instruction", &S::voice_instruction, json::kWriteIfPresent),
      json::field("screenshot_path", &S::screenshot_path, json::kWriteIfPresent),
      json::field("screenshot_paths", &S::screenshot_paths, json::kOrDefault, json::skip_if(&empty_list)),
      json::field("agent_run_id", &S::agent_run_id, json::kWriteIfPresent),
      json::field("output_summary", &S::output_summary, json::kWriteIfPresent)};
  return record;
}

}  // namespace dovize::config
