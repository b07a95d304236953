#include "agent/path_utils.hpp"

#include <fstream>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace dovize::agent;
using dovize::testing::IsolatedHome;
using K = AgentPath::Kind;

namespace {

class PathResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data() / "memory" / "knowledge");
    fs::create_directories(data() / "skills" / "voice_input" / "x");
    fs::create_directories(data() / "skills" / "voice_assistant");
  }
  fs::path data() const { return home_.data_dir(); }
  fs::path home() const { return home_.root() / "home"; }
  PathResolution read(std::string_view t) const { return resolve_agent_path(t, data(), PathAccess::Read); }
  PathResolution write(std::string_view t) const { return resolve_agent_path(t, data(), PathAccess::Write); }
  std::string refusal(const PathResolution& r) const { return r.ok() ? "(resolved)" : r.error().text(); }

  IsolatedHome home_;
};

TEST_F(PathResolveTest, LexicalFormsPickTheirKind) {
  struct Case {
    std::string text;
    PathAccess access;
    K kind;
    fs::path path;  // for file kinds
    std::string carried;
  };
  const fs::path mem = fs::canonical(data() / "memory");
  const fs::path skills = fs::canonical(data() / "skills");
  const fs::path h = fs::canonical(home());
  const std::vector<Case> cases = {
      {"  memory/knowledge/a.md \t", PathAccess::Read, K::Memory, mem / "knowledge" / "a.md", ""},
      {"memory\\knowledge\\a.md", PathAccess::Write, K::Memory, mem / "knowledge" / "a.md", ""},
      {"memory", PathAccess::Read, K::Memory, mem, ""},
      {"memory/", PathAccess::Read, K::Memory, mem, ""},
      {"memoryfoo", PathAccess::Read, K::Memory, mem / "foo", ""},
      {"Memory/x", PathAccess::Read, K::Host, h / "Memory" / "x", ""},
      {"CONFIG", PathAccess::Read, K::Config, {}, ""},
      {"CONFIG", PathAccess::Write, K::Config, {}, ""},
      {"config.json", PathAccess::Read, K::Host, h / "config.json", ""},
      {"notification", PathAccess::Write, K::Notification, {}, ""},
      {"screenshot", PathAccess::Read, K::Screenshot, {}, ""},
      {"HTTPS://Example.com/A", PathAccess::Read, K::Url, {}, "HTTPS://Example.com/A"},
      {"builtin:// Deep Cleanup ", PathAccess::Read, K::BuiltinSkill, {}, "Deep Cleanup"},
      {"skills/voice_input/x/SKILL.md", PathAccess::Read, K::Skills, skills / "voice_input" / "x" / "SKILL.md", ""},
      {"skills/voice_assistant", PathAccess::Write, K::Skills, skills / "voice_assistant", ""},
      {"~", PathAccess::Read, K::Host, h, ""},
      {"", PathAccess::Read, K::Host, h, ""},
      {"~/Desktop/a.txt", PathAccess::Read, K::Host, h / "Desktop" / "a.txt", ""},
      {"~\\Desktop\\a.txt", PathAccess::Read, K::Host, h / "Desktop" / "a.txt", ""},
      {(data() / "memory" / "n.md").string(), PathAccess::Write, K::Memory, mem / "n.md", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = resolve_agent_path(c.text, data(), c.access);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r.path().kind, c.kind);
    if (r.path().is_file()) {
      EXPECT_EQ(r.path().path, c.path);
    }
    EXPECT_EQ(r.path().text, c.carried);
  }
}

TEST_F(PathResolveTest, RefusalsCarryTheirTexts) {
  const std::vector<std::tuple<std::string, PathAccess, std::string>> cases = {
      {"../x", PathAccess::Read, "Path traversal not allowed: Path traversal (..) not allowed"},
      {"notes..md", PathAccess::Write, "Path traversal not allowed: Path traversal (..) not allowed"},
      {std::string("a\0b", 3), PathAccess::Read, "Path traversal not allowed: Path contains null byte"},
      {"notification", PathAccess::Read, "Unknown path: notification is write-only"},
      {"https://example.com", PathAccess::Write, "Cannot write to read-only path: Cannot write to URLs"},
      {"builtin://", PathAccess::Read, "Unknown path: builtin:// scheme requires a skill name"},
      {"builtin://x", PathAccess::Write, "Cannot write to read-only path: builtin:// is read-only"},
      {"builtin://a/b", PathAccess::Read,
       "Path traversal not allowed: builtin:// skill name must not contain path separators: a/b"},
      {"status", PathAccess::Write, "Cannot write to read-only path: status is read-only"},
      {"browser", PathAccess::Write, "Cannot write to read-only path: browser is read-only"},
      {"devices", PathAccess::Write, "Cannot write to read-only path: devices is read-only"},
      {"screenshot", PathAccess::Write, "Cannot write to read-only path: Cannot write to screenshot"},
      {"skills/voice_input/x/SKILL.md", PathAccess::Write,
       "Cannot write to read-only path: Only skills/voice_assistant/* is writable for the agent: " +
           (data() / "skills" / "voice_input" / "x" / "SKILL.md").string()},
  };
  for (const auto& [text, access, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(refusal(resolve_agent_path(text, data(), access)), expected);
  }
}

// Spellings and links that reach the data folder by another road.
TEST_F(PathResolveTest, RealPlaceDecidesNotSpelling) {
  fs::create_directories(home_.root() / "elsewhere");
  fs::create_symlink(home_.root() / "elsewhere", data() / "memory" / "knowledge" / "out");
  fs::create_symlink(data(), home() / "data-link");
  std::ofstream(data() / "config.json") << "{}";
  const std::string doubled = data().string() + "//skills/voice_input/x/SKILL.md";
  const std::string dotted = data().string() + "/./skills/voice_input/x/SKILL.md";
  const std::string skills_text =
      "Cannot write to read-only path: Only skills/voice_assistant/* is writable for the "
      "agent: ";

  EXPECT_EQ(refusal(write("memory/knowledge/out/x.md")), "Path outside sandbox: memory/knowledge/out/x.md");
  EXPECT_EQ(refusal(read("memory/knowledge/out/x.md")), "Path outside sandbox: memory/knowledge/out/x.md");
  // The fixture's data folder is not under the home folder; its own spellings:
  EXPECT_EQ(refusal(read(data().string() + "/config.json")),
            "Path outside sandbox: " + data().string() + "/config.json");
  EXPECT_EQ(refusal(read("~/data-link/config.json")), "Path outside sandbox: ~/data-link/config.json");
  EXPECT_EQ(refusal(write("~/data-link/transcriptions.json")), "Path outside sandbox: ~/data-link/transcriptions.json");
  EXPECT_EQ(refusal(read(data().string())), "Path outside sandbox: " + data().string());
  EXPECT_TRUE(refusal(write(doubled)).starts_with(skills_text)) << refusal(write(doubled));
  EXPECT_TRUE(refusal(write(dotted)).starts_with(skills_text)) << refusal(write(dotted));

  auto through_link = write("~/data-link/memory/knowledge/n.md");
  ASSERT_TRUE(through_link.ok()) << through_link.error().text();
  EXPECT_EQ(through_link.path().kind, K::Memory);
  auto doubled_read = read(doubled);
  ASSERT_TRUE(doubled_read.ok());
  EXPECT_EQ(doubled_read.path().kind, K::Skills);
  // The last component is not followed here: the file layer refuses the link.
  fs::create_symlink("/etc/hostname", data() / "memory" / "knowledge" / "l.md");
  auto link = read("memory/knowledge/l.md");
  ASSERT_TRUE(link.ok());
  EXPECT_EQ(link.path().kind, K::Memory);
}

TEST_F(PathResolveTest, DataFolderUnderHomeIsRefusedInEveryForm) {
  dovize::testing::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  const fs::path inside = home() / ".config" / "Dovize";
  fs::create_directories(inside / "memory");
  std::ofstream(inside / "config.json") << "{}";
  for (std::string text : {"~/.config/Dovize/config.json", ".config/Dovize/config.json",
                           "~/.config//Dovize/recordings/a.wav", "~/.config/./Dovize/agent_runs/x.json"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(refusal(resolve_agent_path(text, inside, PathAccess::Read)), "Path outside sandbox: " + text);
  }
}

TEST(PathHelpers, HostPathMentioned) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"open the report on my Desktop", true},
      {"my desktop's file", true},
      {"download it", false},
      {"打开下载里的表格", true},
      {"DOCUMENTS", true},
      {"filename please", false},
      {"", false},
      {"look in my-folder", true},
      {"documented", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(host_path_mentioned(text), expected) << text;
}

TEST(PathHelpers, StoreFolderTests) {
  const fs::path data = "/d";
  EXPECT_TRUE(is_protected_memory_path("/d/memory/.system/x", data));
  EXPECT_TRUE(is_protected_memory_path("/d/memory/knowledge/.assets/a.png", data));
  EXPECT_TRUE(is_protected_memory_path("/d/memory/knowledge/assets/a.png", data));
  EXPECT_FALSE(is_protected_memory_path("/d/memory/knowledge/a.md", data));
  EXPECT_FALSE(is_protected_memory_path("/d/other/.x", data));

  EXPECT_EQ(*voice_assistant_skill_dir_name("/d/skills/voice_assistant/my/SKILL.md", data), "my");
  EXPECT_EQ(voice_assistant_skill_dir_name("/d/skills/voice_assistant/x/scripts/a.py", data).error(),
            "Path must be exactly skills/voice_assistant/<dir>/SKILL.md (bundled resources like scripts/ are not "
            "supported yet). Got 3 segment(s).");
  EXPECT_EQ(voice_assistant_skill_dir_name("/d/skills/voice_assistant/x/notes.md", data).error(),
            "Last path segment must be 'SKILL.md'. Got: \"notes.md\"");
  EXPECT_EQ(voice_assistant_skill_dir_name("/d/skills/voice_input/x/SKILL.md", data).error(),
            "Path must be under skills/voice_assistant/");

  EXPECT_TRUE(is_same_or_under("/d/memory", "/d/memory/"));
  EXPECT_TRUE(is_same_or_under("/d/memory/a", "/d/memory"));
  EXPECT_FALSE(is_same_or_under("/d/memoryx", "/d/memory"));
  EXPECT_TRUE(has_parent_segment("a\\..\\b"));
  EXPECT_FALSE(has_parent_segment("a..b"));
  EXPECT_EQ(strip_root_segment("memory\\a", "memory/"), "a");
  EXPECT_EQ(strip_root_segment("memory", "memory"), ".");
  EXPECT_EQ(strip_root_segment("skills/x", "memory"), std::nullopt);
  EXPECT_EQ(knowledge_asset_imports_dir("/d"), fs::path("/d/memory/.system/knowledge-asset-imports"));
}

}  // namespace
