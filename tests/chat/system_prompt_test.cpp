/*
 * Builds the chat system prompt from canned sources, a fixed clock and a fixed time zone, and
 * compares it with a golden text. The sources are plain functions, so a test decides which skills
 * and sections exist. The result has a stable and a dynamic part, and the tests check both the
 * joined text and where the split lies.
 */
#include "chat/system_prompt.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include "core/atomic_file.hpp"
#include "support/temp_dir.hpp"

namespace dovize::chat {
namespace {

using config::SkillEntry;
using config::SkillScope;
using config::SkillSource;

std::string golden() {
  const char* root = std::getenv("DOVIZE_SOURCE_DIR");
  return *read_file(std::filesystem::path(root ? root : ".") / "tests/fixtures/chat/system_prompt.golden.txt");
}

struct Prompt : ::testing::Test {
  testing::ScopedEnv tz{"TZ", std::string("Asia/Shanghai")};
  // 2025-12-31 23:59:30 in Shanghai.
  FakeClock clock{std::chrono::system_clock::time_point{std::chrono::seconds(1767196770)}};
  // The variable is set by the member above, which is constructed before SetUp runs; tzset then
  // makes the C library read it.
  void SetUp() override { tzset(); }
  void TearDown() override { tzset(); }
};

TEST_F(Prompt, GoldenWithAUserAndABuiltInSkill) {
  ChatPromptSources sources;
  // The entries differ in scope, enabled flag and source, and one description holds <, > and &, so
  // the golden text also fixes how such characters appear between the tags.
  sources.load_all_skills = [] {
    return std::vector<config::SkillEntry>{
        {"dictation", "voice input only", "x", config::SkillScope::voice_input, true, config::SkillSource::user},
        {"mail", "Write <mail> & more", "ignored", config::SkillScope::voice_assistant, true,
         config::SkillSource::user},
        {"off", "disabled", "x", config::SkillScope::voice_assistant, false, config::SkillSource::user},
        {"darovorurevu-troubleshooting", "Fix problems", "Step one.\nStep two.", config::SkillScope::voice_assistant,
         true, config::SkillSource::builtin}};
  };
  sources.style_section = [](const std::filesystem::path&) {
    return std::optional<std::string>("# Style\n\nshort answers");
  };
  // An empty optional means that there is no such section.
  sources.dictionary_section = [](const std::filesystem::path&) { return std::optional<std::string>(); };
  const auto parts = build_chat_system_prompt("/home/u/.config/Dovize", sources, clock);
  EXPECT_EQ(parts.joined(), golden());
  EXPECT_TRUE(parts.stable.starts_with("# Identity\n\n"));
  EXPECT_TRUE(parts.stable.ends_with("</available_skills>"));
  EXPECT_TRUE(parts.dynamic.starts_with("# Memory\n\n"));
}

TEST_F(Prompt, WithoutSkillsOrMemoryFiles) {
  ChatPromptSources sources;
  // The one skill has the voice input scope, so no skill list may appear at all.
  sources.load_all_skills = [] {
    return std::vector<config::SkillEntry>{
        {"d", "x", "x", config::SkillScope::voice_input, true, config::SkillSource::builtin}};
  };
  const auto parts = build_chat_system_prompt("/data", sources, clock);
  EXPECT_EQ(parts.joined().find("<available_skills>"), std::string::npos);
  EXPECT_TRUE(parts.stable.ends_with("do not guess skill paths."));
  // The identity names the data folder the prompt was built for.
  EXPECT_NE(parts.stable.find("\nConfig directory: /data\nLogs are in the logs/ subdirectory"), std::string::npos);
  const std::string g = golden();
  // Cuts the memory section out of the golden text, from its heading up to the blank line before
  // "# Style", so its wording is kept in one place.
  const std::string memory = g.substr(g.find("# Memory\n\n"), g.find("\n\n# Style") - g.find("# Memory\n\n"));
  // The clock stands at 23:59:30 and the prompt says 23:00: minutes are cut off, not rounded.
  EXPECT_EQ(
      parts.dynamic,
      memory +
          "\n\n# Current time\n\n2025-12-31 23:00\n\n# Workspace\n\nConfig directory (your main workspace): /data");
  // Default sources give the same prompt as a list without a usable skill.
  EXPECT_EQ(build_chat_system_prompt("/data", ChatPromptSources{}, clock), parts);
}

TEST_F(Prompt, HourTextInTheLocalZone) {
  EXPECT_EQ(local_hour_text(1767196770000), "2025-12-31 23:00");
  // This time and the next lie 3599 seconds apart in one hour and give the same text.
  EXPECT_EQ(local_hour_text(1772672400000), "2026-03-05 09:00");  // 09:00 in Shanghai
  EXPECT_EQ(local_hour_text(1772675999000), "2026-03-05 09:00");  // 09:59:59
}

}  // namespace
}  // namespace dovize::chat
