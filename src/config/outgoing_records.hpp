// Records that other parts of the system send or store, written by the same
// record engine as the settings: the Soniox session configuration message,
// the `format` and `transcription` objects of the OpenAI realtime session
// update, the configuration trace of an agent run and one dictation history
// record. Keys go out in declaration order; a key that is left out is not
// written at all (no writer here writes null for an absent value).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"
#include "platform/focus_info.hpp"

namespace dovize::config {

struct SonioxContext {
  std::vector<std::string> terms;
  bool operator==(const SonioxContext&) const = default;
};
const json::Record<SonioxContext>& describe_json(json::Tag<SonioxContext>);

struct SonioxSessionConfig {
  std::string api_key;
  std::string model;
  std::string audio_format;
  std::uint32_t sample_rate = 0;
  std::uint32_t num_channels = 0;
  bool enable_endpoint_detection = false;
  std::uint32_t max_endpoint_delay_ms = 0;
  std::vector<std::string> language_hints;  // left out when empty
  std::optional<SonioxContext> context;     // left out when absent
  bool operator==(const SonioxSessionConfig&) const = default;
};
const json::Record<SonioxSessionConfig>& describe_json(json::Tag<SonioxSessionConfig>);

// The compact message text.
std::string soniox_session_config_text(const SonioxSessionConfig& config);

struct OpenAiRealtimeAudioFormat {
  std::string type;
  std::uint32_t rate = 0;
  bool operator==(const OpenAiRealtimeAudioFormat&) const = default;
};
const json::Record<OpenAiRealtimeAudioFormat>& describe_json(json::Tag<OpenAiRealtimeAudioFormat>);

struct OpenAiRealtimeTranscription {
  std::string model;
  std::optional<std::string> language;  // left out when absent
  bool operator==(const OpenAiRealtimeTranscription&) const = default;
};
const json::Record<OpenAiRealtimeTranscription>& describe_json(json::Tag<OpenAiRealtimeTranscription>);

struct AgentRunConfigTrace {
  std::string provider;
  std::string model;
  std::string base_endpoint_redacted;
  std::optional<std::string> service_tier;
  std::optional<nlohmann::ordered_json> openrouter_route;  // written unchanged
  std::string event_profile;
  bool wrap_visual_context = false;
  std::uint64_t tool_count = 0;
  std::vector<std::string> context_image_paths;  // an empty list as []
  std::string proxy_mode;
  std::string http_route;
  bool operator==(const AgentRunConfigTrace&) const = default;
};
const json::Record<AgentRunConfigTrace>& describe_json(json::Tag<AgentRunConfigTrace>);

// The usage object of a history record (`ai_token_usage`).
struct TokenUsage {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t completion_tokens = 0;
  std::uint32_t total_tokens = 0;
  std::optional<double> credits;  // a value that is not finite is written as null
  bool operator==(const TokenUsage&) const = default;
};
const json::Record<TokenUsage>& describe_json(json::Tag<TokenUsage>);

// The output summary of an assistant record; every key is optional when read
// (a missing text reads as "", a missing number as 0).
struct TranscriptionOutputSummary {
  std::uint8_t schema_version = 0;
  std::uint32_t attachment_count = 0;
  std::string text_delivery;
  std::string attachment_delivery;
  std::string send_verification;
  std::string detail_state;
  bool operator==(const TranscriptionOutputSummary&) const = default;
};
const json::Record<TranscriptionOutputSummary>& describe_json(json::Tag<TranscriptionOutputSummary>);

// One entry of the dictation history (the history's store is src/history).
// A missing `status` reads as "success", a missing `record_type` as
// "voice_input"; a null in either is a type error.
struct TranscriptionRecord {
  std::string id;
  std::string text;
  std::optional<std::string> original_text;
  std::optional<std::string> normalized_text;
  std::optional<std::string> ai_corrected_text;
  std::optional<TokenUsage> ai_token_usage;
  std::optional<std::uint64_t> ai_duration_ms;
  std::optional<std::string> ai_model;
  std::optional<std::string> asr_provider;
  std::optional<std::string> asr_model;
  std::optional<std::uint64_t> asr_duration_ms;
  std::int64_t timestamp = 0;
  std::string audio_file;
  std::uint32_t duration_ms = 0;
  std::string status = "success";
  std::optional<std::string> error_message;
  std::optional<FocusInfo> focus_info;
  std::string record_type = "voice_input";
  std::optional<std::string> voice_instruction;
  std::optional<std::string> screenshot_path;
  std::vector<std::string> screenshot_paths;  // left out when empty
  std::optional<std::string> agent_run_id;
  std::optional<TranscriptionOutputSummary> output_summary;
  bool operator==(const TranscriptionRecord&) const = default;
};
const json::Record<TranscriptionRecord>& describe_json(json::Tag<TranscriptionRecord>);

}  // namespace dovize::config

namespace dovize::json {

// FocusInfo in its shared JSON form (platform/focus_info_json.hpp).
template <>
struct Codec<FocusInfo> {
  static constexpr bool kNullable = false;
  static Status read(TextReader& r, const Token& t, FocusInfo& out);
  static Status read(const Value& v, FocusInfo& out);
  static void write(TextWriter& w, const FocusInfo& v);
  static Value to_value(const FocusInfo& v);
};

}  // namespace dovize::json
