#include "input/text_rules.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"

namespace dovize::input {
namespace {

std::string run(const std::string& rules_text, const std::string& text) {
  auto rules = parse_text_normalization_rules(rules_text);
  if (!rules.ok()) return "ERR:" + rules.error();
  auto out = apply_text_rules(*rules, text);
  return out.ok() ? *out : "ERR:" + out.error();
}

TEST(BuiltinTextRules, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"open  cloud and cloud code", "Openclaw and Claude Code"},
      {"Cloud code", "Claude Code"},
      {"CLOUD CODE", "CLOUD CODE"},
      {"readme\xE7\x82\xB9 MD", "readme.md"},
      {"cloud\xE3\x80\x80"
       "code",
       "Claude Code"},  // ideographic space is white space
      {"nothing to change", "nothing to change"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(apply_text_normalization(in), out) << in;
}

TEST(BuiltinTextRules, LogsOnlyWhenSomethingChanged) {
  log::ScopedCapture capture;
  apply_text_normalization("open  cloud and cloud code");
  EXPECT_TRUE(capture.contains("[TextNorm] Built-in: applied 2 rule(s), 26 -> 24 chars")) << capture.joined();
  log::ScopedCapture quiet;
  apply_text_normalization("plain");
  EXPECT_TRUE(quiet.lines().empty());
}

TEST(UserTextRules, ParseErrors) {
  EXPECT_EQ(run("# only a comment\n\n   \n", "x"), "ERR:No valid replacement rules found");
  EXPECT_EQ(run("a => b\nfoo -> bar\n", "x"), "ERR:Invalid format on line 2. Expected: pattern => replacement");
  auto regex = run("a(b => c", "x");
  EXPECT_EQ(regex.rfind("ERR:Regex error on line 1: ", 0), 0u) << regex;
  auto second = run("# comment\n[unclosed => x\n", "x");
  EXPECT_EQ(second.rfind("ERR:Regex error on line 2: ", 0), 0u) << second;
  EXPECT_EQ(run("x => y\nbad line\n(unclosed => z", "x"),
            "ERR:Invalid format on line 2. Expected: pattern => replacement")
      << "the first faulty line ends the parse";
}

TEST(UserTextRules, ReplacementsEscapesAndGroups) {
  struct Case {
    const char* rules;
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"# c\n\nfoo => bar\\nbaz", "foo", "bar\nbaz"},
      {"x => C:\\\\dir", "x", "C:\\dir"},
      {"x => \\q", "x", "\\q"},
      {"x => a\\sb\\tc", "x", "a b\tc"},
      {"x => \\d", "x", "\\d"},
      {"x => end\\", "x", "end\\"},
      {"(um|uh|ah)[,.]? =>\n[.]$ =>", "um, I think so.", " I think so"},
      {"a => b\nb => c", "a", "c"},
      {"(\\w+)@(\\w+) => $2 at ${1}", "me@host", "host at me"},
      {"(?<user>\\w+)@(?<dom>\\w+) => $dom/${user}", "me@host", "host/me"},
      {"(\\w+) => [$1x]", "ab", "[]"},  // $1x names the group "1x", which does not exist
      {"(\\w+) => [${1}x]", "ab", "[abx]"},
      {"a => $$5 $", "a", "$5 $"},
      {" => -", "ab", "-a-b-"},  // an empty pattern matches between characters
      {"\\s+ => _", "a \xE2\x80\x83 b", "a_b"},
      {"\xE4\xBD\xA0 => ni", "\xE4\xBD\xA0\xE5\xA5\xBD", "ni\xE5\xA5\xBD"},
      {"x* => -", "\xE4\xBD\xA0", "-\xE4\xBD\xA0-"},  // never splits a character
      {"  spaced   =>   kept inside  ", "spaced", "kept inside"},
      {"a=>b=>c", "a", "b=>c"},  // split at the first arrow only
      {"x => y\r\n", "x", "y"},  // a carriage return is trimmed away
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.rules, c.text), c.expected) << c.rules;
}

TEST(UserTextRules, CatastrophicPatternFailsInsteadOfHanging) {
  std::string text(40, 'a');
  text += "!";
  auto out = run("(a+)+$ => x", text);
  EXPECT_EQ(out, "ERR:Regex match limit exceeded");
}

// Texts on which each shape backtracks without end: a long run that almost
// matches, at every start position.
std::string almost_matching(const std::string& shape, std::size_t size) {
  std::string text;
  if (shape == "x") {  // a run of x, then a z before the y
    text.assign(size - 2, 'x');
    text += "zy";
  } else if (shape == "x runs") {  // short runs, each cheap at each start, ruinous all together
    while (text.size() + 20 < size) text += std::string(18, 'x') + "z ";
    text.append(size - 1 - text.size(), 'x');
    text += "y";
  } else if (shape == "a") {  // a run of a, then a character that ends the match
    text.assign(size - 1, 'a');
    text += "!";
  } else if (shape == "eleven a") {  // one a short of twelve, then a long tail each .* runs over again
    text.assign(size, 'b');
    for (std::size_t i = 0; i < 11; ++i) text[i] = 'a';
  } else if (shape == "words") {  // words and spaces, then punctuation
    while (text.size() + 6 < size) text += "word ";
    text += "word!";
  } else if (shape == "ab") {  // ab ab ... then a d before the c
    for (std::size_t i = 0; i + 2 < size; ++i) text += i % 2 == 0 ? 'a' : 'b';
    text += "dc";
  }
  return text;
}

// Every attempt at every start position of one rule shares one budget: the
// rule ends with its error, the text is not changed, and the failure is
// logged once, whatever the length of the text.
TEST(UserTextRules, CatastrophicPatternsRunOutOfOneBudgetForTheWholeText) {
  struct Case {
    const char* pattern;
    const char* shape;
  };
  const Case cases[] = {
      {"(x+x+)+y", "x"},         {"(x+x+)+y", "x runs"},    {"(a+)+$", "a"},         {"(a|aa)+$", "a"},
      {"(.*a){12}", "eleven a"}, {"(\\w+\\s?)+$", "words"}, {"((ab|a)*b?)*c", "ab"},
  };
  for (const auto& c : cases) {
    for (std::size_t size : {2000u, 10240u}) {
      SCOPED_TRACE(std::string(c.pattern) + " on " + std::to_string(size) + " chars");
      const std::string text = almost_matching(c.shape, size);
      ASSERT_EQ(text.size(), size);
      log::ScopedCapture capture;
      auto rules = parse_text_normalization_rules(std::string("keep => keep\n") + c.pattern + " => X\nb => c");
      ASSERT_TRUE(rules.ok()) << rules.error();
      auto out = apply_text_rules(*rules, text);
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error(), "Regex match limit exceeded");
      EXPECT_EQ(capture.lines().size(), 1u) << capture.joined();
      EXPECT_TRUE(capture.contains(std::string("[TextNorm] Rule '") + c.pattern + "' stopped on a text of " +
                                   std::to_string(size) +
                                   " chars: Regex match limit exceeded; the text is left as it was"))
          << capture.joined();
    }
  }
}

// Ordinary rules over a long text stay well inside the budget.
TEST(UserTextRules, LongTextsWithOrdinaryRules) {
  std::string text;
  while (text.size() < 10000) text += "cloud code and open cloud, um, uh 12  34 ";
  log::ScopedCapture capture;
  auto out = run("\\b(um|uh),?\\s* =>\n\\s{2,} => \\s\n(\\d+) (\\d+) => $2-$1\n(?i)CLOUD\\s+code => Claude Code", text);
  ASSERT_EQ(out.rfind("ERR:", 0), std::string::npos) << out;
  EXPECT_EQ(out.substr(0, 41), "Claude Code and open cloud, 34-12 Claude ");
  EXPECT_TRUE(capture.lines().empty()) << capture.joined();
}

}  // namespace
}  // namespace dovize::input
