/*
 * Turns one copy of the settings into what a voice assistant run needs to reach its model, or into
 * the failure that ends the session, and turns failures into text for the user. Resolution passes
 * a series of gates in order: a usable provider id, its parsed kind, the credential that kind
 * needs, then the route, effort, tier and network extras. The functions work from their arguments
 * and keep no state between calls. A failure leaves as a kind with an optional message; without a
 * message, assistant_failure_text picks the wording from the kind.
 */
#include "ai/assistant_model/model_config.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "ai/correction/request.hpp"
#include "ai/model_wire/endpoints.hpp"
#include "config/model_effort.hpp"
#include "config/provider_lookup.hpp"
#include "core/json/message.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "net/transport_errors.hpp"

namespace dovize::ai {

namespace {

using config::CorrectorProvider;

// The match ignores surrounding blanks and ASCII case, so " Codex " counts as "codex".
bool is_coding_agent_id(std::string_view id) {
  const std::string lower = unicode::ascii_lower(unicode::trim(id));
  return lower == "codex" || lower == "local_codex" || lower == "codex_oauth";
}

// The result points into `settings`, so it must not outlive that object. Null covers both a
// missing `ai` block and a missing assistant section.
const config::InputAssistantSettings* assistant_section(const config::AppConfig& settings) {
  if (!settings.ai || !settings.ai->input_assistant) return nullptr;
  return &*settings.ai->input_assistant;
}

// "managed" for "codex_oauth", "system" for every other id.
std::string codex_auth_mode_for(std::string_view id) {
  return unicode::ascii_lower(unicode::trim(id)) == "codex_oauth" ? "managed" : "system";
}

// The id is compared exactly here, without the trimming and lowering that the coding-agent ids
// get.
std::optional<std::string> volcengine_fast_tier(const config::AppConfig& settings, std::string_view id) {
  if (id != "volcengine" || !settings.ai || !settings.ai->providers || !settings.ai->providers->volcengine)
    return std::nullopt;
  const auto& tier = settings.ai->providers->volcengine->service_tier;
  if (tier && unicode::trim(*tier) == "fast") return tier;
  return std::nullopt;
}

// Masking comes before the cut, so the limit counts the masked text and no address is cut in half
// before it can be recognised. Counting code points keeps multi-byte characters whole: 60 stay as
// they are, 61 become the first 60 plus "...".
std::string cut_detail(std::string_view error) {
  std::string detail = net::sanitize_error_text(error);
  if (unicode::code_point_count(detail) > 60) detail = std::string(unicode::take_code_points(detail, 60)) + "...";
  return detail;
}

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

}  // namespace

AgentModelChoice select_agent_model(const config::AppConfig& settings, std::string_view provider_id,
                                    std::string_view model) {
  if (!is_coding_agent_id(provider_id)) return {};
  AgentModelChoice out;
  // The model text may carry an effort of its own. It is split off in every case, so codex_model
  // stays free of it even when the setting below decides the effort.
  auto split = config::split_model_effort(model);
  const auto* section = assistant_section(settings);
  // A non-blank setting wins, then the effort carried by the model text, then "low".
  if (section && section->reasoning_effort && !unicode::is_blank(*section->reasoning_effort))
    out.reasoning_effort = unicode::ascii_lower(unicode::trim(*section->reasoning_effort));
  else
    out.reasoning_effort = split.effort.value_or("low");
  out.codex_model = unicode::ascii_lower(split.model);
  return out;
}

std::optional<std::pair<std::string, CorrectorProvider>> parse_ai_chat_provider(
    const std::optional<std::string>& provider_id) {
  if (!provider_id) return std::nullopt;
  auto parsed = config::parse_ai_provider_id(*provider_id);
  if (!parsed) {
    log::warn("[AI Chat] Invalid provider '{}': {}, falling back to normal injection", *provider_id, parsed.error());
    return std::nullopt;
  }
  return std::pair{*provider_id, *parsed};
}

std::variant<AssistantModelConfig, AssistantFailure> resolve_assistant_model_config(
    const config::AppConfig* settings_ptr, const std::optional<std::string>& session_token) {
  const AssistantFailure not_configured{std::string(kLlmNotConfigured), std::nullopt};
  const AssistantFailure login_required{std::string(kMemberLoginRequired), std::nullopt};
  if (!settings_ptr) return not_configured;
  const config::AppConfig& settings = *settings_ptr;
  const auto* section = assistant_section(settings);

  // Unset, blank and "none" all leave `setting` empty and end as not configured.
  std::optional<std::string> setting;
  if (section && section->provider && !unicode::is_blank(*section->provider) && *section->provider != "none")
    setting = section->provider;
  // Kept apart from the usability test so that a member who is not signed in is asked to sign in
  // instead of being told that no model is configured.
  const bool sign_in_missing = setting == std::optional<std::string>("dovize_member") && !settings.auth;
  std::optional<std::string> usable;
  if (setting && config::is_provider_usable(settings, *setting)) usable = setting;
  if (sign_in_missing || !usable) {
    log::warn("[AI Chat] Voice assistant provider not usable: {}", setting.value_or("<none>"));
    return sign_in_missing ? login_required : not_configured;
  }
  const std::string& id = *usable;
  auto parsed = parse_ai_chat_provider(id);
  if (!parsed) return not_configured;
  const CorrectorProvider kind = parsed->second;
  // This kind has a valid id but is turned away here, before any endpoint or key is looked up.
  if (kind == CorrectorProvider::darovorurevu) {
    log::warn("[AI Chat] Provider {} cannot serve the voice assistant", id);
    return not_configured;
  }

  AssistantModelConfig out;
  out.provider = id;
  out.endpoint = config::provider_endpoint_for(settings, id).value_or(ai::default_provider_base_url(kind));
  std::optional<std::string> model;
  // `section` cannot be null here: `usable` is set only from a provider that was read out of the
  // section. The assistant's own model goes before the provider's.
  if (section->model && !unicode::is_blank(*section->model))
    model = section->model;
  else
    model = config::provider_model_for(settings, id);
  out.model = ai::default_model_for_provider(std::move(model), kind);

  // The local kinds leave api_key absent. Any kind not named here falls to the default branch and
  // must have a key, so a new keyless provider needs its own case.
  switch (kind) {
    case CorrectorProvider::ollama:
    case CorrectorProvider::local_codex:
    case CorrectorProvider::lm_studio:
      break;
    case CorrectorProvider::dovize_member:
      // The settings can hold a sign-in while the session token is absent, so this is a second
      // check after the one on `settings.auth`.
      if (!session_token) {
        log::warn("[AI Chat] DarovorurevuMember session token missing, will show member notification");
        return login_required;
      }
      out.api_key = session_token;
      break;
    default:
      out.api_key = config::provider_api_key_for(settings, id);
      if (!out.api_key) {
        log::warn("[AI Chat] No API key configured for provider {}", id);
        return not_configured;
      }
  }

  // The route and the agent choice both use out.model, so they must follow the defaulting above.
  if (auto route = config::openrouter_route_for(settings, id, out.model))
    out.openrouter_route = config::OpenRouterRoutePreference{route->mode, route->provider_tag};
  auto choice = select_agent_model(settings, id, out.model);
  out.reasoning_effort = std::move(choice.reasoning_effort);
  out.codex_model = std::move(choice.codex_model);
  out.service_tier = volcengine_fast_tier(settings, id);
  const bool coding_agent = kind == CorrectorProvider::local_codex;
  out.codex_auth_mode = coding_agent ? codex_auth_mode_for(id) : "system";
  out.codex_network = coding_agent ? config::effective_codex_network(settings) : config::default_network_settings();
  return out;
}

std::string assistant_failure_text(std::string_view kind, const std::optional<std::string>& message) {
  // A message that is a JSON object with a string "message" yields that string: {"message":"Quota
  // used up"} reads "Quota used up". Anything else is returned as it stands.
  if (message) {
    auto parsed = dovize::json::parse_outside(*message, false);
    if (parsed.is_object() && parsed.contains("message") && parsed["message"].is_string())
      return parsed["message"].get<std::string>();
    return *message;
  }
  if (kind == kLlmNotConfigured) return "No usable large language model is configured";
  if (kind == kMemberLoginRequired) return "Please sign in before using ZI Vavev";
  return "ZI Vavev failed. Please try again";
}

AssistantFailure map_assistant_run_error(std::string_view provider, std::string_view error) {
  // The error may carry an address with a key in its query (Gemini).
  log::error("[AI Chat] Failed: {}", net::sanitize_error_text(error));
  const auto llm_error = [](std::string message) {
    return AssistantFailure{std::string(kLlmError), std::move(message)};
  };
  // The member service's own codes are tried first, on lowered text; an error that matches none of
  // them goes on to the general table.
  if (provider == "dovize_member") {
    const std::string lower = unicode::ascii_lower(error);
    if (contains(lower, "no_session") || contains(lower, "authentication_error"))
      return AssistantFailure{std::string(kMemberLoginRequired), std::nullopt};
    if (contains(lower, "rate_limit_exceeded")) return llm_error("Too many requests. Please try again later");
    if (contains(lower, "upstream_timeout") || contains(lower, "504"))
      return llm_error("The model response timed out. Please try again later");
    if (contains(lower, "upstream_error") || contains(lower, "502"))
      return llm_error("The model service is temporarily unavailable. Please try again later");
    // Searched in the original text, because the lowered copy cannot contain capitals.
    if (contains(error, "AUTH_EXPIRED")) return AssistantFailure{std::string(kMemberLoginRequired), std::nullopt};
  }
  // The first matching row wins, so the order matters: "401 after timeout" is reported as a key
  // problem. The search is case-sensitive.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kRows{{
      {"401", "API key is invalid or does not have access"},
      {"Unauthorized", "API key is invalid or does not have access"},
      {"403", "API key permission denied"},
      {"404", "API endpoint does not exist or model ID is incorrect"},
      {"timeout", "Request timed out. Check your network connection"},
      {"400", "Request format error. Check the model configuration"},
  }};
  for (const auto& [needle, message] : kRows)
    if (contains(error, needle)) return llm_error(std::string(message));
  return llm_error("AI processing failed: " + cut_detail(error));
}

}  // namespace dovize::ai
