// Reads and writes a settings-like document of about 50 KB through the
// record codec engine, and parses and dumps the same text with plain
// nlohmann::json in the same run, separately and then in turns. Fails when
// the ratio in turns is over 0.5x.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "config/auth_state.hpp"
#include "config/dictionary_entry.hpp"
#include "config/interface_settings.hpp"
#include "config/mouse_trigger.hpp"
#include "config/network_settings.hpp"
#include "core/json/record.hpp"
#include "support/ratio_report.hpp"

namespace bench {

using namespace dovize;

// A nested record of mixed value kinds; 48 of them fill the providers map, so strings, numbers, a
// bool, an optional and a list are met many times in one read.
struct Provider {
  std::string endpoint;
  std::string model;
  std::optional<std::string> api_key;
  bool enabled = false;
  double temperature = 0.3;
  std::uint64_t timeout_secs = 30;
  std::vector<std::string> custom_models;
  bool operator==(const Provider&) const = default;
};
const json::Record<Provider>& describe_json(json::Tag<Provider>) {
  // Built once, on the first call, and handed out by reference afterwards. The text names are tied
  // to members here, so a member added to the struct also needs a field in this list to be read or
  // written.
  static const json::Record<Provider> r{"Provider",
                                        json::kSectionDefault,
                                        json::field("endpoint", &Provider::endpoint),
                                        json::field("model", &Provider::model),
                                        json::field("api_key", &Provider::api_key, json::kWriteIfPresent),
                                        json::field("enabled", &Provider::enabled),
                                        json::field("temperature", &Provider::temperature),
                                        json::field("timeout_secs", &Provider::timeout_secs),
                                        json::field("custom_models", &Provider::custom_models)};
  return r;
}

// The document's root. Beside scalars it holds a map and a list of records, and optional records
// from the config headers, so one read goes through nested descriptions as well as its own.
struct Settings {
  std::uint32_t config_version = 0;
  std::string injection_mode;
  std::optional<std::string> audio_device;
  std::optional<std::string> language;
  std::optional<bool> silent_start;
  std::optional<bool> enable_logging;
  std::optional<std::string> theme;
  std::optional<std::string> text_normalization_rules;
  std::optional<config::MouseTriggerConfig> mouse_trigger;
  std::map<std::string, Provider> providers;
  std::vector<config::DictionaryEntry> dictionary;
  std::optional<config::ChatSettings> chat;
  std::optional<config::AuthState> auth;
  std::optional<config::UiState> ui;
  std::optional<config::NetworkSettings> network;
  bool operator==(const Settings&) const = default;
};
const json::Record<Settings>& describe_json(json::Tag<Settings>) {
  static const json::Record<Settings> r{
      "Settings",
      json::field("config_version", &Settings::config_version, json::kOrDefault),
      json::field("injection_mode", &Settings::injection_mode, json::or_default("paste")),
      json::field("audio_device", &Settings::audio_device),
      json::field("language", &Settings::language),
      json::field("silent_start", &Settings::silent_start),
      json::field("enable_logging", &Settings::enable_logging),
      json::field("theme", &Settings::theme),
      json::field("text_normalization_rules", &Settings::text_normalization_rules),
      json::field("mouse_trigger", &Settings::mouse_trigger),
      json::field("providers", &Settings::providers, json::kOrDefault),
      json::field("dictionary", &Settings::dictionary, json::kOrDefault),
      json::field("chat", &Settings::chat, json::kWriteIfPresent),
      json::field("auth", &Settings::auth),
      json::field("ui", &Settings::ui, json::kWriteIfPresent),
      json::field("network", &Settings::network, json::kWriteIfPresent)};
  return r;
}

// Fills a Settings with fixed values, writes it with the engine itself, then adds unknown keys to
// the text. Nothing in it is random, so repeated runs of one build measure the same document.
std::string make_document() {
  Settings s;
  s.config_version = 3;
  s.injection_mode = "paste";
  s.audio_device = "Built-in Audio Analog Stereo";
  s.language = "zh";
  s.silent_start = false;
  s.enable_logging = true;
  s.theme = "system";
  // Newlines and double quotes have to be escaped in JSON, and the Chinese characters take several
  // bytes each in UTF-8, so reading this value is more than a plain copy.
  s.text_normalization_rules = "嗯 => \n啊 => \n\"quoted\" => 'q'\n";
  s.mouse_trigger =
      config::MouseTriggerConfig{std::nullopt, config::MouseButton::kMiddle, config::MouseButton::kButton4};
  for (int i = 0; i < 48; ++i) {
    Provider p;
    p.endpoint = "https://api.provider-" + std::to_string(i) + ".example.com/v1/chat/completions";
    p.model = "model-" + std::to_string(i) + "-large-2025";
    // Odd entries get 43 characters: i = 27 gives 27 % 26 = 1, so forty times 'b' after the
    // prefix. Even ones leave the optional empty.
    if (i % 2) p.api_key = "sk-" + std::string(40, static_cast<char>('a' + i % 26));
    p.enabled = i % 3 == 0;
    // Products such as 0.1 * 3 aren't exact in binary and need many digits in text
    // (0.30000000000000004), which makes number conversion a real part of the work.
    p.temperature = 0.1 * (i % 10);
    p.timeout_secs = 30 + i;
    for (int m = 0; m < 4; ++m) p.custom_models.push_back("custom-model-" + std::to_string(m));
    // The map sorts its keys as text, so provider_10 stands before provider_2.
    s.providers["provider_" + std::to_string(i)] = p;
  }
  for (int i = 0; i < 280; ++i) {
    config::DictionaryEntry e;
    e.id = "entry-" + std::to_string(i) + "-4f1c2a9e";
    e.term = "术语 term " + std::to_string(i);
    // The two conditions give the four possible cases: entry 0 has a note alone, 1 a replacement
    // alone, 2 neither and 3 both.
    if (i % 2) e.replacement = "replacement " + std::to_string(i);
    if (i % 3 == 0) e.note = "a note about entry " + std::to_string(i);
    s.dictionary.push_back(e);
  }
  s.auth = config::AuthState{config::UserProfile{"u-123", "Ann", "https://cdn.example.com/a.png"}};
  s.network = config::NetworkSettings{"manual", "http://127.0.0.1:3128"};
  // The insertion below counts on text that ends in a newline and the closing brace: size() - 2 is
  // the place before that newline, right after the last member, where a comma may follow.
  std::string text = json::to_text(s, json::Style::kPretty);
  // Keys that no record knows, as old documents carry them.
  text.insert(text.size() - 2, ",\n  \"obsolete\": {\"a\": [1, 2, 3], \"b\": {\"c\": \"d\"}}");
  return text;
}

const std::string& document() {
  // Built on first use. The benchmarks above the loop take the reference first, so making the text
  // isn't timed.
  static const std::string doc = make_document();
  return doc;
}

void BM_EngineReadWrite(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto s = json::from_text<Settings>(doc);
    if (!s.ok()) {
      state.SkipWithError(s.error().c_str());
      // SkipWithError doesn't leave the loop by itself; without the break the failed result would
      // be dereferenced below.
      break;
    }
    std::string out = json::to_text(*s, json::Style::kPretty);
    benchmark::DoNotOptimize(out);
  }
  // Counts the bytes read. The text written back has no obsolete key, since Settings has no place
  // to keep it.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_EngineReadWrite);

void BM_NlohmannParseDump(benchmark::State& state) { nlohmann_parse_dump(state, document()); }
BENCHMARK(BM_NlohmannParseDump);

void BM_EngineValueTree(benchmark::State& state) {
  // Parsed once, outside the loop: the timing covers the conversions between tree and struct, with
  // no text read or written.
  const nlohmann::json tree = nlohmann::json::parse(document());
  for (auto _ : state) {
    auto s = json::from_value<Settings>(tree);
    nlohmann::json back = json::to_value(*s);
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_EngineValueTree);

void engine_read_write(const std::string& doc) {
  auto s = json::from_text<Settings>(doc);
  // There is no benchmark state here to carry an error, and a failed read would make the ratio
  // meaningless, so the program stops.
  if (!s.ok()) std::abort();
  std::string out = json::to_text(*s, json::Style::kPretty);
  benchmark::DoNotOptimize(out);
}

}  // namespace bench

int main(int argc, char** argv) {
  // The two names are those of benchmarks registered above, so renaming one means changing it here
  // too. The document goes in as a function, not as a finished text.
  return bench::run_ratio_main(argc, argv, &bench::document, "BM_EngineReadWrite", "BM_NlohmannParseDump",
                               "engine read+write / nlohmann parse+dump", &bench::engine_read_write, 0.5);
}
