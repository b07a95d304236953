/*
 * Turns the settings document into what one correction needs: resolve_provider_request_settings
 * gathers model, endpoint, key and per-provider extras, and new_correction_request packs such
 * settings with a base prompt chosen by the calling mode. Beside that path stand the yes/no checks
 * on whether a correction runs, plus name, trace id and time budget lookups that work from the id
 * text alone. The one piece of shared state is the installed prompt builder, guarded by a mutex;
 * everything else works on its arguments and constant tables.
 */
#include "ai/correction/request.hpp"

#include <uuid/uuid.h>

#include <mutex>

#include "config/correction_settings.hpp"
#include "config/provider_lookup.hpp"
#include "config/trigger_source.hpp"
#include "core/unicode.hpp"

namespace dovize::ai {
namespace {

// Returns a null pointer when the settings have no provider block; otherwise the pointer leads to
// an optional that may itself be empty, so callers test both before reading a field. It points
// into `s` and must not outlive it.
const std::optional<config::AiProviderConfig>* section(
    const config::AppConfig& s, std::optional<config::AiProviderConfig> config::AiProviders::*m) {
  if (!s.ai || !s.ai->providers) return nullptr;
  return &((*s.ai->providers).*m);
}

// A configured model wins whenever the optional holds a value, even an empty string; only an
// absent one falls through to the defaults.
std::string default_model(std::optional<std::string> configured, CorrectorProvider provider, bool assistant) {
  if (configured) return std::move(*configured);
  static constexpr const char* kDefaults[] = {"doubao-seed-2-0-lite-260428",
                                              "gpt-5.4-mini",
                                              "glm-5",
                                              "deepseek-v4-flash",
                                              "qwen3.6-flash",
                                              "llama3.2",
                                              "gpt-5.5:low",
                                              "kimi-k2.6",
                                              "MiniMax-M3",
                                              "deepseek-ai/DeepSeek-V3.2",
                                              "llama-3.3-70b-versatile",
                                              "openai/gpt-4o-mini",
                                              "",
                                              "dovize-fast",
                                              "gemini-3.5-flash",
                                              "claude-sonnet-4-6",
                                              "gpt-4o-mini",
                                              "",
                                              "",
                                              "mimo-v2.5",
                                              "mimo-v2.5",
                                              "MiniMax-M3"};
  // Must come before the table lookup, whose row for the member service holds the non-assistant
  // model.
  if (provider == CorrectorProvider::dovize_member && assistant) return "dovize-advanced";
  // The enum's numeric value is the row index and nothing checks it, so the rows must stay in the
  // enum's order. A new provider needs its row at the matching position, or later providers get a
  // neighbour's model.
  return kDefaults[static_cast<int>(provider)];
}

}  // namespace

CorrectionRequest new_correction_request(CorrectorProvider provider, ProviderRequestSettings settings,
                                         bool use_function_call) {
  CorrectionRequest r;
  r.settings = std::move(settings);
  // The prompt has to match the answer form: with function calling the corrector prompt goes out,
  // without it the formatter prompt. Time limit, temperature and output limit are not touched here
  // and keep the record's defaults.
  r.system_prompt =
      std::string(use_function_call ? config::CORRECTOR_SYSTEM_PROMPT : config::VOICE_INPUT_FORMATTER_PROMPT);
  r.use_function_call = use_function_call;
  r.provider = provider;
  return r;
}

std::string_view provider_id(CorrectorProvider provider) { return config::corrector_provider_id(provider); }

std::string provider_display_name(std::string_view id) {
  static constexpr std::pair<std::string_view, const char*> kNames[] = {
      {"volcengine", "火山引擎"},
      {"openai", "OpenAI"},
      {"zhipu", "智谱"},
      {"deepseek", "DeepSeek"},
      {"qwen", "通义千问"},
      {"ollama", "Ollama"},
      {"local_codex", "本机 Codex"},
      {"kimi", "Kimi"},
      {"minimax", "MiniMax"},
      {"siliconflow", "硅基流动"},
      {"openai_compatible", "OpenAI 兼容"},
      {"openrouter", "OpenRouter"},
      {"darovorurevu", "Vovadede（联名活动）"},
      {"dovize_member", "Dovize"},
      {"gemini", "Gemini"},
      {"claude", "Claude"},
      {"azure_openai", "Azure OpenAI"},
      {"custom_api", "自定义 API"},
      {"lm_studio", "LM Studio"},
      {"mimo", "小米 MiMo"},
      {"mimo_token_plan", "小米 MiMo Token Plan"},
      {"minimax_token_plan", "MiniMax Token Plan"},
      {"xai", "xAI (Grok)"},
      {"stepfun", "阶跃星辰"},
      {"codex", "本机 Codex"},
      {"codex_oauth", "Codex OAuth"},
  };
  // Ids match exactly, including case. The custom prefix is tried only after the table, so
  // "custom_provider_7" gets the generic custom label and any other unlisted id the "unknown"
  // label.
  for (const auto& [key, name] : kNames)
    if (key == id) return name;
  if (id.starts_with("custom_provider_")) return "自定义服务商";
  return "未知";
}

std::string default_model_for_provider_alt(std::optional<std::string> configured, CorrectorProvider provider) {
  return default_model(std::move(configured), provider, false);
}
// Differs from the _alt form in a single case: the member service with no configured model, which
// gives "dovize-advanced" here and "dovize-fast" there.
std::string default_model_for_provider(std::optional<std::string> configured, CorrectorProvider provider) {
  return default_model(std::move(configured), provider, true);
}

ProviderRequestSettings resolve_provider_request_settings(const config::AppConfig& s, std::string_view id,
                                                          CorrectorProvider provider,
                                                          const std::optional<std::string>& session_token) {
  ProviderRequestSettings r;
  // This provider has a fixed model, so a model configured for it is not consulted.
  if (provider == CorrectorProvider::darovorurevu)
    r.model = "darovorurevu";
  else
    r.model = default_model_for_provider_alt(config::provider_model_for(s, id), provider);
  r.endpoint = config::provider_endpoint_for(s, id);
  // Without a session token the member service ends up with no key at all; a key in the settings
  // is not used as a substitute.
  r.api_key = provider == CorrectorProvider::dovize_member ? session_token : config::provider_api_key_for(s, id);
  // A blank version is left unset, so a reader of the record sees it as absent and not as an empty
  // value.
  if (provider == CorrectorProvider::azure_openai)
    if (const auto* sec = section(s, &config::AiProviders::azure_openai);
        sec && *sec && (*sec)->api_version && !unicode::is_blank(*(*sec)->api_version))
      r.api_version = (*sec)->api_version;
  // Trimming serves the comparison only; the stored tier is the configured text unchanged. Any
  // other tier value leaves the field unset.
  if (provider == CorrectorProvider::volcengine)
    if (const auto* sec = section(s, &config::AiProviders::volcengine);
        sec && *sec && (*sec)->service_tier && unicode::trim(*(*sec)->service_tier) == "fast")
      r.service_tier = (*sec)->service_tier;
  r.reasoning_effort = config::default_reasoning_effort_for(s, id);
  // Needs r.model, so it must stay after the model has been resolved. When no route is found, the
  // record keeps its default route preference.
  if (auto route = config::openrouter_route_for(s, id, r.model)) {
    r.openrouter_route.mode = route->mode;
    r.openrouter_route.provider_tag = route->provider_tag;
  }
  return r;
}

bool correction_is_on(const config::AppConfig& s) {
  // A value set here decides even when it is false: enabled = false with the legacy switch on
  // still gives off.
  if (s.ai && s.ai->correction && s.ai->correction->enabled) return *s.ai->correction->enabled;
  return s.legacy.enable_ai_correction.value_or(true);
}

// Says yes only for a correction that does not go through the member service. It is refused when
// the switch is off, when no provider is selected, when member correction applies to this trigger,
// or when the selected provider is the member service itself.
bool should_run_ai_correction(const config::AppConfig& s, std::string_view trigger) {
  if (!correction_is_on(s)) return false;
  auto selected = config::selected_correction_provider(s);
  if (!selected) return false;
  if (config::uses_member_correction(s, trigger)) return false;
  return *selected != "dovize_member";
}

// Either role is enough, correction or speech recognition. An empty selection compares unequal to
// the id, so it counts as not selected.
bool is_member_provider_selected(const config::AppConfig& s) {
  return config::selected_correction_provider(s) == "dovize_member" || s.asr.provider == "dovize_member";
}

std::optional<std::string> member_trace_id(std::string_view id, const std::optional<std::string>& given) {
  if (id != "dovize_member") return std::nullopt;
  // A blank id is treated like a missing one, so the member service gets a usable trace id in
  // either case.
  if (given && !unicode::is_blank(*given)) return std::string(unicode::trim(*given));
  uuid_t raw;
  uuid_generate_random(raw);
  // The text form of a UUID is 36 characters; the 37th byte holds the terminating NUL that
  // uuid_unparse_lower writes.
  char text[37];
  uuid_unparse_lower(raw, text);
  return std::string(text);
}

std::uint64_t assistant_time_budget_secs(std::string_view id) {
  // The local coding ids match in any case and with surrounding blanks: " Codex " becomes "codex"
  // and gets 900 seconds.
  const std::string lower = unicode::ascii_lower(unicode::trim(id));
  if (lower == "codex" || lower == "local_codex" || lower == "codex_oauth" || id == "dovize_member") return 900;
  return 600;
}

namespace {
std::mutex g_prompt_builder_mu;
CorrectionPromptBuilder g_prompt_builder;
}  // namespace

// Replaces the previous builder for later prompts; a prompt already being built finishes with the
// copy it took. An empty function brings back the plain base prompt.
void set_correction_prompt_builder(CorrectionPromptBuilder builder) {
  std::lock_guard lock(g_prompt_builder_mu);
  g_prompt_builder = std::move(builder);
}

std::string correction_prompt_with_memory(std::string_view base) {
  CorrectionPromptBuilder builder;
  {
    // The builder is copied under the lock and run after its release. Calling it with the lock
    // held would block other threads for as long as it runs, and would deadlock if it called
    // set_correction_prompt_builder, since the mutex is not recursive.
    std::lock_guard lock(g_prompt_builder_mu);
    builder = g_prompt_builder;
  }
  return builder ? builder(base) : std::string(base);
}

}  // namespace dovize::ai
