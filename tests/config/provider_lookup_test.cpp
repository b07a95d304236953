// Provider setting lookups over the three document shapes (no `ai` section,
// an `ai` section with providers, a blank own value), the language codes and
// the provider resolution of correction.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/provider_lookup.hpp"
#include "config/provider_resolution.hpp"

namespace dovize::config {
namespace {

using Text = std::optional<std::string>;

// Shapes of a document the lookups meet.
enum class Shape { no_ai, empty_providers, filled };

// Builds the document for a shape. The legacy fields are set in all three, so a lookup that finds
// no value of its own has something to fall back on. The early returns make the shapes build on
// each other: empty_providers adds an ai section without provider sections, and filled adds those.
AppConfig document(Shape shape) {
  AppConfig c;
  c.legacy.corrector_qwen_model = "legacy-qwen";
  c.legacy.corrector_openai_model = "gpt-5";
  c.legacy.corrector_openai_api_key = "legacy-openai-key";
  c.legacy.corrector_ollama_endpoint = "http://legacy-ollama";
  c.legacy.corrector_ollama_model = "legacy-llama";
  c.legacy.corrector_darovorurevu_api_key = "legacy-dz-key";
  // Blanks are set on purpose: the lookup must treat them as no endpoint and not return them.
  c.legacy.corrector_volcengine_endpoint = "  ";
  if (shape == Shape::no_ai) return c;
  c.ai = AiConfig{};
  c.ai->providers = AiProviders{};
  if (shape == Shape::empty_providers) return c;
  AiProviders& p = *c.ai->providers;
  auto section = [](Text model, Text key, Text endpoint, std::optional<bool> enabled = std::nullopt) {
    AiProviderConfig s;
    s.model = std::move(model);
    s.api_key = std::move(key);
    s.endpoint = std::move(endpoint);
    s.enabled = enabled;
    return s;
  };
  // The blank model falls back to the legacy gpt-5, while the key and endpoint are the section's
  // own. The endpoint keeps its spaces, since lookups test for blank but do not trim. The false
  // switch matters later, where it keeps openai from being selected despite its key.
  p.openai = section("   ", "own-openai-key", " https://own ", false);
  p.qwen = section(" q ", std::nullopt, std::nullopt);
  // A section with a blank model is not the same as no section. Without one, stepfun gets its
  // built-in model; with this one it gets none, though the built-in endpoint still applies.
  p.stepfun = section("", std::nullopt, std::nullopt);
  p.xai = section("grok-own", "xai-key", std::nullopt);
  // The key is set to show that the key lookup does not hand it out for ollama; the two codex
  // sections below do the same for both key and endpoint.
  p.ollama = section("own-llama", "ollama-key", "http://own-ollama");
  p.local_codex = section("codex-model", "codex-key", "codex-endpoint");
  p.codex_oauth = section("oauth-model", "oauth-key", "oauth-endpoint");
  p.gemini = section("g", "gk", "ge");
  // The blank key must give way to the legacy one.
  p.darovorurevu = DarovorurevuProviderConfig{std::nullopt, "  "};
  p.dovize_member = DarovorurevuMemberProviderConfig{true, "member"};
  // Two entries share an id so that the table can show the first one winning.
  p.custom_providers = std::vector<CustomProvider>{
      {"custom_provider_1", "One", std::nullopt, "https://c1", "c1-key", "c1-model", {}, std::nullopt},
      {"custom_provider_1", "Second", std::nullopt, "https://c1b", "c1b-key", "c1b-model", {}, std::nullopt}};
  return c;
}

TEST(ProviderLookup, ModelKeyAndEndpointByShape) {
  namespace e = provider_endpoints;
  struct Case {
    Shape shape;
    std::string id;
    Text model, key, endpoint;
  };
  const Text none;
  // Built-in models and endpoints appear once the document has an ai section with providers: xai
  // has nothing under no_ai but both under empty_providers. The id codex reads the local_codex
  // section. Ids are matched exactly, so a capital letter or a leading space finds nothing, and a
  // custom provider needs its full id.
  const std::vector<Case> cases = {
      {Shape::no_ai, "qwen", "legacy-qwen", none, none},
      {Shape::no_ai, "xai", none, none, none},
      {Shape::no_ai, "openai", "gpt-5", "legacy-openai-key", none},
      {Shape::no_ai, "volcengine", none, none, none},  // a blank legacy value counts as none
      {Shape::no_ai, "darovorurevu", none, "legacy-dz-key", none},
      {Shape::no_ai, "stepfun", none, none, none},
      {Shape::empty_providers, "xai", "grok-4.5", none, std::string(e::kXai)},
      {Shape::empty_providers, "stepfun", "step-3.7-flash", none, std::string(e::kStepFun)},
      {Shape::empty_providers, "ark_coding", "doubao-seed-2-0-lite", none, std::string(e::kArkCoding)},
      {Shape::empty_providers, "qwen", "legacy-qwen", none, none},
      {Shape::empty_providers, "ollama", "legacy-llama", none, "http://legacy-ollama"},
      {Shape::filled, "openai", "gpt-5", "own-openai-key", " https://own "},
      {Shape::filled, "qwen", " q ", none, none},
      {Shape::filled, "stepfun", none, none, std::string(e::kStepFun)},
      {Shape::filled, "xai", "grok-own", "xai-key", std::string(e::kXai)},
      {Shape::filled, "ollama", "own-llama", none, "http://own-ollama"},
      {Shape::filled, "local_codex", "codex-model", none, none},
      {Shape::filled, "codex_oauth", "oauth-model", none, none},
      {Shape::filled, "codex", "codex-model", none, none},
      {Shape::filled, "darovorurevu", none, "legacy-dz-key", none},
      {Shape::filled, "dovize_member", none, none, none},
      {Shape::filled, "darovorurevu_member", none, none, none},
      {Shape::filled, "gemini", "g", "gk", "ge"},
      {Shape::filled, "custom_provider_1", "c1-model", "c1-key", "https://c1"},
      {Shape::filled, "provider_1", none, none, none},
      {Shape::filled, "Custom_provider_1", none, none, none},
      {Shape::filled, "custom_provider_2", none, none, none},
      {Shape::filled, "OpenAI", none, none, none},
      {Shape::filled, " openai", none, none, none},
  };
  for (const auto& c : cases) {
    const AppConfig doc = document(c.shape);
    // The shape is printed as its number: 0 for no_ai, 1 for empty_providers and 2 for filled.
    SCOPED_TRACE(c.id + " shape " + std::to_string(static_cast<int>(c.shape)));
    EXPECT_EQ(provider_model_for(doc, c.id), c.model);
    EXPECT_EQ(provider_api_key_for(doc, c.id), c.key);
    EXPECT_EQ(provider_endpoint_for(doc, c.id), c.endpoint);
  }
}

TEST(ProviderLookup, OpenRouterRoutes) {
  AppConfig c = document(Shape::empty_providers);
  AiProviderConfig router;
  // A route needs a known mode and a provider that is not blank. Both are trimmed and the mode is
  // put in lower case, so m1 gives prefer and groq. The others fail on one part: m2 has no mode,
  // m3 an unknown one, m4 a blank provider and m5 none.
  router.openrouter_routes = std::map<std::string, OpenRouterRoutePreference>{
      {"m1", {" Prefer ", " groq"}}, {"m2", {std::nullopt, "groq"}}, {"m3", {"fallback", "groq"}},
      {"m4", {"ONLY", "  "}},        {"m5", {"only", std::nullopt}}, {"m6", {"only", "x "}}};
  c.ai->providers->openrouter = router;
  EXPECT_EQ(openrouter_route_for(c, "openrouter", "m1"), (OpenRouterRoute{"prefer", "groq"}));
  EXPECT_EQ(openrouter_route_for(c, "openrouter", "m6"), (OpenRouterRoute{"only", "x"}));
  // M1 is in this list because model names, unlike modes, are matched by exact case.
  for (const char* m : {"m2", "m3", "m4", "m5", "M1", "absent"})
    EXPECT_EQ(openrouter_route_for(c, "openrouter", m), std::nullopt) << m;
  EXPECT_EQ(openrouter_route_for(c, "OpenRouter", "m1"), std::nullopt);
  EXPECT_EQ(openrouter_route_for(c, "openai", "m1"), std::nullopt);
  EXPECT_EQ(openrouter_route_for(document(Shape::no_ai), "openrouter", "m1"), std::nullopt);
}

TEST(ProviderLookup, CodexNetworkAndLocalModel) {
  const CodexNetworkSettings def = effective_codex_network(document(Shape::no_ai));
  EXPECT_EQ(def, (CodexNetworkSettings{"auto", "http://127.0.0.1:7897", "127.0.0.1,localhost"}));
  AppConfig c = document(Shape::empty_providers);
  // Defaults fill in field by field. The unset second field takes its default, but the empty third
  // one counts as set and stays empty, and the mode keeps its capitals.
  c.ai->codex_network = CodexNetworkSettings{"MANUAL", std::nullopt, ""};
  EXPECT_EQ(effective_codex_network(c), (CodexNetworkSettings{"MANUAL", "http://127.0.0.1:7897", ""}));

  struct Case {
    std::string provider;
    Text parakeet;
    std::string want;
  };
  // Here just an empty or unset name brings the built-in model; a single space is kept as a name,
  // unlike the blanks in the provider lookups. The parakeet setting has no effect for the other
  // two providers.
  const std::vector<Case> cases = {
      {"local_parakeet", "", "parakeet-tdt-0.6b-v3-int8"},
      {"local_parakeet", std::nullopt, "parakeet-tdt-0.6b-v3-int8"},
      {"local_parakeet", " ", " "},
      {"local_parakeet", "parakeet-x", "parakeet-x"},
      {"local", "parakeet-x", "sensevoice-small"},
      {"soniox", std::nullopt, "sensevoice-small"},
  };
  for (const auto& k : cases) {
    AppConfig d;
    d.asr.provider = k.provider;
    d.asr.parakeet_model = k.parakeet;
    EXPECT_EQ(local_model_id_for(d), k.want) << k.provider;
  }
}

TEST(ProviderLookup, LanguageCodes) {
  // The code is trimmed, cut at the first hyphen or underscore and put in lower case, so " en-US "
  // gives en. What is left must be a short run of ASCII letters other than auto. The last case
  // takes three bytes in UTF-8, as many as yue, so its length alone would not rule it out.
  const std::vector<std::pair<Text, Text>> options = {
      {"zh-CN", "zh"},
      {"en_US", "en"},
      {" en-US ", "en"},
      {"yue", "yue"},
      {"ZH_Hans", "zh"},
      {"auto", std::nullopt},
      {"AUTO", std::nullopt},
      {"chinese", std::nullopt},
      {"e1-US", std::nullopt},
      {"-en", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {std::nullopt, std::nullopt},
      {"\u00c9n", std::nullopt},
  };
  for (const auto& [in, want] : options) EXPECT_EQ(normalize_language_option(in), want) << in.value_or("<none>");
  // The setting is narrower than the option above: it ends as zh, en or auto. A valid code such as
  // ja, which is neither of the first two, becomes auto, as does an unset or empty value.
  const std::vector<std::pair<Text, std::string>> settings = {
      {std::nullopt, "auto"}, {"zh-Hant", "zh"}, {"ZH", "zh"},  {"en-GB", "en"},  {" En ", "en"},
      {"ja", "auto"},         {"", "auto"},      {"z", "auto"}, {"AUTO", "auto"},
  };
  for (const auto& [in, want] : settings) EXPECT_EQ(language_setting(in), want) << in.value_or("<none>");
}

// ---- resolution ----

TEST(ProviderResolution, ParsesIdsCaseInsensitively) {
  struct Case {
    std::string text;
    std::optional<CorrectorProvider> want;
  };
  using K = CorrectorProvider;
  // Letter case is ignored here but spaces are not. Several ids share one kind: xai, stepfun and
  // ark_coding are openai_compatible, as is anything that begins with custom_provider_, even with
  // nothing after it. Without the last underscore the id is unknown.
  const std::vector<Case> cases = {
      {"openai", K::openai},
      {"OpenAI", K::openai},
      {"OPENAI", K::openai},
      {" openai", std::nullopt},
      {"codex", K::local_codex},
      {"codex_oauth", K::local_codex},
      {"dovize_member", K::dovize_member},
      {"darovorurevu_member", K::dovize_member},
      {"custom_provider_", K::openai_compatible},
      {"custom_provider", std::nullopt},
      {"Custom_Provider_Abc", K::openai_compatible},
      {"xai", K::openai_compatible},
      {"stepfun", K::openai_compatible},
      {"ark_coding", K::openai_compatible},
      {"minimax_token_plan", K::minimax_token_plan},
      {"lm_studio", K::lm_studio},
      {"", std::nullopt},
      {"none", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_ai_provider_id(c.text);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(*r, *c.want) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      // The message repeats the text as given, with its own case and spaces.
      EXPECT_EQ(r.error(), "Unknown corrector provider: " + c.text);
    }
  }
  EXPECT_EQ(corrector_provider_id(K::volcengine), "volcengine");
  EXPECT_EQ(corrector_provider_id(K::minimax_token_plan), "minimax_token_plan");
}

// Starts from the filled document, so the outcome depends on the switches and keys set there.
// Leaving enabled unset lets the legacy switch decide.
AppConfig with_correction(Text provider, std::optional<bool> enabled = std::nullopt) {
  AppConfig c = document(Shape::filled);
  c.ai->correction = AiCorrectionSettings{};
  c.ai->correction->provider = std::move(provider);
  c.ai->correction->enabled = enabled;
  return c;
}

TEST(ProviderResolution, SelectedProviderAndActivity) {
  struct Case {
    Text provider;
    Text selected;
  };
  // A section's own switch comes first, and without one a key is needed. That is why gemini and
  // the custom provider are selected, and openai is not although it has a key.
  const std::vector<Case> cases = {
      {"gemini", "gemini"},      // no switch, a key
      {"openai", std::nullopt},  // switched off
      {"qwen", std::nullopt},    // no key anywhere
      {"ollama", std::nullopt},  // local providers are off unless switched on
      {"dovize_member", "dovize_member"},
      {"custom_provider_1", "custom_provider_1"},
      {"none", std::nullopt},
      {"  ", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(selected_correction_provider(with_correction(c.provider)), c.selected) << c.provider.value_or("<unset>");
    EXPECT_EQ(is_correction_active(with_correction(c.provider)), c.selected.has_value());
  }
  // The switch of correction as a whole turns it off even though gemini could be selected.
  EXPECT_FALSE(is_correction_active(with_correction("gemini", false)));
  AppConfig legacy_off = with_correction("gemini");
  legacy_off.legacy.enable_ai_correction = false;
  EXPECT_FALSE(is_correction_active(legacy_off));
  // The switch in the ai section wins over the legacy one, which is still false here.
  legacy_off.ai->correction->enabled = true;
  EXPECT_TRUE(is_correction_active(legacy_off));

  // Function calling follows the same order: off when nothing is set, then the legacy value, then
  // the one in the ai section, which wins even when it is false.
  AppConfig fc = with_correction("gemini");
  EXPECT_FALSE(correction_uses_function_call(fc));
  fc.legacy.corrector_use_function_call = true;
  EXPECT_TRUE(correction_uses_function_call(fc));
  fc.ai->correction->use_function_call = false;
  EXPECT_FALSE(correction_uses_function_call(fc));
}

TEST(ProviderResolution, WarmUpEndpoint) {
  namespace e = provider_endpoints;
  const std::string base = "https://service.test";
  AppConfig c = with_correction("gemini");
  // Gemini gives no endpoint here, although it is selected and its section holds one.
  EXPECT_EQ(provider_endpoint_table(c, base), std::nullopt);
  // Makes the section if it is missing and switches it on. The providers enabled below have no key
  // in the filled document, and one with neither key nor switch is not selected, as qwen shows
  // above.
  auto enable = [&](std::optional<AiProviderConfig>& s) {
    if (!s) s = AiProviderConfig{};
    s->enabled = true;
  };
  enable(c.ai->providers->deepseek);
  c.ai->correction->provider = "deepseek";
  EXPECT_EQ(provider_endpoint_table(c, base), std::string(e::kDeepSeek));
  // The document is changed step by step through this test. A legacy endpoint now takes the place
  // of the built-in one for deepseek.
  c.legacy.corrector_deepseek_endpoint = "https://legacy-deepseek";
  EXPECT_EQ(provider_endpoint_table(c, base), "https://legacy-deepseek");
  c.ai->correction->provider = "xai";
  EXPECT_EQ(provider_endpoint_table(c, base), std::string(e::kXai));
  enable(c.ai->providers->minimax);
  c.ai->correction->provider = "minimax";
  // Being switched on is not enough: minimax gives no endpoint here either.
  EXPECT_EQ(provider_endpoint_table(c, base), std::nullopt);
  c.ai->correction->provider = "dovize_member";
  // The member provider uses the service address passed in by the caller and not one from the
  // settings.
  EXPECT_EQ(provider_endpoint_table(c, base), base);
  enable(c.ai->providers->openai_compatible);
  c.ai->correction->provider = "openai_compatible";
  EXPECT_EQ(provider_endpoint_table(c, base), std::string(e::kOpenAiCompatible));
  // An empty legacy endpoint is returned as it is here and does not bring back the built-in one,
  // unlike the blanks in the lookups by shape.
  c.legacy.corrector_openai_compatible_endpoint = "";
  EXPECT_EQ(provider_endpoint_table(c, base), "");
}

TEST(ProviderResolution, DefaultReasoningEffort) {
  AppConfig c = document(Shape::empty_providers);
  EXPECT_EQ(default_reasoning_effort_for(c, "xai"), "low");  // the built-in model
  c.ai->providers->xai = AiProviderConfig{};
  // The model name is compared without regard to case or outer spaces, so this still counts as
  // grok-4.5. The next model, grok-4.3, has no default effort.
  c.ai->providers->xai->model = "GROK-4.5 ";
  EXPECT_EQ(default_reasoning_effort_for(c, "xai"), "low");
  c.ai->providers->xai->model = "grok-4.3";
  EXPECT_EQ(default_reasoning_effort_for(c, "xai"), std::nullopt);
  // The effort is low even without an ai section, where the model lookup itself finds nothing for
  // xai.
  EXPECT_EQ(default_reasoning_effort_for(document(Shape::no_ai), "xai"), "low");
  EXPECT_EQ(default_reasoning_effort_for(c, "stepfun"), "low");
  EXPECT_EQ(default_reasoning_effort_for(c, "ark_coding"), "minimal");
  EXPECT_EQ(default_reasoning_effort_for(c, "openai"), std::nullopt);
  // The last field of a custom provider is its effort. It is returned with its spaces, and a blank
  // one counts as none.
  c.ai->providers->custom_providers =
      std::vector<CustomProvider>{{"custom_provider_abc", "A", {}, {}, {}, {}, {}, " high "},
                                  {"custom_provider_blank", "B", {}, {}, {}, {}, {}, "  "}};
  EXPECT_EQ(default_reasoning_effort_for(c, "custom_provider_abc"), " high ");
  // This lookup needs the exact id, although parsing a provider id ignores case.
  EXPECT_EQ(default_reasoning_effort_for(c, "Custom_Provider_Abc"), std::nullopt);
  EXPECT_EQ(default_reasoning_effort_for(c, "custom_provider_blank"), std::nullopt);
}

}  // namespace
}  // namespace dovize::config
