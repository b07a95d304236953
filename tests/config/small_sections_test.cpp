// The small settings records (auth, chat, ui, network, mouse trigger,
// dictionary entries): every accepted form, the written forms and the error
// texts, from JSON text and from a value tree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/auth_state.hpp"
#include "config/dictionary_entry.hpp"
#include "config/interface_settings.hpp"
#include "config/mouse_trigger.hpp"
#include "config/network_settings.hpp"
#include "config/section_cases.hpp"

namespace dovize::config {
namespace {

using testing::Case;
using testing::kReads;
using testing::run_cases;

// An array is read by position and unknown keys are skipped. An absent or null `user` is written
// as null, not left out, so `{}` becomes `{"user":null}`. An empty array under `user` is still a
// profile, with three null members, and not a signed-out state.
TEST(AuthState, FormsAndErrors) {
  // A wrong scalar is reported at its last character: in `{"user":"x"}` the string fills columns 9
  // to 11 and the error says 11. A wrong array or object is reported one column before its opening
  // bracket, so `["x"]` opening at column 24 gives 23. A repeated key gives the closing quote of
  // its second name, and a surplus array element gives its own first character. Any change to how
  // the reader consumes input moves these numbers.
  run_cases<AuthState>({
      {R"({})", R"({"user":null})"},
      {R"({"user":null,"other":[1,{"x":2}]})", R"({"user":null})"},
      {R"({"user":{"id":"u1"}})", R"({"user":{"id":"u1","displayName":null,"avatarUrl":null}})"},
      {R"({"user":{"id":"u1","displayName":"Ann","avatarUrl":"https://a/b.png","extra":true}})",
       R"({"user":{"id":"u1","displayName":"Ann","avatarUrl":"https://a/b.png"}})"},
      {R"({"user":[]})", R"({"user":{"id":null,"displayName":null,"avatarUrl":null}})"},
      {R"({"user":["a","b"]})", R"({"user":{"id":"a","displayName":"b","avatarUrl":null}})"},
      {R"([{"id":"a"}])", R"({"user":{"id":"a","displayName":null,"avatarUrl":null}})"},
      {R"([])", R"({"user":null})"},
      {R"({"user":["a","b","c","d"]})", "trailing characters at line 1 column 22",
       "invalid length 4, expected fewer elements in array"},
      {R"([null,null])", "trailing characters at line 1 column 7",
       "invalid length 2, expected fewer elements in array"},
      {R"({"user":"x"})", "invalid type: string \"x\", expected struct UserProfile at line 1 column 11"},
      {R"({"user":5})", "invalid type: integer `5`, expected struct UserProfile at line 1 column 9"},
      {R"({"user":{"displayName":5}})", "invalid type: integer `5`, expected a string at line 1 column 24"},
      {R"({"user":{"displayName":["x"]}})", "invalid type: sequence, expected a string at line 1 column 23"},
      {R"({"user":null,"user":null})", "duplicate field `user` at line 1 column 19", kReads},
      {R"({"user":{"id":"a","id":"b"}})", "duplicate field `id` at line 1 column 22", kReads},
      {R"("signed-in")", "invalid type: string \"signed-in\", expected struct AuthState at line 1 column 11"},
      {R"(null)", "invalid type: null, expected struct AuthState at line 1 column 4"},
      // nlohmann skips a byte-order mark itself; the tree then reads.
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1", kReads},
      {R"({}x)", "trailing characters at line 1 column 3"},
      {R"({} )", R"({"user":null})"},
      {R"({"user":)", "EOF while parsing a value at line 1 column 8"},
  });
  // A section that may be absent: null is "no section".
  auto none = json::from_text<std::optional<AuthState>>("null");
  // Only the optional form accepts null; the same text read as a plain AuthState is an error, as
  // the `null` case above shows. The read has to succeed before the next line may look into the
  // result.
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST(AuthState, PrettyForm) {
  AuthState signed_out;
  EXPECT_EQ(json::to_text(signed_out, json::Style::kPretty), "{\n  \"user\": null\n}");
  // One member is missing and another is an empty string. The two must stay apart when written:
  // null for the first, `""` for the second.
  AuthState a{UserProfile{"u1", std::nullopt, std::string("")}};
  EXPECT_EQ(json::to_text(a, json::Style::kPretty),
            "{\n  \"user\": {\n    \"id\": \"u1\",\n    \"displayName\": null,\n    \"avatarUrl\": \"\"\n  }\n}");
  // The text writer keeps the record's own member order, id first, while the tree sorts its keys,
  // so the dump starts with avatarUrl. The two outputs agree as trees, not as strings.
  EXPECT_EQ(json::to_value(a).dump(), R"({"user":{"avatarUrl":"","displayName":null,"id":"u1"}})");
}

// Here an absent optional member is left out of the written text, unlike AuthState's `user`, which
// is written as null.
TEST(InterfaceSections, FormsAndErrors) {
  // Null counts as absent, so it does not survive a rewrite. A repeated key is refused even when
  // both values are equal, because the name alone decides: the second name ends at column 49.
  // Neither 1 nor "true" is converted to a boolean.
  run_cases<UiState>({
      {R"({})", R"({})"},
      {R"({"demo_hint_dismissed":null})", R"({})"},
      {R"({"demo_hint_dismissed":true})", R"({"demo_hint_dismissed":true})"},
      {R"([true])", R"({"demo_hint_dismissed":true})"},
      {R"([])", R"({})"},
      {R"([true,false])", "trailing characters at line 1 column 7",
       "invalid length 2, expected fewer elements in array"},
      {R"({"demo_hint_dismissed":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 29"},
      {R"({"demo_hint_dismissed":1})", "invalid type: integer `1`, expected a boolean at line 1 column 24"},
      {R"(5)", "invalid type: integer `5`, expected struct UiState at line 1 column 1"},
      {R"({"demo_hint_dismissed":true,"demo_hint_dismissed":true})",
       "duplicate field `demo_hint_dismissed` at line 1 column 49", kReads},
  });
  // Key names match by exact case: `Sidebar_Visible` is an unknown key, so its value is dropped
  // without an error. In `[[]]` the inner array opens at column 2 and is reported one column
  // earlier, at 1.
  run_cases<ChatSettings>({
      {R"({"sidebar_visible":false,"theme":"x"})", R"({"sidebar_visible":false})"},
      {R"({"Sidebar_Visible":false})", R"({})"},
      {R"({"sidebar_visible":"false"})", "invalid type: string \"false\", expected a boolean at line 1 column 26"},
      {R"({"sidebar_visible":0.5})", "invalid type: floating point `0.5`, expected a boolean at line 1 column 22"},
      {R"([[]])", "invalid type: sequence, expected a boolean at line 1 column 1"},
      {R"(false)", "invalid type: boolean `false`, expected struct ChatSettings at line 1 column 5"},
  });
  // With no member to write, the pretty form stays on one line, without a line break between the
  // braces.
  EXPECT_EQ(json::to_text(UiState{}, json::Style::kPretty), "{}");
}

TEST(NetworkSettings, FormsAndErrors) {
  run_cases<NetworkSettings>({
      {R"({})", R"({})"},
      {R"({"proxy_mode":"manual"})", R"({"proxy_mode":"manual"})"},
      {R"({"proxy_url":"","proxy_mode":"system"})", R"({"proxy_mode":"system","proxy_url":""})"},
      {R"({"proxy_mode":" Manual ","proxy_url":null})", R"({"proxy_mode":" Manual "})"},
      {R"(["manual"])", R"({"proxy_mode":"manual"})"},
      {R"(["manual","socks5://h:1",null])", "trailing characters at line 1 column 26",
       "invalid length 3, expected fewer elements in array"},
      {R"({"proxy_mode":"auto","proxy_mode":"none"})", "duplicate field `proxy_mode` at line 1 column 33", kReads},
      {R"({"proxy_mode":true})", "invalid type: boolean `true`, expected a string at line 1 column 18"},
      {R"({"proxy_url":{}})", "invalid type: map, expected a string at line 1 column 13"},
      {R"("auto")", "invalid type: string \"auto\", expected struct NetworkSettings at line 1 column 6"},
      {"{\n  \"proxy_mode\": \"auto\",\n  \"proxy_url\": 8080\n}",
       "invalid type: integer `8080`, expected a string at line 3 column 19"},
  });
  // With the first member absent, the second must be written without a leading comma or blank
  // line.
  NetworkSettings n{std::nullopt, std::string("http://p:3128")};
  EXPECT_EQ(json::to_text(n, json::Style::kPretty), "{\n  \"proxy_url\": \"http://p:3128\"\n}");
}

// `enabled` is read and type-checked but not written back, so `{"enabled":true}` comes out with
// the two buttons alone. The round trip in run_cases compares written texts, which is why the
// dropped member does not fail it. Missing buttons are written as null.
TEST(MouseTrigger, FormsAndErrors) {
  // A button is either a bare name or an object with that name as its single key and null as its
  // value. For other shapes the text reader says only "expected value" while the tree names the
  // shape, so these cases spell out both errors. The array form needs both buttons: `[]` and
  // `[null]` each report length 1, since the first element may be missing and the second is the
  // first one required.
  run_cases<MouseTriggerConfig>({
      {R"({"recording_button":"middle","freemode_button":"button4"})",
       R"({"recording_button":"middle","freemode_button":"button4"})"},
      {R"({"enabled":true})", R"({"recording_button":null,"freemode_button":null})"},
      {R"({"freemode_button":"button5","recording_button":"left","button":3})",
       R"({"recording_button":"left","freemode_button":"button5"})"},
      {R"({"recording_button":{"right":null}})", R"({"recording_button":"right","freemode_button":null})"},
      {R"([null,"left","right"])", R"({"recording_button":"left","freemode_button":"right"})"},
      {R"([true,null,null])", R"({"recording_button":null,"freemode_button":null})"},
      {R"({"recording_button":"Middle"})",
       "unknown variant `Middle`, expected one of `left`, `right`, `middle`, `button4`, `button5` at line 1 column 28"},
      {R"({"recording_button":{"Right":null}})",
       "unknown variant `Right`, expected one of `left`, `right`, `middle`, `button4`, `button5` at line 1 column 28"},
      {R"({"recording_button":{"right":{}}})", "invalid type: map, expected unit at line 1 column 29"},
      {R"({"recording_button":{"right":1}})", "invalid type: integer `1`, expected unit at line 1 column 30"},
      {R"({"recording_button":{}})", "expected value at line 1 column 22",
       "invalid value: map, expected map with a single key"},
      {R"({"recording_button":{"right":null,"left":null}})", "expected value at line 1 column 33",
       "invalid value: map, expected map with a single key"},
      {R"({"recording_button":2})", "expected value at line 1 column 21",
       "invalid type: integer `2`, expected string or map"},
      {R"({"recording_button":["left"]})", "expected value at line 1 column 21",
       "invalid type: sequence, expected string or map"},
      {R"({"enabled":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 17"},
      {R"({"enabled":true,"enabled":false})", "duplicate field `enabled` at line 1 column 25", kReads},
      {R"([])", "invalid length 1, expected struct MouseTriggerConfig with 3 elements at line 1 column 2"},
      {R"([null])", "invalid length 1, expected struct MouseTriggerConfig with 3 elements at line 1 column 6"},
      {R"([null,"left"])", "invalid length 2, expected struct MouseTriggerConfig with 3 elements at line 1 column 13"},
      {R"([null,"left","right","middle"])", "trailing characters at line 1 column 22",
       "invalid length 4, expected fewer elements in array"},
      {R"("left")", "invalid type: string \"left\", expected struct MouseTriggerConfig at line 1 column 6"},
  });
  // The matcher sees only the name, so its error carries no position. Names are compared whole,
  // without trimming: "left " with a trailing space is unknown.
  EXPECT_EQ(mouse_button_matcher("button4").value(), MouseButton::kButton4);
  EXPECT_EQ(mouse_button_matcher("left ").error(),
            "unknown variant `left `, expected one of `left`, `right`, `middle`, `button4`, `button5`");
  json::Value inner = json::Value::object();
  // A null pointer means that the name came without a value, as in the bare string form. A value
  // that is present is checked, and an empty object does not pass as unit.
  EXPECT_EQ(mouse_button_variant("right", nullptr).value(), MouseButton::kRight);
  EXPECT_EQ(mouse_button_variant("right", &inner).error(), "invalid type: map, expected unit");
  EXPECT_EQ(mouse_button_to_json(MouseButton::kMiddle), json::Value("middle"));
  // `freemode_button` is absent here and still reads, because only the array form insists on its
  // elements.
  auto cfg = mouse_trigger_dispatch(json::Value::parse(R"({"enabled":false,"recording_button":"left"})"));
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->enabled, false);
  // The record holds `enabled` as false, yet the written tree omits it; the keys come out sorted,
  // freemode_button first.
  EXPECT_EQ(mouse_trigger_config_to_json(*cfg).dump(), R"({"freemode_button":null,"recording_button":"left"})");
}

// `id` and `term` are required, and null does not stand in for them: it is a wrong type, not a
// missing field. The other two members are left out when null but kept when empty.
TEST(DictionaryEntry, FormsAndErrors) {
  // A missing field is noticed at the closing brace, column 12 in `{"term":"t"}`, and `id` is
  // named first when both are missing. The array form needs all four elements, so `["1","t"]`
  // fails although `["1","t",null,null]` gives the same record as the two-member object.
  run_cases<DictionaryEntry>({
      {R"({"id":"1","term":"k8s"})", R"({"id":"1","term":"k8s"})"},
      {R"({"term":"t","id":"1","replacement":null,"note":"n","x":[1]})", R"({"id":"1","term":"t","note":"n"})"},
      {R"({"id":"1","term":"t","replacement":""})", R"({"id":"1","term":"t","replacement":""})"},
      {R"(["1","t",null,null])", R"({"id":"1","term":"t"})"},
      {R"(["1","t","r","n"])", R"({"id":"1","term":"t","replacement":"r","note":"n"})"},
      {R"({"term":"t"})", "missing field `id` at line 1 column 12"},
      {R"({})", "missing field `id` at line 1 column 2"},
      {R"({"id":"1"})", "missing field `term` at line 1 column 10"},
      {R"({"id":null,"term":"t"})", "invalid type: null, expected a string at line 1 column 10"},
      {R"({"id":7,"term":"t"})", "invalid type: integer `7`, expected a string at line 1 column 7"},
      {R"({"id":"1","term":"a","term":"b"})", "duplicate field `term` at line 1 column 27", kReads},
      {R"(["1","t","r"])", "invalid length 3, expected struct DictionaryEntry with 4 elements at line 1 column 13"},
      {R"(["1","t"])", "invalid length 2, expected struct DictionaryEntry with 4 elements at line 1 column 9"},
      {R"(["1","t",null,null,null])", "trailing characters at line 1 column 20",
       "invalid length 5, expected fewer elements in array"},
      {R"("k8s")", "invalid type: string \"k8s\", expected struct DictionaryEntry at line 1 column 5"},
  });
}

TEST(DictionaryEntry, Lists) {
  // Both entries carry the id "1": the list reader keeps duplicates and their order and leaves
  // uniqueness to its callers.
  auto list = dictionary_entries_from_text(R"([{"id":"1","term":"a"},{"id":"1","term":"b","note":"n"}])");
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].term, "b");
  // Without a style argument the list is written in the pretty form; the compact form has to be
  // asked for.
  EXPECT_EQ(dictionary_entries_to_text(*list),
            "[\n  {\n    \"id\": \"1\",\n    \"term\": \"a\"\n  },\n  {\n    \"id\": \"1\",\n    \"term\": \"b\",\n"
            "    \"note\": \"n\"\n  }\n]");
  EXPECT_EQ(dictionary_entries_to_text(*list, json::Style::kCompact),
            R"([{"id":"1","term":"a"},{"id":"1","term":"b","note":"n"}])");
  EXPECT_EQ(dictionary_entries_to_text({}), "[]");
  // One bad entry fails the whole list, though the entries around it are good. The column is that
  // of the second entry's closing brace, 33.
  EXPECT_EQ(dictionary_entries_from_text(R"([{"id":"1","term":"a"},{"id":"2"},{"id":"3","term":"c"}])").error(),
            "missing field `term` at line 1 column 33");
  // A tree has no positions, so the same kind of error ends after its text.
  EXPECT_EQ(dictionary_entries_from_value(json::Value::parse(R"([{"id":"1","term":"a"},{"id":2,"term":"b"}])")).error(),
            "invalid type: integer `2`, expected a string");
  // The object opens at column 1 and is reported one column before it, which gives column 0.
  EXPECT_EQ(dictionary_entries_from_text(R"({"id":"1","term":"a"})").error(),
            "invalid type: map, expected a sequence at line 1 column 0");
}

// The depths lie on both sides of the limit for nesting that is read, where 127 open levels pass
// and one more fails. Skipped values must not use up that allowance.
TEST(SmallSections, NestingUnderUnknownKeysIsNotCounted) {
  auto arrays = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  for (int n : {126, 127, 128, 2000}) {
    SCOPED_TRACE(n);
    // The deep value stands once at the top level, before `user`, and once inside the profile, so
    // skipping is checked in the outer and in the nested record. Reading `id` afterwards shows
    // that the known members around it are still found.
    auto a = json::from_text<AuthState>(R"({"x":)" + arrays(n) + R"(,"user":{"id":"u","y":)" + arrays(n) + "}}");
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ(a->user->id, "u");
  }
  // A known key still has to hold its own kind, however deep the value.
  EXPECT_EQ(json::from_text<AuthState>(R"({"user":)" + arrays(200) + "}").error(),
            "invalid type: sequence, expected a string at line 1 column 9");
}

}  // namespace
}  // namespace dovize::config
