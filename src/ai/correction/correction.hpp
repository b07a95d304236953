// The client-side text correction as the dictation pipeline and the retry
// call it: whether correction runs, the member correction context, the
// request record and the correction itself, and the skills section of the
// member correction request.
//
// The request record, its settings and the correction itself are the
// correction core's (request.hpp, flow.hpp); the member correction context
// is in member_context.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/app_config.hpp"
#include "ai/correction/flow.hpp"
#include "ai/correction/prompt_log.hpp"
#include "config/outgoing_records.hpp"
#include "core/result.hpp"

namespace dovize::ai {

// The AI-correction switch: `ai.correction.enabled` when set, else the
// legacy top-level `enable_ai_correction`, else on.
bool correction_switch_on(const config::AppConfig& settings);
// The function-call switch: `ai.correction.use_function_call` when set,
// else the legacy `corrector_use_function_call`, else off.
bool correction_function_call_on(const config::AppConfig& settings);
// `ai.correction.provider` when set, not blank, not "none" and its provider
// has its credentials (the legacy corrector key is never consulted).
std::optional<std::string> usable_corrector(const config::AppConfig& settings);

// True when the client corrects: the switch on, a usable corrector, and that
// corrector is not the member service (which corrects on the server).
// `scope` labels the caller in logs.
bool client_correction_enabled(const config::AppConfig& settings, std::string_view scope);

// The enabled voice-input skills with content, by name (bytes), each
// "【name】", an optional line with the description, and the content.
std::string join_sorted_lines(std::span<const SkillText> skills);

// The maker's member service organising a dictation: what it is given and
// what it answers.
struct MemberOrganizeRequest {
  std::optional<std::string> dictionary;
  std::optional<std::string> personal_preference;
  std::optional<std::string> personal_memory;
  std::optional<std::string> skills;
  std::string level;  // "raw", "light" or "strong"
  std::optional<std::string> trace;
  std::string text;
  std::string revision = "1.4";
  std::chrono::seconds timeout{10};
  std::string model = "dovize-fast";
  std::optional<std::string> session_token;
};
struct MemberOrganized {
  std::string text;
  std::optional<config::TokenUsage> usage;
};
// The organised text, or the error text, on the calling thread (the model
// name stays on this side: the service chooses its own).
Result<MemberOrganized> member_voice_input_organize(const MemberOrganizeRequest& request);

}  // namespace dovize::ai
