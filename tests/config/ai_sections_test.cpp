// The records of the `ai` section below its root: correction, the feature
// sections, provider entries, the provider table, custom providers and the
// activity-learning section.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "config/ai_feature_sections.hpp"
#include "config/ai_providers.hpp"
#include "config/correction_settings.hpp"
#include "config/memory_learning.hpp"
#include "config/section_cases.hpp"

namespace dovize::config {
namespace {

using testing::Case;
using testing::kReads;
using testing::run_cases;

// These five fields are written even when unset, as null. The other seven are left out unless they
// hold a value.
constexpr const char* kAllUnsetCorrection =
    R"({"enabled":null,"enabled_presshold":null,"enabled_toggle":null,"provider":null,"use_function_call":null})";

// A row gives the input and then either the text written back or the error. A third column holds a
// second expected outcome, for input that the ways of reading do not treat alike, such as a
// repeated key.
TEST(AiCorrectionSettings, FormsAndErrors) {
  // An array fills the fields by position, so [true] sets `enabled`, and a 13th element is too
  // many for 12 fields. Keys match with case and unknown ones are ignored. A whole number is
  // accepted for the temperature and written as 1.0, but 30.0 is refused for an integer field.
  // 4294967296 is one more than a u32 can hold.
  run_cases<AiCorrectionSettings>({
      {R"({})", kAllUnsetCorrection},
      {R"([])", kAllUnsetCorrection},
      {R"({"provider":null,"corrector_provider":"openai","Enabled":false,"enable":true})", kAllUnsetCorrection},
      {R"({"use_custom_prompt":false,"system_prompt":"","timeout_secs":0,"max_output_tokens":0})",
       R"({"enabled":null,"enabled_presshold":null,"enabled_toggle":null,"provider":null,"use_function_call":null,)"
       R"("use_custom_prompt":false,"timeout_secs":0,"max_output_tokens":0,"system_prompt":""})"},
      {R"({"user_prompt":"u","system_prompt_text":"t","system_prompt":"s","max_output_tokens":4096,"temperature":0.7,)"
       R"("timeout_secs":30,"use_custom_prompt":true,"use_function_call":true,"provider":"openai","enabled_toggle":false,)"
       R"("enabled_presshold":true,"enabled":true})",
       R"({"enabled":true,"enabled_presshold":true,"enabled_toggle":false,"provider":"openai","use_function_call":true,)"
       R"("use_custom_prompt":true,"timeout_secs":30,"temperature":0.7,"max_output_tokens":4096,"system_prompt":"s",)"
       R"("system_prompt_text":"t","user_prompt":"u"})"},
      {R"({"temperature":1})",
       R"({"enabled":null,"enabled_presshold":null,"enabled_toggle":null,"provider":null,"use_function_call":null,"temperature":1.0})"},
      {R"({"timeout_secs":30.0})", "invalid type: floating point `30.0`, expected u64"},
      {R"({"timeout_secs":-5})", "invalid value: integer `-5`, expected u64"},
      {R"({"max_output_tokens":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"max_output_tokens":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"enabled":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"provider":null,"provider":"x"})", "duplicate field `provider`", kReads},
      {R"([true])",
       R"({"enabled":true,"enabled_presshold":null,"enabled_toggle":null,"provider":null,"use_function_call":null})"},
      {R"([null,null,null,null,null,null,null,null,null,null,null,null,null])", "trailing characters",
       "invalid length 13, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct AiCorrectionSettings"},
  });
}

// JSON has no form for NaN or infinity, so both are written as null. The value is lost on the way,
// and reading it back gives an unset temperature.
TEST(AiCorrectionSettings, NonFiniteTemperatureIsWrittenAsNull) {
  AiCorrectionSettings s;
  s.temperature = std::numeric_limits<double>::quiet_NaN();
  std::string text = json::to_text(s);
  EXPECT_EQ(
      text,
      R"({"enabled":null,"enabled_presshold":null,"enabled_toggle":null,"provider":null,"use_function_call":null,"temperature":null})");
  json::Value tree = json::to_value(s);
  // The key is still present, unlike an unset temperature, which is not written at all. The tree
  // and the text must agree on this.
  ASSERT_TRUE(tree.contains("temperature"));
  EXPECT_TRUE(tree["temperature"].is_null());
  EXPECT_EQ(tree, json::Value::parse(text));
  EXPECT_FALSE(json::from_text<AiCorrectionSettings>(text)->temperature.has_value());
  s.temperature = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(json::to_value(s)["temperature"].is_null());
  // A finite value survives every pair of forms bit for bit.
  s.temperature = 0.1 + 0.2;
  // The sum is not the double nearest to 0.3 and needs 17 significant digits in decimal, so a
  // writer that rounds to fewer would fail here.
  EXPECT_EQ(*json::from_text<AiCorrectionSettings>(json::to_text(s))->temperature, 0.1 + 0.2);
  EXPECT_EQ(*json::from_value<AiCorrectionSettings>(json::to_value(s))->temperature, 0.1 + 0.2);
}

TEST(AiCorrectionSettings, DefaultAndFieldMatcher) {
  // The default sets the main switch and turns function calls off explicitly, so the prompt check
  // on load finds a stored choice.
  EXPECT_EQ(
      json::to_text(default_correction_settings()),
      R"({"enabled":true,"enabled_presshold":null,"enabled_toggle":null,"provider":null,"use_function_call":false})");
  // The result is the field's position in the written order, counted from 0: `provider` is the
  // fourth field and gives 3. Adding or moving a field shifts these numbers. 12 is one past the
  // last field and stands for an unknown key.
  EXPECT_EQ(ai_correction_field_matcher("enabled"), 0u);
  EXPECT_EQ(ai_correction_field_matcher("provider"), 3u);
  EXPECT_EQ(ai_correction_field_matcher("temperature"), 7u);
  EXPECT_EQ(ai_correction_field_matcher("user_prompt"), 11u);
  for (const char* other : {"Enabled", "enable", "enabled ", "", "corrector_provider"})
    EXPECT_EQ(ai_correction_field_matcher(other), 12u) << other;
}

// Pins the built-in texts down to the byte. The load and the legacy upgrade compare a stored
// corrector prompt with the built-in one, so an edit here could make a stored copy of the old text
// look like a custom prompt.
TEST(BuiltInPrompts, ExactTexts) {
  // The sizes count UTF-8 bytes and not characters, so the arrow in the corrector prompt adds
  // three.
  EXPECT_EQ(CORRECTOR_SYSTEM_PROMPT.size(), 931u);
  EXPECT_EQ(VOICE_INPUT_FORMATTER_PROMPT.size(), 1465u);
  EXPECT_EQ(VOICE_ASSISTANT_PROMPT.size(), 688u);
  // Adding 1 to the number of line breaks is right only for text that does not end in one, which
  // the loop below checks.
  auto lines = [](std::string_view t) { return std::count(t.begin(), t.end(), '\n') + 1; };
  EXPECT_EQ(lines(CORRECTOR_SYSTEM_PROMPT), 14);
  EXPECT_EQ(lines(VOICE_INPUT_FORMATTER_PROMPT), 17);
  EXPECT_EQ(lines(VOICE_ASSISTANT_PROMPT), 10);
  for (std::string_view p : {CORRECTOR_SYSTEM_PROMPT, VOICE_INPUT_FORMATTER_PROMPT, VOICE_ASSISTANT_PROMPT}) {
    EXPECT_NE(p.back(), '\n');
    // A carriage return would mean that the text took on CRLF line ends, which would change the
    // sizes and the comparison with stored prompts.
    EXPECT_EQ(p.find('\r'), std::string_view::npos);
  }
  EXPECT_TRUE(CORRECTOR_SYSTEM_PROMPT.starts_with("You are a speech-to-text transcription corrector.\n\nYour task:\n"));
  // The three escapes are the UTF-8 bytes of the arrow U+2192. A hex escape takes in all hex
  // digits that follow, so the space after the last one is what keeps the "B" out of it.
  EXPECT_NE(CORRECTOR_SYSTEM_PROMPT.find("`A \xE2\x86\x92 B`"), std::string_view::npos);
  EXPECT_TRUE(CORRECTOR_SYSTEM_PROMPT.ends_with(
      "\nreason: optional (explain why, if a content-safety restriction was triggered)"));
  EXPECT_NE(CORRECTOR_SYSTEM_PROMPT.find("\nstatus: \"ok\" or \"filtered\"\n"), std::string_view::npos);
  EXPECT_TRUE(VOICE_INPUT_FORMATTER_PROMPT.starts_with(
      "You are a voice-input text formatter, not a conversational assistant.\n\n# Execution Context\n"));
  EXPECT_TRUE(VOICE_INPUT_FORMATTER_PROMPT.ends_with("such as \"Here is the cleaned text\"."));
  EXPECT_TRUE(VOICE_ASSISTANT_PROMPT.starts_with(
      "You are a voice assistant running in the user's desktop application.\n\nScene: "));
  EXPECT_TRUE(VOICE_ASSISTANT_PROMPT.ends_with("your output replaces the entire input field."));
}

TEST(InputAssistantSettings, FormsAndErrors) {
  // Six of the eight fields are written as null when unset. `reasoning_effort` and `service_tier`
  // appear only when they hold a value, between `model` and `use_dictionary`.
  constexpr const char* kEmpty =
      R"({"provider":null,"model":null,"use_dictionary":null,"use_memory":null,"agent_mode_enabled":null,"use_screenshot":null})";
  // Positions count the optional fields too, so the fifth element of an array is `use_dictionary`,
  // and a ninth is too many. Text is kept as given: " HIGH " is neither trimmed nor lowered, and
  // an empty tier is written back as an empty string.
  run_cases<InputAssistantSettings>({
      {R"({})", kEmpty},
      {R"([])", kEmpty},
      {R"({"Provider":"x","other":{"a":[[1],[2]]}})", kEmpty},
      {R"({"reasoning_effort":" HIGH ","service_tier":""})",
       R"({"provider":null,"model":null,"reasoning_effort":" HIGH ","service_tier":"","use_dictionary":null,"use_memory":null,"agent_mode_enabled":null,"use_screenshot":null})"},
      {R"({"use_screenshot":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"(["p","m"])",
       R"({"provider":"p","model":"m","use_dictionary":null,"use_memory":null,"agent_mode_enabled":null,"use_screenshot":null})"},
      {R"([null,null,null,null,true])",
       R"({"provider":null,"model":null,"use_dictionary":true,"use_memory":null,"agent_mode_enabled":null,"use_screenshot":null})"},
      {R"([null,null,null,null,1])", "invalid type: integer `1`, expected a boolean"},
      {R"([null,null,null,null,null,null,null,null,null])", "trailing characters",
       "invalid length 9, expected fewer elements in array"},
      {R"({"model":null,"model":"m"})", "duplicate field `model`", kReads},
      {R"("s")", "invalid type: string \"s\", expected struct InputAssistantSettings"},
  });
}

TEST(ChatModelSettings, FormsAndErrors) {
  // A short array leaves the rest unset and a fifth element is refused. The type is checked for
  // each element, so ["openai",5] fails at the model although the provider was valid.
  run_cases<ChatModelSettings>({
      {R"({})", R"({"provider":null,"model":null})"},
      {R"({"provider":null,"model":"m"})", R"({"provider":null,"model":"m"})"},
      {R"({"model":5})", "invalid type: integer `5`, expected a string"},
      {R"(["openai",5])", "invalid type: integer `5`, expected a string"},
      {R"(["p","m","low","priority"])",
       R"({"provider":"p","model":"m","reasoning_effort":"low","service_tier":"priority"})"},
      {R"(["p","m","low","priority",null])", "trailing characters",
       "invalid length 5, expected fewer elements in array"},
      {R"("s")", "invalid type: string \"s\", expected struct ChatModelSettings"},
  });
}

TEST(CodexNetworkSettings, FormsAndErrors) {
  // All three fields are left out when unset, so an empty record is written as {}. Reading does
  // not tidy the mode: "Manual " comes back with its capital and its space, and only the
  // resolution step normalises it.
  run_cases<CodexNetworkSettings>({
      {R"({})", R"({})"},
      {R"([])", R"({})"},
      {R"({"proxy_mode":"Manual ","proxy_url":"","no_proxy":""})",
       R"({"proxy_mode":"Manual ","proxy_url":"","no_proxy":""})"},
      {R"({"proxy_mode":5})", "invalid type: integer `5`, expected a string"},
      {R"(["manual"])", R"({"proxy_mode":"manual"})"},
      {R"(["a","b","c","d"])", "trailing characters", "invalid length 4, expected fewer elements in array"},
      {R"(true)", "invalid type: boolean `true`, expected struct CodexNetworkSettings"},
  });
  // An empty object stays on one line in the pretty style as well.
  EXPECT_EQ(json::to_text(CodexNetworkSettings{}, json::Style::kPretty), "{}");
}

TEST(CodexNetworkSettings, Resolution) {
  // These are the values an unset field takes when the stored settings are completed.
  EXPECT_EQ(json::to_text(default_network_settings()),
            R"({"proxy_mode":"auto","proxy_url":"http://127.0.0.1:7897","no_proxy":"127.0.0.1,localhost"})");
  struct ModeCase {
    const char* in;
    const char* out;
  };
  // Trimming and lowering come before the comparison. Whatever is not then "manual" or "disabled"
  // becomes "auto", including unknown words, the empty string and a word with a space inside.
  // U+200B does not count as white space, so it stays in the text and prevents a match.
  for (auto [in, out] : {ModeCase{"manual", "manual"}, ModeCase{"MANUAL", "manual"}, ModeCase{" Manual\t", "manual"},
                         ModeCase{"Disabled", "disabled"}, ModeCase{"system", "auto"}, ModeCase{"none", "auto"},
                         ModeCase{"", "auto"}, ModeCase{"auto", "auto"}, ModeCase{"man ual", "auto"},
                         // Unicode white space is trimmed; only ASCII letters are lowered.
                         ModeCase{"\u3000Manual\u00a0", "manual"}, ModeCase{"\u2028disabled\u0085", "disabled"},
                         ModeCase{"\u200bmanual", "auto"}, ModeCase{"MANU\u00c1L", "auto"}})
    EXPECT_EQ(normalize_codex_proxy_mode(in), out) << in;
  EXPECT_EQ(default_codex_network(CodexNetworkSettings{}), default_network_settings());
  // Completion fills only unset fields. The mode is normalised, but the two empty strings are
  // stored values and must not be replaced by the default address and exclusion list.
  CodexNetworkSettings stored{"Manual ", "", ""};
  EXPECT_EQ(default_codex_network(stored), (CodexNetworkSettings{"manual", "", ""}));
}

TEST(AiProviderConfig, FormsAndErrors) {
  // The four basic fields are written even when unset. The six others appear only when set, so an
  // empty list or map is written but a null one is not.
  constexpr const char* kEmpty = R"({"enabled":null,"endpoint":null,"api_key":null,"model":null})";
  // A repeated field name is an error in one way of reading, but a repeated key inside the
  // `openrouter_routes` map is not: the last one wins, so "only" followed by "prefer" leaves
  // "prefer". A saved profile needs id, model and effort. Three elements are therefore enough for
  // its array form and two are not, and a null tier is dropped on writing. The entry has ten
  // fields, so ten nulls fit and an eleventh does not.
  run_cases<AiProviderConfig>({
      {R"({})", kEmpty},
      {R"([])", kEmpty},
      {R"({"enabled":null,"custom_models":null,"Model":"x","api-key":"k","corrector_timeout_secs":5})", kEmpty},
      {R"({"enabled":false,"api_key":"","model":" m "})",
       R"({"enabled":false,"endpoint":null,"api_key":"","model":" m "})"},
      {R"({"custom_models":[]})", R"({"enabled":null,"endpoint":null,"api_key":null,"model":null,"custom_models":[]})"},
      {R"({"custom_models":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"custom_models":[null]})", "invalid type: null, expected a string"},
      {R"({"custom_models":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"enabled":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"([true,"https://e"])", R"({"enabled":true,"endpoint":"https://e","api_key":null,"model":null})"},
      {R"([true,null,"k"])", R"({"enabled":true,"endpoint":null,"api_key":"k","model":null})"},
      {R"({"openrouter_routes":[]})", "invalid type: sequence, expected a map"},
      {R"({"openrouter_routes":{}})",
       R"({"enabled":null,"endpoint":null,"api_key":null,"model":null,"openrouter_routes":{}})"},
      {R"({"openrouter_routes":{"gpt-5.4-mini":{"mode":"only","provider_tag":"p"}}})",
       R"({"enabled":null,"endpoint":null,"api_key":null,"model":null,"openrouter_routes":{"gpt-5.4-mini":{"mode":"only","provider_tag":"p"}}})"},
      {R"({"openrouter_routes":{"m":{"mode":"only"},"m":{"mode":"prefer"}}})",
       R"({"enabled":null,"endpoint":null,"api_key":null,"model":null,"openrouter_routes":{"m":{"mode":"prefer"}}})"},
      {R"({"openrouter_routes":{"m":null}})", "invalid type: null, expected struct OpenRouterRoutePreference"},
      {R"({"openrouter_routes":{"m":"only"}})",
       "invalid type: string \"only\", expected struct OpenRouterRoutePreference"},
      {R"({"openrouter_routes":{"m":{}}})",
       R"({"enabled":null,"endpoint":null,"api_key":null,"model":null,"openrouter_routes":{"m":{}}})"},
      {R"({"openrouter_routes":{"m":["PREFER ", " p "]}})",
       R"({"enabled":null,"endpoint":null,"api_key":null,"model":null,"openrouter_routes":{"m":{"mode":"PREFER ","provider_tag":" p "}}})"},
      {R"({"local_codex_profiles":[{"id":"a","model":"m"}]})", "missing field `reasoning_effort`"},
      {R"({"local_codex_profiles":[{"model":"m"}]})", "missing field `id`"},
      {R"({"local_codex_profiles":[{"id":"a","model":null,"reasoning_effort":"low"}]})",
       "invalid type: null, expected a string"},
      {R"({"local_codex_profiles":[["a","m"]]})",
       "invalid length 2, expected struct LocalCodexSavedProfile with 4 elements"},
      {R"({"local_codex_profiles":[["a","m","low"]]})",
       R"({"enabled":null,"endpoint":null,"api_key":null,"model":null,"local_codex_profiles":[{"id":"a","model":"m","reasoning_effort":"low"}]})"},
      {R"({"local_codex_profiles":[{"id":"a","model":"m","reasoning_effort":"High","service_tier":null}]})",
       R"({"enabled":null,"endpoint":null,"api_key":null,"model":null,"local_codex_profiles":[{"id":"a","model":"m","reasoning_effort":"High"}]})"},
      {R"({"local_codex_profiles":[null]})", "invalid type: null, expected struct LocalCodexSavedProfile"},
      {R"({"local_codex_profiles":null,"api_version":"v","service_tier":"fast","codex_auth_mode":"managed"})",
       R"({"enabled":null,"endpoint":null,"api_key":null,"model":null,"api_version":"v","service_tier":"fast","codex_auth_mode":"managed"})"},
      {R"({"model":null,"model":"x"})", "duplicate field `model`", kReads},
      {R"([null,null,null,null,null,null,null,null,null,null])", kEmpty},
      {R"([null,null,null,null,null,null,null,null,null,null,null])", "trailing characters",
       "invalid length 11, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct AiProviderConfig"},
  });
}

// The two sections look alike but carry different second fields, a key in one and a model in the
// other.
TEST(MakerProviderSections, FormsAndErrors) {
  // The model is an unknown key for this type, so it is ignored on reading and gone after the next
  // write.
  run_cases<DarovorurevuProviderConfig>({
      {R"({})", R"({"enabled":null,"api_key":null})"},
      {R"([true])", R"({"enabled":true,"api_key":null})"},
      {R"([])", R"({"enabled":null,"api_key":null})"},
      {R"({"enabled":true,"api_key":"k","model":"m"})", R"({"enabled":true,"api_key":"k"})"},
      {R"({"api_key":5})", "invalid type: integer `5`, expected a string"},
      {R"({"enabled":"x"})", "invalid type: string \"x\", expected a boolean"},
      {R"({"api_key":"a","api_key":"a"})", "duplicate field `api_key`", kReads},
      {R"([null,null,null])", "trailing characters", "invalid length 3, expected fewer elements in array"},
      {R"(7)", "invalid type: integer `7`, expected struct DarovorurevuProviderConfig"},
  });
  // Here the roles are reversed: the key is dropped and the model is kept.
  run_cases<DarovorurevuMemberProviderConfig>({
      {R"({"enabled":false})", R"({"enabled":false,"model":null})"},
      {R"({"enabled":true,"api_key":"k","model":"m"})", R"({"enabled":true,"model":"m"})"},
      {R"([true])", R"({"enabled":true,"model":null})"},
      {R"(["x"])", "invalid type: string \"x\", expected a boolean"},
      {R"("s")", "invalid type: string \"s\", expected struct DarovorurevuMemberProviderConfig"},
  });
}

TEST(CustomProvider, FormsAndErrors) {
  // An absent name becomes an empty string and an absent model list an empty list, and both are
  // written. The four fields between them are written as null.
  constexpr const char* kOnlyId =
      R"({"id":"a","name":"","enabled":null,"endpoint":null,"api_key":null,"model":null,"models":[]})";
  // Only the id is required. Name and models may be absent but not null, because they are plain
  // values with a default and not optional ones. {"name":5} reports the wrong type and not the
  // missing id, since absent fields are noticed only after the keys have been read. Duplicate and
  // empty model names survive reading.
  run_cases<CustomProvider>({
      {R"({"id":"a"})", kOnlyId},
      {R"(["a"])", kOnlyId},
      {R"({"id":"a","ID":"b","endpoint":null})", kOnlyId},
      {R"({})", "missing field `id`"},
      {R"({"name":"n"})", "missing field `id`"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string"},
      {R"({"id":null})", "invalid type: null, expected a string"},
      {R"({"id":"a","name":null})", "invalid type: null, expected a string"},
      {R"({"id":"a","models":null})", "invalid type: null, expected a sequence"},
      {R"({"id":"a","models":["m1","m1",""],"reasoning_effort":""})",
       R"({"id":"a","name":"","enabled":null,"endpoint":null,"api_key":null,"model":null,"models":["m1","m1",""],"reasoning_effort":""})"},
      {R"({"id":"a","endpoint":null,"endpoint":"x"})", "duplicate field `endpoint`", kReads},
      {R"([])", "invalid length 0, expected struct CustomProvider with 8 elements"},
      {R"(["a","n",true,"e","k","m",["x"],"low"])",
       R"({"id":"a","name":"n","enabled":true,"endpoint":"e","api_key":"k","model":"m","models":["x"],"reasoning_effort":"low"})"},
      {R"(["a","n",true,"e","k","m",["x"],"low",null])", "trailing characters",
       "invalid length 9, expected fewer elements in array"},
      {R"(null)", "invalid type: null, expected struct CustomProvider"},
  });
}

// Builds the text expected for a table with nothing set. The list must follow the order in which
// the table is written, because the comparison is between texts. `tail` goes in before the closing
// brace and has to bring its own leading comma.
std::string all_null_table(const std::string& tail = "") {
  static const char* keys[] = {"volcengine",    "openai",       "xai",
                               "zhipu",         "deepseek",     "qwen",
                               "kimi",          "minimax",      "minimax_token_plan",
                               "siliconflow",   "mimo",         "mimo_token_plan",
                               "ark_coding",    "stepfun",      "openai_compatible",
                               "openrouter",    "ollama",       "local_codex",
                               "codex_oauth",   "darovorurevu", "darovorurevu_member",
                               "dovize_member", "gemini",       "claude",
                               "azure_openai",  "custom_api",   "lm_studio"};
  std::string out = "{";
  // `out` holds just the opening brace before the first key, so its size is 1 and no comma is
  // added. From the second key on there is one.
  for (const char* k : keys) out += std::string(out.size() > 1 ? "," : "") + "\"" + k + "\":null";
  return out + tail + "}";
}

TEST(AiProviders, FormsAndErrors) {
  const std::string empty = all_null_table();
  std::string openai_only = empty;
  // 13 is the length of the text being replaced: 8 for the quoted key, 1 for the colon and 4 for
  // null. Searching with the opening quote and the null keeps the longer keys that contain the
  // same word from matching.
  openai_only.replace(openai_only.find("\"openai\":null"), 13,
                      R"("openai":{"enabled":null,"endpoint":null,"api_key":null,"model":null})");
  // One null plus 27 from the loop makes 28, one for each provider key and one for the custom
  // list. The bracket stays open so that a row can close it, add a 29th element or replace the
  // last one.
  std::string nulls28 = "[null";
  for (int i = 1; i < 28; ++i) nulls28 += ",null";
  // In the duplicate row, column 23 is the end of the second key: the first pair and its comma
  // take 15 characters, and the quoted key takes 8 more. Unknown keys may repeat without an error.
  // Custom providers that share an id are both kept, in order, so reading does not enforce unique
  // ids.
  run_cases<AiProviders>({
      {R"({})", empty},
      {R"([])", empty},
      {R"({"openai":null})", empty},
      {R"({"OpenAI":{"enabled":true},"open_ai":5})", empty},
      {R"({"openai":null,"openai":null})", "duplicate field `openai` at line 1 column 23", kReads},
      {R"({"zz":1,"zz":2})", empty},
      {R"([null,{}])", openai_only},
      {R"({"openai":{}})", openai_only},
      {nulls28 + "]", empty},
      {nulls28 + ",null]", "trailing characters", "invalid length 29, expected fewer elements in array"},
      {R"({"custom_providers":[]})", all_null_table(R"(,"custom_providers":[])")},
      {R"({"custom_providers":null})", empty},
      {R"({"custom_providers":{}})", "invalid type: map, expected a sequence"},
      {R"({"custom_providers":[null]})", "invalid type: null, expected struct CustomProvider"},
      {R"({"custom_providers":[{"id":"custom_provider_1"},{"id":"custom_provider_1","name":"again"}]})",
       all_null_table(
           R"(,"custom_providers":[{"id":"custom_provider_1","name":"","enabled":null,"endpoint":null,"api_key":null,"model":null,"models":[]},)"
           R"({"id":"custom_provider_1","name":"again","enabled":null,"endpoint":null,"api_key":null,"model":null,"models":[]}])")},
      {R"(5)", "invalid type: integer `5`, expected struct AiProviders"},
      {R"("t")", "invalid type: string \"t\", expected struct AiProviders"},
      {R"({"openai":"x"})", "invalid type: string \"x\", expected struct AiProviderConfig"},
      {R"({"claude":true})", "invalid type: boolean `true`, expected struct AiProviderConfig"},
      {R"({"darovorurevu":1})", "invalid type: integer `1`, expected struct DarovorurevuProviderConfig"},
      {R"({"dovize_member":"s"})", "invalid type: string \"s\", expected struct DarovorurevuMemberProviderConfig"},
  });
  // 28 elements whose last is a list of custom providers.
  auto full = json::from_text<AiProviders>(nulls28.substr(0, nulls28.size() - 4) + R"([{"id":"c"}]])");
  // Cutting four characters removes the last null but leaves the comma before it, so the list
  // becomes element 28 and the array is closed after it.
  ASSERT_TRUE(full.ok()) << full.error();
  ASSERT_TRUE(full->custom_providers.has_value());
  EXPECT_EQ(full->custom_providers->at(0).id, "c");
  // The two member keys hold independent sections.
  auto both = json::from_text<AiProviders>(R"({"darovorurevu_member":{"model":"a"},"dovize_member":{"model":"b"}})");
  ASSERT_TRUE(both.ok());
  // Both keys use the same section type, so a mix-up between them would compile. Different models
  // in the two entries make it visible.
  EXPECT_EQ(both->darovorurevu_member->model, "a");
  EXPECT_EQ(both->dovize_member->model, "b");
}

// Checks the table that fills the gaps in a stored one. A changed value here reaches users who
// left that field unset.
TEST(AiProviders, DefaultTable) {
  AiProviders d = default_ai_providers();
  json::Value v = json::to_value(d);
  EXPECT_EQ(v.size(), 27u);
  // An unset custom list is left out, while the two entries without a default are present as null.
  EXPECT_FALSE(v.contains("custom_providers"));
  EXPECT_TRUE(v["azure_openai"].is_null());
  EXPECT_TRUE(v["custom_api"].is_null());
  // This default model is an empty string and not null, unlike the three entries checked below. It
  // counts as set, so the merge does not treat it as a gap.
  EXPECT_EQ(v["lm_studio"]["model"], "");
  EXPECT_EQ(v["lm_studio"]["endpoint"], "http://localhost:1234/v1");
  EXPECT_EQ(v["ollama"]["endpoint"], "http://localhost:11434");
  for (const char* k : {"openai_compatible", "openrouter", "ollama"}) EXPECT_TRUE(v[k]["model"].is_null()) << k;
  // Both entries start switched off explicitly, where the other entries compared here leave the
  // switch unset.
  for (const char* k : {"local_codex", "codex_oauth"}) {
    EXPECT_EQ(
        v[k],
        json::Value::parse(
            R"({"enabled":false,"endpoint":null,"api_key":null,"model":"gpt-5.5:low","service_tier":"priority"})"))
        << k;
  }
  EXPECT_EQ(v["openai"],
            json::Value::parse(
                R"({"enabled":null,"endpoint":"https://api.openai.com/v1","api_key":null,"model":"gpt-5.4-mini"})"));
  // The token plan shares its default address with the plain entry, which is what the replacement
  // of its retired address relies on.
  EXPECT_EQ(v["minimax_token_plan"]["endpoint"], v["minimax"]["endpoint"]);
  EXPECT_EQ(v["darovorurevu"], json::Value::parse(R"({"enabled":null,"api_key":null})"));
  EXPECT_EQ(v["dovize_member"], json::Value::parse(R"({"enabled":null,"model":null})"));
  std::string text = json::to_text(d);
  // Comparing the start and the end of the text pins the order of the keys, which a comparison of
  // trees need not notice.
  EXPECT_TRUE(
      text.starts_with(R"({"volcengine":{"enabled":null,"endpoint":"https://ark.cn-beijing.volces.com/api/v3")"));
  EXPECT_TRUE(text.ends_with(
      R"("azure_openai":null,"custom_api":null,"lm_studio":{"enabled":null,"endpoint":"http://localhost:1234/v1","api_key":null,"model":""}})"));
  // Written and read back in every pair of forms: the same table, absent entries included.
  EXPECT_EQ(*json::from_text<AiProviders>(json::to_text(d, json::Style::kPretty)), d);
  EXPECT_EQ(*json::from_value<AiProviders>(v), d);
  // Every default vendor address is HTTPS without a trailing slash, apart from the two local servers.
  for (auto& [key, entry] : v.items()) {
    // Entries that are null and sections without an address field have nothing to check. They must
    // be skipped before the conversion to a string below.
    if (!entry.is_object() || !entry.contains("endpoint") || entry["endpoint"].is_null()) continue;
    std::string e = entry["endpoint"];
    // `back()` needs a non-empty string, so this also relies on no default address being empty.
    EXPECT_NE(e.back(), '/') << key;
    if (key != "ollama" && key != "lm_studio") {
      EXPECT_TRUE(e.starts_with("https://")) << key;
    }
  }
  EXPECT_EQ(std::string(provider_endpoints::kMiniMaxInternational).size(), 25u);
}

TEST(MemoryLearningSettings, FormsAndErrors) {
  // Only the switch and the scope are written when unset. The array form has ten positions, of
  // which the sixth to ninth are accepted with whatever they hold and then dropped, so
  // `recall_homepage_visible` is the tenth. That is why an object, a number, a string and a nested
  // list pass there. Removing these places would shift the last field in arrays already stored.
  run_cases<MemoryLearningSettings>({
      {R"({})", R"({"veziz_avovaz_enabled":null,"capture_scope":null})"},
      {R"([])", R"({"veziz_avovaz_enabled":null,"capture_scope":null})"},
      {R"({"veziz_avovaz_enabled":null,"Capture_Scope":"all_apps","x":[{}]})",
       R"({"veziz_avovaz_enabled":null,"capture_scope":null})"},
      {R"({"veziz_avovaz_enabled":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"capture_scope":"","enabled_apps":["", "custom:x","custom:x"]})",
       R"({"veziz_avovaz_enabled":null,"capture_scope":"","enabled_apps":["","custom:x","custom:x"]})"},
      {R"({"enabled_apps":[null]})", "invalid type: null, expected a string"},
      {R"([true,true,"wechat"])",
       R"({"veziz_avovaz_enabled":true,"veziz_avovaz_confirmed":true,"capture_scope":"wechat"})"},
      {R"([true,true,"wechat",["dingtalk"],[],null,null,null,null,false])",
       R"({"veziz_avovaz_enabled":true,"veziz_avovaz_confirmed":true,"capture_scope":"wechat","enabled_apps":["dingtalk"],"custom_apps":[],"recall_homepage_visible":false})"},
      {R"([null,null,null,null,null,{"x":[1]},5,"s",[[[]]],true])",
       R"({"veziz_avovaz_enabled":null,"capture_scope":null,"recall_homepage_visible":true})"},
      {R"([null,null,null,null,null,null,null,null,null,null,null])", "trailing characters",
       "invalid length 11, expected fewer elements in array"},
      {R"({"recall_homepage_visible":true,"custom_apps":[{"id":"a","label":"A"}],"enabled_apps":["custom:a"],)"
       R"("capture_scope":"all_apps","veziz_avovaz_confirmed":false,"veziz_avovaz_enabled":true})",
       R"({"veziz_avovaz_enabled":true,"veziz_avovaz_confirmed":false,"capture_scope":"all_apps","enabled_apps":["custom:a"],)"
       R"("custom_apps":[{"id":"a","label":"A"}],"recall_homepage_visible":true})"},
      {R"({"custom_apps":[null]})", "invalid type: null, expected struct MemoryLearningCustomApp"},
      {R"({"capture_scope":null,"capture_scope":"x"})", "duplicate field `capture_scope`", kReads},
      {R"("s")", "invalid type: string \"s\", expected struct MemoryLearningSettings"},
      {R"(3)", "invalid type: integer `3`, expected struct MemoryLearningSettings"},
  });
}

TEST(MemoryLearningCustomApp, FormsAndErrors) {
  // Both id and label must be present, but each may be empty. The other eight fields are optional,
  // so ["a","A"] is complete, while one element is too few and eleven are too many. The message
  // names all ten elements even though two are enough.
  run_cases<MemoryLearningCustomApp>({
      {R"({"id":"a","label":"A"})", R"({"id":"a","label":"A"})"},
      {R"({"label":"A","id":"a","app_name":null})", R"({"id":"a","label":"A"})"},
      {R"({})", "missing field `id`"},
      {R"({"id":"a"})", "missing field `label`"},
      {R"({"id":"a","label":null})", "invalid type: null, expected a string"},
      {R"({"id":"a","label":"A","bundle_id":5})", "invalid type: integer `5`, expected a string"},
      {R"([])", "invalid length 0, expected struct MemoryLearningCustomApp with 10 elements"},
      {R"(["a"])", "invalid length 1, expected struct MemoryLearningCustomApp with 10 elements"},
      {R"(["a","A"])", R"({"id":"a","label":"A"})"},
      {R"(["","",null,"b","/p","E.exe","u","f","full","C:\\Apps\\"])",
       R"({"id":"","label":"","bundle_id":"b","executable_path":"/p","executable_basename":"E.exe","app_user_model_id":"u",)"
       R"("package_family_name":"f","package_full_name":"full","install_location":"C:\\Apps\\"})"},
      {R"(["a","A",null,null,null,null,null,null,null,null,null])", "trailing characters",
       "invalid length 11, expected fewer elements in array"},
      {R"(null)", "invalid type: null, expected struct MemoryLearningCustomApp"},
  });
}

TEST(MemoryLearningSettings, DefaultAndCompletion) {
  // The list of custom apps is set but empty, so it is written as [], and the visibility switch is
  // left out because it has no default.
  EXPECT_EQ(
      json::to_text(default_memory_learning_settings()),
      R"({"veziz_avovaz_enabled":false,"veziz_avovaz_confirmed":false,"capture_scope":"wechat","enabled_apps":["wechat"],"custom_apps":[]})");
  // Completing an empty record must give the same values as the default, so the two cannot drift
  // apart.
  EXPECT_EQ(default_learning_app_lists(MemoryLearningSettings{}), default_memory_learning_settings());
  struct ScopeCase {
    const char* scope;
    std::vector<std::string> apps;
  };
  // The scope only decides the list of apps. "all_apps" gives four and "communication_apps" three,
  // while an unknown or differently capitalised scope falls back to one. The scope text itself is
  // kept as stored, even when it is not recognised.
  for (const auto& c : {ScopeCase{"all_apps", {"wechat", "wecom", "feishu", "dingtalk"}},
                        ScopeCase{"communication_apps", {"wechat", "wecom", "feishu"}},
                        ScopeCase{"All_apps", {"wechat"}}, ScopeCase{"", {"wechat"}}}) {
    MemoryLearningSettings s;
    s.capture_scope = c.scope;
    auto done = default_learning_app_lists(s);
    EXPECT_EQ(done.enabled_apps, c.apps) << c.scope;
    EXPECT_EQ(done.capture_scope, c.scope);
  }
  MemoryLearningSettings kept;
  kept.capture_scope = "communication_apps";
  // An empty list is a stored choice. Completion must not refill it from the scope, which would
  // give three apps here.
  kept.enabled_apps = std::vector<std::string>{};
  kept.recall_homepage_visible = false;
  auto done = default_learning_app_lists(kept);
  EXPECT_TRUE(done.enabled_apps->empty());
  EXPECT_EQ(done.recall_homepage_visible, false);
  EXPECT_EQ(done.veziz_avovaz_enabled, false);
  // The visibility stays unset after completion, and the check for active capture then treats it
  // as visible.
  EXPECT_FALSE(default_learning_app_lists(MemoryLearningSettings{}).recall_homepage_visible.has_value());
}

}  // namespace
}  // namespace dovize::config

namespace dovize::config {
namespace {

// The executable has no default argument, so a row must say outright when there is none. That
// matters because most of the identifiers are compared with the executable path.
FocusInfo foreground(std::string name, std::optional<std::string> exe,
                     std::optional<std::string> bundle = std::nullopt) {
  FocusInfo f;
  f.app_name = std::move(name);
  f.app_executable = std::move(exe);
  f.app_bundle_id = std::move(bundle);
  return f;
}

TEST(MemoryLearningCustomApp, MatchingTheForegroundApplication) {
  // Starts with an id and a label only and lets the row set the identifier under test, so a match
  // cannot come from another field.
  auto app = [](auto set) {
    MemoryLearningCustomApp a{"id", "Label"};
    set(a);
    return a;
  };
  struct MatchCase {
    const char* what;
    MemoryLearningCustomApp app;
    FocusInfo fg;
    bool matches;
  };
  // Comparisons trim the stored value and ignore case, also for accented letters. A folder matches
  // itself and what lies below it: "/opt/Tool/" covers "/opt/tool/bin" but not "/opt/toolbox/bin",
  // where the name goes on without a separator. Both kinds of slash are accepted. A value that is
  // blank, or a folder of separators only, matches nothing, since an empty text would otherwise be
  // found in any path.
  const std::vector<MatchCase> cases = {
      {"basename with spaces and capitals", app([](auto& a) { a.executable_basename = "  App.EXE "; }),
       foreground("x", "/opt/Tools/app.exe"), true},
      {"basename after a backslash", app([](auto& a) { a.executable_basename = "app.exe"; }),
       foreground("x", "C:\\Tools\\APP.exe"), true},
      {"basename of a path without separators", app([](auto& a) { a.executable_basename = "app"; }),
       foreground("x", "APP"), true},
      {"basename differs", app([](auto& a) { a.executable_basename = "app"; }), foreground("x", "/opt/apps"), false},
      {"install folder: direct child", app([](auto& a) { a.install_location = " /opt/Tool/ "; }),
       foreground("x", "/opt/tool/bin"), true},
      {"install folder: deeper", app([](auto& a) { a.install_location = "C:\\Apps\\Tool\\\\"; }),
       foreground("x", "c:\\apps\\tool\\sub\\t.exe"), true},
      {"install folder: the folder itself", app([](auto& a) { a.install_location = "/opt/tool"; }),
       foreground("x", "/opt/tool"), true},
      {"install folder: sibling with the same prefix", app([](auto& a) { a.install_location = "/opt/tool/"; }),
       foreground("x", "/opt/toolbox/bin"), false},
      {"install folder of separators only", app([](auto& a) { a.install_location = "//"; }),
       foreground("x", "/opt/tool"), false},
      {"package family anywhere in the path", app([](auto& a) { a.package_family_name = "Vendor.App_abc"; }),
       foreground("x", "/x/vendor.app_abc123/y"), true},
      {"empty package name", app([](auto& a) { a.package_full_name = " "; }), foreground("x", "/x"), false},
      {"full path", app([](auto& a) { a.executable_path = "/Opt/App"; }), foreground("x", "/opt/app"), true},
      {"no executable: only bundle and name count", app([](auto& a) {
         // The basename equals the application name on purpose. Without an executable path it must
         // not be compared with the name instead.
         a.executable_basename = "app";
         a.install_location = "/";
       }),
       foreground("app", std::nullopt), false},
      {"application name", app([](auto& a) { a.app_name = " WeChat "; }), foreground("wechat", std::nullopt), true},
      {"bundle id", app([](auto& a) { a.bundle_id = "Com.Example"; }), foreground("x", std::nullopt, "com.example"),
       true},
      {"label and user model id take no part", app([](auto& a) { a.app_user_model_id = "x"; }),
       foreground("Label", "/Label"), false},
      {"non-ASCII case", app([](auto& a) { a.app_name = "ÉDITEUR"; }), foreground("Éditeur", std::nullopt), true},
  };
  for (const auto& c : cases) EXPECT_EQ(custom_app_matches(c.app, c.fg), c.matches) << c.what;
}

TEST(MemoryLearningSettings, CustomReferencesTakeTheFirstEntry) {
  MemoryLearningSettings s;
  // With no list stored at all, the lookup gives null and does not fail, so callers have to test
  // the result.
  EXPECT_EQ(resolve_custom_app(s, "custom:a"), nullptr);
  // The ids are not unique, and the order decides: "custom:a" gives the first of the two. An empty
  // id is an ordinary one, so the bare prefix finds the third entry.
  s.custom_apps = std::vector<MemoryLearningCustomApp>{{"a", "first"}, {"a", "second"}, {"", "empty"}};
  ASSERT_NE(resolve_custom_app(s, "custom:a"), nullptr);
  EXPECT_EQ(resolve_custom_app(s, "custom:a")->label, "first");
  EXPECT_EQ(resolve_custom_app(s, "custom:")->label, "empty");
  EXPECT_EQ(resolve_custom_app(s, "custom:b"), nullptr);
  // The prefix is compared with case, and a name without it is a built-in app and not a reference,
  // so both give null.
  EXPECT_EQ(resolve_custom_app(s, "Custom:a"), nullptr);
  EXPECT_EQ(resolve_custom_app(s, "wechat"), nullptr);
}

TEST(MemoryLearningSettings, CaptureRunsOnlyWhenSwitchedOnConfirmedAndVisible) {
  // `section` tells whether a settings record exists at all. Without one the function is given a
  // null pointer.
  struct Case {
    bool section;
    std::optional<bool> enabled, confirmed, visible;
    bool active;
  };
  // The unset values are not treated alike. The main switch and the confirmation must both be
  // stored as true, so leaving either unset keeps capture off. The visibility blocks capture only
  // when it is stored as false, which is why the last row is active.
  for (auto c : std::vector<Case>{{false, true, true, true, false},
                                  {true, std::nullopt, true, true, false},
                                  {true, false, true, true, false},
                                  {true, true, std::nullopt, true, false},  // an unset confirmation is no consent
                                  {true, true, false, true, false},
                                  {true, true, true, false, false},
                                  {true, true, true, true, true},
                                  {true, true, true, std::nullopt, true}}) {
    MemoryLearningSettings s;
    s.veziz_avovaz_enabled = c.enabled;
    s.veziz_avovaz_confirmed = c.confirmed;
    s.recall_homepage_visible = c.visible;
    // A missing section must give false even though the other three values in that row are true.
    EXPECT_EQ(is_capture_active(c.section ? &s : nullptr), c.active)
        << c.section << c.enabled.value_or(2) << c.confirmed.value_or(2) << c.visible.value_or(2);
  }
}

}  // namespace
}  // namespace dovize::config
