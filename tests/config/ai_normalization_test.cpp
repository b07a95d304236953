// The provider catalogue merge, the legacy upgrade and its flat mirror, and
// the normalisation every load applies to the `ai` section.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/ai_migration.hpp"
#include "config/correction_settings.hpp"
#include "config/legacy_ai_upgrade.hpp"
#include "config/provider_catalogue.hpp"
#include "core/log.hpp"

namespace dovize::config {
namespace {

using Models = std::vector<std::string>;

// The tier stays unset unless a caller gives one, so a test can tell an unset tier from an empty
// one.
LocalCodexSavedProfile profile(std::string id, std::string model, std::string effort,
                               std::optional<std::string> tier = std::nullopt) {
  return {std::move(id), std::move(model), std::move(effort), std::move(tier)};
}

// Two entries have no default and are written as null, while an unset `custom_providers` is left
// out of the object. That is why 27 keys are written although the table has 28 fields.
TEST(ProviderCatalogue, EmptyTableLoadsAsTheDefaultsAndWritesTheAbsentOnesAsNull) {
  const AiProviders out = normalize_ai_providers(AiProviders{});
  EXPECT_EQ(out, default_ai_providers());
  const json::Value v = json::to_value(out);
  EXPECT_TRUE(v.at("azure_openai").is_null());
  EXPECT_TRUE(v.at("custom_api").is_null());
  EXPECT_FALSE(v.contains("custom_providers"));
  EXPECT_EQ(v.size(), 27u);
  // Loading runs this on its own earlier output, so a second pass must change nothing.
  EXPECT_EQ(normalize_ai_providers(out), out);
}

// The merge works field by field inside an entry: a stored value wins, and only an unset field
// takes the default.
TEST(ProviderCatalogue, MergeKeepsSetValuesAndFillsUnsetOnes) {
  AiProviders in;
  in.openai = AiProviderConfig{};
  in.openai->api_key = "k";
  in.deepseek = AiProviderConfig{};
  // An empty string, `false` and an empty map all count as set values. Testing for emptiness
  // instead of presence would overwrite a choice the user stored.
  in.deepseek->endpoint = "";
  in.deepseek->enabled = false;
  in.deepseek->openrouter_routes = std::map<std::string, OpenRouterRoutePreference>{};
  in.local_codex = AiProviderConfig{};
  // This entry has no default to merge with, so its endpoint stays unset, but its model list still
  // loses the duplicate: {"a", "a"} becomes {"a"}.
  in.azure_openai = AiProviderConfig{};
  in.azure_openai->custom_models = Models{"a", "a"};
  const AiProviders out = normalize_ai_providers(in);
  EXPECT_EQ(out.openai->endpoint, std::string(provider_endpoints::kOpenAi));
  EXPECT_EQ(out.openai->model, "gpt-5.4-mini");
  EXPECT_EQ(out.openai->api_key, "k");
  EXPECT_EQ(out.deepseek->endpoint, "");
  EXPECT_EQ(out.deepseek->enabled, false);
  EXPECT_EQ(out.deepseek->model, "deepseek-v4-flash");
  EXPECT_TRUE(out.deepseek->openrouter_routes && out.deepseek->openrouter_routes->empty());
  EXPECT_EQ(out.local_codex->enabled, false);
  EXPECT_EQ(out.local_codex->service_tier, "priority");
  EXPECT_EQ(out.local_codex->model, "gpt-5.5:low");
  ASSERT_TRUE(out.azure_openai);
  EXPECT_EQ(out.azure_openai->custom_models, (Models{"a"}));
  EXPECT_FALSE(out.azure_openai->endpoint);
  EXPECT_FALSE(out.custom_api);
}

// Both lists keep the first of several equal items and the order of the rest.
TEST(ProviderCatalogue, DuplicateCustomModelsAndProfilesGo) {
  AiProviderConfig loaded;
  // Model names compare exactly, so the second "a" goes and "A" stays.
  loaded.custom_models = Models{"a", "b", "a", "A"};
  // Profiles compare by content and not by id. Profile 2 equals profile 1 once the model is
  // trimmed, the effort is compared without case and the empty tier counts as unset. Profile 3
  // differs in effort and profile 4 in tier, so ids 1, 3 and 4 remain.
  loaded.local_codex_profiles =
      std::vector<LocalCodexSavedProfile>{profile("1", "gpt-5.5", "High"), profile("2", " gpt-5.5 ", "high", ""),
                                          profile("3", "gpt-5.5", "low"), profile("4", "gpt-5.5", "high", "priority")};
  const AiProviderConfig out = merge_provider_config(loaded, AiProviderConfig{});
  EXPECT_EQ(out.custom_models, (Models{"a", "b", "A"}));
  ASSERT_TRUE(out.local_codex_profiles);
  std::vector<std::string> ids;
  for (const auto& p : *out.local_codex_profiles) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "3", "4"}));
  // An unset list stays unset and does not turn into an empty one.
  EXPECT_FALSE(merge_provider_config(AiProviderConfig{}, AiProviderConfig{}).custom_models);
}

TEST(ProviderCatalogue, RetiredIdsAndTheInternationalMiniMaxAddress) {
  // One input with the result expected from each of the two rename functions. They know different
  // ids, so a row normally changes in one column at most.
  struct Case {
    std::optional<std::string> in, qwen, xai;
  };
  // Matching is exact. "qwen-turbo" is renamed, but "Qwen-Turbo" is not, and "grok-4.3 " with its
  // trailing space passes through both functions unchanged.
  const std::vector<Case> cases = {
      {"qwen-turbo", "qwen3.6-flash", "qwen-turbo"},
      {"qwen-plus", "qwen3.6-flash", "qwen-plus"},
      {"qwen3.5-plus", "qwen3.6-flash", "qwen3.5-plus"},
      {"qwen3.5-flash", "qwen3.6-flash", "qwen3.5-flash"},
      {"qwen3.5-max", "qwen3.7-max", "qwen3.5-max"},
      {"Qwen-Turbo", "Qwen-Turbo", "Qwen-Turbo"},
      {"grok-4.3", "grok-4.3", "grok-4.5"},
      {"grok-4.20-non-reasoning", "grok-4.20-non-reasoning", "grok-4.5"},
      {"grok-4.3 ", "grok-4.3 ", "grok-4.3 "},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each function edits its argument in place, so they need separate copies of the input.
    auto q = c.in, x = c.in;
    normalize_legacy_model_id(q);
    normalize_legacy_xai_model(x);
    EXPECT_EQ(q, c.qwen) << c.in.value_or("<unset>");
    EXPECT_EQ(x, c.xai) << c.in.value_or("<unset>");
  }

  const std::string plan_default = std::string(provider_endpoints::kMiniMax);
  // The three spellings differ only in outer spaces and trailing slashes, and all must be
  // recognised as the same stored address.
  for (const std::string stored :
       {"https://api.minimax.io/v1", " https://api.minimax.io/v1/ ", "https://api.minimax.io/v1///"}) {
    AiProviders in;
    in.minimax_token_plan = AiProviderConfig{};
    in.minimax_token_plan->endpoint = stored;
    // The same address under the plain entry has to survive, because the replacement applies to
    // the token plan entry alone.
    in.minimax = in.minimax_token_plan;
    const AiProviders out = normalize_ai_providers(in);
    EXPECT_EQ(out.minimax_token_plan->endpoint, plan_default) << stored;
    EXPECT_EQ(out.minimax->endpoint, stored);
  }
  // A different path on the same host is not the retired address and stays as stored.
  AiProviders other;
  other.minimax_token_plan = AiProviderConfig{};
  other.minimax_token_plan->endpoint = "https://api.minimax.io/v2";
  EXPECT_EQ(normalize_ai_providers(other).minimax_token_plan->endpoint, "https://api.minimax.io/v2");
}

// The lookup returns the model as stored, so " m " keeps its spaces, but a model of blanks only
// counts as no model. Keys are matched with case, so "OpenAI" finds nothing.
TEST(ProviderCatalogue, ModelByProviderKey) {
  AiProviders p = default_ai_providers();
  p.openai->model = " m ";
  p.kimi->model = "  ";
  p.dovize_member->model = "member-model";
  // A model is set here and in the custom provider below, yet both lookups give nothing. The
  // result therefore depends on the key being one the lookup knows, not only on a model being
  // present.
  p.stepfun->model = "step-x";
  p.custom_providers = std::vector<CustomProvider>{{"custom_provider_1", "C", {}, {}, {}, "cm", {}, {}}};
  struct Case {
    std::string key;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"openai", " m "},
      {"kimi", std::nullopt},
      {"codex", "gpt-5.5:low"},
      {"local_codex", "gpt-5.5:low"},
      {"dovize_member", "member-model"},
      {"darovorurevu_member", std::nullopt},
      {"stepfun", std::nullopt},
      {"mimo", std::nullopt},
      {"minimax_token_plan", std::nullopt},
      {"custom_provider_1", std::nullopt},
      {"azure_openai", std::nullopt},
      {"OpenAI", std::nullopt},
      {"lm_studio", std::nullopt},  // the empty default model is blank
  };
  for (const auto& c : cases) EXPECT_EQ(provider_settings_by_id(p, c.key), c.want) << c.key;
}

// ---- legacy upgrade ----

TEST(LegacyUpgrade, NoFlatKeysGivesTheFixedTable) {
  // The capture has to exist before the upgrade runs, since the last check is that an upgrade with
  // no flat keys logs nothing.
  log::ScopedCapture capture;
  const AiConfig ai = ai_config_from_legacy(LegacyAiFields{}, {});
  const AiCorrectionSettings& c = *ai.correction;
  EXPECT_FALSE(c.enabled);
  EXPECT_FALSE(c.provider);
  EXPECT_FALSE(c.timeout_secs);
  EXPECT_EQ(c.use_function_call, false);
  EXPECT_EQ(c.use_custom_prompt, false);
  const AiProviders& p = *ai.providers;
  // The upgrade starts from a table of its own, not from `default_ai_providers()`. Here the
  // endpoint and model stay unset, where the default table has both, and the `openrouter` entry
  // has a model, where the default table has none.
  EXPECT_FALSE(p.openai->endpoint);
  EXPECT_FALSE(p.openai->model);
  EXPECT_FALSE(p.openai->custom_models);
  EXPECT_EQ(p.xai->model, "grok-4.5");
  EXPECT_EQ(p.openrouter->model, "openai/gpt-4o-mini");
  EXPECT_EQ(p.local_codex->enabled, false);
  EXPECT_EQ(p.codex_oauth->service_tier, "priority");
  EXPECT_EQ(p.lm_studio->model, "");
  EXPECT_FALSE(p.azure_openai);
  EXPECT_FALSE(p.custom_providers);
  EXPECT_FALSE(ai.input_assistant->use_dictionary);
  EXPECT_EQ(ai.personal_preference_enabled, true);
  EXPECT_TRUE(capture.lines().empty());
}

TEST(LegacyUpgrade, ModelsKeysAndSwitches) {
  LegacyAiFields f;
  // A chosen model that is missing from the user's own list is put at its front, so "gpt-4.1" and
  // {"o3"} give {"gpt-4.1", "o3"}.
  f.corrector_openai_model = "gpt-4.1";
  f.custom_models_openai = Models{"o3"};
  // This model is already in the list, so it is not added again and no line is logged.
  f.corrector_deepseek_model = "deepseek-chat";
  f.custom_models_deepseek = Models{"deepseek-chat"};
  // A retired id is replaced during the upgrade and does not enter the custom list, which stays
  // unset.
  f.corrector_qwen_model = "qwen-turbo";
  // The old single key belongs to no named provider in the flat form and ends up in the
  // `volcengine` entry.
  f.corrector_api_key = "old-single-key";
  f.corrector_ollama_model = "llama3.2";
  log::ScopedCapture capture;
  // Only one of the two switches takes effect: the `stepfun` entry keeps an unset switch although
  // the map says true.
  const AiConfig ai = ai_config_from_legacy(f, {{"openai", true}, {"stepfun", true}});
  const AiProviders& p = *ai.providers;
  EXPECT_EQ(p.openai->model, "gpt-4.1");
  EXPECT_EQ(p.openai->custom_models, (Models{"gpt-4.1", "o3"}));
  EXPECT_EQ(p.deepseek->custom_models, (Models{"deepseek-chat"}));
  EXPECT_EQ(p.qwen->model, "qwen3.6-flash");
  EXPECT_FALSE(p.qwen->custom_models);
  EXPECT_FALSE(p.ollama->custom_models);
  EXPECT_EQ(p.volcengine->api_key, "old-single-key");
  EXPECT_EQ(p.openai->enabled, true);
  EXPECT_FALSE(p.stepfun->enabled);
  EXPECT_EQ(p.local_codex->enabled, false);
  // Comparing the full log, not just searching it, proves that only one model was added to a
  // custom list.
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{"[Config Migration] Adding user model 'gpt-4.1' to custom_models (default: "
                                      "'gpt-5.4-mini')"}));
}

TEST(LegacyUpgrade, CustomPromptAndFunctionCall) {
  // `want` is the resulting function call switch, and `logged` tells whether the upgrade reports
  // that it turned the switch on.
  struct Case {
    std::optional<std::string> prompt;
    std::optional<bool> use_function_call;
    bool want;
    bool logged;
  };
  // A custom prompt turns function calls on only when the flat switch is unset. The first row is
  // the built-in prompt plus a newline and does not count as custom. In the third row the stored
  // false wins over the custom prompt, and nothing is logged.
  const std::vector<Case> cases = {
      {std::string(CORRECTOR_SYSTEM_PROMPT) + "\n", std::nullopt, false, false},
      {"Fix it.", std::nullopt, true, true},
      {"Fix it.", false, false, false},
      {std::nullopt, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    LegacyAiFields f;
    f.corrector_system_prompt = c.prompt;
    f.corrector_use_function_call = c.use_function_call;
    // A new capture for each row keeps the line logged by the second row from being found by the
    // third.
    log::ScopedCapture capture;
    EXPECT_EQ(ai_config_from_legacy(f, {}).correction->use_function_call, c.want);
    EXPECT_EQ(capture.contains("[Config Migration] Detected custom prompt, enabling function call"), c.logged);
  }
}

TEST(LegacyMirror, FlatKeysFollowTheNestedSection) {
  // Starting from a normalised section fills in the default entries, so the dereferences below are
  // valid.
  AiConfig ai = migrate_ai_correction(AiConfig{});
  ai.providers->deepseek->enabled = false;
  ai.providers->deepseek->endpoint = "E";
  // The mirror copies what the nested section holds. Resetting the model must leave the flat key
  // unset and not bring the default back.
  ai.providers->deepseek->model.reset();
  ai.providers->openai->model = "new";
  ai.providers->gemini->api_key = "g";
  ai.correction->system_prompt = std::string(CORRECTOR_SYSTEM_PROMPT);
  const LegacyAiFields f = migrate_legacy_ai_fields(ai);
  ASSERT_TRUE(f.enabled_providers);
  // The map holds entries whose switch is set, including those set to false, so a reader can tell
  // "off" from "not chosen".
  EXPECT_EQ(f.enabled_providers->at("deepseek"), false);
  EXPECT_EQ(f.enabled_providers->at("local_codex"), false);
  EXPECT_EQ(f.enabled_providers->count("gemini"), 0u);
  EXPECT_EQ(f.corrector_deepseek_endpoint, "E");
  EXPECT_FALSE(f.corrector_deepseek_model);
  EXPECT_EQ(f.corrector_openai_model, "new");
  EXPECT_EQ(f.corrector_system_prompt, std::string(CORRECTOR_SYSTEM_PROMPT));
  EXPECT_EQ(f.enable_ai_correction, true);
  EXPECT_EQ(f.ai_chat_use_dictionary, true);
  EXPECT_FALSE(f.corrector_api_key);
  EXPECT_FALSE(f.hidden_preset_models_openai);
  EXPECT_FALSE(f.text_normalization_rules);

  // No listed record with a switch: no map at all.
  AiConfig bare;
  bare.providers = AiProviders{};
  bare.providers->gemini = AiProviderConfig{};
  // This switch is set, yet no map results, so the entry is left out because of its key and not
  // for want of a value.
  bare.providers->gemini->enabled = true;
  EXPECT_FALSE(migrate_legacy_ai_fields(bare).enabled_providers);
  EXPECT_EQ(migrate_legacy_ai_fields(AiConfig{}), LegacyAiFields{});
}

// ---- the load-time normalisation ----

struct Switches {
  std::optional<bool> enabled, presshold, toggle;
  bool want;
  std::string line;  // empty: no line
};

TEST(AiNormalisation, CorrectionSwitches) {
  const std::string all = "[Config Migration] AI correction (nested): all switches were enabled, keeping enabled";
  auto notall = [](const char* g, const char* p, const char* t) {
    return std::string("[Config Migration] AI correction (nested): not all switches enabled (global=") + g +
           ", presshold=" + p + ", toggle=" + t + "), disabling";
  };
  // If either older switch is present, all three must be true, and an unset one counts as false.
  // In the first row true, true and unset are logged as toggle=false and give false. With both
  // older switches unset, a stored value stays as it is and an unset one becomes true, without a
  // log line.
  const std::vector<Switches> cases = {
      {true, true, std::nullopt, false, notall("true", "true", "false")},
      {std::nullopt, true, true, false, notall("false", "true", "true")},
      {true, true, true, true, all},
      {false, std::nullopt, std::nullopt, false, ""},
      {std::nullopt, std::nullopt, std::nullopt, true, ""},
      {true, std::nullopt, false, false, notall("true", "false", "false")},
  };
  for (const auto& c : cases) {
    AiCorrectionSettings s;
    s.enabled = c.enabled;
    s.enabled_presshold = c.presshold;
    s.enabled_toggle = c.toggle;
    log::ScopedCapture capture;
    const AiCorrectionSettings out = normalize_correction_switches(s);
    EXPECT_EQ(out.enabled, c.want) << c.line;
    // Clearing the older switches makes the result stable. The first row ends with only `enabled`
    // = false, and a second pass then treats it like the fourth row and leaves it alone.
    EXPECT_FALSE(out.enabled_presshold);
    EXPECT_FALSE(out.enabled_toggle);
    EXPECT_EQ(capture.lines(), c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
  }
  // Line breaks around the built-in text do not make it a custom prompt. A real custom prompt
  // turns function calls on, but only until the user stores an explicit false.
  AiCorrectionSettings prompt;
  prompt.system_prompt = "\n\n" + std::string(CORRECTOR_SYSTEM_PROMPT) + "\n";
  EXPECT_EQ(normalize_correction_switches(prompt).use_function_call, false);
  prompt.system_prompt = "Fix it.";
  EXPECT_EQ(normalize_correction_switches(prompt).use_function_call, true);
  prompt.use_function_call = false;
  EXPECT_EQ(normalize_correction_switches(prompt).use_function_call, false);
}

// A provider entry is renamed by its own key, while the feature sections are renamed according to
// the provider they name.
TEST(AiNormalisation, ModelRenames) {
  AiConfig ai;
  ai.providers = AiProviders{};
  ai.providers->gemini = AiProviderConfig{};
  ai.providers->gemini->model = "gemini-3.1-flash-lite-preview";
  ai.input_assistant = InputAssistantSettings{};
  ai.input_assistant->provider = "xai";
  ai.input_assistant->model = "grok-4.3";
  ai.chat = ChatModelSettings{};
  ai.chat->provider = "gemini";
  ai.chat->model = "gemini-3.1-flash-lite-preview";
  AiConfig out = migrate_ai_correction(ai);
  EXPECT_EQ(out.providers->gemini->model, "gemini-3.1-flash-lite");
  EXPECT_EQ(out.input_assistant->model, "grok-4.5");
  EXPECT_EQ(out.chat->model, "gemini-3.1-flash-lite");

  // `ai` is still the input from before the first pass, so the old ids are present again. The
  // added space prevents an exact match, and the id is kept.
  ai.providers->gemini->model = "gemini-3.1-flash-lite-preview ";
  ai.chat->provider = "qwen";
  ai.chat->model = "qwen3.5-max";
  // The assistant still holds "grok-4.3", but now under a provider that has no such rename, so the
  // id stays.
  ai.input_assistant->provider = "openai";
  out = migrate_ai_correction(ai);
  EXPECT_EQ(out.providers->gemini->model, "gemini-3.1-flash-lite-preview ");
  EXPECT_EQ(out.chat->model, "qwen3.7-max");
  EXPECT_EQ(out.input_assistant->model, "grok-4.3");
}

// An entry marked "managed" is moved into `codex_oauth`, and the correction section follows it to
// the new provider.
TEST(AiNormalisation, ManagedCodingAgentMovesToItsOwnProvider) {
  AiConfig ai;
  ai.correction = AiCorrectionSettings{};
  ai.correction->provider = "local_codex";
  ai.chat = ChatModelSettings{};
  ai.chat->provider = "local_codex";
  ai.providers = AiProviders{};
  ai.providers->local_codex = AiProviderConfig{};
  ai.providers->local_codex->codex_auth_mode = "managed";
  ai.providers->local_codex->enabled = true;
  ai.providers->local_codex->model = "M";
  ai.providers->local_codex->endpoint = "local-endpoint";
  ai.providers->codex_oauth = AiProviderConfig{};
  // Values already in the target win over the moved ones. The endpoint and key stay, and only the
  // unset model is filled with "M".
  ai.providers->codex_oauth->endpoint = "oauth-endpoint";
  ai.providers->codex_oauth->api_key = "oauth-key";
  const AiConfig out = migrate_ai_correction(ai);
  const AiProviderConfig& oauth = *out.providers->codex_oauth;
  EXPECT_EQ(oauth.enabled, true);
  EXPECT_EQ(oauth.model, "M");
  EXPECT_EQ(oauth.endpoint, "oauth-endpoint");
  EXPECT_EQ(oauth.api_key, "oauth-key");
  EXPECT_FALSE(oauth.codex_auth_mode);
  // The source is switched off and the mark is removed from both entries. Without that, the next
  // load would move the entry again, and the stability check below would fail.
  EXPECT_EQ(out.providers->local_codex->enabled, false);
  EXPECT_FALSE(out.providers->local_codex->codex_auth_mode);
  EXPECT_EQ(out.correction->provider, "codex_oauth");
  EXPECT_EQ(out.input_assistant->provider, "codex_oauth");  // inherited after the rename
  EXPECT_EQ(out.input_assistant->model, "M");
  // The chat section is not redirected and still names the old provider.
  EXPECT_EQ(out.chat->provider, "local_codex");
  EXPECT_EQ(migrate_ai_correction(out), out);

  // The mark is compared with case, so this spelling leaves both entries and the correction
  // provider where they were.
  ai.providers->local_codex->codex_auth_mode = "Managed";
  const AiConfig kept = migrate_ai_correction(ai);
  EXPECT_EQ(kept.providers->local_codex->codex_auth_mode, "Managed");
  EXPECT_EQ(kept.providers->codex_oauth->enabled, false);
  EXPECT_EQ(kept.correction->provider, "local_codex");
}

TEST(AiNormalisation, InputAssistantDefaultsAndInheritance) {
  // Without a stored assistant section, the provider comes from the correction section, the model
  // from that provider's entry, and both switches are on.
  AiConfig ai;
  ai.correction = AiCorrectionSettings{};
  ai.correction->provider = "deepseek";
  AiConfig out = migrate_ai_correction(ai);
  EXPECT_EQ(out.input_assistant->provider, "deepseek");
  EXPECT_EQ(out.input_assistant->model, "deepseek-v4-flash");
  EXPECT_EQ(out.input_assistant->use_dictionary, true);
  EXPECT_EQ(out.input_assistant->use_memory, true);
  EXPECT_FALSE(out.chat->provider);

  ai.correction->provider = "stepfun";  // not a key of the model lookup
  out = migrate_ai_correction(ai);
  EXPECT_EQ(out.input_assistant->provider, "stepfun");
  EXPECT_FALSE(out.input_assistant->model);

  // Once a section is stored, its unset memory switch comes out false here, not true as for a
  // missing section. The stored model is kept even though the provider is still inherited.
  ai.input_assistant = InputAssistantSettings{};
  ai.input_assistant->use_dictionary = false;
  ai.input_assistant->model = "mine";
  out = migrate_ai_correction(ai);
  EXPECT_EQ(out.input_assistant->use_memory, false);
  EXPECT_EQ(out.input_assistant->model, "mine");
  EXPECT_EQ(out.input_assistant->provider, "stepfun");
}

TEST(AiNormalisation, MissingPartsAreCompletedAndTheResultIsStable) {
  AiConfig ai;
  ai.memory_learning = MemoryLearningSettings{};
  // Only the scope is stored, so the list of apps has to be derived from it.
  ai.memory_learning->capture_scope = "all_apps";
  ai.codex_network = CodexNetworkSettings{};
  // The mode is trimmed and lowered to "manual". The empty exclusion list counts as a stored value
  // and is kept, while the unset address takes its default.
  ai.codex_network->proxy_mode = " MANUAL ";
  ai.codex_network->no_proxy = "";
  const AiConfig out = migrate_ai_correction(ai);
  // The expected value goes through the switch normalisation too, because a missing correction
  // section is filled in and then treated like a stored one.
  EXPECT_EQ(out.correction, normalize_correction_switches(default_correction_settings()));
  EXPECT_EQ(out.providers, default_ai_providers());
  EXPECT_EQ(out.chat, ChatModelSettings{});
  EXPECT_EQ(out.memory_learning->enabled_apps, (Models{"wechat", "wecom", "feishu", "dingtalk"}));
  EXPECT_EQ(out.codex_network->proxy_mode, "manual");
  EXPECT_EQ(out.codex_network->no_proxy, "");
  EXPECT_EQ(out.codex_network->proxy_url, std::string(kCodexDefaultProxyUrl));
  EXPECT_EQ(out.personal_preference_enabled, true);
  EXPECT_EQ(migrate_ai_correction(out), out);
  // An unset preference switch becomes true, as checked above, but a stored false must survive
  // with its text.
  AiConfig off;
  off.personal_preference_enabled = false;
  off.personal_preference = "p";
  EXPECT_EQ(migrate_ai_correction(off).personal_preference_enabled, false);
  EXPECT_EQ(migrate_ai_correction(off).personal_preference, "p");
}

}  // namespace
}  // namespace dovize::config
