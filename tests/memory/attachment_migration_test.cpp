// The move of legacy attachments into the managed folder with the notes'
// links, on fixture trees, run twice.
#include <gtest/gtest.h>

#include "memory/assets/attachments.hpp"
#include "memory/assets/legacy_migration.hpp"
#include "memory_test_support.hpp"

namespace dovize::memory {
namespace {

using testing::MemoryHome;
using testing::read_file_text;
using testing::write_file_text;

// The rewrite works on text and a list of pairs alone, so no folders are needed here.
TEST(AttachmentLinkRewrite, Table) {
  // Old and new destination in their percent-encoded form. They are compared with the link as
  // written, which is why "%e6" in a note doesn't match "%E6" here although both decode to the
  // same byte.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"./.assets/a%20b.png", "./assets/a%20b.png"},
      {"./.assets/%E6%8A%A5.pdf", "./assets/%E6%8A%A5.pdf"},
      {"./.assets/n.png", "./assets/n.png"},
  };
  // Quote and list markers stand in the note but not in the text of the block they open, so the
  // rows with "> ", lazy lines and "- " check that a link's place is mapped back to the right spot
  // in the note. In the row with the escaped bracket, the label runs on to the last bracket, so
  // only the final destination belongs to a link.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"![x](./.assets/a%20b.png)", "![x](./assets/a%20b.png)"},
      {"[x](./.assets/a%20b.png \"My title\") end", "[x](./assets/a%20b.png \"My title\") end"},
      {"[r](<./.assets/%E6%8A%A5.pdf>)", "[r](<./assets/%E6%8A%A5.pdf>)"},
      {"[![i](./.assets/n.png)](./.assets/n.png)", "[![i](./assets/n.png)](./assets/n.png)"},
      {"> quoted [x](./.assets/a%20b.png)\nlazy [y](./.assets/n.png)\n",
       "> quoted [x](./assets/a%20b.png)\nlazy [y](./assets/n.png)\n"},
      {"- item [x](./.assets/n.png)\n- two\n", "- item [x](./assets/n.png)\n- two\n"},
      // Kept: a lower-case escape, a raw space in angle brackets, a
      // reference-style link, an escaped bracket, a legacy file not moved.
      {"[r](./.assets/%e6%8a%a5.pdf)", "[r](./.assets/%e6%8a%a5.pdf)"},
      {"[x](<./.assets/a b.png>)", "[x](<./.assets/a b.png>)"},
      {"[x][1]\n\n[1]: ./.assets/a%20b.png\n", "[x][1]\n\n[1]: ./.assets/a%20b.png\n"},
      {"[see \\](./.assets/n.png) here](./.assets/n.png)", "[see \\](./.assets/n.png) here](./assets/n.png)"},
      {"[o](./.assets/other.png)", "[o](./.assets/other.png)"},
      // Only the link's own destination changes: never the same text in a
      // code span, behind an escaped bracket or in another block, whether
      // it stands before or after the link.
      {"[x](<./.assets/n.png>) `](./.assets/n.png)`", "[x](<./assets/n.png>) `](./.assets/n.png)`"},
      {"`](./.assets/n.png)` [x](<./.assets/n.png>)", "`](./.assets/n.png)` [x](<./assets/n.png>)"},
      {"[x](<./.assets/n.png>) \\[not](./.assets/n.png)", "[x](<./assets/n.png>) \\[not](./.assets/n.png)"},
      {"\\[not](./.assets/n.png) [x](<./.assets/n.png>)", "\\[not](./.assets/n.png) [x](<./assets/n.png>)"},
      {"> `](./.assets/n.png)`\n> [x](<./.assets/n.png>)\n", "> `](./.assets/n.png)`\n> [x](<./assets/n.png>)\n"},
      {"> a\nlazy `](./.assets/n.png)` [x](<./.assets/n.png>)\n",
       "> a\nlazy `](./.assets/n.png)` [x](<./assets/n.png>)\n"},
      {"- `](./.assets/n.png)` [x](./.assets/n.png)\n", "- `](./.assets/n.png)` [x](./assets/n.png)\n"},
      {"```\n[c](./.assets/n.png)\n```\n[x](./.assets/n.png)\n",
       "```\n[c](./.assets/n.png)\n```\n[x](./assets/n.png)\n"},
      {"[a](./.assets/n.png) `[b](./.assets/n.png)` [c](./.assets/n.png)",
       "[a](./assets/n.png) `[b](./.assets/n.png)` [c](./assets/n.png)"},
  };
  // The whole text is compared, so titles, spacing and line ends around a link must survive
  // unchanged.
  for (const auto& [in, want] : cases) EXPECT_EQ(rewrite_attachment_links(in, pairs), want) << in;
}

// The path helpers only name folders. Each test builds the tree it needs, and
// EmptyMissingAndLinkedFolders starts with no legacy folder at all.
class AttachmentMigration : public ::testing::Test {
 protected:
  MemoryHome home;
  fs::path data() const { return home.data(); }
  fs::path legacy() const { return legacy_knowledge_assets_dir(data()); }
  fs::path assets() const { return knowledge_assets_dir(data()); }
  fs::path notes() const { return knowledge_dir(data()); }
};

TEST_F(AttachmentMigration, MovesFilesAndRewritesNotesOnce) {
  write_file_text(legacy() / "a b.png", "png bytes");
  write_file_text(legacy() / "\xE6\x8A\xA5.pdf", "%PDF");
  // Two links in one note, which still counts as one updated note below.
  write_file_text(notes() / "Uses.md", "![x](./.assets/a%20b.png \"t\")\n\n[r](<./.assets/%E6%8A%A5.pdf>)\n");
  // gone.png was never in the legacy folder, so nothing moved and the link has to stay as it is.
  write_file_text(notes() / "Other.md", "[old](./.assets/gone.png)\n");
  // Only .md files directly in the notes folder are rewritten. This one, with its upper-case
  // extension, and Deep.md in a subfolder keep their old links although the file they name is
  // moved.
  write_file_text(notes() / "Upper.MD", "![x](./.assets/a%20b.png)\n");
  write_file_text(notes() / "sub" / "Deep.md", "![x](./.assets/a%20b.png)\n");
  auto first = migrate_knowledge_attachment_dirs(data());
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->moved, 2u);
  EXPECT_EQ(first->notes_updated, 1u);
  EXPECT_EQ(first->remaining, 0u);
  EXPECT_EQ(read_file_text(assets() / "a b.png"), "png bytes");
  EXPECT_EQ(read_file_text(assets() / "\xE6\x8A\xA5.pdf"), "%PDF");
  // Once the last file is out, the empty legacy folder is removed as well.
  EXPECT_FALSE(fs::exists(legacy()));
  EXPECT_EQ(read_file_text(notes() / "Uses.md"), "![x](./assets/a%20b.png \"t\")\n\n[r](<./assets/%E6%8A%A5.pdf>)\n");
  EXPECT_EQ(read_file_text(notes() / "Other.md"), "[old](./.assets/gone.png)\n");
  EXPECT_EQ(read_file_text(notes() / "Upper.MD"), "![x](./.assets/a%20b.png)\n");
  EXPECT_EQ(read_file_text(notes() / "sub" / "Deep.md"), "![x](./.assets/a%20b.png)\n");
  // The mask keeps the plain permission bits. The new folder must be open to its owner and to
  // nobody else.
  EXPECT_EQ(fs::status(assets()).permissions() & fs::perms::all, fs::perms::owner_all);
  // Taken after the first run, so the comparison at the end shows that a second run changes
  // nothing in the whole data folder.
  const std::string before = testing::tree_of(home.data());
  auto second = migrate_knowledge_attachment_dirs(data());
  ASSERT_TRUE(second.ok());
  // A sum of zero covers the three counts in one check.
  EXPECT_EQ(second->moved + second->notes_updated + second->remaining, 0u);
  EXPECT_EQ(testing::tree_of(home.data()), before);
}

TEST_F(AttachmentMigration, WhatCannotMoveStays) {
  // The same name exists in assets with other content. A move would overwrite it, so both files
  // must keep what they hold.
  write_file_text(legacy() / "taken.png", "legacy");
  write_file_text(assets() / "taken.png", "current");
  write_file_text(legacy() / "sub" / "x.png", "in a folder");
  write_file_text(legacy() / "free.png", "free");
  write_file_text(notes() / "N.md", "[t](./.assets/taken.png) [f](./.assets/free.png)");
  auto r = migrate_knowledge_attachment_dirs(data());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->moved, 1u);
  // taken.png and the folder sub stay behind; only free.png moves.
  EXPECT_EQ(r->remaining, 2u);
  EXPECT_EQ(read_file_text(assets() / "taken.png"), "current");
  EXPECT_EQ(read_file_text(legacy() / "taken.png"), "legacy");
  EXPECT_TRUE(fs::exists(legacy() / "sub" / "x.png"));
  // Links are changed per file moved. The link to taken.png still has to lead to the legacy
  // content, since the new path would show a different file.
  EXPECT_EQ(read_file_text(notes() / "N.md"), "[t](./.assets/taken.png) [f](./assets/free.png)");
  // The reference that was not rewritten still resolves, in the legacy folder.
  auto still = resolve_knowledge_attachment(data(), "./.assets/free.png");
  ASSERT_TRUE(still.ok() && still->has_value());
  // free.png is now only in assets, so the old prefix reaches it through the fallback. A note that
  // keeps its old link doesn't lose the attachment.
  EXPECT_EQ((*still)->path, fs::canonical(assets() / "free.png"));
  auto again = migrate_knowledge_attachment_dirs(data());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->moved, 0u);
  // What is blocked stays blocked on a repeat run, and it is counted again without an error.
  EXPECT_EQ(again->remaining, 2u);
}

TEST_F(AttachmentMigration, EmptyMissingAndLinkedFolders) {
  // Without a legacy folder the call succeeds and reports zero for everything.
  auto none = migrate_knowledge_attachment_dirs(data());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->moved + none->notes_updated + none->remaining, 0u);
  fs::create_directories(legacy());
  ASSERT_TRUE(migrate_knowledge_attachment_dirs(data()).ok());
  // An empty legacy folder is removed even though nothing was moved. The link below also needs
  // this path to be free.
  EXPECT_FALSE(fs::exists(legacy()));
  fs::create_directories(home.root_outside());
  fs::create_directory_symlink(home.root_outside(), legacy());
  // A linked legacy folder is an error, not an empty result, so files outside the data folder are
  // never moved in through it.
  EXPECT_EQ(migrate_knowledge_attachment_dirs(data()).error(),
            "Legacy knowledge attachment path is not a real directory");
}

}  // namespace
}  // namespace dovize::memory
