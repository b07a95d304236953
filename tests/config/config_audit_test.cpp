// Settings change audit: summary line, change keys, risk warnings, and the
// credential lookups; no captured line ever holds a credential value.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/config_audit.hpp"
#include "core/log.hpp"

namespace dovize::config {
namespace {

// A document that doesn't parse fails the test with its error and text, but a default AppConfig
// comes back so the remaining checks still run.
AppConfig doc(const std::string& text) {
  auto r = app_config_from_str(text);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error()) << "\n" << text;
  return r.ok() ? *r : AppConfig{};
}

// Strings that no captured audit line may contain. The first three sit in kBase, so the table of
// document pairs would expose them if a value were printed in place of its field path.
const std::vector<std::string> kSecrets = {"sk-audit-openai-1", "sk-audit-zhipu-2", "asr-audit-3", "tok-audit-4"};

// Every slot has a provider and a key here, so a case can take away one thing at a time. The cases
// search this text for exact substrings; changing its spacing or member order means changing their
// search strings too.
const std::string kBase = R"({"config_version":3,"audio_device":"system","theme":"dark",
  "asr":{"provider":"soniox","soniox":{"enabled":true,"api_key":"asr-audit-3"},"local_enabled":false},
  "ai":{"correction":{"provider":"openai"},"input_assistant":{"provider":"zhipu","model":"glm-5"},
        "providers":{"openai":{"api_key":"sk-audit-openai-1"},"zhipu":{"api_key":"sk-audit-zhipu-2"}}}})";

// Replaces the first occurrence only. A search text that is not found fails the test, as the case
// would otherwise compare two equal documents and prove nothing.
std::string with(std::string s, const std::string& from, const std::string& to) {
  auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(ConfigAudit, SummaryLine) {
  // Keys and the assistant model are reported only as true or false, never as their text. A
  // missing hotkey mode prints as None, a set one as Some(...), as in the next check.
  EXPECT_EQ(config_summary(doc(kBase)),
            "version=3 asr=soniox asr_enabled=enabled asr_cred=true correction=openai correction_cred=true "
            "assistant=zhipu assistant_model_set=true assistant_cred=true audio=system hotkey_mode=None");
  // Local recognition counts as having its credential although no key is stored and its switch
  // reads disabled. The device " Mic 1 " is reduced to the word fixed, so its name stays out of
  // the log.
  EXPECT_EQ(config_summary(doc(R"({"asr":{"provider":"local"},"audio_device":" Mic 1 ",
      "unified_hotkey_mode":"LongPressRecord"})")),
            "version=0 asr=local asr_enabled=disabled asr_cred=true correction=none correction_cred=false "
            "assistant=none assistant_model_set=false assistant_cred=false audio=fixed "
            "hotkey_mode=Some(LongPressRecord)");
  // An aliyun section with an endpoint and no key still gives asr_cred=true, even switched off,
  // and ollama needs no key. A provider or model made of blanks counts as not set, and a missing
  // audio device prints none, unlike the fixed above.
  EXPECT_EQ(config_summary(doc(R"({"asr":{"provider":"aliyun_qwen","aliyun":{"enabled":false,"endpoint":"x"}},
      "ai":{"correction":{"provider":"ollama"},"input_assistant":{"provider":"  ","model":"  "}}})")),
            "version=0 asr=aliyun_qwen asr_enabled=disabled asr_cred=true correction=ollama correction_cred=true "
            "assistant=none assistant_model_set=false assistant_cred=false audio=none hotkey_mode=None");
}

TEST(ConfigAudit, LinesForPairsOfDocuments) {
  struct Case {
    const char* what;
    std::string old_doc;  // empty: first save
    std::string new_doc;
    std::vector<std::string> lines;
  };
  const std::string base_summary =
      "version=3 asr=soniox asr_enabled=enabled asr_cred=true correction=openai correction_cred=true "
      "assistant=zhipu assistant_model_set=true assistant_cred=true audio=system hotkey_mode=None";
  // A theme change logs nothing. Clearing the key of an unused provider changes no summary state,
  // so the line says changes=none, yet the risk line still names the field. A key counts as
  // removed when its member is gone (openai) and when it is null (soniox), and the removed paths
  // come out sorted. The warning about unconfigured slots needs a step from configured to
  // unconfigured: the pair that starts without slots stays silent.
  const std::vector<Case> cases = {
      {"first save", "", kBase, {"[ConfigAudit] source=save_config outcome=success changes=created " + base_summary}},
      {"theme only", kBase, with(kBase, "\"dark\"", "\"light\""), {}},
      {"unused key cleared",
       with(kBase, R"("input_assistant":{"provider":"zhipu","model":"glm-5"})", R"("input_assistant":{})"),
       with(with(kBase, R"("input_assistant":{"provider":"zhipu","model":"glm-5"})", R"("input_assistant":{})"),
            "\"sk-audit-zhipu-2\"", "\"  \""),
       {"[ConfigAudit] source=save_config outcome=success changes=none version=3 asr=soniox asr_enabled=enabled "
        "asr_cred=true correction=openai correction_cred=true assistant=none assistant_model_set=false "
        "assistant_cred=false audio=system hotkey_mode=None",
        "[ConfigAudit] source=save_config risk=credential_removed fields=ai.providers.zhipu.api_key"}},
      {"two keys removed",
       kBase,
       with(with(kBase, R"("api_key":"sk-audit-openai-1")", R"("model":"m")"), R"("api_key":"asr-audit-3")",
            R"("api_key":null)"),
       {"[ConfigAudit] source=save_config outcome=success changes=asr.credential,correction.credential "
        "version=3 asr=soniox asr_enabled=enabled asr_cred=false correction=openai correction_cred=false "
        "assistant=zhipu assistant_model_set=true assistant_cred=true audio=system hotkey_mode=None",
        "[ConfigAudit] source=save_config risk=credential_removed fields=ai.providers.openai.api_key,"
        "asr.soniox.api_key"}},
      {"all slots unconfigured",
       with(kBase,
            R"("ai":{"correction":{"provider":"openai"},"input_assistant":{"provider":"zhipu","model":"glm-5"},)",
            R"("ai":{"correction":{},"input_assistant":{},)"),
       with(with(kBase,
                 R"("ai":{"correction":{"provider":"openai"},"input_assistant":{"provider":"zhipu","model":"glm-5"},)",
                 R"("ai":{"correction":{},"input_assistant":{},)"),
            R"("provider":"soniox")", R"("provider":"local")"),
       {"[ConfigAudit] source=save_config outcome=success changes=asr.provider,asr.enabled version=3 asr=local "
        "asr_enabled=disabled asr_cred=true correction=none correction_cred=false assistant=none "
        "assistant_model_set=false assistant_cred=false audio=system hotkey_mode=None",
        "[ConfigAudit] source=save_config risk=model_slots_unconfigured"}},
      {"still unconfigured", R"({"asr":{"provider":"local"}})", R"({"asr":{"provider":"local"},"theme":"x"})", {}},
      {"audio and hotkey",
       kBase,
       with(with(kBase, R"("audio_device":"system")", R"("audio_device":"hw:1")"), R"("theme":"dark")",
            R"("theme":"dark","unified_hotkey_mode":"ShortPressRecord")"),
       {"[ConfigAudit] source=save_config outcome=success changes=audio.mode,hotkey.mode version=3 asr=soniox "
        "asr_enabled=enabled asr_cred=true correction=openai correction_cred=true assistant=zhipu "
        "assistant_model_set=true assistant_cred=true audio=fixed hotkey_mode=Some(ShortPressRecord)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AppConfig next = doc(c.new_doc);
    std::vector<std::string> lines;
    {
      // The capture has its own block, so it covers the audit call and the parsing of the old
      // document but not the checks below. The lines are copied out before it ends.
      log::ScopedCapture capture;
      // A null old document means a first save, which is logged as changes=created instead of a
      // list of changed keys.
      if (c.old_doc.empty()) {
        log_config_audit("save_config", nullptr, next);
      } else {
        AppConfig old = doc(c.old_doc);
        log_config_audit("save_config", &old, next);
      }
      lines = capture.lines();
    }
    // The whole list is compared, so a surplus, missing or reordered line fails, and an empty list
    // proves that nothing was logged.
    EXPECT_EQ(lines, c.lines);
    for (const auto& l : lines)
      for (const auto& s : kSecrets) EXPECT_EQ(l.find(s), std::string::npos) << l;
  }
}

TEST(ConfigAudit, SourceIsAToken) {
  log::ScopedCapture capture;
  // The blanks at both ends go, while the inner blank, the slash and the ü each become one
  // underscore: "my module/ü" gives my_module__. The two bytes of ü count as one character.
  log_config_audit("  my module/ü ", nullptr, doc("{}"));
  // One line only: a first save without any model slot gives no warning. The check must stop the
  // test on failure because the next one indexes the first line.
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].rfind("[ConfigAudit] source=my_module__ outcome=success changes=created ", 0), 0u)
      << capture.lines()[0];
}

TEST(ConfigAudit, LogTokens) {
  // Letters, digits and the signs : . - _ stay, and any other character becomes one underscore.
  // Blank input turns into unknown, so a field is never empty. The cut at 96 applies to the
  // result: 95 x and two Chinese characters leave room for a single underscore.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"openai", "openai"},
      {" a b ", "a_b"},
      {"", "unknown"},
      {" \t ", "unknown"},
      {"a/b:c.d-e_f", "a_b:c.d-e_f"},
      {"中文", "__"},
      {std::string(100, 'x'), std::string(96, 'x')},
      {std::string(95, 'x') + "中文", std::string(95, 'x') + "_"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(log_token(in), want) << in;
}

TEST(ConfigAudit, CredentialMapAndProviderLookups) {
  AppConfig c = doc(R"({"asr":{"provider":"local","volcengine":{"app_id":"a1","access_token":"tok-audit-4"}},
    "ai":{"providers":{"custom_providers":[{"id":"custom_provider_x","name":"X","api_key":"k"},
                                            {"id":"custom_provider_y","name":"Y","endpoint":"http://h"}],
                       "openai":{"api_key":"sk-audit-openai-1"},
                       "deepseek":{"api_key":""},
                       "qwen":{"endpoint":"https://q"}}}})");
  // With false the map holds only secret members, with true also identifying ones such as app_id,
  // as the two counts below show.
  const auto map = credential_field_map(c, false);
  EXPECT_EQ(map.at("ai.providers.custom_providers.custom_provider_x.api_key"), true);
  EXPECT_EQ(map.at("ai.providers.openai.api_key"), true);
  // An empty key is listed as false rather than left out, so a reader can tell a blank field from
  // one that the document lacks.
  EXPECT_EQ(map.at("ai.providers.deepseek.api_key"), false);
  EXPECT_EQ(map.at("asr.volcengine.access_token"), true);
  EXPECT_EQ(map.count("asr.volcengine.app_id"), 0u);
  EXPECT_EQ(credential_field_map(c, true).count("asr.volcengine.app_id"), 1u);

  struct Case {
    std::optional<std::string> id;
    bool want;
  };
  // The id is trimmed but compared with its case, so " openai " is found and OpenAI is not. The
  // ids from ollama to codex_oauth need no stored entry. An endpoint without a key is enough for
  // qwen and custom_provider_y, while deepseek has a section with only a blank key and fails.
  const std::vector<Case> cases = {
      {std::nullopt, false},
      {"", false},
      {"   ", false},
      {"none", false},
      {"ollama", true},
      {"lm_studio", true},
      {"local_codex", true},
      {"codex_oauth", true},
      {"dovize_member", false},
      {"openai", true},
      {" openai ", true},
      {"OpenAI", false},
      {"deepseek", false},
      {"qwen", true},
      {"custom_provider_x", true},
      {"custom_provider_y", true},
      {"custom_provider_z", false},
      {"kimi", false},
  };
  for (const auto& t : cases) EXPECT_EQ(has_provider_credential(c, t.id), t.want) << t.id.value_or("<none>");
  c.auth = AuthState{};
  EXPECT_TRUE(has_provider_credential(c, "darovorurevu_member"));

  EXPECT_EQ(provider_credential_path("none"), std::nullopt);
  EXPECT_EQ(provider_credential_path("dovize_member"), std::nullopt);
  // The prefix including its last underscore decides. The bare prefix already counts as a custom
  // provider, and the same word without the underscore is treated as an ordinary provider id.
  EXPECT_EQ(provider_credential_path("custom_provider_"), "ai.providers.custom_providers.custom_provider_");
  EXPECT_EQ(provider_credential_path("custom_provider"), "ai.providers.custom_provider");
  EXPECT_EQ(provider_credential_path("a b"), "ai.providers.a_b");

  // Keys in capitals count; ids and keys become tokens; the later of two equal ids decides.
  auto tree = json::Value::parse(R"({"x":{"API_KEY":"v","my prov":{"api_key":"v"},
      "list":[{"id":"a b","token_plan_api_key":"t"},{"api_key":""},{"id":"d","api_key":"1"},{"id":"d","api_key":" "}],
      "api_key":{"nested":{"api_key":"inner"}}}})");
  CredentialFieldMap walked;
  // Working stack of the walk: it holds the names from the root down to the current member. The
  // walk must take off what it puts on, which the check for an empty path confirms afterwards.
  std::vector<std::string> path;
  collect_credential_fields(tree, path, walked, false);
  // A list entry without an id is named by its position from zero, hence x.list.1. The key that is
  // itself an object is recorded and also walked into, giving both x.api_key and the nested path.
  // For the two entries with id d, the blank key of the second replaces the true of the first.
  const CredentialFieldMap want = {
      {"x.API_KEY", true},
      {"x.api_key", true},
      {"x.api_key.nested.api_key", true},
      {"x.list.1.api_key", false},
      {"x.list.a_b.token_plan_api_key", true},
      {"x.list.d.api_key", false},
      {"x.my_prov.api_key", true},
  };
  EXPECT_EQ(walked, want);
  EXPECT_TRUE(path.empty());

  // Null, false and blank text count as not configured, and the ideographic space U+3000 is a
  // blank too. The number 0 does count. A list or object is configured as soon as one value inside
  // it is, at whatever depth.
  EXPECT_FALSE(json_value_is_configured(json::Value(nullptr)));
  EXPECT_FALSE(json_value_is_configured(json::Value(false)));
  EXPECT_TRUE(json_value_is_configured(json::Value(0)));
  EXPECT_FALSE(json_value_is_configured(json::Value("\u3000")));
  EXPECT_FALSE(json_value_is_configured(json::Value::parse(R"([null,"",{"a":false}])")));
  EXPECT_TRUE(json_value_is_configured(json::Value::parse(R"([null,{"a":"x"}])")));
}

}  // namespace
}  // namespace dovize::config
