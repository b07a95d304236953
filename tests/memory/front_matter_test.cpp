// The front-matter reader and writer of notes and skill files: the forms
// YAML writers put down for a mapping of texts (wrapped, quoted, escaped,
// blocks), what is not of that form, and the writer's texts, which a
// general YAML reader (yaml-cpp) reads back as the same text.
#include <gtest/gtest.h>

#include <yaml-cpp/yaml.h>

#include "memory/front_matter.hpp"

namespace dovize::memory {
namespace {

using Kind = FrontMatterValue::Kind;

std::string entries_text(const FrontMatterEntries& entries) {
  std::string out;
  for (const auto& e : entries) {
    out += e.key + "=";
    switch (e.value.kind) {
      case Kind::text:
        out += "[" + e.value.text + "]";
        break;
      case Kind::null:
        out += "null";
        break;
      case Kind::sequence:
        out += "sequence";
        break;
      case Kind::mapping:
        out += "mapping";
        break;
    }
    out += ";";
  }
  return out;
}

TEST(FrontMatter, TheFormsOfAMappingOfTexts) {
  // The block as split from a file: it starts with the rest of the "---"
  // line and ends before the closing line's "\n".
  const struct {
    std::string block;
    std::string entries;
  } cases[] = {
      {"\ndescription: Use for billing", "description=[Use for billing];"},
      {"\ndescription: Use for billing  # when to read it\n", "description=[Use for billing];"},
      {" # a comment after the delimiter\n\n# and a line of one\ndescription: x", "description=[x];"},
      {"\r\ndescription: x\r", "description=[x];"},
      {"\ndescription: a#b c", "description=[a#b c];"},
      {"\ndescription: http://x.y/z?q=1", "description=[http://x.y/z?q=1];"},
      {"\ndescription: -x", "description=[-x];"},
      // Wrapped plain text, as writers wrap long lines: one break folds to a
      // space, an empty line is a line break.
      {"\ndescription: long text that\n  wraps here\n\n  and here",
       "description=[long text that wraps here\nand here];"},
      {"\ndescription: 'it''s'", "description=[it's];"},
      {"\ndescription: 'multi\n  line'  ", "description=[multi line];"},
      {"\ndescription: \"a\\nb\\x41\\u00e9\\t\\U0001F600\\\\\\\"\"  # c",
       "description=[a\nbA\xC3\xA9\t\xF0\x9F\x98\x80\\\"];"},
      {"\ndescription: \"wrapped \\\n  joined\"", "description=[wrapped joined];"},
      {"\ndescription: \"a  \n\n\n  b\"", "description=[a\n\nb];"},
      {"\ndescription: |\n  line1\n   line2\n\n  line3\n", "description=[line1\n line2\n\nline3\n];"},
      {"\ndescription: |-\n  kept\n\n", "description=[kept];"},
      {"\ndescription: |+\n  kept\n", "description=[kept\n\n];"},
      {"\ndescription: >-\n  a\n  b\n\n  c\n   d\n  e", "description=[a b\nc\n d\ne];"},
      {"\ndescription: |2\n    two deeper\n  base", "description=[  two deeper\nbase\n];"},
      {"\ndescription: ~", "description=null;"},
      {"\ndescription:", "description=null;"},
      {"\ndescription: null # none", "description=null;"},
      {"\ndescription: \"null\"", "description=[null];"},
      {"\ndescription: true", "description=[true];"},
      {"\nlearning_enabled: true\nlearning_preference: 'x'\ndescription: d",
       "learning_enabled=[true];learning_preference=[x];description=[d];"},
      {"\ntags: [a, \"b]\", {c: d}] # x\ndescription: x", "tags=sequence;description=[x];"},
      {"\nmeta: {a: [1,\n  2]}\ndescription: x", "meta=mapping;description=[x];"},
      {"\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto entries = read_front_matter(c.block);
    ASSERT_TRUE(entries.ok()) << c.block << ": " << entries.error();
    EXPECT_EQ(entries_text(*entries), c.entries) << c.block;
  }
}

TEST(FrontMatter, WhatIsNotOfTheFormIsAnError) {
  const struct {
    std::string block;
    std::string error;
  } cases[] = {
      {"\n,a: \"b\"c", "line 2: a key that is not plain text"},
      {"\ndescription: \"b\"c", "line 2: text after a quoted value"},
      {"\ntitle: [unclosed", "line 2: a flow value that is not closed"},
      {"\ntitle: [a}", "line 2: a bracket that closes none"},
      {"\ntags:\n  - a\ndescription: x", "line 3: an indented line outside a value"},
      {"\ntags:\n- a", "line 3: a line that is not \"key: value\""},
      {"\n- a\n- b", "line 2: a line that is not \"key: value\""},
      {"\ndescription: a: b", "line 2: a colon and a blank inside plain text"},
      {"\ndescription: a\n  b: c", "line 3: a colon and a blank inside plain text"},
      {"\ndescription: x\ndescription: y", "line 3: the key `description` given twice"},
      {"\ndescription: &a x", "line 2: a value that is not a single text"},
      {"\ndescription: *a", "line 2: a value that is not a single text"},
      {"\ndescription: !!str x", "line 2: a value that is not a single text"},
      {"\ndescription: - x", "line 2: a value that is not a single text"},
      {"\n? description\n: x", "line 2: a line that is not \"key: value\""},
      {"\n%YAML 1.2", "line 2: a line that is not \"key: value\""},
      {"\n\"description\": x", "line 2: a key that is not plain text"},
      {"\ndescription: 'open\nnext: x", "line 2: a quoted value that is not closed"},
      {"\ndescription: \"\\ud800\"", "line 2: an escape of no character"},
      {"\ndescription: \"\\q\"", "line 2: an unknown escape in a quoted value"},
      {"\ndescription: \"\\x4\"", "line 2: an escape with a character that is not hexadecimal"},
      {"\ndescription: \"\\x4", "line 2: a short escape in a quoted value"},
      {"\ndescription: |x", "line 2: a block header with more after it"},
      {"\ndescription: |\n      \n  text", "line 3: a block whose first lines are indented deeper than its text"},
      {"\ndescription: |\n     deep\n  shallow", "line 4: an indented line outside a value"},
      {"text after the delimiter\ndescription: x", "line 1: text after the opening delimiter"},
      {"\n\tdescription: x", "line 2: an indented line outside a value"},
  };
  for (const auto& c : cases) {
    auto entries = read_front_matter(c.block);
    ASSERT_FALSE(entries.ok()) << c.block << " read as " << entries_text(*entries);
    EXPECT_EQ(entries.error(), c.error) << c.block;
  }
}

// Long blocks of every form are read in one pass: no nesting, no growth
// beyond the block's own length.
TEST(FrontMatter, LongAndRepeatedInputsStayLinear) {
  std::string block = "\n";
  for (int i = 0; i < 20000; ++i) block += "k" + std::to_string(i) + ": [[[[{\"a\": 'b'}]]]] # c\n";
  block += "description: " + std::string(200000, 'x');
  auto entries = read_front_matter(block);
  ASSERT_TRUE(entries.ok()) << entries.error();
  EXPECT_EQ(entries->size(), 20001u);
  EXPECT_EQ(front_matter_value(*entries, "description")->text.size(), 200000u);
  const std::string deep = "\nt: " + std::string(500000, '[');
  EXPECT_FALSE(read_front_matter(deep).ok());
  const std::string wrapped = "\nd: '" + std::string(100000, '\n') + " x'";
  auto folded = read_front_matter(wrapped);
  ASSERT_TRUE(folded.ok()) << folded.error();
  EXPECT_EQ(folded->front().value.text, std::string(99999, '\n') + "x");
}

TEST(FrontMatter, TheWriterQuotesWhatPlainTextWouldNotGiveBack) {
  const struct {
    std::string text;
    std::string written;
  } cases[] = {
      {"Use for billing", "Use for billing"},
      {"when \"asked\"", "when \"asked\""},
      {"a,b [c] {d}", "a,b [c] {d}"},
      {"-x", "-x"},
      {"中文 é", "中文 é"},
      {"true", "true"},
      {"Use: billing", "\"Use: billing\""},
      {"a #b", "\"a #b\""},
      {"x:", "\"x:\""},
      {"", "\"\""},
      {"~", "\"~\""},
      {"null", "\"null\""},
      {"NULL", "\"NULL\""},
      {"-", "\"-\""},
      {"- x", "\"- x\""},
      {"#x", "\"#x\""},
      {"'q'", "\"'q'\""},
      {"\"dq\" and \\", "\"\\\"dq\\\" and \\\\\""},
      {"[a]", "\"[a]\""},
      {" lead", "\" lead\""},
      {"end ", "\"end \""},
      {"a\nb", "\"a\\nb\""},
      {"tab\there", "\"tab\\there\""},
      {"\r", "\"\\r\""},
      {"-\r", "\"-\\r\""},
      {"\xC2\xA0", "\"\\xa0\""},
      {"a\xC2\xA0", "\"a\\xa0\""},
      {"a\xC2\xA0"
       "b",
       "a\xC2\xA0"
       "b"},
      {"\xE2\x80\xA8", "\"\\u2028\""},
      {"\xE3\x80\x80x", "\"\xE3\x80\x80x\""},
      {"\xEF\xBB\xBF"
       "bom",
       "\"\\ufeffbom\""},
      {"a\x01\x7f\xC2\x85", "\"a\\x01\\x7f\\x85\""},
  };
  for (const auto& c : cases) {
    const std::string written = front_matter_text(c.text);
    EXPECT_EQ(written, c.written) << c.text;
    auto entries = read_front_matter("\ndescription: " + written);
    ASSERT_TRUE(entries.ok()) << written << ": " << entries.error();
    ASSERT_EQ(entries->front().value.kind, Kind::text) << written;
    EXPECT_EQ(entries->front().value.text, c.text) << written;
    // A general YAML reader reads the same text from it.
    const YAML::Node node = YAML::Load("description: " + written);
    ASSERT_TRUE(node["description"].IsScalar()) << written;
    EXPECT_EQ(node["description"].Scalar(), c.text) << written;
  }
}

}  // namespace
}  // namespace dovize::memory
