// Which wire family a provider speaks and where its requests go.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dovize::config {
enum class CorrectorProvider;
}

namespace dovize::ai {

// Chosen by the provider id compared exactly: "openai" speaks Responses,
// "claude" Messages, "gemini" generateContent, every other id chat
// completions.
enum class RequestFamily { responses, claude_messages, gemini, chat_completions };
RequestFamily request_family(std::string_view provider_id);

// The maker's member service base used when none is configured.
std::string_view member_service_base();

// The member agent completion endpoint under a base (blank: the service
// base); `activity_learning` picks the activity-learning variant.
std::string member_agent_endpoint(std::string_view base, bool activity_learning);

// The full request URL of a chat turn, an agent request or a one-shot
// request for a provider under its base URL.
std::string agent_endpoint_path(std::string_view base, std::string_view provider_id, std::string_view model,
                                const std::optional<std::string>& api_key);

// "managed" when the text, trimmed and lower-cased, is "managed"; else
// "system".
std::string normalize_codex_auth_mode(const std::optional<std::string>& mode);

// The built-in base URL of a provider kind; empty for the kinds that have
// none (the coding agent, Azure, the custom API, and the maker's API-key
// service, which is refused before this is asked).
std::string default_provider_base_url(config::CorrectorProvider kind);

}  // namespace dovize::ai
