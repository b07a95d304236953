// Shared request rules by model family and provider: sampling and reasoning
// keys, OpenRouter routing and reasoning, MiniMax keys, switching thinking
// off, Gemini thinking, temperature and output floor, and the joining of a
// base address with the chat-completions path. All pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "config/ai_providers.hpp"

namespace dovize::ai {

bool is_gpt5_family_model(std::string_view model);
std::string default_reasoning_effort(std::string_view model);
void apply_sampling_params(nlohmann::json& body, std::string_view model, double temperature, std::string_view effort);
void apply_openrouter_route(nlohmann::json& body, const std::optional<config::OpenRouterRoutePreference>& route);
void openrouter_reasoning_for_model(nlohmann::json& body);
void apply_minimax_quirks(nlohmann::json& body, std::string_view model);
void disable_thinking(nlohmann::json& body);
nlohmann::json gemini_thinking_config(std::string_view model);
double gemini_temperature_for_model(std::string_view model, double temperature);
std::uint32_t gemini_output_token_floor(std::string_view model, std::uint32_t budget);
std::string chat_completions_url(std::string_view base);
std::string openai_compatible_url(std::string_view base);
std::string strip_chat_completions_suffix(std::string_view base);
// The Responses endpoint of a base: kept when it ends in "/responses", a
// chat-completions ending replaced, else "/responses" appended (trailing
// slashes dropped first).
std::string responses_url(std::string_view base);

}  // namespace dovize::ai
