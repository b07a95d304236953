// The memory tree's file layer: title stems, note files, id lookup with its
// safety rules, unique names and the atomic writes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "core/atomic_file.hpp"
#include "memory/storage.hpp"
#include "memory_test_support.hpp"

namespace dovize::memory {
namespace {

using testing::MemoryHome;
using testing::read_file_text;
using testing::write_file_text;

// Two rows have their control bytes in split literals, because a hex escape would otherwise take
// the following "b" or "c" as another digit. In the first row the outer blanks go and the colon
// and the slash each become an underscore, while the blank after the colon stays: "Plan_ Q3_Q4".
// "INDEX", "Dictionary" and "dedirezu" get " (note)" added, but "style" stays as it is.
TEST(NoteFiles, TitleToFileStem) {
  const std::string long_title(150, 'x');
  const struct {
    std::string title, stem;
  } cases[] = {
      {"  Plan: Q3/Q4  ", "Plan_ Q3_Q4"},
      {"...", "untitled"},
      {"", "untitled"},
      {"   ", "untitled"},
      {"...hidden", "hidden"},
      {"INDEX", "INDEX (note)"},
      {"Dictionary", "Dictionary (note)"},
      {"dedirezu", "dedirezu (note)"},
      {"style", "style"},
      {long_title, std::string(100, 'x')},
      {"a\tb", "a b"},
      {"a\x7f"
       "b\xc2\x85"
       "c",
       "a b c"},
      {"a*b?c\"d<e>f|g\\h", "a_b_c_d_e_f_g_h"},
      {"\xe8\xae\xa1\xe5\x88\x92", "\xe8\xae\xa1\xe5\x88\x92"},
  };
  for (const auto& c : cases) EXPECT_EQ(note_title_to_file_stem(c.title), c.stem) << c.title;
  // 101 characters of which the first is a multi-byte one: cut by characters.
  const std::string wide = "\xe4\xb8\x80" + std::string(100, 'y');
  // The title has 101 characters in 103 bytes. The expected stem keeps 100 characters, which are 3
  // + 99 = 102 bytes, so a limit counted in bytes would fail here.
  EXPECT_EQ(note_title_to_file_stem(wide), "\xe4\xb8\x80" + std::string(99, 'y'));
}

// The folder matters as well as the name: "style.md" is a note below knowledge but not directly
// below memory, where "Ideas.md" is one. The extension must be ".md" in lower case, and a leading
// dot on the file or on a folder rules the path out.
TEST(NoteFiles, IsNoteFile) {
  const struct {
    const char* path;
    bool note;
  } cases[] = {
      {"memory/knowledge/style.md", true}, {"memory/style.md", false},     {"memory/user.md", false},
      {"memory/knowledge/x.MD", false},    {"memory/.system/a.md", false}, {"memory/knowledge/.hidden.md", false},
      {"memory/knowledge/a.b.md", true},   {"memory/Ideas.md", true},      {"memory/knowledge/a.txt", false},
      {"memory/knowledge/md", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_note_file(c.path), c.note) << c.path;
}

// Doubled slashes and "." segments do not count, but ".." is not resolved, letter case matters,
// and a relative path differs from an absolute one.
TEST(NoteFiles, PathsEqual) {
  EXPECT_TRUE(paths_equal("/a//b/./c", "/a/b/c"));
  EXPECT_FALSE(paths_equal("/a/b/../c", "/a/c"));
  EXPECT_FALSE(paths_equal("/a/B", "/a/b"));
  EXPECT_FALSE(paths_equal("a/b", "/a/b"));
}

TEST(NoteFiles, FindNoteFileForms) {
  MemoryHome h;
  write_file_text(h.knowledge() / "Meeting notes.md", "m");
  write_file_text(h.memory() / "notes" / "Old.md", "o");
  // The id "A/B" has to find this file, through the same change of slash to underscore that
  // TitleToFileStem checks.
  write_file_text(h.knowledge() / "A_B.md", "ab");
  // Two notes share the stem "x": the bare id must pick the one in knowledge, and "memory/x" the
  // one in the root.
  write_file_text(h.knowledge() / "x.md", "kx");
  write_file_text(h.memory() / "x.md", "rx");
  const struct {
    const char* id;
    fs::path expected;
  } cases[] = {
      {"Meeting notes", h.knowledge() / "Meeting notes.md"},
      {"Meeting notes.md", h.knowledge() / "Meeting notes.md"},
      {"knowledge/Meeting notes.md", h.knowledge() / "Meeting notes.md"},
      {"./knowledge/Meeting notes", h.knowledge() / "Meeting notes.md"},
      {"././knowledge/Meeting notes", h.knowledge() / "Meeting notes.md"},
      {"memory/knowledge/Meeting notes", h.knowledge() / "Meeting notes.md"},
      {"  Meeting notes  ", h.knowledge() / "Meeting notes.md"},
      {"notes/Old", h.memory() / "notes" / "Old.md"},
      {"Old", h.memory() / "notes" / "Old.md"},
      {"A/B", h.knowledge() / "A_B.md"},
      {"x", h.knowledge() / "x.md"},
      {"memory/x", h.memory() / "x.md"},
  };
  for (const auto& c : cases) {
    auto found = find_note_file(c.id);
    // A failed lookup has to stop the test here, since the next line dereferences the result.
    ASSERT_TRUE(found.ok()) << c.id << ": " << found.error();
    EXPECT_EQ(*found, c.expected) << c.id;
  }
  // "notes/" looks only in the legacy folder.
  EXPECT_EQ(find_note_file("notes/Meeting notes").error(), "Note 'notes/Meeting notes' not found");
  // The error quotes the id as it was given, blanks included, although the lookup itself ignores
  // outer blanks.
  EXPECT_EQ(find_note_file(" nothing ").error(), "Note ' nothing ' not found");
}

TEST(NoteFiles, IdsNeverReachOutsideTheMemoryFolder) {
  MemoryHome h;
  write_file_text(h.data() / "outside.md", "secret");
  write_file_text(h.knowledge() / "inside.md", "in");
  fs::create_directories(h.root_outside());
  write_file_text(h.root_outside() / "linked.md", "linked secret");
  // One file link and one folder link inside knowledge lead outside. "linked" and "sub/linked"
  // name them without any "..", so a check of the id's text alone would let them through.
  fs::create_symlink(h.root_outside() / "linked.md", h.knowledge() / "linked.md");
  fs::create_directory_symlink(h.root_outside(), h.knowledge() / "sub");
  const char* ids[] = {"knowledge/../../outside", "../outside", "/etc/passwd",      "../x", "linked",
                       "knowledge/linked.md",     "sub/linked", "memory/../outside"};
  for (const char* id : ids) EXPECT_EQ(find_note_file(id).error(), "Note '" + std::string(id) + "' not found") << id;
  // The length is given because a conversion from the plain literal would stop at the NUL: 6
  // letters, the NUL and "x" make 8. Cut at the NUL, the id would be "inside", which exists.
  const std::string with_nul("inside\0x", 8);
  EXPECT_FALSE(find_note_file(with_nul).ok());
  EXPECT_EQ(read_file_text(h.data() / "outside.md"), "secret");
  // A plain id still works in the same folder, so the refusals above do not come from a lookup
  // that fails for everything.
  EXPECT_TRUE(find_note_file("inside").ok());
}

TEST(NoteFiles, UniqueMarkdownFileName) {
  testing::MemoryHome h;
  const fs::path dir = h.knowledge();
  write_file_text(dir / "a.md", "");
  write_file_text(dir / "a 2.md", "");
  EXPECT_EQ(*unique_markdown_file_name(dir, "a", std::nullopt), "a 3.md");
  // The third argument names a file that may keep its own name, so "a.md" does not count as taken.
  // It is recognised even with a "." segment in its path.
  EXPECT_EQ(*unique_markdown_file_name(dir, "a", dir / "." / "a.md"), "a.md");
  EXPECT_EQ(*unique_markdown_file_name(dir, "b", std::nullopt), "b.md");
  // With "a.md" and "a 2.md" already there, these 18 files make 20 taken names, which uses up all
  // the attempts.
  for (int n = 3; n <= 20; ++n) write_file_text(dir / ("a " + std::to_string(n) + ".md"), "");
  EXPECT_EQ(unique_markdown_file_name(dir, "a", std::nullopt).error(),
            "Cannot find a unique filename for 'a' after 20 attempts");
}

TEST(NoteFiles, EpisodeStemsAndLinkHelpers) {
  EXPECT_EQ(episode_file_stem(""), "episode-e3b0c442");
  // The prefix "a-b-c-" has 6 characters, so substr(6) takes the tail from the function's own
  // result and the line checks just the readable part.
  EXPECT_EQ(episode_file_stem("--a b/c--"), "a-b-c-" + episode_file_stem("--a b/c--").substr(6));
  const std::string hundred(100, 'q');
  // Of the 100 characters 60 are kept; a hyphen and an 8-character tail follow, 69 in all.
  EXPECT_EQ(episode_file_stem(hundred).size(), 60u + 1 + 8);
  EXPECT_EQ(episode_file_stem(hundred).substr(0, 61), std::string(60, 'q') + "-");
  EXPECT_EQ(episode_summary_path("/d", "s"), fs::path("/d/memory/.veziz-avovaz/agent/summaries/s.md"));
  EXPECT_TRUE(path_has_parent_segment("a\\..\\b"));
  EXPECT_TRUE(path_has_parent_segment(".."));
  EXPECT_FALSE(path_has_parent_segment("a..b/c"));
  EXPECT_EQ(url_scheme_of("Blob:abc"), "blob");
  EXPECT_EQ(url_scheme_of("./assets/a.png"), std::nullopt);
  // A Windows drive letter reads as a scheme, so a caller that gets "c" cannot take it as proof of
  // a URL.
  EXPECT_EQ(url_scheme_of("C:\\x"), "c");
  EXPECT_EQ(url_scheme_of(":x"), std::nullopt);
  EXPECT_EQ(url_scheme_of("1a:x"), std::nullopt);
  EXPECT_EQ(quoted_path("D:\\data\\memory\\\"n\"\n"), "\"D:\\\\data\\\\memory\\\\\\\"n\\\"\\n\"");
}

TEST(AtomicWrite, FailuresAndTemporaryNames) {
  testing::MemoryHome h;
  const fs::path missing = h.memory() / "missing" / "a.md";
  auto st = atomic_write_file(missing, "x");
  ASSERT_FALSE(st.ok());
  const std::string prefix = "Failed to create temp file " + (h.memory() / "missing").string() + "/.";
  EXPECT_EQ(st.error().substr(0, prefix.size()), prefix);
  EXPECT_NE(st.error().find(".tmp: No such file or directory"), std::string::npos) << st.error();
  // "." + 36 UUID characters + ".tmp".
  const auto name_start = prefix.size() - 1;
  // The name starts at the last character of the prefix, its dot. The dot and 36 characters put
  // ".tmp:" 37 places further on.
  EXPECT_EQ(st.error().find(".tmp:", name_start), name_start + 37);
  EXPECT_FALSE(fs::exists(h.memory() / "missing"));
  // A bare file name has no parent folder in which the temporary file could be made.
  EXPECT_EQ(atomic_write_file("a.md", "x").error(), "Invalid path: no parent directory");

  fs::create_directories(h.knowledge());
  ASSERT_TRUE(atomic_write_file(h.knowledge() / "n.md", "one").ok());
  ASSERT_TRUE(atomic_write_file(h.knowledge() / "n.md", "two").ok());
  EXPECT_EQ(read_file_text(h.knowledge() / "n.md"), "two");
  EXPECT_EQ(testing::tree_of(h.knowledge()), "n.md\n");
  struct stat sb {};
  ASSERT_EQ(::stat((h.knowledge() / "n.md").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  // The create-only form never replaces a file.
  auto exclusive = atomic_create_file(h.knowledge() / "n.md", "three");
  ASSERT_FALSE(exclusive.ok());
  EXPECT_EQ(exclusive.error(),
            "Failed to rename temp file to " + (h.knowledge() / "n.md").string() + ": File exists (os error 17)");
  EXPECT_EQ(read_file_text(h.knowledge() / "n.md"), "two");
  EXPECT_TRUE(atomic_create_file(h.knowledge() / "m.md", "new").ok());
  EXPECT_EQ(testing::tree_of(h.knowledge()), "m.md\nn.md\n");
}

TEST(AtomicWrite, AppendedLinesStayWhole) {
  dovize::testing::TempDir dir;
  const fs::path p = dir / "log.jsonl";
  ASSERT_TRUE(append_line_to_file(p, "a").ok());
  write_file_text(p, read_file_text(p) + "b");  // a line without its line feed
  ASSERT_TRUE(append_line_to_file(p, "c").ok());
  // The append closes the open line "b" first; otherwise the result would hold "bc" as one line.
  EXPECT_EQ(read_file_text(p), "a\nb\nc\n");
}

// A writer killed at any moment leaves the old or the new note, never a mix.
TEST(AtomicWrite, KilledWritersLeaveOldOrNew) {
  dovize::testing::TempDir dir;
  const fs::path p = dir / "note.md";
  // Both bodies have the same length and differ in every byte, so a mix shows up in the comparison
  // of the contents even when the size is right.
  const std::string a(200000, 'a'), b(200000, 'b');
  ASSERT_TRUE(atomic_write_file(p, a).ok());
  // The pause before the kill grows from 1000 to 10500 microseconds over the rounds, so the kills
  // land at different points of a write.
  for (int round = 0; round < 20; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child loops until it is killed and so does not return into the test framework. It
      // starts with b, because the file first holds a.
      for (int i = 0;; ++i) (void)atomic_write_file(p, i % 2 ? a : b);
    }
    ::usleep(static_cast<useconds_t>(1000 + round * 500));
    ::kill(pid, SIGKILL);
    // Reaping the child before the read makes sure that it has stopped writing, and leaves no
    // zombie behind.
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string now = read_file_text(p);
    EXPECT_TRUE(now == a || now == b) << "round " << round << " size " << now.size();
  }
}

}  // namespace
}  // namespace dovize::memory
