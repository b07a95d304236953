// The front matter of notes and skill files as users write it by hand, read
// as a YAML reader reads it (the expected values are what PyYAML gives for
// the same block, except where a row says otherwise); the reader's bounds;
// and the writer's texts, which read back as the same text.
#include <gtest/gtest.h>

#include "memory/document.hpp"
#include "memory/front_matter.hpp"
#include "memory/skills/skill_file.hpp"

namespace dovize::memory {
namespace {

using Kind = FrontMatterValue::Kind;

// A note's split: its description, "(none)", or "(body)" when the block is
// no front matter and the whole text is the body.
std::string note_reading(const std::string& text) {
  const auto split = split_note_front_matter(text);
  if (split.body == text && !split.description) return "(body)";
  return split.description.value_or("(none)");
}

// A skill file's name and description, or its error.
std::string skill_reading(const std::string& text) {
  const auto parsed = parse_skill_file(text);
  if (!parsed.ok()) return "error: " + parsed.error();
  return parsed->meta.name + " / " + parsed->meta.description;
}

TEST(FrontMatter, HandWrittenFilesReadAsYamlReadsThem) {
  const struct {
    std::string text;
    std::string note;
    std::string skill;
  } cases[] = {
      // Block lists at both indentations, nested maps: the keys beside them read.
      {"---\nname: Weekly\ndescription: Billing\ntags:\n  - a\n  - b\n---\nBody\n", "Billing", "Weekly / Billing"},
      {"---\nname: Weekly\ntags:\n- a\n- b\ndescription: Billing\n---\nBody\n", "Billing", "Weekly / Billing"},
      {"---\nname: Weekly\ndescription: Billing\nmetadata:\n  owner: me\n  labels:\n    - x\n    - {y: z}\n---\nBody\n",
       "Billing", "Weekly / Billing"},
      {"---\nname: Weekly\ndescription: Do it\nallowed-tools:\n  - Read\n  - Grep\nmetadata:\n  version: "
       "1\n---\n\nBody",
       "Do it", "Weekly / Do it"},
      {"---\nname: Weekly\nlearning_enabled: true\ntags:\n  - a\ndescription: D\n---\nBody", "D", "Weekly / D"},
      // The first of equal keys wins, as it always did here (PyYAML keeps the
      // last: "second", "Other / second"; and a list for the second row).
      {"---\nname: Weekly\ndescription: first\ndescription: second\nname: Other\n---\nBody", "first", "Weekly / first"},
      {"---\nname: Weekly\ndescription: x\ndescription: [y]\n---\nBody", "x", "Weekly / x"},
      // Quoted and explicit keys, an end line, tags, anchors and aliases.
      {"---\n\"name\": Weekly\n'description': Quoted keys\n---\nBody", "Quoted keys", "Weekly / Quoted keys"},
      {"---\n? name\n: Weekly\n? description\n: Explicit\n---\nBody", "Explicit", "Weekly / Explicit"},
      {"---\nname: Weekly\ndescription: Ends early\n...\n---\nBody", "Ends early", "Weekly / Ends early"},
      {"---\nname: !!str 2024\ndescription: !!str 2024-05-01\n---\nBody", "2024-05-01", "2024 / 2024-05-01"},
      {"---\nsummary: &d Shared text\nname: &n Weekly\ndescription: *d\n---\nBody", "Shared text",
       "Weekly / Shared text"},
      {"---\nbase: &b {x: 1}\nother: *b\nname: Weekly\ndescription: &a anchored\n---\nBody", "anchored",
       "Weekly / anchored"},
      // "<<" is a key like any other, as it always was here (PyYAML merges,
      // and the own key still wins).
      {"---\nbase: &b\n  description: merged\n<<: *b\nname: Weekly\ndescription: own\n---\nBody", "own",
       "Weekly / own"},
      // Flow mappings, block scalars, CRLF, wrapped values, comments.
      {"---\n{name: Weekly, description: Flow map, tags: [a, b]}\n---\nBody", "Flow map", "Weekly / Flow map"},
      {"--- {name: Weekly, description: On the line}\n---\nBody", "On the line", "Weekly / On the line"},
      {"---\nname: Weekly\ndescription: |\n  line one\n  line two\n---\nBody", "line one\nline two",
       "Weekly / line one\nline two"},
      {"---\nname: Weekly\ndescription: >-\n  folded\n  text\n\n  para\n---\nBody", "folded text\npara",
       "Weekly / folded text\npara"},
      {"---\r\nname: Weekly\r\ndescription: Windows\r\ntags:\r\n  - a\r\n---\r\nBody", "Windows", "Weekly / Windows"},
      {"---\nname: Weekly\ndescription:\n  wrapped on\n  two lines\n---\nBody", "wrapped on two lines",
       "Weekly / wrapped on two lines"},
      {"---\n# comment\nname: Weekly # c\ndescription: 'it''s' # d\n---\nBody", "it's", "Weekly / it's"},
      {"---\nname: 2024\ndescription: 1.50\n---\nBody", "1.50", "2024 / 1.50"},
      {"---\nname: Weekly\ndescription:\ttab\n---\nBody", "tab", "Weekly / tab"},
      {"---\n[a, b]: c\nname: W\ndescription: d\n---\nB", "d", "W / d"},
      // Null, empty and missing values; a description that is a map.
      {"---\nname: Weekly\ndescription: ~\n---\nBody", "(none)",
       "error: Failed to parse YAML frontmatter: invalid type: null, expected a string for `description`"},
      {"---\nname: W\ndescription: ''\n---\nB", "(none)", "W / "},
      {"---\nname: W\ndescription: !!str null\n---\nB", "null", "W / null"},
      {"---\nname: Weekly\ndescription:\n  nested: map\n---\nBody", "(body)",
       "error: Failed to parse YAML frontmatter: invalid type: map, expected a string for `description`"},
      {"---\nname: Weekly\n---\nBody", "(none)",
       "error: Failed to parse YAML frontmatter: missing field `description`"},
      {"---\n{}\n---\nBody", "(none)", "error: Failed to parse YAML frontmatter: missing field `name`"},
      // Not one mapping: the block stays the body of a note, a skill file is
      // refused with the YAML reader's message.
      {"---\n- a\n- b\n---\nBody", "(body)",
       "error: Failed to parse YAML frontmatter: invalid type: sequence, expected struct SkillMeta"},
      {"---\njust words\n---\nBody", "(body)",
       "error: Failed to parse YAML frontmatter: invalid type: string, expected struct SkillMeta"},
      {"---\n---\nBody", "(body)",
       "error: Failed to parse YAML frontmatter: invalid type: unit value, expected struct SkillMeta"},
      {"---\ntitle: [unclosed\n---\nBody", "(body)",
       "error: Failed to parse YAML frontmatter: did not find expected ',' or ']' at line 2, column 1"},
      {"---\n,a: \"b\"c\n---\nbody\n", "(body)",
       "error: Failed to parse YAML frontmatter: did not find expected node content at line 1, column 1"},
      {"---\nname: W\ndescription: *x\n---\nB", "(body)",
       "error: Failed to parse YAML frontmatter: found undefined alias at line 2, column 14"},
      // A second document after an end line: a note's block is one document;
      // a skill file reads its first, as it always did.
      {"---\nname: Weekly\ndescription: a\n...\nmore: x\n---\nBody", "(body)", "Weekly / a"},
      // A skill's front matter is trimmed before it is read, so keys indented
      // alike are not a mapping there; a note's block is read as it stands.
      {"---\n  name: Weekly\n  description: Indented\n---\nBody", "Indented",
       "error: Failed to parse YAML frontmatter: mapping values are not allowed in this context at line 2, column "
       "14"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(note_reading(c.text), c.note) << c.text;
    EXPECT_EQ(skill_reading(c.text), c.skill) << c.text;
  }
}

TEST(FrontMatter, OnlyTheKeysAskedForAreKept) {
  static constexpr std::string_view kKeys[] = {"a", "b", "c", "d", "e"};
  auto read = [](std::string_view block, FrontMatterDocuments documents = FrontMatterDocuments::exactly_one) {
    return read_front_matter(block, kKeys, documents);
  };
  auto front = read("x: &s shared\na: [1, {2: 3}]\nb: &m {k: v}\nc: *m\nd: *s\nb: later\ne:\nf: g");
  ASSERT_TRUE(front.ok()) << front.error();
  EXPECT_EQ(front->kind, Kind::mapping);
  ASSERT_EQ(front->values.size(), 5u);
  EXPECT_EQ(front->values[0]->kind, Kind::sequence);
  EXPECT_EQ(front->values[1]->kind, Kind::mapping);
  EXPECT_EQ(front->values[2]->kind, Kind::mapping);
  EXPECT_EQ(front->values[3]->kind, Kind::text);
  EXPECT_EQ(front->values[3]->text, "shared");
  EXPECT_EQ(front->values[4]->kind, Kind::null);
  // An alias as a key names the key its anchor holds.
  front = read("k: &key c\n*key : aliased\nc: second");
  ASSERT_TRUE(front.ok()) << front.error();
  EXPECT_EQ(front->values[2]->text, "aliased");
  EXPECT_FALSE(front->values[0]);
  // Documents: none, a text, a list, two.
  EXPECT_EQ(read("# only a comment\n")->kind, Kind::null);
  EXPECT_EQ(read("words")->kind, Kind::text);
  EXPECT_EQ(read("[a: 1]")->kind, Kind::sequence);
  EXPECT_FALSE(read("[a: 1]")->values[0]);
  EXPECT_EQ(read("a: 1\n--- 2").error(), "more than one YAML document at line 2, column 1");
  EXPECT_EQ(read("a: 1\n...\n--- [\n", FrontMatterDocuments::first)->values[0]->text, "1");
}

// Whatever a block holds, reading it stops within its bounds: the input's
// length, the number of events and the depth of nesting.
TEST(FrontMatter, ReadingIsBounded) {
  static constexpr std::string_view kKeys[] = {"description"};
  auto read = [](std::string_view block) { return read_front_matter(block, kKeys, FrontMatterDocuments::exactly_one); };
  // The block that once grew without bound is refused at its first line.
  EXPECT_EQ(read("\n,a: \"b\"c").error(), "did not find expected node content at line 2, column 1");
  EXPECT_EQ(read("\nt: " + std::string(500000, '[')).error(),
            "collections nested deeper than 64 levels at line 2, column 67");
  std::string nested = "\ndescription: x\nt:";
  for (int i = 1; i < 64; ++i) nested += "\n" + std::string(2 * i, ' ') + "k:";
  EXPECT_EQ(read(nested)->values[0]->text, "x");
  EXPECT_EQ(read(nested + "\n" + std::string(128, ' ') + "k: 1").error(),
            "collections nested deeper than 64 levels at line 67, column 129");
  EXPECT_EQ(read("description: " + std::string(kMaxFrontMatterBytes, 'x')).error(),
            "a front matter longer than 1048576 bytes");
  std::string many = "\n[";
  for (int i = 0; i < 100000; ++i) many += "a,";
  EXPECT_EQ(read(many + "]").error(), "more than 100000 YAML events");
  // Aliases are never expanded: a thousand of them to a long anchored text
  // cost no more than the text once.
  std::string aliases = "\nx: &a " + std::string(100000, 'y') + "\nl: [";
  for (int i = 0; i < 1000; ++i) aliases += "*a, ";
  aliases += "*a]\ndescription: *a";
  EXPECT_EQ(read(aliases)->values[0]->text.size(), 100000u);
  // Long blocks of many keys and a long value read whole.
  std::string block = "\n";
  for (int i = 0; i < 5000; ++i) block += "k" + std::to_string(i) + ": [[[[{\"a\": 'b'}]]]] # c\n";
  block += "description: " + std::string(200000, 'x');
  auto front = read(block);
  ASSERT_TRUE(front.ok()) << front.error();
  EXPECT_EQ(front->values[0]->text.size(), 200000u);
  // Bytes that are not UTF-8 are the YAML reader's error.
  EXPECT_EQ(read("\ndescription: \xFF").error(), "invalid leading UTF-8 octet at byte 15");
}

// Earlier versions wrote DEL, NEL and the line and paragraph separators into
// a value as they were; their reader took each as a character of the text,
// and so must this one: in plain, single- and double-quoted values, at either
// end, beside a stand-in character the file holds itself, in a skill's name.
TEST(FrontMatter, RawCharactersEarlierVersionsWroteReadAsTheyDid) {
  const std::string del = "\x7F", nel = "\xC2\x85", ls = "\xE2\x80\xA8", ps = "\xE2\x80\xA9";
  const std::string stand_in = "\xF4\x8F\xBF\xBD";  // U+10FFFD, a private-use character
  const struct {
    std::string description;  // as written between "description: " and the line end
    std::string read;
  } cases[] = {
      {"a" + ls + "b", "a" + ls + "b"},
      {"a" + nel + "b", "a" + nel + "b"},
      {"a" + del + "b", "a" + del + "b"},
      {"a" + ps + "b", "a" + ps + "b"},
      {"end" + del, "end" + del},
      {"\"q" + ls + nel + del + "\"", "q" + ls + nel + del},
      {"'s" + del + ps + "t'", "s" + del + ps + "t"},
      {"all " + del + nel + ls + ps + " four", "all " + del + nel + ls + ps + " four"},
      {stand_in + ls + stand_in, stand_in + ls + stand_in},
  };
  for (const auto& c : cases) {
    const std::string note = "---\ndescription: " + c.description + "\n---\nBody\n";
    EXPECT_EQ(note_reading(note), c.read) << c.description;
    const std::string skill = "---\nname: Weekly" + del + "\ndescription: " + c.description + "\n---\nBody\n";
    EXPECT_EQ(skill_reading(skill), "Weekly" + del + " / " + c.read) << c.description;
  }
  // Another control character stays an error, as it always was.
  EXPECT_EQ(note_reading("---\ndescription: a\x01"
                         "b\n---\nBody\n"),
            "(body)");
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
      {"?x", "?x"},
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
      {"a\xEF\xBF\xBF", "\"a\\uffff\""},
      {"a\x01\x7f\xC2\x85", "\"a\\x01\\x7f\\x85\""},
  };
  static constexpr std::string_view kKeys[] = {"description"};
  for (const auto& c : cases) {
    const std::string written = front_matter_text(c.text);
    EXPECT_EQ(written, c.written) << c.text;
    auto front = read_front_matter("\ndescription: " + written, kKeys, FrontMatterDocuments::exactly_one);
    ASSERT_TRUE(front.ok()) << written << ": " << front.error();
    ASSERT_EQ(front->values[0]->kind, Kind::text) << written;
    EXPECT_EQ(front->values[0]->text, c.text) << written;
  }
}

}  // namespace
}  // namespace dovize::memory
