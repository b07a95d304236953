// Start-up migration steps called directly: front matter strips, backup
// relocation and pruning, and the agent persona file.
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "core/unicode.hpp"
#include "memory/migration.hpp"
#include "memory_test_support.hpp"

namespace dovize::memory {
namespace {

using testing::MemoryHome;
using testing::read_file_text;
using testing::write_file_text;

// Front matter is cut down to its description, or dropped whole when there is none. The count
// covers rewritten files only: dictionary, Keys, NoDesc, Listed, Flush and Meta make 6, while
// style, broken and Current keep their bytes.
TEST(Migrations, StripLegacyFrontMatter) {
  MemoryHome h;
  const fs::path m = h.memory(), k = h.knowledge();
  // The blank line after the closing delimiter goes with the front matter, and the missing final
  // newline is added, so the text ends in "foo\n".
  write_file_text(m / "dictionary.md", "---\nupdated: 2024-05-01\n---\n\n# 2024-05-01\nfoo");
  write_file_text(m / "style.md", "plain\n");
  // A block that is never closed is logged and left as it stands. It does not fail the run: the
  // result is still ok, and the other files are still stripped.
  write_file_text(m / "broken.md", "---\nno end");
  // The description is parsed as a value, not copied as a line: quotes and outer spaces go, and it
  // comes back as plain Use it.
  write_file_text(k / "Keys.md", "---\ntitle: T\ndescription: '  Use it  '\ntags: [a]\n---\nBody\n");
  write_file_text(k / "NoDesc.md", "---\ntitle: T\n---\nBody\n");
  write_file_text(k / "Current.md", "---\ndescription: Fine\n---\nBody\n");
  // Keys of any shape beside the description go; the description stays.
  write_file_text(k / "Listed.md", "---\ntitle: T\ntags:\n  - a\n  - b\ndescription: Kept\n---\nBody\n");
  // YAML lets list items stand at the same indent as their key. Dropping only the indented lines
  // after "tags:" would leave "- a" behind.
  write_file_text(k / "Flush.md", "---\ndescription: Kept too\ntags:\n- a\n---\nBody\n");
  // This description has to keep its quotes when written back, since a plain value holding ": " is
  // not valid YAML there.
  write_file_text(k / "Meta.md",
                  "---\nmetadata:\n  owner: me\n  links: [x]\ndescription: \"Still: here\"\n---\nBody\n");
  log::ScopedCapture capture;
  auto n = strip_legacy_front_matter();
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 6u);
  EXPECT_EQ(read_file_text(m / "dictionary.md"), "# 2024-05-01\nfoo\n");
  EXPECT_EQ(read_file_text(m / "style.md"), "plain\n");
  EXPECT_EQ(read_file_text(m / "broken.md"), "---\nno end");
  EXPECT_TRUE(capture.contains("[Migration] strip_frontmatter failed for \"" + (m / "broken.md").string() +
                               "\": frontmatter delimiter not closed"));
  EXPECT_EQ(read_file_text(k / "Keys.md"), "---\ndescription: Use it\n---\nBody\n");
  EXPECT_EQ(read_file_text(k / "NoDesc.md"), "Body\n");
  EXPECT_EQ(read_file_text(k / "Current.md"), "---\ndescription: Fine\n---\nBody\n");
  EXPECT_EQ(read_file_text(k / "Listed.md"), "---\ndescription: Kept\n---\nBody\n");
  EXPECT_EQ(read_file_text(k / "Flush.md"), "---\ndescription: Kept too\n---\nBody\n");
  EXPECT_EQ(read_file_text(k / "Meta.md"), "---\ndescription: \"Still: here\"\n---\nBody\n");
  // The marker is written even though broken.md failed, so that file is not tried again on a later
  // run.
  EXPECT_TRUE(fs::exists(m / ".migrated_v3_no_frontmatter"));
  write_file_text(m / "dictionary.md", "---\na: b\n---\nx");
  EXPECT_EQ(*strip_legacy_front_matter(), 0u);  // the marker stops it for good
  EXPECT_EQ(read_file_text(m / "dictionary.md"), "---\na: b\n---\nx");
}

// Only the notes directly in the knowledge folder whose front matter parses and holds a retired
// key are rewritten: A, B and G make 3. C does not parse, D has the words in its body only, E lies
// in a subfolder and .F.md is a hidden file.
TEST(Migrations, RetiredLearningKeys) {
  MemoryHome h;
  const fs::path k = h.knowledge();
  // Unlike the strip above, a run with nothing to do does not stop later ones: the next call still
  // cleans three notes.
  EXPECT_EQ(*clean_retired_learning_front_matter(), 0u);
  write_file_text(k / "A.md", "---\ndescription: D\nlearning_enabled: true\n---\nBody\n");
  write_file_text(k / "B.md", "---\nlearning_preference: x\n---\nOnly body\n");
  write_file_text(k / "C.md", "---\nlearning_enabled: [x\n---\nBody\n");
  // Once a note is rewritten its other keys go too: tags is not a retired key, yet only the
  // description is left.
  write_file_text(k / "G.md", "---\nlearning_enabled: true\ntags:\n- a\ndescription: G\n---\nBody\n");
  write_file_text(k / "D.md", "Body mentions learning_enabled: true\n");
  write_file_text(k / "sub" / "E.md", "---\nlearning_enabled: true\n---\nE\n");
  write_file_text(k / ".F.md", "---\nlearning_enabled: true\n---\nF\n");
  log::ScopedCapture capture;
  EXPECT_EQ(*clean_retired_learning_front_matter(), 3u);
  EXPECT_EQ(read_file_text(k / "A.md"), "---\ndescription: D\n---\nBody\n");
  EXPECT_EQ(read_file_text(k / "G.md"), "---\ndescription: G\n---\nBody\n");
  EXPECT_EQ(read_file_text(k / "B.md"), "Only body\n");
  EXPECT_EQ(read_file_text(k / "C.md"), "---\nlearning_enabled: [x\n---\nBody\n");
  EXPECT_TRUE(capture.contains("legacy learning frontmatter could not be parsed"));
  EXPECT_EQ(read_file_text(k / "sub" / "E.md"), "---\nlearning_enabled: true\n---\nE\n");
  // The cleaned notes no longer match, and C fails to parse again without being counted.
  EXPECT_EQ(*clean_retired_learning_front_matter(), 0u);
}

// The result counts files moved, before pruning: seven numbered, one latest and one preference
// make 9. Pruning then drops user.1 and user.2, the lowest numbers, which leaves 7 files in the
// new folder.
TEST(Migrations, CoreBackupsAreRelocatedAndPruned) {
  MemoryHome h;
  const fs::path m = h.memory();
  for (int n = 1; n <= 7; ++n) write_file_text(m / ("user." + std::to_string(n) + ".backup.md"), std::to_string(n));
  write_file_text(m / "user.latest.backup.md", "latest");
  write_file_text(m / "preference.+9.backup.md", "p9");
  auto moved = relocate_core_backups();
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(*moved, 9u);
  // Comparing the whole tree also catches files that should have been pruned; a missing folder
  // would give an empty string and fail as well.
  EXPECT_EQ(testing::tree_of(m / ".veziz-avovaz/agent/backups/core"),
            "preference.+9.backup.md\nuser.3.backup.md\nuser.4.backup.md\nuser.5.backup.md\nuser.6.backup.md\n"
            "user.7.backup.md\nuser.latest.backup.md\n");
  EXPECT_EQ(*relocate_core_backups(), 0u);
  // The number is read as unsigned 64 bits. 18446744073709551615 is the largest that fits; one
  // more is refused, not wrapped to 0, which would make it look like the oldest backup.
  EXPECT_EQ(parse_core_backup_entry("user", "user.18446744073709551615.backup.md")->first, 18446744073709551615ull);
  EXPECT_FALSE(parse_core_backup_entry("user", "user.18446744073709551616.backup.md"));
  EXPECT_FALSE(parse_core_backup_entry("user", "user..backup.md"));
}

TEST(Migrations, AgentSoulFile) {
  MemoryHome h;
  const fs::path file = h.memory() / ".system" / "darovorurevu.md";
  // With true as the second argument nothing is returned and no default file is created; the first
  // call with false writes it.
  EXPECT_EQ(load_agent_soul(h.data(), true), std::nullopt);
  EXPECT_FALSE(fs::exists(file));
  auto soul = load_agent_soul(h.data(), false);
  ASSERT_TRUE(soul);
  EXPECT_TRUE(soul->starts_with("# The soul of the Dovize Agent\n"));
  EXPECT_NE(soul->find("## Core beliefs"), std::string::npos);
  EXPECT_NE(soul->find("Do not modify this file automatically."), std::string::npos);
  // The file holds the default text untrimmed, while the loader returns its text trimmed, as the
  // checks below show.
  EXPECT_EQ(read_file_text(file), std::string(default_agent_soul()));
  write_file_text(file, "  \n");
  EXPECT_EQ(load_agent_soul(h.data(), false), std::nullopt);  // an emptied file removes the persona
  write_file_text(file, "Be kind.\n");
  EXPECT_EQ(load_agent_soul(h.data(), false), "Be kind.");
  // The byte 0xff never occurs in UTF-8, so the file counts as unreadable. That falls back to the
  // built-in text with a log line, unlike a blank file, which means no persona.
  write_file_text(file, "\xff");
  log::ScopedCapture capture;
  EXPECT_EQ(load_agent_soul(h.data(), false), std::string(dovize::unicode::trim(default_agent_soul())));
  EXPECT_TRUE(capture.contains("[Storage] Failed to read Darovorurevu Agent soul file: "));
}

}  // namespace
}  // namespace dovize::memory
