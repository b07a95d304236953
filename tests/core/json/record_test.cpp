// The record engine on a test record that uses every kind of field.
#include "core/json/record.hpp"

#include <gtest/gtest.h>

#include <map>

namespace dovize::json::test {

enum class Mode { kFast, kSlow };
const Enum<Mode>& describe_json(Tag<Mode>) {
  static const Enum<Mode> e{"Mode", {{Mode::kFast, "Fast"}, {Mode::kSlow, "Slow"}}, EnumOptions{true}};
  return e;
}

struct Inner {
  std::string name;
  std::optional<std::uint8_t> level;
  bool operator==(const Inner&) const = default;
};
const Record<Inner>& describe_json(Tag<Inner>) {
  static const Record<Inner> r{"Inner", field("name", &Inner::name), field("level", &Inner::level, kWriteIfPresent)};
  return r;
}

struct Sample {
  std::uint32_t version = 0;
  std::string label;
  std::optional<bool> flag;
  double ratio = 0;
  std::vector<std::string> tags;
  std::map<std::string, bool> switches;
  std::optional<Inner> inner;
  std::optional<Mode> mode;
  nlohmann::ordered_json extra;
  bool operator==(const Sample&) const = default;
};
const Record<Sample>& describe_json(Tag<Sample>) {
  static const Record<Sample> r{"Sample",
                                field("version", &Sample::version, or_default(7u)),
                                field("label", &Sample::label),
                                field("flag", &Sample::flag, kWriteIfPresent),
                                field("ratio", &Sample::ratio, kOrDefault),
                                field("tags", &Sample::tags, kOrDefault,
                                      skip_if<std::vector<std::string>>([](const auto& v) { return v.empty(); })),
                                field("switches", &Sample::switches, kOrDefault),
                                field("inner", &Sample::inner),
                                field("mode", &Sample::mode),
                                field("extra", &Sample::extra, kOrDefault)};
  return r;
}

// A block flattened into its host, and a second one read but never written.
struct Block {
  std::string hotkey = "Alt+Space";
  std::optional<Mode> action;
  bool operator==(const Block&) const = default;
};
const Record<Block>& describe_json(Tag<Block>) {
  static const Record<Block> r{"Block", field("hotkey", &Block::hotkey, or_default("Alt+Space")),
                               field("action", &Block::action)};
  return r;
}
struct Legacy {
  std::optional<std::uint64_t> old_timeout;
  bool operator==(const Legacy&) const = default;
};
const Record<Legacy>& describe_json(Tag<Legacy>) {
  static const Record<Legacy> r{"Legacy", field("old_timeout", &Legacy::old_timeout)};
  return r;
}
struct Host {
  std::optional<std::string> language;
  Block block;
  std::optional<bool> theme_dark;
  Legacy legacy;
  bool operator==(const Host&) const = default;
};
const Record<Host>& describe_json(Tag<Host>) {
  static const Record<Host> r{"Host", field("language", &Host::language), flatten(&Host::block),
                              field("theme_dark", &Host::theme_dark), flatten(&Host::legacy, kWriteNever)};
  return r;
}

struct Case {
  std::string text;
  std::string text_error;   // from JSON text ("" when the text reads)
  std::string value_error;  // from the value tree of the same text
};

template <class T>
void check_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = from_text<T>(c.text);
    EXPECT_EQ(t.ok() ? "" : t.error(), c.text_error);
    auto v = from_value<T>(Value::parse(c.text));
    EXPECT_EQ(v.ok() ? "" : v.error(), c.value_error);
    if (t.ok() && v.ok()) {
      EXPECT_EQ(*t, *v);
    }
  }
}

TEST(Record, ReadsEveryKindAndWritesInDeclaredOrder) {
  auto r = from_text<Sample>(
      R"({"zz":[{"deep":1}],"extra":{"b":1,"a":[2.50]},"mode":{"Slow":null},"inner":{"name":"n","level":3},)"
      R"("switches":{"x":true,"x":false},"tags":["a","b"],"ratio":2,"flag":null,"label":"L\n"})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->version, 7u);
  EXPECT_EQ(r->ratio, 2.0);
  EXPECT_EQ(r->switches.at("x"), false);
  EXPECT_EQ(r->mode, Mode::kSlow);
  EXPECT_EQ(to_text(*r), R"({"version":7,"label":"L\n","ratio":2.0,"tags":["a","b"],"switches":{"x":false},)"
                         R"("inner":{"name":"n","level":3},"mode":"Slow","extra":{"b":1,"a":[2.5]}})");
  EXPECT_EQ(
      to_text(*r, Style::kPretty),
      "{\n  \"version\": 7,\n  \"label\": \"L\\n\",\n  \"ratio\": 2.0,\n  \"tags\": [\n    \"a\",\n    \"b\"\n  ],\n"
      "  \"switches\": {\n    \"x\": false\n  },\n  \"inner\": {\n    \"name\": \"n\",\n    \"level\": 3\n  },\n"
      "  \"mode\": \"Slow\",\n  \"extra\": {\n    \"b\": 1,\n    \"a\": [\n      2.5\n    ]\n  }\n}");
  Value tree = to_value(*r);
  EXPECT_EQ(
      tree.dump(),
      R"({"extra":{"a":[2.5],"b":1},"inner":{"level":3,"name":"n"},"label":"L\n","mode":"Slow","ratio":2.0,"switches":{"x":false},"tags":["a","b"],"version":7})");
  auto back = from_value<Sample>(tree);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->label, r->label);
  EXPECT_EQ(back->inner, r->inner);
}

TEST(Record, KeysReadAlikeInAnyOrder) {
  // Declared order, reversed, and with unknown keys and left-out fields
  // between the known ones: the same record.
  const std::string texts[] = {
      R"({"version":2,"label":"l","flag":true,"ratio":0.5,"tags":["a"],"switches":{"s":true},)"
      R"("inner":{"name":"n"},"mode":"Slow","extra":[1]})",
      R"({"extra":[1],"mode":"Slow","inner":{"name":"n"},"switches":{"s":true},"tags":["a"],"ratio":0.5,)"
      R"("flag":true,"label":"l","version":2})",
      R"({"x":0,"version":2,"y":{},"label":"l","flag":true,"z":[],"ratio":0.5,"tags":["a"],"switches":{"s":true},)"
      R"("inner":{"name":"n"},"mode":"Slow","extra":[1]})",
      R"({"mode":"Slow","version":2,"extra":[1],"label":"l","inner":{"name":"n"},"flag":true,"tags":["a"],)"
      R"("ratio":0.5,"switches":{"s":true}})",
  };
  auto first = from_text<Sample>(texts[0]);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->version, 2u);
  EXPECT_EQ(first->mode, Mode::kSlow);
  for (const auto& text : texts) {
    auto r = from_text<Sample>(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error();
    EXPECT_EQ(*r, *first) << text;
  }
  // A key met again after the fields declared after it is still met twice.
  check_cases<Sample>({
      {R"({"version":1,"label":"a","flag":true,"version":2})", "duplicate field `version` at line 1 column 46", ""},
      {R"({"label":"a","version":1,"label":"b"})", "duplicate field `label` at line 1 column 32", ""},
      {R"({"flag":true,"label":"a","ratio":1,"flag":false})", "duplicate field `flag` at line 1 column 41", ""},
  });
}

TEST(Record, ErrorTextsInBothModes) {
  check_cases<Sample>({
      {R"({"label":"x"})", "", ""},
      {R"({})", "missing field `label` at line 1 column 2", "missing field `label`"},
      {R"({"label":"x","label":"y"})", "duplicate field `label` at line 1 column 20", ""},
      {R"({"label":5})", "invalid type: integer `5`, expected a string at line 1 column 10",
       "invalid type: integer `5`, expected a string"},
      {R"({"label":null})", "invalid type: null, expected a string at line 1 column 13",
       "invalid type: null, expected a string"},
      {R"({"label":"x","flag":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 26",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"label":"x","version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 25",
       "invalid value: integer `-1`, expected u32"},
      {R"({"label":"x","version":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 33",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"label":"x","version":3.0})", "invalid type: floating point `3.0`, expected u32 at line 1 column 26",
       "invalid type: floating point `3.0`, expected u32"},
      {R"({"label":"x","version":4294967295})", "", ""},
      {R"({"label":"x","tags":{}})", "invalid type: map, expected a sequence at line 1 column 20",
       "invalid type: map, expected a sequence"},
      {R"({"label":"x","tags":["a",1]})", "invalid type: integer `1`, expected a string at line 1 column 26",
       "invalid type: integer `1`, expected a string"},
      {R"({"label":"x","switches":{"a":null}})", "invalid type: null, expected a boolean at line 1 column 33",
       "invalid type: null, expected a boolean"},
      {R"({"label":"x","inner":"n"})", "invalid type: string \"n\", expected struct Inner at line 1 column 24",
       "invalid type: string \"n\", expected struct Inner"},
      {R"({"label":"x","inner":["n"]})", "invalid length 1, expected struct Inner with 2 elements at line 1 column 26",
       "invalid length 1, expected struct Inner with 2 elements"},
      {R"({"label":"x","inner":["n",1,2]})", "trailing characters at line 1 column 29",
       "invalid length 3, expected fewer elements in array"},
      {R"({"label":"x","inner":["n",1]})", "", ""},
      {R"({"label":"x","inner":{"level":300,"name":"n"}})",
       "invalid value: integer `300`, expected u8 at line 1 column 33", "invalid value: integer `300`, expected u8"},
      {R"({"label":"x","mode":"fast"})", "unknown variant `fast`, expected one of `Fast`, `Slow` at line 1 column 26",
       "unknown variant `fast`, expected one of `Fast`, `Slow`"},
      {R"({"label":"x","mode":{"Fast":1}})", "invalid type: integer `1`, expected unit at line 1 column 29",
       "invalid type: integer `1`, expected unit"},
      {R"({"label":"x","mode":{}})", "expected value at line 1 column 22",
       "invalid value: map, expected map with a single key"},
      {R"({"label":"x","mode":3})", "expected value at line 1 column 21",
       "invalid type: integer `3`, expected string or map"},
      {R"({"label":"x","mode":{"Fast":null,"Slow":null}})", "expected value at line 1 column 32",
       "invalid value: map, expected map with a single key"},
      {R"([7,"x"])", "invalid length 2, expected struct Sample with 9 elements at line 1 column 7",
       "invalid length 2, expected struct Sample with 9 elements"},
      {R"(true)", "invalid type: boolean `true`, expected struct Sample at line 1 column 4",
       "invalid type: boolean `true`, expected struct Sample"},
      {"{\n  \"label\": \"x\",\n  \"ratio\": \"1\"\n}", "invalid type: string \"1\", expected f64 at line 3 column 14",
       "invalid type: string \"1\", expected f64"},
  });
}

TEST(Record, FlattenedBlocksReadAfterTheOwnKeys) {
  auto r = from_text<Host>(R"({"old_timeout":5,"action":"Fast","language":"de","other":1})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->block.hotkey, "Alt+Space");
  EXPECT_EQ(r->block.action, Mode::kFast);
  EXPECT_EQ(r->legacy.old_timeout, 5u);
  EXPECT_EQ(to_text(*r), R"({"language":"de","hotkey":"Alt+Space","action":"Fast","theme_dark":null})");
  EXPECT_EQ(to_value(*r).dump(), R"({"action":"Fast","hotkey":"Alt+Space","language":"de","theme_dark":null})");

  check_cases<Host>({
      // An own key's fault wins over an earlier block fault.
      {R"({"action":5,"theme_dark":1})", "invalid type: integer `1`, expected a boolean at line 1 column 26",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"action":5})", "invalid type: integer `5`, expected string or map at line 1 column 11",
       "invalid type: integer `5`, expected string or map"},
      {R"({"action":{"Slow":{}}})", "", ""},
      {R"({"action":{}})", "invalid value: map, expected map with a single key at line 1 column 12",
       "invalid value: map, expected map with a single key"},
      // Read again from the text: the repeated variant is still two members.
      {R"({"action":{"Fast":null,"Fast":null}})",
       "invalid value: map, expected map with a single key at line 1 column 35", ""},

      {R"({"old_timeout":null,"old_timeout":1})", "duplicate field `old_timeout` at line 1 column 33", ""},
      {R"({"hotkey":null})", "invalid type: null, expected a string at line 1 column 14",
       "invalid type: null, expected a string"},
      {R"([])", "invalid type: sequence, expected struct Host at line 1 column 0",
       "invalid type: sequence, expected struct Host"},
      {R"({"language":"a","language":"b"})", "duplicate field `language` at line 1 column 26", ""},
  });
}

TEST(Record, NestingUnderKnownAndUnknownKeys) {
  auto arrays = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // Under a raw-value key every level counts: the root object is level 1.
  EXPECT_TRUE(from_text<Sample>(R"({"label":"x","extra":)" + arrays(126) + "}").ok());
  EXPECT_EQ(from_text<Sample>(R"({"label":"x","extra":)" + arrays(127) + "}").error(),
            "recursion limit exceeded at line 1 column 148");
  // Under an unknown key nothing counts.
  EXPECT_TRUE(from_text<Sample>(R"({"label":"x","unknown":)" + arrays(128) + "}").ok());
  EXPECT_TRUE(from_text<Sample>(R"({"label":"x","unknown":)" + arrays(1000) + "}").ok());
}

}  // namespace dovize::json::test
