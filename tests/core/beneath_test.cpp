// Changes beneath an approved folder on real folders and links: a link on the
// way fails with ELOOP and nothing outside changes, with openat2 and with the
// O_NOFOLLOW walk; a path outside the folder is EXDEV.
#include "core/beneath.hpp"

#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

namespace dovize {
namespace {

namespace fs = std::filesystem;
using dovize::testing::read_file_text;
using dovize::testing::write_file_text;

// Runs each test twice, the parameter choosing between the O_NOFOLLOW walk (true) and openat2
// (false). The constructor builds two sibling folders, root and outside, with a link in root that
// leads to outside. The link makes a path that looks contained by its text but is not.
class Beneath : public ::testing::TestWithParam<bool> {
 protected:
  Beneath() {
    set_open_beneath_walk_only(GetParam());
    fs::create_directories(root / "a" / "b");
    write_file_text(root / "a" / "b" / "note.md", "inside");
    fs::create_directories(outside / "b");
    write_file_text(outside / "config.json", "secret");
    write_file_text(outside / "b" / "note.md", "outside");
    fs::create_directory_symlink(outside, root / "linked");
  }
  // The switch is set through a free function and not held in the fixture, so it is put back here
  // for whatever runs next in the process.
  ~Beneath() override { set_open_beneath_walk_only(false); }
  // Flattens the outside folder to one string, a line per entry with the content added for regular
  // files. Comparing two such strings shows an added, removed, renamed or rewritten entry, but not
  // a changed mode or time.
  std::string outside_tree() const {
    std::string out;
    for (auto& e : fs::recursive_directory_iterator(outside))
      out += e.path().string() + (e.is_regular_file() ? "=" + read_file_text(e.path()) : "") + "\n";
    return out;
  }
  // Must stay ahead of root and outside: members are initialized in declaration order and both
  // paths are built from it.
  testing::TempDir dir;
  fs::path root = dir.path() / "root";
  fs::path outside = dir.path() / "outside";
};

TEST_P(Beneath, ALinkOnTheWayIsRefusedAndOutsideStaysAsItWas) {
  const std::string before = outside_tree();
  auto failure = replace_file_atomic_beneath(root, root / "linked" / "config.json", "changed");
  ASSERT_TRUE(failure.has_value());
  // The failure comes at the temporary file, before there is anything to rename over the target.
  EXPECT_EQ(failure->step, AtomicWriteStep::create_temp);
  EXPECT_EQ(failure->detail, "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(append_line_beneath(root, root / "linked" / "b" / "note.md", "x")->detail,
            "Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(unlink_beneath(root, root / "linked" / "config.json"), ELOOP);
  // Both ends of a rename are tried: here the source passes through the link, next the destination
  // does.
  EXPECT_EQ(rename_beneath(root, root / "linked" / "config.json", root / "taken.json"), ELOOP);
  EXPECT_EQ(rename_beneath(root, root / "a" / "b" / "note.md", root / "linked" / "note.md"), ELOOP);
  EXPECT_EQ(make_dirs_beneath(root, root / "linked" / "new" / "deeper"), ELOOP);
  fs::path made;
  EXPECT_EQ(make_temp_dir_beneath(root, root / "linked", ".tmp-", made), ELOOP);
  // The target "/etc" is only the text of the new link; the refusal is about the folder it would
  // be made in.
  EXPECT_EQ(symlink_beneath("/etc", root, root / "linked" / "b" / "x"), ELOOP);
  // The link is in the middle of this path, so it is refused. A link as the last part is removed
  // instead, as the next test shows.
  EXPECT_EQ(remove_tree_beneath(root, root / "linked" / "b"), ELOOP);
  EXPECT_EQ(outside_tree(), before);
  EXPECT_EQ(read_file_text(root / "a" / "b" / "note.md"), "inside");
}

TEST_P(Beneath, RemovingATreeRemovesTheLinksInItNotWhatTheyPointTo) {
  const std::string before = outside_tree();
  fs::create_directory_symlink(outside, root / "a" / "b" / "to-outside");
  fs::create_symlink(outside / "config.json", root / "a" / "file-link");
  EXPECT_EQ(remove_tree_beneath(root, root / "a"), 0);
  // symlink_status looks at the name itself, so a link left behind would count whatever became of
  // its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "a")));
  EXPECT_EQ(outside_tree(), before);
  // The link itself named as the tree: only the link goes.
  EXPECT_EQ(remove_tree_beneath(root, root / "linked"), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "linked")));
  EXPECT_EQ(outside_tree(), before);
  // A tree that does not exist counts as removed, so the result is 0 and not ENOENT.
  EXPECT_EQ(remove_tree_beneath(root, root / "missing"), 0);
}

TEST_P(Beneath, WorkInsideTheFolderIsDoneAndPathsOutsideItAreRefused) {
  AtomicWriteOptions options;
  EXPECT_FALSE(replace_file_atomic_beneath(root, root / "a" / "b" / "note.md", "rewritten", options).has_value());
  EXPECT_EQ(read_file_text(root / "a" / "b" / "note.md"), "rewritten");
  // The same call on the same existing file succeeded above; with this option it must give EEXIST
  // (17).
  options.no_replace = true;
  EXPECT_EQ(replace_file_atomic_beneath(root, root / "a" / "b" / "note.md", "again", options)->detail,
            "File exists (os error 17)");
  EXPECT_EQ(make_dirs_beneath(root, root / "c" / "d"), 0);
  struct stat st {};
  ASSERT_EQ(::stat((root / "c" / "d").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: new folders are open to their
  // owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(rename_beneath(root, root / "a" / "b" / "note.md", root / "c" / "d" / "moved.md"), 0);
  EXPECT_EQ(read_file_text(root / "c" / "d" / "moved.md"), "rewritten");
  // The log does not exist yet, so the append has to create it, and it supplies the newline
  // itself.
  EXPECT_EQ(append_line_beneath(root, root / "c" / "d" / "log.jsonl", "{}"), std::nullopt);
  EXPECT_EQ(read_file_text(root / "c" / "d" / "log.jsonl"), "{}\n");
  EXPECT_EQ(unlink_beneath(root, root / "c" / "d" / "moved.md"), 0);
  fs::path made;
  ASSERT_EQ(make_temp_dir_beneath(root, root / "c", ".stage-", made), 0);
  EXPECT_TRUE(fs::is_directory(made));
  EXPECT_EQ(made.parent_path(), root / "c");

  // None of these lies beneath root: root itself, its parent, a path whose two ".." steps climb
  // from a past root into outside, a plain outside path and a relative one.
  for (const fs::path& p : {root, root / "..", root / "a" / ".." / ".." / "outside" / "config.json",
                            outside / "config.json", fs::path("relative/x")}) {
    EXPECT_FALSE(lies_beneath(root, p)) << p;
    EXPECT_EQ(unlink_beneath(root, p), EXDEV) << p;
  }
  // A "." part changes nothing, so such a path is still accepted.
  EXPECT_TRUE(lies_beneath(root, root / "a" / "." / "b"));
  EXPECT_EQ(read_file_text(outside / "config.json"), "secret");
}

// Names the two runs by their parameter, so a failure shows which way of opening it came from.
INSTANTIATE_TEST_SUITE_P(Openat2AndWalk, Beneath, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "walk" : "openat2"; });

}  // namespace
}  // namespace dovize
