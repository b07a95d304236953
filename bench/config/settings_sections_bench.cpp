// Reads and writes a settings document of about 50 KB with every `asr` and
// `ai` section filled, and parses and dumps the same text with plain
// nlohmann::json in the same run, separately and then in turns. Fails when
// the ratio in turns is over 0.5x.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "support/ratio_report.hpp"

namespace bench {

using namespace dovize;
using namespace dovize::config;

// Builds one large configuration in memory, serialises it, and hands the same text to each
// benchmark through document(), so the project's reader and writer and the plain JSON library work
// on identical bytes. BM_SectionsReadWrite and sections_read_write take that text to an AppConfig
// and back, while BM_SectionsValueTree starts from a tree parsed beforehand. main passes the two
// benchmark names, the plain function and the limit 0.5 to run_ratio_main, whose result becomes
// the exit code.
std::string make_document() {
  AppConfig c = default_app_config();
  AsrConfig& asr = c.asr;
  asr.provider = "custom_asr_provider_3";
  asr.aliyun.api_key = "sk-aliyun-0123456789abcdef";
  asr.volcengine.auth_mode = "api_key";
  asr.volcengine.api_key = "volc-key";
  asr.mimo.token_plan_api_key = "tp-key";
  asr.soniox.api_key = "soniox-key";
  asr.dovize_member.model = "dovize-asr";
  asr.parakeet_model = "parakeet-tdt-0.6b-v3-int8";
  // The entry made at i = 3 carries the id that asr.provider names above, so fewer than four
  // rounds would leave that choice without an entry.
  for (int i = 0; i < 40; ++i) {
    CustomAsrProviderConfig p;
    p.id = "custom_asr_provider_" + std::to_string(i);
    p.name = "识别 recogniser " + std::to_string(i);
    p.enabled = i % 2 == 0;
    p.endpoint = "https://asr" + std::to_string(i) + ".example.com/v1/audio/transcriptions";
    // The remainder keeps the letter between a and z: i = 25 gives z and i = 26 starts again at a.
    p.api_key = "sk-" + std::string(32, static_cast<char>('a' + i % 26));
    p.models = {"whisper-1", "whisper-large-v3", "model-" + std::to_string(i)};
    asr.custom_providers.push_back(p);
  }
  // The dereferences from here on are unchecked: they need default_app_config to have filled ai,
  // its correction, providers and memory_learning parts, and the two app lists.
  AiConfig& ai = *c.ai;
  ai.correction->provider = "openai";
  ai.correction->temperature = 0.3;
  ai.correction->timeout_secs = 30;
  ai.correction->max_output_tokens = 4096;
  ai.correction->system_prompt = std::string(CORRECTOR_SYSTEM_PROMPT);
  ai.correction->system_prompt_text = std::string(VOICE_INPUT_FORMATTER_PROMPT);
  AiProviders& p = *ai.providers;
  // Pointers make the writes land in p itself, and the braced list compiles only while all seven
  // members share one type.
  for (auto* e : {&p.openai, &p.xai, &p.qwen, &p.deepseek, &p.gemini, &p.claude, &p.openrouter}) {
    (*e)->api_key = "sk-0123456789abcdef0123456789abcdef";
    (*e)->enabled = true;
    (*e)->custom_models = std::vector<std::string>{"model-a", "model-b", "model-c", "model-d"};
  }
  std::map<std::string, OpenRouterRoutePreference> routes;
  for (int i = 0; i < 60; ++i)
    routes["vendor/model-" + std::to_string(i)] = {"prefer", "provider-" + std::to_string(i)};
  p.openrouter->openrouter_routes = routes;
  std::vector<LocalCodexSavedProfile> profiles;
  for (int i = 0; i < 30; ++i)
    profiles.push_back({"profile-" + std::to_string(i), "gpt-5." + std::to_string(i % 6), "medium", "priority"});
  p.local_codex->local_codex_profiles = profiles;
  // Creates the empty list that the push_back calls below need; a list already present would be
  // dropped.
  p.custom_providers.emplace();
  for (int i = 0; i < 40; ++i) {
    CustomProvider cp;
    cp.id = "custom_provider_" + std::to_string(i);
    cp.name = "Provider " + std::to_string(i);
    cp.endpoint = "https://llm" + std::to_string(i) + ".example.com/v1";
    cp.api_key = "key-" + std::to_string(i);
    cp.model = "model-" + std::to_string(i);
    cp.models = {"model-" + std::to_string(i), "model-x", "model-y"};
    cp.reasoning_effort = "low";
    p.custom_providers->push_back(cp);
  }
  ai.input_assistant = InputAssistantSettings{"openai", "gpt-5.4-mini", "low", "priority", true, true, false, true};
  ai.chat = ChatModelSettings{"claude", "claude-sonnet-4-6", "high", std::nullopt};
  for (int i = 0; i < 20; ++i) {
    MemoryLearningCustomApp app;
    app.id = "app-" + std::to_string(i);
    app.label = "Application " + std::to_string(i);
    app.executable_path = "/opt/app" + std::to_string(i) + "/bin/app";
    app.executable_basename = "app";
    ai.memory_learning->custom_apps->push_back(app);
    // Refers to the app just added by its prefixed id, for example custom:app-7 for app-7.
    ai.memory_learning->enabled_apps->push_back("custom:" + app.id);
  }
  ai.personal_preference = "Short answers; keep technical terms in English.";
  // The insertion below expects the text to end in a newline and a closing brace. Two characters
  // before the end is then right after the last member, where the leading comma belongs.
  std::string text = app_config_to_pretty_json(c);
  // Keys that no record knows, as old documents carry them.
  text.insert(text.size() - 2, ",\n  \"obsolete\": {\"a\": [1, 2, 3], \"b\": {\"c\": \"d\"}}");
  return text;
}

const std::string& document() {
  // Built on the first call and shared afterwards; the benchmarks call document() before their
  // loops, so building it is not timed.
  static const std::string doc = make_document();
  return doc;
}

void BM_SectionsReadWrite(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto c = app_config_from_str(doc);
    if (!c.ok()) {
      // SkipWithError does not leave the loop by itself, hence the break before c is dereferenced.
      state.SkipWithError(c.error().c_str());
      break;
    }
    std::string out = app_config_to_pretty_json(*c);
    benchmark::DoNotOptimize(out);
  }
  // Counts the input text once per pass, although each pass also writes a document out.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_SectionsReadWrite);

void BM_NlohmannParseDump(benchmark::State& state) { nlohmann_parse_dump(state, document()); }
BENCHMARK(BM_NlohmannParseDump);

void BM_SectionsValueTree(benchmark::State& state) {
  // Parsed once outside the loop and never dumped, so the time covers only the conversion between
  // tree and AppConfig.
  const nlohmann::json tree = nlohmann::json::parse(document());
  for (auto _ : state) {
    auto c = app_config_from_value(tree);
    nlohmann::json back = app_config_to_value(*c);
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_SectionsValueTree);

void sections_read_write(const std::string& doc) {
  auto c = app_config_from_str(doc);
  // There is no benchmark state here to report through, and carrying on would dereference a failed
  // result.
  if (!c.ok()) std::abort();
  std::string out = app_config_to_pretty_json(*c);
  benchmark::DoNotOptimize(out);
}

}  // namespace bench

int main(int argc, char** argv) {
  return bench::run_ratio_main(argc, argv, &bench::document, "BM_SectionsReadWrite", "BM_NlohmannParseDump",
                               "sections read+write / nlohmann parse+dump", &bench::sections_read_write, 0.5);
}
