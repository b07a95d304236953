// The member correction context built from the settings and the user's
// dictionary and style documents, the voice-input prompt line, the
// prompt-cache styles.
#include "ai/correction/member_context.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/app_config.hpp"
#include "core/log.hpp"
#include "memory/core_memory.hpp"
#include "support/temp_dir.hpp"

namespace dovize::ai {
namespace {

// Parses settings the way a stored file would be read. A function that returns a value cannot use
// ASSERT, so a parse error is recorded with EXPECT and default settings are returned, which lets
// the test go on without dereferencing a failed result.
config::AppConfig settings_of(const std::string& text) {
  auto s = config::app_config_from_str(text);
  EXPECT_TRUE(s) << s.error();
  return s ? *s : config::AppConfig{};
}

// Recognition and correction both name the member provider. That is the combination for which a
// context is built, and the negative cases each depart from it.
const std::string kMemberBoth =
    R"({"asr":{"provider":"dovize_member"},"ai":{"correction":{"enabled":true,"provider":"dovize_member"},"providers":{}}})";

// The documents are written below the home directory, so each test gets an isolated one and starts
// without a dictionary or a style.
class MemberContext : public ::testing::Test {
 protected:
  testing::IsolatedHome home;
};

TEST_F(MemberContext, NoContextAndNoDocumentWhenTheRouteDoesNotApply) {
  // Each case breaks one condition and keeps the others: the assistant trigger, correction
  // switched off, and another recognition provider.
  const std::pair<std::string, std::string> cases[] = {
      {kMemberBoth, "keyboard_presshold_assistant"},
      {R"({"asr":{"provider":"dovize_member"},"ai":{"correction":{"enabled":false,"provider":"dovize_member"},"providers":{}}})",
       "keyboard_presshold"},
      {R"({"asr":{"provider":"soniox"},"ai":{"correction":{"enabled":true,"provider":"dovize_member"},"providers":{}}})",
       "keyboard_presshold"},
  };
  for (const auto& [text, trigger] : cases) {
    SCOPED_TRACE(text + " " + trigger);
    EXPECT_FALSE(build_member_correction_context(settings_of(text), {}, trigger));
  }
  // Refusing a context must have no side effect: neither document may be created along the way.
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "memory" / "dictionary.md"));
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "memory" / "style.md"));
}

TEST_F(MemberContext, LevelDictionaryAndStyle) {
  // Missing documents: an empty dictionary, no preference.
  auto fresh = build_member_correction_context(settings_of(kMemberBoth), {}, "retry_voice_input");
  // A retry of voice input counts as a valid trigger, just like the press-and-hold one used below.
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->revision, "1.4");
  EXPECT_EQ(fresh->organize_level, OrganizeLevel::light);
  EXPECT_EQ(fresh->dictionary, "");
  EXPECT_FALSE(fresh->personal_preference);
  EXPECT_FALSE(fresh->personal_memory);
  EXPECT_EQ(fresh->skills, "");

  ASSERT_TRUE(memory::save_core_memory_document(memory::MemoryType::dictionary, "## 2026-01-02\n- Dovize\n").ok());
  // A style made only of whitespace has to give no preference at all, not an empty string.
  ASSERT_TRUE(memory::save_core_memory_document(memory::MemoryType::style, "  \n\t").ok());
  const std::string skill_content = "always formal";
  const SkillText skills[] = {{"formal", "", skill_content, true, true}};
  auto blank_style = build_member_correction_context(settings_of(kMemberBoth), skills, "keyboard_presshold");
  ASSERT_TRUE(blank_style);
  EXPECT_EQ(blank_style->dictionary, "- Dovize");
  EXPECT_FALSE(blank_style->personal_preference);
  // The skill passed in is switched on and has content, yet the skills field of the context stays
  // empty.
  EXPECT_EQ(blank_style->skills, "");
  ASSERT_TRUE(memory::save_core_memory_document(memory::MemoryType::style, "  Short sentences. \n").ok());
  auto styled = build_member_correction_context(settings_of(kMemberBoth), {}, "keyboard_presshold");
  ASSERT_TRUE(styled);
  EXPECT_EQ(styled->personal_preference, "Short sentences.");
  // Fields without a value are left out of the JSON entirely: memory and skills do not appear, not
  // even as null or an empty string.
  EXPECT_EQ(
      member_correction_context_json(*styled).dump(),
      R"({"revision":"1.4","organize_level":"light","dictionary":"- Dovize","personal_preference":"Short sentences."})");

  // The match is exact. A capital letter or a leading space makes the value unknown, and unknown
  // values fall back to light.
  const std::pair<const char*, OrganizeLevel> levels[] = {{"raw", OrganizeLevel::raw},
                                                          {"strong", OrganizeLevel::strong},
                                                          {"light", OrganizeLevel::light},
                                                          {"Strong", OrganizeLevel::light},
                                                          {" strong", OrganizeLevel::light}};
  for (const auto& [value, level] : levels) {
    SCOPED_TRACE(value);
    auto s = settings_of(kMemberBoth);
    // Set directly on the parsed settings, so the value reaches organize_level_of without passing
    // through the parser.
    s.voice_input_organize_level = value;
    EXPECT_EQ(organize_level_of(s), level);
  }
}

TEST(MarkdownBulletLines, Lines) {
  EXPECT_EQ(markdown_bullet_lines(""), "");
  // Headings and blank lines go; every other line is stripped of its leading markers and given one
  // "- ". The run "-*-" is removed as a whole, a line without a marker becomes a bullet too, and
  // the carriage return does not survive.
  EXPECT_EQ(markdown_bullet_lines("# Title\n- one \n\n* two\r\n three\n-*- four\n"), "- one\n- two\n- three\n- four");
  EXPECT_EQ(markdown_bullet_lines("\n#only\n"), "");
}

TEST(VoiceInputPromptLog, CountsOnly) {
  log::set_level(log::Level::debug);
  log::ScopedCapture capture;
  // The full prompt has 21 characters and the base 12. The dictionary is counted after trimming: "
  // - secret term " has 15 characters, of which 13 remain.
  log_voice_input_prompt("AI Correction", "openai", "Base prompt.", "Base prompt. And more", OrganizeLevel::light,
                         " - secret term ", std::nullopt, "", {});
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_NE(
      capture.lines()[0].find(
          "[AI Correction] VoiceInput system prompt sent to provider=openai (debug, sanitized): "
          "full_prompt_chars=21, base_prompt_chars=12, organize_level=light, dictionary_chars=13, "
          "preference_chars=0, memory_chars=0, skill_count=0, skill_names=none\n# base system prompt\nBase prompt."),
      std::string::npos)
      << capture.lines()[0];
  // The base prompt is printed, but the user's dictionary may appear only as a count.
  EXPECT_EQ(capture.joined().find("secret term"), std::string::npos);

  log::ScopedCapture second;
  // Two of the four skills count: "off" is disabled and "empty" has only spaces as content. The
  // names are logged in sorted order, so alpha comes before zeta despite the order here.
  const SkillText skills[] = {{"zeta", "", "z", true, true},
                              {"alpha", "", "a", true, true},
                              {"off", "", "o", true, false},
                              {"empty", "", "  ", true, true}};
  log_voice_input_prompt("TestAICorrection", "kimi", "b", "b", OrganizeLevel::strong, "", std::string("  正式  "), "m",
                         skills);
  // The preference counts as 2 because characters are counted after trimming, not bytes; its two
  // characters take six bytes in UTF-8.
  EXPECT_TRUE(second.contains("preference_chars=2, memory_chars=1, skill_count=2, skill_names=alpha, zeta"));
}

TEST(PromptCacheStyle, Table) {
  // Identifiers are compared without regard to case or surrounding spaces. "darovorurevuX" shows a
  // match by prefix, whereas "google-vertex" shows that google has to match in full. Whatever is
  // not listed, the empty string included, gets the cache key style.
  const std::pair<const char*, PromptCacheStyle> cases[] = {
      {" claude ", PromptCacheStyle::CacheControlBlocks},
      {"ANTHROPIC", PromptCacheStyle::CacheControlBlocks},
      {"dovize_member", PromptCacheStyle::CacheControlBlocks},
      {"darovorurevu", PromptCacheStyle::CacheControlBlocks},
      {"darovorurevu_member", PromptCacheStyle::CacheControlBlocks},
      {"darovorurevuX", PromptCacheStyle::CacheControlBlocks},
      {"gemini", PromptCacheStyle::NoCache},
      {"Google", PromptCacheStyle::NoCache},
      {"google-vertex", PromptCacheStyle::PromptCacheKey},
      {"", PromptCacheStyle::PromptCacheKey},
      {"openai", PromptCacheStyle::PromptCacheKey},
  };
  for (const auto& [id, style] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(cache_style_for_provider(id), style);
  }
}

}  // namespace
}  // namespace dovize::ai
