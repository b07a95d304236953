/*
 * Checks the rules that turn an ASR configuration into a route: the model in force, whether the
 * provider streams, which live pump and address serve it, and which credentials count. Tables of
 * cases drive much of it: a row fills a fresh configuration, one or two functions are called on
 * it, and the results are compared, so a row stands for one rule. Further tests cover the data
 * around a session, namely hotwords, language tags, resampling and near silence. The dictionary
 * reader is state shared by the whole process, so its test has to clear it again before it ends.
 */
#include <gtest/gtest.h>

#include "asr/cloud/credentials.hpp"
#include "asr/cloud/live_pumps.hpp"
#include "asr/cloud/registry.hpp"
#include "asr/front/routing.hpp"
#include "core/log.hpp"

namespace dovize::asr {
namespace {

using config::AppConfig;
using config::CustomAsrProviderConfig;
using std::optional;
using std::string;

// Sets the provider and leaves the rest at AppConfig's defaults. Rows without an edit depend on
// those defaults.
AppConfig with_provider(string p) {
  AppConfig c;
  c.asr.provider = std::move(p);
  return c;
}

TEST(AsrRouting, ProviderListIsFixedWhateverIsConfigured) {
  // Vector equality compares positions too, so the order of the providers is part of what is fixed
  // here.
  const std::vector<string> want{"dovize_member", "local_parakeet", "local", "openai_realtime", "elevenlabs", "soniox",
                                 "volcengine",    "aliyun_qwen",    "mimo",  "stepfun"};
  EXPECT_EQ(list_asr_providers(), want);
  AppConfig c = with_provider("custom_asr_provider_x");
  c.asr.custom_providers.push_back(CustomAsrProviderConfig{.id = "custom_asr_provider_x"});
  EXPECT_EQ(list_asr_providers(), want);
}

TEST(AsrRouting, ActiveModelName) {
  struct Case {
    string provider;
    std::function<void(AppConfig&)> edit;
    optional<string> want;
  };
  // Builds an edit that adds one custom recogniser. The inner lambda captures by value because it
  // runs in the loop below, long after these parameters are gone.
  auto custom = [](optional<string> model, std::vector<string> models, string id = "custom_asr_provider_a") {
    return [=](AppConfig& c) {
      CustomAsrProviderConfig p;
      p.id = id;
      p.model = model;
      p.models = models;
      c.asr.custom_providers.push_back(p);
    };
  };
  // Built-in providers keep the model as typed, spaces included (" m "), while custom ones are
  // trimmed. An empty parakeet model falls back to the default, but an empty dovize_member model
  // stays empty and just a missing one becomes "dovize-asr". A custom recogniser with a blank
  // model takes the first non-blank entry of its list: {"", " m2 "} gives "m2". The id must start
  // with the whole "custom_asr_provider_", so "custom_asr_provide" finds nothing even though a
  // recogniser with that id is configured.
  const std::vector<Case> cases{
      {"local", {}, "sensevoice"},
      {"local_parakeet", [](AppConfig& c) { c.asr.parakeet_model = ""; }, "parakeet-tdt-0.6b-v3-int8"},
      {"local_parakeet", [](AppConfig& c) { c.asr.parakeet_model = " m "; }, " m "},
      {"local_parakeet", [](AppConfig& c) { c.asr.parakeet_model.reset(); }, "parakeet-tdt-0.6b-v3-int8"},
      {"soniox", [](AppConfig& c) { c.asr.soniox.model = " s "; }, " s "},
      {"aliyun_qwen", [](AppConfig& c) { c.asr.aliyun.model = "fun-asr-realtime"; }, "fun-asr-realtime"},
      {"volcengine", {}, "bigmodel_nostream"},
      {"mimo", {}, "mimo-v2.5-asr"},
      {"dovize_member", [](AppConfig& c) { c.asr.dovize_member.model = ""; }, ""},
      {"dovize_member", [](AppConfig& c) { c.asr.dovize_member.model.reset(); }, "dovize-asr"},
      {"custom_asr_provider_a", custom(" ", {"", " m2 "}), "m2"},
      {"custom_asr_provider_a", custom(" m1 ", {"m2"}), "m1"},
      {"custom_asr_provider_a", custom(std::nullopt, {" ", ""}), std::nullopt},
      {"custom_asr_provider_b", custom("m1", {}), std::nullopt},  // no recogniser with that id
      {"custom_asr_provider_", custom("exact", {}, "custom_asr_provider_"), "exact"},
      {"custom_asr_provide", custom("short", {}, "custom_asr_provide"), std::nullopt},
      {"whisper", {}, std::nullopt},
  };
  for (const auto& k : cases) {
    AppConfig c = with_provider(k.provider);
    // Rows with {} hold an empty std::function, and calling one throws, so it is tested first.
    if (k.edit) k.edit(c);
    const auto got = active_asr_model_name(c);
    // The provider comes back as configured even when no model is found, as for "whisper".
    EXPECT_EQ(got.provider, k.provider);
    EXPECT_EQ(got.model, k.want) << k.provider;
  }
}

TEST(AsrRouting, ModelTests) {
  // Spaces around the name are ignored. The flash names that begin with "fun-asr-flash-" do not
  // stream, whereas "qwen3-asr-flash" does: the word flash alone does not decide. An empty name
  // counts as streaming.
  for (auto [m, want] : std::vector<std::pair<string, bool>>{{"fun-asr-flash-2026-06-15", false},
                                                             {"  fun-asr-flash-2026-06-15 ", false},
                                                             {"fun-asr-flash-x", false},
                                                             {"fun-asr-realtime", true},
                                                             {"qwen3-asr-flash", true},
                                                             {"fun-asr", true},
                                                             {"", true}})
    EXPECT_EQ(is_aliyun_streaming_model(m), want) << m;
  // A blank model counts as the realtime one, so an untouched setting streams.
  for (auto [m, want] : std::vector<std::pair<string, bool>>{
           {"", true}, {"  scribe_v2_realtime ", true}, {"scribe_v2", false}, {" ", true}})
    EXPECT_EQ(is_elevenlabs_realtime_model(m), want) << m;
  AppConfig c;
  c.asr.elevenlabs.model = "scribe_v2_realtime";
  // Three results are possible: no key gives no answer at all, a blank key gives false, and with a
  // usable key the model decides.
  EXPECT_EQ(elevenlabs_streaming_enabled(std::nullopt, c), std::nullopt);
  EXPECT_EQ(elevenlabs_streaming_enabled(string("   "), c), false);
  EXPECT_EQ(elevenlabs_streaming_enabled(string("k"), c), true);
  c.asr.elevenlabs.model = "scribe_v2";
  EXPECT_EQ(elevenlabs_streaming_enabled(string("k"), c), false);
}

// The token is a column of its own because dovize_member is judged by the sign-in token passed to
// the call, where the other providers here are judged by their configuration.
TEST(AsrRouting, StreamingRule) {
  struct Case {
    string provider;
    std::function<void(AppConfig&)> edit;
    optional<string> token;
    bool want;
  };
  // What counts as a key differs by provider: two spaces do not enable soniox, but one space
  // enables aliyun_qwen, which asks merely that the key is not empty. For elevenlabs and
  // aliyun_qwen the model must be a streaming one as well. Volcengine does not stream on an app id
  // alone, and stepfun and mimo do not stream even with a key.
  const std::vector<Case> cases{
      {"soniox", [](AppConfig& c) { c.asr.soniox.api_key = "k"; }, {}, true},
      {"soniox", [](AppConfig& c) { c.asr.soniox.api_key = "  "; }, {}, false},
      {"openai_realtime", [](AppConfig& c) { c.asr.openai_realtime.api_key = "k"; }, {}, true},
      {"openai_realtime", [](AppConfig& c) { c.asr.openai_realtime.api_key.reset(); }, {}, false},
      {"volcengine", [](AppConfig& c) { c.asr.volcengine.api_key = "k"; }, {}, true},
      {"volcengine", [](AppConfig& c) { c.asr.volcengine.app_id = "a"; }, {}, false},
      {"elevenlabs", [](AppConfig& c) { c.asr.elevenlabs.api_key = "k"; }, {}, true},
      {"elevenlabs",
       [](AppConfig& c) {
         c.asr.elevenlabs.api_key = "k";
         c.asr.elevenlabs.model = "scribe_v2";
       },
       {},
       false},
      {"aliyun_qwen", [](AppConfig& c) { c.asr.aliyun.api_key = " "; }, {}, true},  // present and not empty
      {"aliyun_qwen", [](AppConfig& c) { c.asr.aliyun.api_key = ""; }, {}, false},
      {"aliyun_qwen",
       [](AppConfig& c) {
         c.asr.aliyun.api_key = "k";
         c.asr.aliyun.model = "fun-asr-flash-2026-06-15";
       },
       {},
       false},
      {"dovize_member", {}, string("tok"), true},
      {"dovize_member", {}, string(""), false},
      {"dovize_member", {}, std::nullopt, false},
      {"stepfun", [](AppConfig& c) { c.asr.stepfun.api_key = "k"; }, {}, false},
      {"mimo", [](AppConfig& c) { c.asr.mimo.api_key = "k"; }, {}, false},
      {"local", {}, {}, false},
  };
  for (const auto& k : cases) {
    AppConfig c = with_provider(k.provider);
    if (k.edit) k.edit(c);
    EXPECT_EQ(provider_streams(c, k.token), k.want) << k.provider;
  }
}

TEST(AsrRouting, Hotwords) {
  // Terms are trimmed before duplicates are removed, so " a" and "a" become one entry, and the
  // first-seen order is kept. When nothing is left the result is nullopt, not a document with an
  // empty list.
  EXPECT_EQ(load_hotwords({" a", "a", "", "b"}), string(R"({"hotwords":["a","b"]})"));
  EXPECT_EQ(load_hotwords({}), std::nullopt);
  EXPECT_EQ(load_hotwords({" ", "\t"}), std::nullopt);
  std::vector<string> many;
  // The terms are all different, so removing duplicates cannot shorten the list and it is one over
  // the limit. They run from t0 to t5000; the cut takes the last one and leaves t4999 at the end.
  for (int i = 0; i < 5001; ++i) many.push_back("t" + std::to_string(i));
  // The capture has to exist before load_hotwords() runs, or the warning would be missed.
  log::ScopedCapture capture;
  auto text = load_hotwords(many);
  ASSERT_TRUE(text);
  auto doc = nlohmann::json::parse(*text);
  EXPECT_EQ(doc["hotwords"].size(), 5000u);
  EXPECT_EQ(doc["hotwords"].back(), "t4999");
  int warnings = 0;
  for (const auto& l : capture.lines())
    if (l.find("[Hotwords] Truncating hotwords from 5001 to 5000 entries") != string::npos) ++warnings;
  EXPECT_EQ(warnings, 1);
}

// The result is just the language part, trimmed and in lower case, with the region dropped:
// "ZH_cn" gives "zh". Two letters and three letters ("yue") pass, while four letters ("engl"), a
// digit ("e1") or nothing before the separator ("-US") give no language. "auto" in either case
// also means none.
TEST(AsrRouting, LanguageSubtag) {
  for (auto [in, want] : std::vector<std::pair<optional<string>, optional<string>>>{{string("en_US"), string("en")},
                                                                                    {string("en-US"), string("en")},
                                                                                    {string(" yue "), string("yue")},
                                                                                    {string("AUTO"), std::nullopt},
                                                                                    {string("auto"), std::nullopt},
                                                                                    {string(""), std::nullopt},
                                                                                    {std::nullopt, std::nullopt},
                                                                                    {string("-US"), std::nullopt},
                                                                                    {string("engl"), std::nullopt},
                                                                                    {string("e1"), std::nullopt},
                                                                                    {string("ZH_cn"), string("zh")}})
    EXPECT_EQ(underscore_to_hyphen(in), want) << in.value_or("<none>");
}

TEST(AsrRouting, Resample) {
  using V = std::vector<int16_t>;
  struct Case {
    V in;
    uint32_t from, to;
    V want;
  };
  // Each output sample is read at its position in the input, with a straight line between
  // neighbours. From 48000 to 16000 the positions are 0 and 3, so {0, 300, 600, 900} gives {0,
  // 900}: samples between are skipped, not averaged, and the length 4/3 is rounded up to 2. Going
  // up threefold, {0, 3} is read at 0, 1/3, 2/3 and 1, giving 0, 1, 2, 3; positions past the end
  // repeat the last sample. Halves round away from zero, so 1.5 becomes 2 and -1.5 becomes -2.
  const std::vector<Case> cases{
      {{0, 300, 600, 900}, 48000, 16000, {0, 900}},
      {{1, 2, 3}, 48000, 16000, {1}},
      {{}, 48000, 16000, {}},
      {{0, 3}, 16000, 48000, {0, 1, 2, 3, 3, 3}},
      {{1, 2}, 16000, 32000, {1, 2, 2, 2}},
      {{-1, -2}, 16000, 32000, {-1, -2, -2, -2}},
      {{32767, 32767}, 16000, 32000, {32767, 32767, 32767, 32767}},
      {{-32768, 32767}, 16000, 32000, {-32768, -1, 32767, 32767}},  // -0.5 rounds away from zero
      {{5, 6, 7}, 16000, 16000, {5, 6, 7}},
  };
  for (const auto& k : cases) EXPECT_EQ(resample_pcm16(k.in, k.from, k.to), k.want) << k.from << "->" << k.to;
}

// The pumps are compared by address, so a row names the very object that must be chosen; null
// means the provider has no live pump.
TEST(AsrRouting, LivePumpAndNearSilence) {
  struct PumpCase {
    std::string provider, aliyun_model;
    const cloud::LivePump* want;
  };
  // Having no pump is not the same as not streaming: volcengine has none here, yet the streaming
  // rule above accepts it with a key. For aliyun_qwen the trimmed model must be "fun-asr-realtime"
  // itself or go on with a hyphen, so "fun-asr-realtimex" is refused. The same model name under
  // another provider has no effect.
  const std::vector<PumpCase> pumps{
      {"soniox", "", &cloud::kSonioxPump},
      {"elevenlabs", "", &cloud::kElevenLabsPump},
      {"openai_realtime", "", &cloud::kOpenAiRealtimePump},
      {"aliyun_qwen", "qwen3-asr-flash", nullptr},
      {"aliyun_qwen", " fun-asr-realtime-2025 ", &cloud::kFunAsrPump},
      {"aliyun_qwen", "fun-asr-realtimex", nullptr},
      {"dovize_member", "", &cloud::kMemberPump},
      {"volcengine", "", nullptr},
      {"custom_asr_provider_x", "fun-asr-realtime", nullptr},
      {"local", "fun-asr-realtime", nullptr},
  };
  for (const auto& c : pumps) {
    config::AppConfig settings;
    settings.asr.provider = c.provider;
    settings.asr.aliyun.model = c.aliyun_model;
    EXPECT_EQ(streaming_pump(settings), c.want) << c.provider << " " << c.aliyun_model;
  }

  // Near silence needs at least 48000 samples with none beyond 9 in either direction. One sample
  // fewer is not near-silent even when all are zero, and a single -10 is enough to end it.
  std::vector<int16_t> quiet(48000, 9);
  quiet[100] = -9;
  EXPECT_TRUE(is_near_silent(quiet));
  EXPECT_FALSE(is_near_silent(std::vector<int16_t>(47999, 0)));
  quiet[7] = -10;
  EXPECT_FALSE(is_near_silent(quiet));
  // The lowest 16-bit value has no positive counterpart in 16 bits. A magnitude taken in that
  // width would wrap back to a negative number and pass as quiet.
  quiet[7] = -32768;
  EXPECT_FALSE(is_near_silent(quiet));
  // The text is dropped just for aliyun_qwen and just when the clip was near-silent. A blank text
  // is handed back unchanged, here " ", and not turned into "".
  EXPECT_EQ(drop_near_silent_result("aliyun_qwen", "text", true), "");
  EXPECT_EQ(drop_near_silent_result("aliyun_qwen", "text", false), "text");
  EXPECT_EQ(drop_near_silent_result("soniox", "text", true), "text");
  EXPECT_EQ(drop_near_silent_result("aliyun_qwen", " ", true), " ");
}

// A fun-asr-realtime model needs the inference address, so the stock realtime address, with or
// without a closing slash, is swapped for it. An address of the user's own is kept apart from the
// spaces around it; even its closing slashes stay. A blank or missing address gives the default
// that fits the model.
TEST(AsrRouting, AliyunLiveSessionAddress) {
  const std::string realtime(kAliyunRealtimeEndpoint), inference(kAliyunInferenceEndpoint);
  EXPECT_EQ(aliyun_ws_endpoint(realtime + "/", "fun-asr-realtime"), inference);
  EXPECT_EQ(aliyun_ws_endpoint(realtime, " fun-asr-realtime-2025 "), inference);
  EXPECT_EQ(aliyun_ws_endpoint(string(" wss://proxy.example/ws// "), "fun-asr-realtime"), "wss://proxy.example/ws//");
  EXPECT_EQ(aliyun_ws_endpoint(string("  "), "fun-asr-realtime"), inference);
  EXPECT_EQ(aliyun_ws_endpoint(std::nullopt, "qwen3-asr-flash"), realtime);
  EXPECT_EQ(aliyun_ws_endpoint(string(" wss://own/ "), "qwen3-asr-flash"), "wss://own/");
}

TEST(AsrRouting, DictionaryTermsReadAsUnavailableUntilAReaderIsInstalled) {
  // Holds as long as nothing run earlier in this process has left a reader installed.
  EXPECT_TRUE(load_dictionary_terms().empty());
  set_dictionary_terms_reader([]() -> Result<std::vector<string>> { return std::vector<string>{"a", "b"}; });
  EXPECT_EQ(load_dictionary_terms(), (std::vector<string>{"a", "b"}));
  // A reader that fails gives an empty list, the same as no reader, so callers cannot tell the two
  // apart.
  set_dictionary_terms_reader([]() -> Result<std::vector<string>> { return err("unreadable"); });
  EXPECT_TRUE(load_dictionary_terms().empty());
  // Removes the reader so that later tests in the process do not get its results.
  set_dictionary_terms_reader(nullptr);
}

TEST(CloudCredentials, VolcengineRules) {
  using cloud::VolcengineApiKey;
  using cloud::VolcengineAppIdToken;
  struct Case {
    optional<string> mode, key, app_id, token;
    optional<cloud::VolcengineCredentials> want;
    string error;
  };
  // The Chinese texts of the three rules are classified by the shell: all
  // three read as its configuration class.
  const string need_pair = "API key or credentials are not configured correctly";
  const string need_key = need_pair;
  const string need_any = need_pair;
  // The mode is compared without regard to case or outer spaces, and a stated mode is binding:
  // "legacy" with a blank token fails although a key is present, and "api_key" with a blank key
  // fails although the pair is complete. With no mode the key wins over the pair, and the pair
  // serves when there is no key. The values handed back are trimmed.
  const std::vector<Case> cases{
      {string(" legacy "), string("k"), string(" a "), string(" t "), VolcengineAppIdToken{"a", "t"}, ""},
      {string("legacy"), string("k"), string("a"), string(" "), std::nullopt, need_pair},
      {string("api_key"), string(" k "), string("a"), string("t"), VolcengineApiKey{"k"}, ""},
      {string("api_key"), string(" "), string("a"), string("t"), std::nullopt, need_key},
      {string("Legacy"), string(" "), string("a"), string("t"), VolcengineAppIdToken{"a", "t"}, ""},
      {std::nullopt, string("k"), string("a"), string("t"), VolcengineApiKey{"k"}, ""},
      {std::nullopt, std::nullopt, string("a"), string("t"), VolcengineAppIdToken{"a", "t"}, ""},
      {std::nullopt, std::nullopt, string("a"), std::nullopt, std::nullopt, need_any},
      {string("other"), std::nullopt, std::nullopt, std::nullopt, std::nullopt, need_any},
  };
  for (const auto& k : cases) {
    config::VolcengineAsrConfig s;
    s.auth_mode = k.mode;
    s.api_key = k.key;
    s.app_id = k.app_id;
    s.access_token = k.token;
    auto got = cloud::volcengine_check_credentials(s);
    // A row without `want` expects the error text instead. The ASSERT lines leave the test at
    // once, so *got is not read when the call failed.
    if (k.want) {
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, *k.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), k.error);
    }
  }
}

TEST(CloudCredentials, MimoKeyInForce) {
  struct Case {
    optional<string> method, endpoint, key, plan_key;
    optional<string> want;
    bool token_plan;
  };
  const string std_url = "https://api.xiaomimimo.com/v1";
  // A stated method settles the matter: "token_plan" with a blank plan key yields no key at all,
  // although an ordinary one is set. Without a method, an endpoint with "token-plan" in its host
  // selects the plan key. With the standard endpoint a blank key and a missing key differ: " "
  // yields nothing, while nullopt falls through to the plan key "p". With neither method nor
  // endpoint the ordinary key goes first, and a blank one gives way to the plan key.
  const std::vector<Case> cases{
      {string("token_plan"), std::nullopt, string("k"), string(" "), std::nullopt, true},
      {string(" api "), std::nullopt, string(" k "), string("p"), string("k"), false},
      {std::nullopt, std_url, string(" "), string("p"), std::nullopt, false},
      {std::nullopt, std_url, std::nullopt, string("p"), string("p"), false},
      {std::nullopt, string("https://token-plan-cn.x/v1"), string("k"), string("p"), string("p"), true},
      {std::nullopt, std::nullopt, string("k"), string("p"), string("k"), false},
      {std::nullopt, std::nullopt, string(" "), string(" p "), string("p"), true},
      {string("API"), string(""), string("k"), std::nullopt, string("k"), false},
  };
  for (const auto& k : cases) {
    config::MimoAsrConfig s;
    s.access_method = k.method;
    s.endpoint = k.endpoint;
    s.api_key = k.key;
    s.token_plan_api_key = k.plan_key;
    // The two answers are checked apart because they need not agree: with the standard endpoint
    // and no ordinary key, the plan key is used while token plan access stays false.
    EXPECT_EQ(cloud::mimo_active_api_key(s), k.want) << k.method.value_or("-") << " " << k.endpoint.value_or("-");
    EXPECT_EQ(cloud::is_token_plan_access(s), k.token_plan) << k.method.value_or("-");
  }
}

TEST(CloudRegistry, UnregisteredIdsAreUnsupportedAndCustomIdsShareOneEntry) {
  cloud::CloudAsrRegistry reg;
  // A new registry is empty. require() turns a missing entry into an error that names the id,
  // where find() returns null.
  auto none = reg.require("soniox");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "Unsupported cloud ASR provider: soniox");
  // One entry under "custom_asr" serves the ids that begin with "custom_asr_provider_", even with
  // nothing after the last underscore; the shorter "custom_asr_provide" does not match.
  reg.add(std::make_shared<cloud::CloudAsrProvider>("custom_asr"));
  EXPECT_NE(reg.find("custom_asr_provider_1"), nullptr);
  EXPECT_NE(reg.find("custom_asr_provider_"), nullptr);
  EXPECT_EQ(reg.find("custom_asr_provide"), nullptr);
  // The plain provider class does not recognise anything itself. Its error names the id in the
  // request, not the "custom_asr" it was registered under, so the message points to the recogniser
  // the user chose.
  cloud::RecordedAudioRequest r;
  r.provider = "custom_asr_provider_1";
  EXPECT_EQ(reg.find(r.provider)->recognise_recorded(r).error(),
            "Unsupported cloud ASR provider: custom_asr_provider_1");
}

}  // namespace
}  // namespace dovize::asr
