// The whole settings document: golden default file, the fixture table in
// text and value mode, the hotkey block, legacy flat keys, trigger sources.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "config/trigger_source.hpp"
#include "support/file_text.hpp"

namespace dovize::config {
namespace {

// Reads one golden or input text by its file name. The root comes from DOVIZE_SOURCE_DIR, and
// without that variable the current directory is used, so the tests then have to be started from
// the source root. The check is an EXPECT because ASSERT macros need a void function; a missing
// file is reported by name and the read is still attempted.
std::string fixture(const std::string& name) {
  const char* root = std::getenv("DOVIZE_SOURCE_DIR");
  const std::filesystem::path path = std::string(root ? root : ".") + "/tests/fixtures/config/" + name;
  EXPECT_TRUE(std::filesystem::is_regular_file(path)) << name;
  return dovize::testing::read_file_text(path);
}

// Gives n opening brackets followed by n closing ones, so arrays(2) is "[[]]" and the text is 2n
// characters long. The nesting rows below derive their columns from that length.
std::string arrays(int n) { return std::string(n, '[') + std::string(n, ']'); }

// Swaps the first occurrence of `from` only; later ones stay. If `from` is not in the text, a test
// failure naming it is recorded and the text comes back unchanged, so an expected value built on a
// renamed or reordered member can't go stale unnoticed.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Pins the default settings from three sides: the exact bytes of the pretty text, which keys are
// left out as opposed to written as null, and the round trip through the reader. A new or changed
// default needs the golden file updated along with it.
TEST(AppConfig, DefaultDocumentEqualsTheGoldenFile) {
  AppConfig c = default_app_config();
  // Compares whole texts, so key order, indentation and the ending of the file count as much as
  // the values.
  EXPECT_EQ(app_config_to_pretty_json(c), fixture("default_config.json"));
  std::string text = app_config_to_json(c);
  json::Value tree = app_config_to_value(c);
  // These keys have to be missing altogether. A null is not enough, which sets them apart from
  // `mouse_trigger`, `auth` and `test_plan` below, where the null itself is expected in the text.
  for (const char* absent : {"preserve_clipboard", "chat", "ui", "network", "corrector_provider"})
    EXPECT_FALSE(tree.contains(absent)) << absent;
  EXPECT_EQ(text.find("corrector_"), std::string::npos);
  EXPECT_NE(text.find("\"mouse_trigger\":null"), std::string::npos);
  EXPECT_NE(text.find("\"auth\":null"), std::string::npos);
  EXPECT_NE(text.find("\"test_plan\":null"), std::string::npos);
  EXPECT_NE(text.find(R"("unified_hotkey":{"keys":["RAlt"],"block_keys":true})"), std::string::npos);
  // An ASSERT, since the lines after it dereference the optional and would have undefined
  // behaviour on an absent value.
  ASSERT_TRUE(c.text_normalization_rules.has_value());
  // The three checks fix the shape of the default rules without spelling them out: 27 bytes with a
  // single line break, so two lines. The first line's arrow starts at byte 16 and is followed by a
  // space and the break (bytes 16 to 19), which leaves an empty replacement and puts the second
  // rule at byte 20, 7 bytes long. The sizes are in bytes, not in visible characters.
  EXPECT_EQ(c.text_normalization_rules->size(), 27u);
  EXPECT_EQ(std::count(c.text_normalization_rules->begin(), c.text_normalization_rules->end(), '\n'), 1);
  EXPECT_EQ(c.text_normalization_rules->find("=> \n"), 16u);
  // Fresh and independent on every call; the default reads back unchanged.
  AppConfig other = default_app_config();
  // Changes a list nested inside an optional member, so state shared between two default documents
  // would show up in `c` or in the next call.
  other.hotkey.unified_hotkey->keys.push_back(HotkeyKey::Space);
  EXPECT_NE(other, c);
  EXPECT_EQ(default_app_config(), c);
  auto back = app_config_from_str(fixture("default_config.json"));
  ASSERT_TRUE(back.ok()) << back.error();
  // Writes the document that was read and compares it with its source, so a value lost or altered
  // by the reader shows up here even where no single field is checked.
  EXPECT_EQ(app_config_to_pretty_json(*back), fixture("default_config.json"));
  EXPECT_EQ(back->legacy, LegacyAiFields{});  // the file carries no legacy key
}

// One row feeds the same text to both readers. `result` holds either the written document or the
// error, and which of the two is meant follows from the text itself. An empty `value_result`
// leaves out the value-mode half, for texts that can't be parsed into a tree.
struct DocCase {
  std::string name;
  std::string text;
  std::string result;        // golden compact text after reading, or the text error
  std::string value_result;  // "=" : the same as `result` without its position
};

// Runs each row through the text reader and, where a tree can be built, through the value reader.
// The two are expected to agree except where a tree has lost something the text still shows:
// positions, repeated keys, a byte-order mark or the nesting limit. Those rows carry a second
// expected value.
TEST(AppConfig, FixtureTableInTextAndValueMode) {
  // What reading "{}" writes back, in compact form. The successful rows are derived from it by
  // swapping one member, so it has to match the writer's output byte for byte; a new setting that
  // is written for an empty document changes this file and not the rows.
  const std::string empty = fixture("read_of_empty_object.json");
  // Columns count from 1 and point at the last character taken in. In {"theme":"a","theme":"b"}
  // the second key ends at column 20, so a duplicate is refused at its key, before its value is
  // read. In {"hotkey":1,"theme":2} the earlier fault is in the hotkey block, yet the one of
  // `theme` at column 21 is reported, because block values are interpreted only after the root
  // keys. With arrays under `recording_hotkey` the prefix takes 20 characters: 126 arrays end at
  // 20 + 252 = 272, while the 127th opening bracket stands at 20 + 127 = 147.
  const std::vector<DocCase> cases = {
      {"empty object", "{}", empty, "="},
      {"surrounding white space", " \n\t{ }\r\n", empty, "="},
      {"byte-order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1", empty},
      {"duplicate root key", R"({"theme":"a","theme":"b"})", "duplicate field `theme` at line 1 column 20",
       replaced(empty, R"("theme":null)", R"("theme":"b")")},
      {"duplicate root key after null", R"({"ai":null,"ai":{}})", "duplicate field `ai` at line 1 column 15",
       replaced(empty, R"("ai":null)",
                R"("ai":{"correction":null,"providers":null,"input_assistant":null,"chat":null,)"
                R"("memory_learning":null,"codex_network":null,"personal_preference":null,)"
                R"("personal_preference_enabled":null})")},
      {"config_version -1", R"({"config_version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 20",
       "="},
      {"config_version -0", R"({"config_version":-0})", empty, "="},
      {"lone surrogate escape", R"({"theme":"x\udc00y"})", "lone leading surrogate in hex escape at line 1 column 12",
       ""},
      {"config_version max", R"({"config_version":4294967295})",
       replaced(empty, R"("config_version":0)", R"("config_version":4294967295)"), "="},
      {"config_version too big", R"({"config_version":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 28", "="},
      {"config_version float", R"({"config_version":3.0})",
       "invalid type: floating point `3.0`, expected u32 at line 1 column 21", "="},
      {"config_version null", R"({"config_version":null})", "invalid type: null, expected u32 at line 1 column 22",
       "="},
      {"injection_mode null", R"({"injection_mode":null})", "invalid type: null, expected a string at line 1 column 22",
       "="},
      {"asr null", R"({"asr":null})", "invalid type: null, expected struct AsrConfig at line 1 column 11", "="},
      {"asr string", R"({"asr":"local"})",
       "invalid type: string \"local\", expected struct AsrConfig at line 1 column 14", "="},
      {"ai number", R"({"ai":1})", "invalid type: integer `1`, expected struct AiConfig at line 1 column 7", "="},
      {"hotkey null", R"({"hotkey":null})", "invalid type: null, expected a string at line 1 column 14", "="},
      {"unified_hotkey null", R"({"unified_hotkey":null})", empty, "="},
      {"boolean as text", R"({"silent_start":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 22", "="},
      {"root array", "[]", "invalid type: sequence, expected struct AppConfig at line 1 column 0", "="},
      {"root string", R"("x")", "invalid type: string \"x\", expected struct AppConfig at line 1 column 3", "="},
      {"root null", "null", "invalid type: null, expected struct AppConfig at line 1 column 4", "="},
      {"empty text", "", "EOF while parsing a value at line 1 column 0", ""},
      {"trailing characters", "{}x", "trailing characters at line 1 column 3", ""},
      {"cut off", R"({"theme":"dark")", "EOF while parsing an object at line 1 column 15", ""},
      {"126 arrays under an unknown key", R"({"unknown":)" + arrays(126) + "}", empty, "="},
      {"127 arrays under an unknown key", R"({"unknown":)" + arrays(127) + "}", empty, "="},
      {"128 arrays under an unknown key", R"({"unknown":)" + arrays(128) + "}", empty, "="},
      // A flattened key's value is read over whole, so its nesting counts
      // (with the root object) before the block reads it: 126 arrays are
      // read and then refused as a key name, the 127th level is one too many.
      // A value tree has no nesting limit of its own.
      {"126 arrays under a known key", R"({"recording_hotkey":)" + arrays(126) + "}",
       "invalid type: sequence, expected string or map at line 1 column 272", "="},
      {"127 arrays under a known key", R"({"recording_hotkey":)" + arrays(127) + "}",
       "recursion limit exceeded at line 1 column 147", "invalid type: sequence, expected string or map"},
      {"128 arrays under a known key", R"({"recording_hotkey":)" + arrays(128) + "}",
       "recursion limit exceeded at line 1 column 147", "invalid type: sequence, expected string or map"},
      {"enumeration as a one-key map", R"({"short_press_action":{"VoiceAssistant":null}})",
       replaced(empty, R"("short_press_action":null)", R"("short_press_action":"VoiceAssistant")"), "="},
      {"enumeration as a one-key map with {}", R"({"long_press_action":{"None":{}}})",
       replaced(empty, R"("long_press_action":null)", R"("long_press_action":"None")"), "="},
      {"enumeration map with a value", R"({"short_press_action":{"VoiceAssistant":1}})",
       "invalid type: integer `1`, expected unit at line 1 column 42", "="},
      {"enumeration as an empty map", R"({"short_press_action":{}})",
       "invalid value: map, expected map with a single key at line 1 column 24", "="},
      {"enumeration as a number", R"({"short_press_action":3})",
       "invalid type: integer `3`, expected string or map at line 1 column 23", "="},
      {"enumeration in lower case", R"({"long_press_action":"voiceinput"})",
       "unknown variant `voiceinput`, expected one of `VoiceInput`, `VoiceAssistant`, `None` at line 1 column 33", "="},
      {"block fault after a root fault", R"({"hotkey":1,"theme":2})",
       "invalid type: integer `2`, expected a string at line 1 column 21", "="},
      {"duplicate block key", R"({"esc_cancel_enabled":true,"esc_cancel_enabled":null})",
       "duplicate field `esc_cancel_enabled` at line 1 column 47",
       replaced(empty, R"("esc_cancel_enabled":null)", R"("esc_cancel_enabled":null)")},
      // A flattened block's value is read as it stands in the text: repeated
      // members are not merged (a value tree holds one of them).
      {"repeated member in a block's record", R"({"unified_hotkey":{"keys":["RAlt"],"keys":["LAlt"]}})",
       "duplicate field `keys` at line 1 column 51",
       replaced(empty, R"("unified_hotkey":null)", R"("unified_hotkey":{"keys":["LAlt"],"block_keys":true})")},
      {"repeated variant in a block's enumeration", R"({"short_press_action":{"VoiceInput":null,"VoiceInput":null}})",
       "invalid value: map, expected map with a single key at line 1 column 59",
       replaced(empty, R"("short_press_action":null)", R"("short_press_action":"VoiceInput")")},
      {"two variants in a block's enumeration", R"({"short_press_action":{"VoiceInput":null,"None":null}})",
       "invalid value: map, expected map with a single key at line 1 column 53", "="},
      {"syntax fault inside a block's value", R"({"unified_hotkey":{"keys":[}})", "expected value at line 1 column 28",
       ""},
      {"repeated key in a block's map keeps the last", R"({"enabled_providers":{"a":true,"a":false}})", empty, "="},
      {"block key in other case", R"({"Hotkey":"x"})", empty, "="},
      {"preserve_clipboard null", R"({"preserve_clipboard":null})", empty, "="},
      {"preserve_clipboard kept", R"({"preserve_clipboard":false})",
       replaced(empty, R"("enable_logging":null,)", R"("enable_logging":null,"preserve_clipboard":false,)"), "="},
      {"line break in the rules", R"({"text_normalization_rules":"a => b\nc => d"})",
       replaced(empty, R"("text_normalization_rules":null)", R"("text_normalization_rules":"a => b\nc => d")"), "="},
      {"sections", R"({"chat":{},"ui":{"demo_hint_dismissed":null},"network":{"proxy_mode":"none"},"auth":{}})",
       replaced(replaced(empty, R"("auth":null})",
                         R"("chat":{},"auth":{"user":null},"ui":{},"network":{"proxy_mode":"none"}})"),
                "", ""),
       "="},
      {"unknown keys of asr are dropped", R"({"asr":{"zeta":1,"provider":"x","alpha":[2.50,{"b":null}]}})",
       replaced(empty, R"("asr":{"provider":"local")", R"("asr":{"provider":"x")"), "="},
  };
  for (const auto& c : cases) {
    // Adds the row's name to each failure message inside the loop body; the checks share their
    // source lines, so without it the failing row could not be told.
    SCOPED_TRACE(c.name);
    auto t = app_config_from_str(c.text);
    // Success and failure are folded into one string, so a row that expects an error also fails
    // when the text is accepted, and the message shows what was written instead.
    EXPECT_EQ(t.ok() ? app_config_to_json(*t) : t.error(), c.result);
    if (c.value_result.empty()) continue;  // not a JSON text: no value tree
    // The last argument turns exceptions off: a text that doesn't parse gives a discarded value,
    // which the next line catches. For repeated keys the tree keeps the last one, hence the rows
    // where the text is refused but the value is read.
    auto tree = json::Value::parse(c.text, nullptr, false);
    // Ends the whole test and not just this row, so the rows after a failing one are not run.
    ASSERT_FALSE(tree.is_discarded());
    auto v = app_config_from_value(tree);
    std::string got = v.ok() ? app_config_to_json(*v) : v.error();
    if (c.value_result == "=") {
      auto at = c.result.rfind(" at line ");
      EXPECT_EQ(got, at == std::string::npos ? c.result : c.result.substr(0, at));
    } else if (c.value_result == "!") {
      EXPECT_TRUE(v.ok());  // a value tree holds its keys sorted; order is the tree's
    } else {
      EXPECT_EQ(got, c.value_result);
    }
  }
}

// Checks the tree form of the document: members that are null still count as keys, while an unset
// `preserve_clipboard` adds none.
TEST(AppConfig, ValueTreeHoldsTheWrittenKeys) {
  AppConfig c = default_app_config();
  json::Value v = app_config_to_value(c);
  // Changes whenever a key is added to or taken out of the written document, so the number and its
  // breakdown have to be kept in step with both the root and the hotkey block.
  EXPECT_EQ(v.size(), 33u);  // 21 root keys written + 12 block keys
  EXPECT_FALSE(v.contains("preserve_clipboard"));
  EXPECT_TRUE(v.at("auth").is_null());
  // Hands the tree over, so `v` must not be looked at from here on; the comparisons below go back
  // to `c`.
  auto back = app_config_from_value(std::move(v));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->hotkey, c.hotkey);
  EXPECT_EQ(back->theme, c.theme);
}

// Covers the accepted spellings of a key combination, the errors for malformed ones, and the name
// lookups of the hotkey types. Only the hotkey part of the document is compared, so other settings
// can change without touching these expectations.
TEST(HotkeyBlock, CombinationForms) {
  // Wraps one member in a root object and returns the written hotkey block, or the error text. The
  // added brace is column 1, which all columns expected below include.
  auto read = [](const std::string& member) {
    auto r = app_config_from_str("{" + member + "}");
    return r.ok() ? json::to_text(r->hotkey) : r.error();
  };
  // Builds the expected block around one `unified_hotkey` value. It lists all 12 keys in writing
  // order with the values that an otherwise empty document gives: "Alt+Space" for `hotkey` and
  // null for the rest.
  auto block = [](const std::string& unified) {
    return R"({"hotkey":"Alt+Space","recording_hotkey":null,"freemode_hotkey":null,"macos_recording_key":null,)"
           R"("windows_recording_key":null,"macos_freemode_key":null,"windows_freemode_key":null,)"
           R"("unified_hotkey_mode":null,"unified_hotkey":)" +
           unified + R"(,"short_press_action":null,"long_press_action":null,"esc_cancel_enabled":null})";
  };
  EXPECT_EQ(read(R"("unified_hotkey":{"keys":["LCtrl","Space"]})"),
            block(R"({"keys":["LCtrl","Space"],"block_keys":true})"));
  // A combination may also be written as an array, by position: first the keys, then `block_keys`.
  // With one element the second falls back to true, as it does in the object form.
  EXPECT_EQ(read(R"("unified_hotkey":[["RAlt"]])"), block(R"({"keys":["RAlt"],"block_keys":true})"));
  EXPECT_EQ(read(R"("unified_hotkey":[["RAlt"],false])"), block(R"({"keys":["RAlt"],"block_keys":false})"));
  // An empty key list is accepted and kept, and a member the record doesn't know is ignored. Only
  // a missing `keys` is an error, as shown further down.
  EXPECT_EQ(read(R"("unified_hotkey":{"keys":[],"x":1})"), block(R"({"keys":[],"block_keys":true})"));
  // The array form needs at least the key list. The value takes up columns 19 and 20, and the
  // error is placed at its closing bracket.
  EXPECT_EQ(read(R"("unified_hotkey":[])"),
            "invalid length 0, expected struct HotkeyCombo with 2 elements at line 1 column 20");
  // A third element is refused and not ignored, unlike an unknown member of the object form. The
  // value starts at column 19 and is 11 characters long, which gives column 29.
  EXPECT_EQ(read(R"("unified_hotkey":[[],true,1])"),
            "invalid length 3, expected fewer elements in array at line 1 column 29");
  EXPECT_EQ(read(R"("unified_hotkey":{"block_keys":true})"), "missing field `keys` at line 1 column 37");
  std::string lctrl = read(R"("recording_hotkey":{"keys":["lctrl"]})");
  // A search for the last match at or before position 0 is a test for a prefix. Only the start and
  // the end of the message are compared, so the long list of key names between them is not
  // repeated here. Names are matched with their case, so "lctrl" is not "LCtrl".
  EXPECT_EQ(lctrl.rfind("unknown variant `lctrl`, expected one of `LCtrl`, `RCtrl`, ", 0), 0u) << lctrl;
  // Column 38 is the closing brace of the block's value. The wrong name itself ends at column 36:
  // the value has been taken in whole before its content is interpreted, so its own place is no
  // longer known.
  EXPECT_NE(lctrl.find("`Backtick` at line 1 column 38"), std::string::npos) << lctrl;
  EXPECT_EQ(read(R"("hotkey":"Ctrl+K","macos_freemode_key":"Fn","unified_hotkey_mode":"LongPressRecord")"),
            replaced(replaced(replaced(block("null"), "\"Alt+Space\"", "\"Ctrl+K\""), R"("macos_freemode_key":null)",
                              R"("macos_freemode_key":"Fn")"),
                     R"("unified_hotkey_mode":null)", R"("unified_hotkey_mode":"LongPressRecord")"));
  // The result is the key's place in the block, counted from 0 in writing order, so the 12 keys
  // give 0 to 11. A name that doesn't match exactly, such as "Hotkey", gives 12, one past the
  // last.
  EXPECT_EQ(hotkey_config_field_matcher("esc_cancel_enabled"), 11u);
  EXPECT_EQ(hotkey_config_field_matcher("hotkey"), 0u);
  EXPECT_EQ(hotkey_config_field_matcher("Hotkey"), 12u);
  EXPECT_EQ(unified_record_mode_matcher("LongPressRecord").value(), UnifiedRecordMode::LongPressRecord);
  EXPECT_EQ(unified_record_mode_matcher("longPressRecord").error(),
            "unknown variant `longPressRecord`, expected one of `ShortPressRecord`, `LongPressRecord`");
  EXPECT_EQ(press_action_matcher("None").value(), PressAction::None);
  EXPECT_EQ(stored_name(HotkeyKey::Backtick), "Backtick");
  EXPECT_EQ(hotkey_key_from_stored_name("Num7").value(), HotkeyKey::Num7);
  EXPECT_EQ(display_name(PressAction::VoiceAssistant), "VoiceAssistant");
}

// One row of the table of flat keys: the name as it stands in the document, and a letter that
// selects the wrong value tried on it.
struct LegacyKey {
  const char* key;
  char type;  // b boolean, s text, U u64, u u32, f f64, l list of texts, m map of booleans
};
// The key names are written out by hand and not taken from the code under test, so a misspelt
// field name shows up as an error that doesn't occur. A new flat key needs a row here with the
// letter of its type.
const LegacyKey kLegacyKeys[] = {{"enable_ai_correction", 'b'},
                                 {"enable_ai_correction_presshold", 'b'},
                                 {"enable_ai_correction_toggle", 'b'},
                                 {"corrector_provider", 's'},
                                 {"corrector_volcengine_endpoint", 's'},
                                 {"corrector_volcengine_model", 's'},
                                 {"corrector_volcengine_api_key", 's'},
                                 {"corrector_openai_endpoint", 's'},
                                 {"corrector_openai_model", 's'},
                                 {"corrector_openai_api_key", 's'},
                                 {"corrector_zhipu_endpoint", 's'},
                                 {"corrector_zhipu_model", 's'},
                                 {"corrector_zhipu_api_key", 's'},
                                 {"corrector_deepseek_endpoint", 's'},
                                 {"corrector_deepseek_model", 's'},
                                 {"corrector_deepseek_api_key", 's'},
                                 {"corrector_qwen_endpoint", 's'},
                                 {"corrector_qwen_model", 's'},
                                 {"corrector_qwen_api_key", 's'},
                                 {"corrector_ollama_endpoint", 's'},
                                 {"corrector_ollama_model", 's'},
                                 {"corrector_use_function_call", 'b'},
                                 {"corrector_ollama_use_tools", 'b'},
                                 {"corrector_kimi_endpoint", 's'},
                                 {"corrector_kimi_model", 's'},
                                 {"corrector_kimi_api_key", 's'},
                                 {"corrector_minimax_endpoint", 's'},
                                 {"corrector_minimax_model", 's'},
                                 {"corrector_minimax_api_key", 's'},
                                 {"corrector_openai_compatible_endpoint", 's'},
                                 {"corrector_openai_compatible_model", 's'},
                                 {"corrector_openai_compatible_api_key", 's'},
                                 {"corrector_darovorurevu_api_key", 's'},
                                 {"corrector_timeout_secs", 'U'},
                                 {"corrector_system_prompt", 's'},
                                 {"corrector_system_prompt_text", 's'},
                                 {"corrector_user_prompt", 's'},
                                 {"corrector_temperature", 'f'},
                                 {"corrector_max_output_tokens", 'u'},
                                 {"ai_chat_system_prompt", 's'},
                                 {"ai_chat_use_dictionary", 'b'},
                                 {"text_normalization_enabled", 'b'},
                                 {"text_normalization_rules", 's'},
                                 {"enabled_providers", 'm'},
                                 {"custom_models_darovorurevu", 'l'},
                                 {"custom_models_volcengine", 'l'},
                                 {"custom_models_openai", 'l'},
                                 {"custom_models_zhipu", 'l'},
                                 {"custom_models_deepseek", 'l'},
                                 {"custom_models_qwen", 'l'},
                                 {"custom_models_kimi", 'l'},
                                 {"custom_models_minimax", 'l'},
                                 {"custom_models_openai_compatible", 'l'},
                                 {"custom_models_ollama", 'l'},
                                 {"hidden_preset_models_darovorurevu", 'l'},
                                 {"hidden_preset_models_volcengine", 'l'},
                                 {"hidden_preset_models_openai", 'l'},
                                 {"hidden_preset_models_zhipu", 'l'},
                                 {"hidden_preset_models_deepseek", 'l'},
                                 {"hidden_preset_models_qwen", 'l'},
                                 {"hidden_preset_models_kimi", 'l'},
                                 {"hidden_preset_models_minimax", 'l'},
                                 {"hidden_preset_models_openai_compatible", 'l'},
                                 {"hidden_preset_models_ollama", 'l'},
                                 {"text_normalization_pattern", 's'},
                                 {"text_normalization_replacement", 's'},
                                 {"corrector_api_endpoint", 's'},
                                 {"corrector_api_model", 's'},
                                 {"corrector_api_key", 's'}};

// Puts a value of the wrong type under each flat key and expects the same message from both
// readers, with a position only from the text. An unknown key would be skipped without an error,
// so the refusal also proves that the key is recognised.
TEST(LegacyBlock, EveryKeyRefusesAWrongType) {
  // Stops at once if the table and the declared number of fields differ, since a field without a
  // row would otherwise go untested.
  ASSERT_EQ(std::size(kLegacyKeys), kLegacyAiFieldCount);
  for (const auto& k : kLegacyKeys) {
    SCOPED_TRACE(k.key);
    // Keys starting with "text_normalization_" are let through without a match, because some of
    // them are taken by the root document instead; the test of edge values shows this for
    // `text_normalization_enabled`.
    EXPECT_TRUE(legacy_ai_field_matcher(k.key) || std::string(k.key).rfind("text_normalization_", 0) == 0);
    std::string value, message;
    // There is no default branch: an unlisted letter leaves `value` and `message` empty, the
    // document then isn't valid JSON, and the comparison below fails.
    switch (k.type) {
      case 'b':
        value = R"("true")";
        message = "invalid type: string \"true\", expected a boolean";
        break;
      case 's':
        value = "5";
        message = "invalid type: integer `5`, expected a string";
        break;
      case 'U':
        // A whole number of the wrong range, not of the wrong type, which is why the message
        // begins with "invalid value" here.
        value = "-1";
        message = "invalid value: integer `-1`, expected u64";
        break;
      case 'u':
        // This is 2^32, one more than the largest 32-bit value, 4294967295.
        value = "4294967296";
        message = "invalid value: integer `4294967296`, expected u32";
        break;
      case 'f':
        // Has to be a text: an integer would not do as a wrong value, because it is accepted for
        // this type and widened to 1.0.
        value = R"("1")";
        message = "invalid type: string \"1\", expected f64";
        break;
      case 'l':
        // The first element is valid, so the error proves that the elements are checked one by one
        // and not just the first.
        value = R"(["a",1])";
        message = "invalid type: integer `1`, expected a string";
        break;
      case 'm':
        // A null is refused as a map's value, although null in place of the whole map is accepted,
        // as the last check of the loop shows.
        value = R"({"a":null})";
        message = "invalid type: null, expected a boolean";
        break;
    }
    std::string doc = std::string(R"({"theme":"dark",")") + k.key + "\":" + value + "}";
    // The key under test is the last member, so the expected position is the character just before
    // the root's closing brace. For {"theme":"dark","corrector_api_key":5} the size is 38 and the
    // column 37. This holds because the document is a single line of ASCII, where bytes and
    // columns are the same.
    std::size_t column = doc.size() - 1;
    auto t = app_config_from_str(doc);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error(), message + " at line 1 column " + std::to_string(column));
    // This form of parse throws on a syntax error, which is fine for these documents: only their
    // types are wrong.
    auto v = app_config_from_value(json::Value::parse(doc));
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error(), message);
    // null is never an error
    EXPECT_TRUE(app_config_from_str(std::string("{\"") + k.key + "\":null}").ok());
  }
}

// Values at the borders of what the flat keys accept, and the difference between a field that is
// absent and one that holds zero or nothing.
TEST(LegacyBlock, EdgeValues) {
  auto read = [](const std::string& doc) { return app_config_from_str(doc); };
  // Zero has to arrive as a present value. An absent field would not compare equal to 0, so code
  // that takes zero for "not set" fails here.
  EXPECT_EQ(read(R"({"corrector_timeout_secs":0})")->legacy.corrector_timeout_secs, 0u);
  EXPECT_FALSE(read(R"({"corrector_timeout_secs":2.5})").ok());
  EXPECT_EQ(read(R"({"corrector_max_output_tokens":4294967295})")->legacy.corrector_max_output_tokens, 4294967295u);
  EXPECT_EQ(read(R"({"corrector_temperature":1})")->legacy.corrector_temperature, 1.0);
  // An empty list is kept as a present, empty value; an absent optional would not be equal to it.
  EXPECT_EQ(read(R"({"custom_models_openai":[]})")->legacy.custom_models_openai, std::vector<std::string>{});
  EXPECT_TRUE(read(R"({"enabled_providers":{}})")->legacy.enabled_providers->empty());
  // Repeats inside a map are merged and the last one wins, while a repeated field is an error, as
  // the next check shows. There the first null counts as an occurrence too, and column 47 is the
  // end of the second key.
  EXPECT_EQ(read(R"({"enabled_providers":{"a":true,"a":false}})")->legacy.enabled_providers->at("a"), false);
  EXPECT_EQ(read(R"({"corrector_provider":null,"corrector_provider":"x"})").error(),
            "duplicate field `corrector_provider` at line 1 column 47");
  // Keys are matched with their case, so this one is unknown and gets skipped; its number is not
  // even checked against the text type.
  EXPECT_FALSE(read(R"({"Corrector_provider":5})")->legacy.corrector_provider.has_value());
  // The root document and the flat block both have a field of this name. The root takes the value
  // and the block's own field stays empty, so code that looks for it in `legacy` would find
  // nothing.
  auto root_owned = read(R"({"text_normalization_enabled":true})");
  EXPECT_EQ(root_owned->text_normalization_enabled, true);
  EXPECT_FALSE(root_owned->legacy.text_normalization_enabled.has_value());
}

// Flat keys are read into `legacy` so that later code can use them, but none of the three writers
// puts them back. Whatever has to survive a save must therefore be moved to other fields first.
TEST(LegacyBlock, FlatDocumentKeepsValuesInMemoryOnly) {
  const std::string v1 = R"({
  "hotkey": "Ctrl+Shift+Space",
  "enable_ai_correction": true,
  "corrector_provider": "openai",
  "corrector_openai_endpoint": "https://api.example.com/v1",
  "corrector_openai_model": "gpt-x",
  "corrector_openai_api_key": "sk-secret",
  "corrector_timeout_secs": 20,
  "corrector_temperature": 0.25,
  "corrector_max_output_tokens": 2048,
  "enabled_providers": {"openai": true, "qwen": false},
  "custom_models_openai": ["m1", "m1", "m0"],
  "hidden_preset_models_qwen": [],
  "text_normalization_pattern": "um",
  "text_normalization_replacement": "",
  "corrector_api_key": "old"
})";
  auto r = app_config_from_str(v1);
  ASSERT_TRUE(r.ok()) << r.error();
  // Refers into `r`, so the result has to stay alive and unmoved while `l` is in use.
  const LegacyAiFields& l = r->legacy;
  EXPECT_EQ(l.enable_ai_correction, true);
  EXPECT_EQ(l.corrector_provider, "openai");
  EXPECT_EQ(l.corrector_openai_api_key, "sk-secret");
  EXPECT_EQ(l.corrector_timeout_secs, 20u);
  EXPECT_EQ(l.corrector_temperature, 0.25);
  EXPECT_EQ(l.corrector_max_output_tokens, 2048u);
  EXPECT_EQ(l.enabled_providers->at("qwen"), false);
  // Order and repeats are kept as written: the reader neither sorts the list nor drops the second
  // "m1".
  EXPECT_EQ(l.custom_models_openai, (std::vector<std::string>{"m1", "m1", "m0"}));
  EXPECT_EQ(l.text_normalization_pattern, "um");
  EXPECT_EQ(l.corrector_api_key, "old");
  // The document names no version and reads as 0, the same as an empty object does.
  EXPECT_EQ(r->config_version, 0u);
  EXPECT_EQ(r->hotkey.hotkey, "Ctrl+Shift+Space");
  // Goes through the compact text, the pretty text and the dumped tree, as each writer could let a
  // key slip through by itself.
  for (const std::string& out :
       {app_config_to_json(*r), app_config_to_pretty_json(*r), app_config_to_value(*r).dump()}) {
    EXPECT_EQ(out.find("corrector"), std::string::npos);
    EXPECT_EQ(out.find("enabled_providers"), std::string::npos);
    EXPECT_EQ(out.find("custom_models"), std::string::npos);
    // Looks for the value and not the key, so it would also find the API key written under some
    // other name.
    EXPECT_EQ(out.find("sk-secret"), std::string::npos);
  }
}

// Covers the three questions asked about a trigger source: whether it belongs to the assistant,
// whether a request is too short, and whether the member correction applies. The answers build on
// each other, since the last two depend on the first.
TEST(TriggerSource, Tests) {
  struct AssistantCase {
    const char* source;
    bool assistant;
  };
  // The name has to match exactly, so a capital letter or a trailing space gives false. The ending
  // "_assistant" is not the rule either: `keyboard_freemode_presshold` counts as an assistant
  // source without it.
  for (auto c : std::vector<AssistantCase>{{"keyboard_presshold", false},
                                           {"keyboard_toggle", false},
                                           {"keyboard_presshold_assistant", true},
                                           {"keyboard_toggle_assistant", true},
                                           {"keyboard_freemode_presshold", true},
                                           {"mouse_presshold", false},
                                           {"mouse_toggle", false},
                                           {"mouse_presshold_assistant", true},
                                           {"mouse_toggle_assistant", true},
                                           {"Mouse_toggle_assistant", false},
                                           {"mouse_toggle_assistant ", false},
                                           {"", false}}) {
    EXPECT_EQ(is_assistant_trigger(c.source), c.assistant) << c.source;
  }

  // The members after `source` are passed on in this order. The two flags stand side by side in
  // the call, so swapping them would still compile.
  struct ShortCase {
    const char* source;
    std::size_t chars;
    bool audio, zero;
    float secs;
    bool expected;
  };
  // NaN makes ordinary comparisons false. It tells a test such as secs <= 1 from its seeming equal
  // !(secs > 1), which would let NaN through.
  const float nan = std::nanf("");
  // A request is short when the source is an assistant one, there is at most 1 character (0 and 1
  // pass, 2 doesn't) and `audio` is set. The duration matters only if `zero` is set: then 1.0
  // still passes, 1.5 and NaN don't. With `zero` unset even NaN gives true, because the duration
  // isn't consulted.
  for (auto c : std::vector<ShortCase>{{"keyboard_toggle_assistant", 1, true, false, 5.0f, true},
                                       {"keyboard_toggle_assistant", 2, true, false, 5.0f, false},
                                       {"keyboard_toggle_assistant", 1, false, false, 5.0f, false},
                                       {"mouse_presshold_assistant", 0, true, true, 1.0f, true},
                                       {"mouse_presshold_assistant", 0, true, true, 1.5f, false},
                                       {"mouse_presshold_assistant", 0, true, true, nan, false},
                                       {"mouse_presshold_assistant", 0, true, false, nan, true},
                                       {"keyboard_presshold", 0, true, false, 0.5f, false},
                                       {"keyboard_presshold", 1, true, true, 0.1f, false}}) {
    EXPECT_EQ(is_short_assistant_request(c.source, c.chars, c.audio, c.zero, c.secs), c.expected)
        << c.source << " " << c.chars << " " << c.audio << c.zero << " " << c.secs;
  }

  struct MemberCase {
    std::string doc;
    const char* source;
    bool expected;
  };
  // The two halves that both have to name the member provider. The rows below combine them or
  // replace one, so that a single condition differs at a time.
  const std::string member_asr = R"("asr":{"provider":"dovize_member"})";
  const std::string member_ai = R"("ai":{"correction":{"provider":"dovize_member"}})";
  // True needs both providers to match exactly, a source that isn't an assistant one, and a
  // correction that isn't switched off. The correction's own `enabled` comes first, so true beats
  // a flat `enable_ai_correction` of false and the reverse. If it is null or absent the flat key
  // decides, and with neither present the answer is true. Without a correction section the answer
  // is false, whatever the flat key says.
  const std::vector<MemberCase> member_cases = {
      {"{" + member_asr + "," + member_ai + "}", "keyboard_presshold", true},
      {"{" + member_asr + "," + member_ai + "}", "keyboard_toggle_assistant", false},
      {"{" + member_asr + "," + member_ai + "}", "keyboard_freemode_presshold", false},
      {"{" + member_asr +
           R"(,"ai":{"correction":{"provider":"dovize_member","enabled":false}},"enable_ai_correction":true})",
       "mouse_toggle", false},
      {"{" + member_asr +
           R"(,"ai":{"correction":{"provider":"dovize_member","enabled":null}},"enable_ai_correction":false})",
       "mouse_toggle", false},
      {"{" + member_asr + R"(,"ai":{"correction":{"provider":"dovize_member"}},"enable_ai_correction":true})",
       "mouse_toggle", true},
      {"{" + member_asr +
           R"(,"ai":{"correction":{"provider":"dovize_member","enabled":true}},"enable_ai_correction":false})",
       "mouse_toggle", true},
      {R"({"asr":{"provider":"local"},)" + member_ai + "}", "keyboard_presshold", false},
      {"{" + member_asr + R"(,"ai":{"correction":{"provider":"openai"}}})", "keyboard_presshold", false},
      {"{" + member_asr + R"(,"ai":{"correction":null},"enable_ai_correction":true})", "keyboard_presshold", false},
      {"{" + member_asr + R"(,"enable_ai_correction":true})", "keyboard_presshold", false},
      {"{" + member_asr + R"(,"ai":{"correction":{"provider":"Dovize_member"}}})", "keyboard_presshold", false},
  };
  for (const auto& c : member_cases) {
    SCOPED_TRACE(c.doc);
    auto cfg = app_config_from_str(c.doc);
    // Must come before the dereference below. The rows are meant to be valid documents, so a read
    // error here is a mistake in the row or the reader, not an answer.
    ASSERT_TRUE(cfg.ok()) << cfg.error();
    EXPECT_EQ(uses_member_correction(*cfg, c.source), c.expected) << c.source;
  }
  // The length of "dovize_member", the id the rows above spell out by hand.
  EXPECT_EQ(kMemberProviderId.size(), 13u);
}

}  // namespace
}  // namespace dovize::config
