/*
 * Settles what one chat turn runs with, from the page's choice first and the stored settings
 * second. resolve_chat_selection picks the provider, model and effort text from one of those two
 * sources, then hands them to build_config. That function checks them step by step, fills gaps
 * from the two default tables, and returns either a complete ChatModelConfig or an error sentence
 * telling the user what to set up. Nothing here is kept between calls or sent anywhere, so the
 * settings passed in are the only state it reads.
 */
#include "chat/selection.hpp"

#include "ai/correction/request.hpp"
#include "ai/model_wire/endpoints.hpp"
#include "config/model_effort.hpp"
#include "config/provider_lookup.hpp"
#include "core/unicode.hpp"

namespace dovize::chat {

using config::CorrectorProvider;
namespace ep = config::provider_endpoints;

// The last resort for an address, used after the settings gave none. Both MiniMax ids share one
// address, while the two MiMo ids have one each. A provider that reaches the default branch, such
// as azure_openai, has no built-in address, so build_config demands a configured one unless it is
// the coding agent.
std::optional<std::string> provider_default_endpoint(CorrectorProvider p) {
  switch (p) {
    case CorrectorProvider::volcengine:
      return std::string(ep::kVolcengineArk);
    case CorrectorProvider::openai:
      return std::string(ep::kOpenAi);
    case CorrectorProvider::zhipu:
      return std::string(ep::kZhipu);
    case CorrectorProvider::deepseek:
      return std::string(ep::kDeepSeek);
    case CorrectorProvider::qwen:
      return std::string(ep::kQwen);
    case CorrectorProvider::ollama:
      return std::string(ep::kOllama);
    case CorrectorProvider::kimi:
      return std::string(ep::kKimi);
    case CorrectorProvider::minimax:
    case CorrectorProvider::minimax_token_plan:
      return std::string(ep::kMiniMax);
    case CorrectorProvider::siliconflow:
      return std::string(ep::kSiliconFlow);
    case CorrectorProvider::openai_compatible:
      return std::string(ep::kOpenAiCompatible);
    case CorrectorProvider::openrouter:
      return std::string(ep::kOpenRouter);
    case CorrectorProvider::dovize_member:
      return std::string(ai::member_service_base());
    case CorrectorProvider::gemini:
      return std::string(ep::kGemini);
    case CorrectorProvider::claude:
      return std::string(ep::kClaude);
    case CorrectorProvider::lm_studio:
      return std::string(ep::kLmStudio);
    case CorrectorProvider::mimo:
      return std::string(ep::kMimo);
    case CorrectorProvider::mimo_token_plan:
      return std::string(ep::kMimoTokenPlan);
    default:
      return std::nullopt;
  }
}

// Used when neither the caller nor the settings name a model. It covers two providers the address
// table leaves out: azure_openai, which still needs its own address, and local_codex, which needs
// none. The local_codex default carries an effort after the colon, and build_config splits that
// off only for the "codex_oauth" id.
std::optional<std::string> provider_default_model(CorrectorProvider p) {
  switch (p) {
    case CorrectorProvider::volcengine:
      return "doubao-seed-2-0-lite-260428";
    case CorrectorProvider::openai:
      return "gpt-5.4-mini";
    case CorrectorProvider::zhipu:
      return "glm-5";
    case CorrectorProvider::deepseek:
      return "deepseek-v4-flash";
    case CorrectorProvider::qwen:
      return "qwen3.6-flash";
    case CorrectorProvider::ollama:
      return "llama3.2";
    case CorrectorProvider::local_codex:
      return "gpt-5.5:low";
    case CorrectorProvider::kimi:
      return "kimi-k2.6";
    case CorrectorProvider::minimax:
    case CorrectorProvider::minimax_token_plan:
      return "MiniMax-M3";
    case CorrectorProvider::siliconflow:
      return "deepseek-ai/DeepSeek-V3.2";
    case CorrectorProvider::openai_compatible:
      return "llama-3.3-70b-versatile";
    case CorrectorProvider::openrouter:
      return "openai/gpt-4o-mini";
    case CorrectorProvider::dovize_member:
      return "dovize-advanced";
    case CorrectorProvider::gemini:
      return "gemini-3.5-flash";
    case CorrectorProvider::claude:
      return "claude-sonnet-4-6";
    case CorrectorProvider::azure_openai:
      return "gpt-4o-mini";
    case CorrectorProvider::mimo:
    case CorrectorProvider::mimo_token_plan:
      return "mimo-v2.5";
    default:
      return std::nullopt;
  }
}

namespace {

// Turns blank text into "not given", so that a field holding only spaces falls through to the next
// source instead of counting as a choice. For example, "  gpt-4o " gives "gpt-4o" and "   " gives
// nullopt.
std::optional<std::string> trimmed(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  std::string t(unicode::trim(*s));
  if (t.empty()) return std::nullopt;
  return t;
}

bool blank(const std::optional<std::string>& s) { return !s || unicode::is_blank(*s); }

// Returns a pointer into settings, so it must not outlive them. Null means that the section is
// absent or that the provider is not volcengine, the one provider whose section is looked up here.
const config::AiProviderConfig* section_of(const config::AppConfig& settings, CorrectorProvider p) {
  if (!settings.ai || !settings.ai->providers) return nullptr;
  const auto& providers = *settings.ai->providers;
  if (p == CorrectorProvider::volcengine && providers.volcengine) return &*providers.volcengine;
  return nullptr;
}

// Expects provider_id to be non-blank, which both calls in resolve_chat_selection ensure by
// trimming first. The checks run from general to specific, so the user is told about the first
// obstacle only: provider switched off, unknown id, no tool calling, address, model, then sign-in
// or key.
Result<ChatModelConfig> build_config(const config::AppConfig& settings, const std::optional<std::string>& token,
                                     const std::string& provider_id, const std::optional<std::string>& model_text,
                                     const std::optional<std::string>& effort_text) {
  const std::string name = ai::provider_display_name(provider_id);
  if (!config::is_provider_usable(settings, provider_id)) return err("Enable " + name + " on the Models page first");
  auto kind = config::parse_ai_provider_id(provider_id);
  if (!kind) return err("Unsupported provider: " + kind.error());
  if (*kind == CorrectorProvider::darovorurevu)
    return err(
        "The Dovize API key provider is not supported on the Chat page. Switch to a model that supports tool "
        "calling");
  // The parsed kind does not tell the coding agent's ids apart, so the sign-in mode has to be read
  // from the id text itself.
  const std::string lower = unicode::ascii_lower(unicode::trim(provider_id));
  const bool oauth = lower == "codex_oauth";
  // The coding agent is a local program: its turns go to no address and
  // take no key, whichever of its ids is chosen.
  const bool coding_agent = *kind == CorrectorProvider::local_codex;
  ChatModelConfig c;
  c.provider = provider_id;
  // Order of preference: the configured address, the built-in one, then an empty string that the
  // next check rejects. The coding agent passes that check with an empty address.
  c.endpoint =
      config::provider_endpoint_for(settings, provider_id).value_or(provider_default_endpoint(*kind).value_or(""));
  if (unicode::is_blank(c.endpoint) && !coding_agent)
    return err("Configure the API endpoint for " + name + " on the Models page first");
  // The given model wins over the configured one, and the built-in default comes last. Blank text
  // at either of the first two steps counts as missing.
  if (auto m = trimmed(model_text))
    c.model = *m;
  else if (auto configured = trimmed(config::provider_model_for(settings, provider_id)))
    c.model = *configured;
  else
    c.model = provider_default_model(*kind).value_or("");
  if (unicode::is_blank(c.model)) return err("Configure the model for " + name + " on the Models page first");
  // The member service is paid for by the signed-in session, so the session token takes the place
  // of a stored key. Ollama, LM Studio and the coding agent leave api_key unset, and the remaining
  // providers must have a key in the settings.
  if (*kind == CorrectorProvider::dovize_member) {
    if (blank(token)) return err("Please sign in to use the " + name + " model on the Chat page");
    c.api_key = std::string(unicode::trim(*token));
  } else if (!coding_agent && *kind != CorrectorProvider::ollama && *kind != CorrectorProvider::lm_studio) {
    auto key = config::provider_api_key_for(settings, provider_id);
    if (blank(key)) return err("Configure the API key for " + name + " on the Models page first");
    c.api_key = key;
  }
  // Only the exact text "fast", after trimming, sets a tier; "Fast" or another value leaves
  // service_tier unset.
  if (*kind == CorrectorProvider::volcengine)
    if (const auto* s = section_of(settings, *kind); s && s->service_tier && unicode::trim(*s->service_tier) == "fast")
      c.service_tier = "fast";
  // An effort passed in separately overrides the one split from the model text, so it must be
  // applied second. For other ids the model text is left whole and effort_text is ignored.
  if (oauth) {
    auto split = config::split_model_effort(c.model);
    c.model = std::move(split.model);
    if (split.effort) c.reasoning_effort = std::move(split.effort);
    if (auto e = trimmed(effort_text)) c.reasoning_effort = unicode::ascii_lower(*e);
  }
  // Looked up last because it depends on the final model name, after defaults and the effort
  // split.
  if (auto route = config::openrouter_route_for(settings, provider_id, c.model))
    c.openrouter_route = config::OpenRouterRoutePreference{route->mode, route->provider_tag};
  // An HTTP chat request to the coding agent has no peer: every coding-agent
  // id takes the coding-agent path.
  c.coding_agent = coding_agent;
  c.codex_auth_mode = oauth ? "managed" : "system";
  c.codex_network = config::effective_codex_network(settings);
  return c;
}

}  // namespace

Result<ChatModelConfig> resolve_chat_selection(const config::AppConfig& settings,
                                               const std::optional<std::string>& session_token,
                                               const ChatSelection& selection) {
  // Presence decides here, not content: a chat_provider that is set but blank still hides
  // codex_provider, and the choice then falls to the settings. Provider and model are picked
  // independently of each other.
  const auto provider_text = selection.chat_provider ? selection.chat_provider : selection.codex_provider;
  const auto model_text = selection.chat_model ? selection.chat_model : selection.codex_model;
  std::optional<std::string> provider;
  // Folds the two spellings of the local agent into one id: " Codex " becomes "codex" and then
  // "local_codex". "codex_oauth" is kept as it is, since build_config derives the managed sign-in
  // from it.
  if (auto p = trimmed(provider_text)) {
    std::string lower = unicode::ascii_lower(*p);
    provider = (lower == "codex" || lower == "local_codex") ? std::string("local_codex") : lower;
  }
  // A model alone is refused rather than paired with the configured provider, which might not
  // offer it.
  const auto model = trimmed(model_text);
  if (model && !provider) return err("Please select a chat model provider");
  // With no provider chosen, the model and effort also come from the settings, and the selection's
  // own effort is not used. Reading chat-> in the last call is valid because a null chat leaves
  // configured empty and has already returned.
  if (!provider) {
    const config::ChatModelSettings* chat = settings.ai && settings.ai->chat ? &*settings.ai->chat : nullptr;
    auto configured = chat ? trimmed(chat->provider) : std::nullopt;
    if (!configured) return err("Chat model is not configured. Please select a model on the Chat page");
    if (*configured == "none") return err("Chat model is set to None. Please select a model on the Chat page");
    return build_config(settings, session_token, *configured, chat->model, chat->reasoning_effort);
  }
  return build_config(settings, session_token, *provider, model, selection.chat_reasoning_effort);
}

}  // namespace dovize::chat
