#include "veziz_avovaz/learning/run_model.hpp"

#include "ai/assistant_model/model_config.hpp"
#include "ai/correction/request.hpp"
#include "ai/model_wire/endpoints.hpp"
#include "config/provider_lookup.hpp"
#include "config/provider_resolution.hpp"
#include "core/unicode.hpp"

namespace dovize::veziz_avovaz {
namespace {

using config::CorrectorProvider;

std::string fill(std::string_view text, std::string_view value) {
  std::string out(text);
  if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

std::optional<std::string> non_blank(const std::optional<std::string>& s) {
  if (!s || unicode::is_blank(*s)) return std::nullopt;
  return std::string(unicode::trim(*s));
}

}  // namespace

Result<LearningModelChoice> resolve_learning_model(const config::AppConfig& settings,
                                                   const std::optional<std::string>& session_token) {
  const config::InputAssistantSettings* section =
      settings.ai && settings.ai->input_assistant ? &*settings.ai->input_assistant : nullptr;
  const std::string provider = section && section->provider ? std::string(unicode::trim(*section->provider)) : "";
  if (provider.empty() || provider == "none" || !config::is_provider_usable(settings, provider))
    return err("No available AI model is configured. Enable a vision-capable model on the Intelligence page first");
  const std::string name = ai::provider_display_name(provider);
  auto kind = config::parse_ai_provider_id(provider);
  if (!kind) return err(fill("Unsupported provider: {}", kind.error()));
  if (*kind == CorrectorProvider::deepseek)
    return err(
        "The current model does not support image learning. Switch to a vision-capable model on the Intelligence "
        "page");
  if (*kind == CorrectorProvider::darovorurevu)
    return err(
        "The Dovize API key provider does not support Recall learning. Switch to a vision-capable model provider");

  LearningModelChoice out;
  out.provider = provider;
  const auto configured = config::provider_endpoint_for(settings, provider);
  const std::optional<std::string> model = section ? non_blank(section->model) : std::nullopt;
  switch (*kind) {
    case CorrectorProvider::local_codex:
      out.base_url = configured.value_or(ai::default_provider_base_url(*kind));
      out.model = model.value_or(kLearningCodingAgentModel);
      out.codex_auth_mode = unicode::ascii_lower(provider) == "codex_oauth" ? "managed" : "system";
      break;
    case CorrectorProvider::dovize_member:
      out.base_url = ai::member_agent_endpoint(configured.value_or(""), true);
      out.model = model.value_or("dovize-advanced");
      if (!session_token) return err(fill("Configure the {} API key in Intelligence settings first", name));
      out.api_key = session_token;
      break;
    case CorrectorProvider::ollama:
    case CorrectorProvider::lm_studio:
      out.base_url = configured.value_or(ai::default_provider_base_url(*kind));
      if (!model) return err(fill("Configure the {} model on the Intelligence page first", name));
      out.model = *model;
      break;
    default:
      out.base_url = configured.value_or(ai::default_provider_base_url(*kind));
      if (!model) return err(fill("Configure the {} model on the Intelligence page first", name));
      out.model = *model;
      out.api_key = config::provider_api_key_for(settings, provider);
      if (!out.api_key) return err(fill("Configure the {} API key in Intelligence settings first", name));
  }
  if (*kind == CorrectorProvider::volcengine && settings.ai->providers && settings.ai->providers->volcengine) {
    const auto& tier = settings.ai->providers->volcengine->service_tier;
    if (tier && unicode::trim(*tier) == "fast") out.service_tier = "fast";
  }
  auto reasoning = ai::select_agent_model(settings, provider, out.model);
  out.reasoning_effort = std::move(reasoning.reasoning_effort);
  out.reasoning_option = std::move(reasoning.codex_model);
  return out;
}

}  // namespace dovize::veziz_avovaz
