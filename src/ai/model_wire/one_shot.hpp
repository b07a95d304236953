// One-shot completions: one system text, one user text and at most one
// JPEG picture, in the body of each request family, and the answer text and
// token counts read back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/ai_providers.hpp"

namespace dovize::ai {

struct OneShotUsage {
  std::optional<std::uint32_t> prompt_tokens;
  std::optional<std::uint32_t> completion_tokens;
  std::optional<std::uint32_t> total_tokens;
  bool operator==(const OneShotUsage&) const = default;
};

// `image` is Base64 JPEG data without a data-URL prefix; an empty text
// counts as no image.
nlohmann::json ai_chat_claude_body(std::string_view system, std::string_view user,
                                   const std::optional<std::string>& image, double temperature,
                                   std::uint32_t max_tokens, std::string_view model);
nlohmann::json ai_chat_gemini_body(std::string_view system, std::string_view user,
                                   const std::optional<std::string>& image, double temperature,
                                   std::uint32_t max_tokens, std::string_view model);
// The Responses body for "openai", else the chat-completions body with the
// provider's switches, service tier and (OpenRouter) route.
nlohmann::json ai_chat_openai_body(std::string_view system, std::string_view user,
                                   const std::optional<std::string>& image, double temperature,
                                   std::uint32_t max_tokens, std::string_view model, std::string_view provider_id,
                                   const std::optional<std::string>& service_tier,
                                   const std::optional<config::OpenRouterRoutePreference>& route);
// The body of the provider's family.
nlohmann::json ai_chat_body(std::string_view system, std::string_view user, const std::optional<std::string>& image,
                            double temperature, std::uint32_t max_tokens, std::string_view model,
                            std::string_view provider_id, const std::optional<std::string>& service_tier,
                            const std::optional<config::OpenRouterRoutePreference>& route);

std::optional<std::string> ai_chat_extract_text(const nlohmann::json& response, std::string_view provider_id);
OneShotUsage ai_chat_extract_usage(const nlohmann::json& response, std::string_view provider_id);

}  // namespace dovize::ai
