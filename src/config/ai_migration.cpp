/*
 * Completes and updates a loaded `ai` section in one pass. `migrate_ai_correction` first makes
 * sure the sections it later dereferences exist, then renames old model ids, moves a managed
 * sign-in and finally lets the input assistant inherit from correction. The order matters: the
 * steps dereference optionals without checking, and the inheritance reads what the earlier steps
 * have settled.
 */
#include "config/ai_migration.hpp"

#include <utility>

#include "config/provider_catalogue.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"

namespace dovize::config {
namespace {

const char* bool_text(bool b) { return b ? "true" : "false"; }

// Picks the rename rule by provider, so the same model text under another provider is left alone.
template <class Model>
void rename_model_for_provider(const std::optional<std::string>& provider, Model& model) {
  if (!provider) return;
  if (*provider == "qwen")
    normalize_legacy_model_id(model);
  else if (*provider == "gemini")
    normalize_gemini_preview_model(model);
  else if (*provider == "xai")
    normalize_legacy_xai_model(model);
}

template <class T>
void take_if_set(std::optional<T>& into, const std::optional<T>& from) {
  if (from) into = from;
}

// A `local_codex` section signed in through the managed mode belongs to
// `codex_oauth`; the trigger is cleared so the next load finds nothing.
void move_managed_coding_agent(AiConfig& ai) {
  // Requires `providers`, `correction` and `input_assistant` to be set; the caller fills them
  // before this runs.
  AiProviders& p = *ai.providers;
  if (!p.local_codex || p.local_codex->codex_auth_mode != std::optional<std::string>("managed")) return;
  const AiProviderConfig local = *p.local_codex;
  if (!p.codex_oauth) p.codex_oauth = AiProviderConfig{};
  AiProviderConfig& oauth = *p.codex_oauth;
  // Values set in `local` win over those in `codex_oauth`; unset ones leave the existing value.
  // `enabled` comes from the copy, so `codex_oauth` gets the stored switch although `local_codex`
  // is turned off below.
  take_if_set(oauth.enabled, local.enabled);
  take_if_set(oauth.model, local.model);
  take_if_set(oauth.custom_models, local.custom_models);
  take_if_set(oauth.local_codex_profiles, local.local_codex_profiles);
  take_if_set(oauth.service_tier, local.service_tier);
  p.local_codex->enabled = false;
  p.local_codex->codex_auth_mode.reset();
  if (ai.correction->provider == std::optional<std::string>("local_codex")) ai.correction->provider = "codex_oauth";
  if (ai.input_assistant->provider == std::optional<std::string>("local_codex"))
    ai.input_assistant->provider = "codex_oauth";
}

}  // namespace

AiCorrectionSettings normalize_correction_switches(AiCorrectionSettings c) {
  if (c.enabled_presshold || c.enabled_toggle) {
    // An unset switch counts as off: global and press-and-hold true with toggle unset gives
    // g=true, p=true, t=false, so `enabled` becomes false.
    const bool g = c.enabled.value_or(false), p = c.enabled_presshold.value_or(false),
               t = c.enabled_toggle.value_or(false);
    if (g && p && t) {
      c.enabled = true;
      log::info("[Config Migration] AI correction (nested): all switches were enabled, keeping enabled");
    } else {
      c.enabled = false;
      log::info(
          "[Config Migration] AI correction (nested): not all switches enabled (global={}, presshold={}, "
          "toggle={}), disabling",
          bool_text(g), bool_text(p), bool_text(t));
    }
  } else if (!c.enabled) {
    c.enabled = true;
  }
  // With both cleared, the next load skips the folding above and keeps `enabled` as it is.
  c.enabled_presshold.reset();
  c.enabled_toggle.reset();
  if (!c.use_function_call) {
    // No prompt gives false, as does the built-in prompt with extra whitespace around it;
    // different text gives true.
    c.use_function_call = c.system_prompt && unicode::trim(*c.system_prompt) != unicode::trim(CORRECTOR_SYSTEM_PROMPT);
  }
  return c;
}

AiConfig migrate_ai_correction(AiConfig ai) {
  if (!ai.correction) {
    AiCorrectionSettings c;
    c.enabled = true;
    c.use_function_call = false;
    ai.correction = std::move(c);
  }
  ai.correction = normalize_correction_switches(std::move(*ai.correction));

  ai.providers = normalize_ai_providers(ai.providers ? *ai.providers : default_ai_providers());

  if (!ai.input_assistant) {
    InputAssistantSettings a;
    a.use_dictionary = true;
    a.use_memory = true;
    ai.input_assistant = std::move(a);
  } else {
    if (!ai.input_assistant->use_dictionary) ai.input_assistant->use_dictionary = true;
    // Runs after the dictionary default: a stored `use_dictionary` of false with `use_memory`
    // unset gives false for both; with both unset, both become true.
    if (!ai.input_assistant->use_memory) ai.input_assistant->use_memory = ai.input_assistant->use_dictionary;
  }
  if (!ai.chat) ai.chat = ChatModelSettings{};
  ai.memory_learning =
      default_learning_app_lists(ai.memory_learning ? *ai.memory_learning : default_memory_learning_settings());
  ai.codex_network = default_codex_network(ai.codex_network ? *ai.codex_network : default_network_settings());

  if (ai.providers->gemini) normalize_gemini_preview_model(ai.providers->gemini->model);
  if (ai.providers->qwen) normalize_legacy_model_id(ai.providers->qwen->model);
  rename_model_for_provider(ai.input_assistant->provider, ai.input_assistant->model);
  rename_model_for_provider(ai.chat->provider, ai.chat->model);

  move_managed_coding_agent(ai);

  // Comes after the move, so a correction provider changed to `codex_oauth` is inherited under
  // that name. An assistant with its own provider is left alone, and a model already set is kept.
  if (!ai.input_assistant->provider && ai.correction->provider) {
    ai.input_assistant->provider = ai.correction->provider;
    if (!ai.input_assistant->model)
      ai.input_assistant->model = provider_settings_by_id(*ai.providers, *ai.input_assistant->provider);
  }
  if (!ai.personal_preference_enabled) ai.personal_preference_enabled = true;
  return ai;
}

}  // namespace dovize::config
