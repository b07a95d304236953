// Request bodies of an agent or chat model call from the conversation in
// chat-completions form and the tool definitions in chat-completions form.
// Bodies are plain JSON values, so every object writes its keys in
// ascending order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/ai_providers.hpp"

namespace dovize::ai {

// The output-token budget of one model call.
std::uint32_t agent_max_output_tokens(std::string_view provider_id, std::string_view model);

// A message's content as text: nothing when absent, a string unchanged,
// the "text" members of an array joined with newlines, anything else as
// compact JSON.
std::optional<std::string> content_text(const nlohmann::json* content);

// One tool definition in the Responses form, or nothing when the entry has
// no "function" or the function no "name".
std::optional<nlohmann::json> responses_tool_definition(const nlohmann::json& entry);

// The per-provider and per-model switches of a chat-completions body.
void apply_model_quirks(nlohmann::json& body, std::string_view provider_id, std::string_view model);
// "service_tier" "fast" for Volcengine with the tier "fast" (trimmed).
void apply_service_tier(nlohmann::json& body, std::string_view provider_id,
                        const std::optional<std::string>& service_tier);
// "low" for the xAI model grok-4.5 (trimmed, any case), else nothing.
std::optional<std::string> xai_reasoning_effort(std::string_view model);

// The Gemini function declaration and the Anthropic tool of one tool
// definition, or nothing when it has no "function" or no "name". The
// Anthropic tool at the last position of the list gets the cache breakpoint.
std::optional<nlohmann::json> gemini_function_declaration(const nlohmann::json& entry);
std::optional<nlohmann::json> claude_tool_definition(const nlohmann::json& entry, std::size_t index, std::size_t count);

// A message content in Anthropic form: base64 image parts become image
// blocks (other image parts are dropped), everything else is kept.
nlohmann::json to_claude_content(const nlohmann::json& content);
// The messages body for "claude": system blocks, tool calls as tool_use
// blocks, one iteration's tool results gathered in one user message, and
// at most three cache breakpoints.
nlohmann::json build_claude_request(const nlohmann::json& messages, const nlohmann::json& tools,
                                    std::string_view model);
// The generateContent body for "gemini": thought signatures carried back on
// their calls, tool images as named inline data of the function response.
nlohmann::json build_gemini_request(const nlohmann::json& messages, const nlohmann::json& tools,
                                    std::string_view model);

nlohmann::json build_responses_request(const nlohmann::json& messages, const nlohmann::json& tools,
                                       std::string_view model);

// The Responses body for "openai"; for every other provider the
// chat-completions body with the provider's switches, its service tier and
// (OpenRouter only) its route.
nlohmann::json build_chat_completions_request(const nlohmann::json& messages, const nlohmann::json& tools,
                                              std::string_view model, std::string_view provider_id,
                                              const std::optional<std::string>& service_tier,
                                              const std::optional<config::OpenRouterRoutePreference>& route);

}  // namespace dovize::ai
