#include "core/atomic_file.hpp"
#include "core/atomic_file_writer.hpp"

#include "core/os_error.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>
#include <vector>

namespace dovize {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using dovize::testing::read_file_text;
using dovize::testing::write_file_text;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// "File too large (os error 27) at path \"<dir>/.config.XXXXXX.tmp\"" with six of A-Z, a-z, 0-9.
bool is_temp_detail(const std::string& detail, const fs::path& dir) {
  const std::string head = "File too large (os error 27) at path \"" + (dir / ".config.").string();
  if (detail.size() != head.size() + 6 + 5 || detail.compare(0, head.size(), head) != 0) return false;
  for (std::size_t i = head.size(); i < head.size() + 6; ++i)
    if (!std::isalnum(static_cast<unsigned char>(detail[i]))) return false;
  return detail.compare(head.size() + 6, 5, ".tmp\"") == 0;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(AtomicFile, CreatesAndReplacesWithExactlyTheNewBytes) {
  TempDir dir;
  auto target = dir / "config.json";
  ASSERT_TRUE(write_file_atomic(target, "{\n  \"a\": 1\n}").ok());
  EXPECT_EQ(read_file_text(target), "{\n  \"a\": 1\n}");
  EXPECT_EQ(mode_of(target), 0600u);

  write_file_text(target, std::string(10000, 'x'));
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(write_file_atomic(target, "short").ok());
  EXPECT_EQ(read_file_text(target), "short");
  EXPECT_EQ(mode_of(target), 0600u);

  ASSERT_TRUE(write_file_atomic(target, "").ok());
  EXPECT_EQ(read_file_text(target), "");
  std::string binary("\0\xff\n\r", 4);
  ASSERT_TRUE(write_file_atomic(target, binary).ok());
  EXPECT_EQ(read_file_text(target), binary);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.json"});

  AtomicWriteOptions public_file;
  public_file.mode = 0644;
  ASSERT_TRUE(write_file_atomic(dir / "app.desktop", "[Desktop Entry]\n", public_file).ok());
  EXPECT_EQ(mode_of(dir / "app.desktop"), 0644u);
}

TEST(AtomicFile, FailedRenameLeavesOldContentAndNoTemporary) {
  TempDir dir;
  auto target = dir / "config.json";
  // A non-empty folder in the file's place cannot be replaced by a file.
  fs::create_directory(target);
  write_file_text(target / "inner.txt", "old bytes");
  auto failure = replace_file_atomic(target, "new");
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->step, AtomicWriteStep::rename);
  EXPECT_EQ(failure->detail, "Is a directory (os error 21)");
  EXPECT_EQ(failure->text(), "Failed to replace file atomically: Is a directory (os error 21)");
  EXPECT_EQ(read_file_text(target / "inner.txt"), "old bytes");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.json"});
  EXPECT_EQ(names_in(target), std::vector<std::string>{"inner.txt"});

  auto status = write_file_atomic(target, "new");
  EXPECT_EQ(status.error(), "Failed to replace file atomically: Is a directory (os error 21)");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.json"});
}

TEST(AtomicFile, FailedWriteLeavesOldContentAndNoTemporary) {
  TempDir dir;
  auto target = dir / "config.json";
  write_file_text(target, "old content");
  // Limit file sizes so the write of the temporary file fails part-way.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto failure = replace_file_atomic(target, "much longer new content");
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->step, AtomicWriteStep::write);
  EXPECT_TRUE(is_temp_detail(failure->detail, dir.path())) << failure->detail;
  EXPECT_EQ(failure->text().rfind("Failed to write temporary file: File too large (os error 27) at path \"", 0), 0u);
  EXPECT_EQ(read_file_text(target), "old content");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.json"});
}

TEST(AtomicFile, MissingFolderFailsAtTemporaryCreation) {
  TempDir dir;
  auto failure = replace_file_atomic(dir / "absent" / "config.json", "x");
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->step, AtomicWriteStep::create_temp);
  EXPECT_EQ(failure->text(), "Failed to create temporary file: No such file or directory (os error 2)");
  EXPECT_EQ(replace_file_atomic("", "x")->step, AtomicWriteStep::no_parent);
  EXPECT_EQ(write_file_atomic(dir.path() / "", "x").error(), "Path has no parent directory");
}

TEST(AtomicFile, ConcurrentWritersLeaveOneCompleteVersion) {
  TempDir dir;
  auto target = dir / "doc.json";
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      std::string body(4096, static_cast<char>('a' + t));
      for (int i = 0; i < 25; ++i) EXPECT_TRUE(write_file_atomic(target, body).ok());
    });
  for (auto& w : writers) w.join();
  auto content = read_file_text(target);
  ASSERT_EQ(content.size(), 4096u);
  EXPECT_EQ(content, std::string(4096, content[0]));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"doc.json"});
}

// A write made from the file it replaces lands only while the target is
// still that file (or still free): when another program put a file there
// before the check, or between the check and the rename, the write fails
// with ESTALE's text, the other program's file is at the target, and no
// temporary file is left.
TEST(AtomicFile, AWriteFromTheFileItReplacesLandsOnlyOverThatFile) {
  const ContentWriter ours = [](int fd) { return ::write(fd, "ours", 4) == 4 ? 0 : errno; };
  struct Case {
    const char* name;
    bool there_before;
    // What the other program does: before the first look at the target, or
    // while the write looks at it the first time (between check and rename).
    enum { nothing, replace_before, replace_during, create_during } other;
    bool lands;
  };
  const Case cases[] = {
      {"the file read, unchanged", true, Case::nothing, true},
      {"the free name, still free", false, Case::nothing, true},
      {"replaced before the check", true, Case::replace_before, false},
      {"replaced between the check and the rename", true, Case::replace_during, false},
      {"the free name taken between the check and the rename", false, Case::create_during, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path target = dir / "doc.json";
    struct stat read {};
    if (c.there_before) {
      write_file_text(target, "read");
      ASSERT_EQ(::stat(target.c_str(), &read), 0);
    }
    auto put_other = [&] {
      write_file_text(dir / "other.tmp", "theirs");
      fs::rename(dir / "other.tmp", target);
    };
    if (c.other == Case::replace_before) put_other();
    int looks = 0;
    const StillCurrent still = [&](const struct stat* named, CurrentLook) {
      const bool current =
          c.there_before ? named && named->st_dev == read.st_dev && named->st_ino == read.st_ino : named == nullptr;
      if (++looks == 1 && (c.other == Case::replace_during || c.other == Case::create_during)) put_other();
      return current;
    };
    auto failure = replace_file_atomic_if_current(target, ours, still);
    if (c.lands) {
      EXPECT_FALSE(failure.has_value()) << failure->text();
      EXPECT_EQ(read_file_text(target), "ours");
    } else {
      ASSERT_TRUE(failure.has_value());
      EXPECT_EQ(failure->step, AtomicWriteStep::rename);
      EXPECT_EQ(failure->detail, os_error_text(ESTALE));
      EXPECT_EQ(read_file_text(target), "theirs");
    }
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"doc.json"});
  }
}

// The file read found changed once swapped out of place: the swap is undone
// only while the name still holds the new file, and no file this write did
// not make is removed. With nobody at the name since, the file read is put
// back and the new one goes; with another program's file put at the name
// meanwhile, that file stays, and so does the one taken out of place (under
// the temporary name, for the start-up clean-up).
TEST(AtomicFile, APutBackUndoesOnlyTheWritesOwnSwap) {
  const ContentWriter ours = [](int fd) { return ::write(fd, "ours", 4) == 4 ? 0 : errno; };
  for (const bool placed_meanwhile : {false, true}) {
    SCOPED_TRACE(placed_meanwhile ? "another file placed after the swap" : "nobody at the name since the swap");
    TempDir dir;
    const fs::path target = dir / "doc.json";
    write_file_text(target, "read");
    const StillCurrent still = [&](const struct stat* named, CurrentLook look) {
      if (look == CurrentLook::before_rename) return named != nullptr;
      if (placed_meanwhile) {
        write_file_text(dir / "other.tmp", "theirs");
        fs::rename(dir / "other.tmp", target);
      }
      return false;
    };
    auto failure = replace_file_atomic_if_current(target, ours, still);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->detail, os_error_text(ESTALE));
    const auto names = names_in(dir.path());
    if (!placed_meanwhile) {
      EXPECT_EQ(read_file_text(target), "read");
      EXPECT_EQ(names, std::vector<std::string>{"doc.json"});
    } else {
      EXPECT_EQ(read_file_text(target), "theirs");
      ASSERT_EQ(names.size(), 2u);
      EXPECT_EQ(read_file_text(dir / names[0]), "read") << names[0];
      EXPECT_TRUE(is_atomic_temp_name(names[0])) << names[0];
    }
  }
}

// The stamp a write hands back is that of the file it wrote, taken through
// its own descriptor, though another program put its file at the name right
// after the rename.
TEST(AtomicFile, TheWrittenFilesStatusIsItsOwnWhateverTheNameHoldsAfter) {
  TempDir dir;
  const fs::path target = dir / "doc.json";
  write_file_text(target, "read");
  struct stat read {};
  ASSERT_EQ(::stat(target.c_str(), &read), 0);
  set_replace_moment_hook([&](ReplaceMoment moment, const fs::path& at) {
    EXPECT_EQ(at, target);
    if (moment != ReplaceMoment::placed) return;
    write_file_text(dir / "other.tmp", "theirs, longer");
    fs::rename(dir / "other.tmp", target);
  });
  struct stat placed {};
  AtomicWriteOptions options;
  options.placed = &placed;
  const StillCurrent still = [&](const struct stat* named, CurrentLook) {
    return named != nullptr && named->st_ino == read.st_ino;
  };
  auto failure = replace_file_atomic_if_current(
      target, [](int fd) { return ::write(fd, "ours", 4) == 4 ? 0 : errno; }, still, options);
  set_replace_moment_hook({});
  ASSERT_FALSE(failure.has_value()) << failure->text();
  struct stat now {};
  ASSERT_EQ(::stat(target.c_str(), &now), 0);
  EXPECT_EQ(placed.st_size, 4);
  EXPECT_NE(placed.st_ino, now.st_ino);
  EXPECT_NE(placed.st_ino, read.st_ino);
}

TEST(AtomicFile, TemporaryNamePattern) {
  for (const char* name : {".config.Ab3dE9.tmp", ".transcriptions.zzzzzz.tmp", ".a.000000.tmp", ".x.y.ABCDEF.tmp",
                           ".0f1e2d3c-4b5a-4697-8877-665544332211.tmp"})
    EXPECT_TRUE(is_atomic_temp_name(name)) << name;
  // The UUID form: lower-case hex in 8-4-4-4-12 groups, nothing else.
  for (const char* name : {".0F1E2D3C-4B5A-4697-8877-665544332211.tmp", ".0f1e2d3c4b5a469788776655443322110000.tmp",
                           ".0f1e2d3c-4b5a-4697-8877-66554433221.tmp", "0f1e2d3c-4b5a-4697-8877-665544332211.tmp",
                           ".0f1e2d3c-4b5a-4697-8877-665544332211.json"})
    EXPECT_FALSE(is_atomic_temp_name(name)) << name;
  for (const char* name :
       {"config.Ab3dE9.tmp", ".config.Ab3dE.tmp", ".config.Ab3dE99.tmp", ".config.Ab-dE9.tmp", "..Ab3dE9.tmp",
        ".Ab3dE9.tmp", ".config.Ab3dE9.tmp.bak", ".config.Ab3dE9.TMP", ".config_Ab3dE9.tmp", "config.json", ""})
    EXPECT_FALSE(is_atomic_temp_name(name)) << name;
}

// A writer saving in a loop, in a child process of its own.
pid_t start_saving_child(const fs::path& target) {
  pid_t pid = ::fork();
  if (pid == 0) {
    const std::string body(1 << 20, 'k');
    for (;;) (void)write_file_atomic(target, body);
  }
  return pid;
}

// The regular files of the folder named like temporaries.
std::vector<std::string> temp_names(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& name : names_in(dir))
    if (is_atomic_temp_name(name) && fs::is_regular_file(fs::symlink_status(dir / name))) out.push_back(name);
  return out;
}

// Waits until the folder holds a temporary file other than `known`.
std::optional<std::string> wait_for_new_temp(const fs::path& dir, const std::vector<std::string>& known) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    for (auto& name : temp_names(dir))
      if (std::find(known.begin(), known.end(), name) == known.end()) return name;
  }
  return std::nullopt;
}

bool locked_by_someone(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

// Writers killed in mid-save leave their temporaries; the clean-up removes
// exactly those: a file a live writer holds, and every name outside the
// writer's pattern, stay.
TEST(AtomicFile, CleanUpRemovesTheTemporariesOfKilledWritersOnly) {
  TempDir dir;
  const fs::path target = dir / "config.json";
  for (int round = 0; round < 12; ++round) {
    const auto known = temp_names(dir.path());
    pid_t child = start_saving_child(target);
    ASSERT_GT(child, 0);
    auto seen = wait_for_new_temp(dir.path(), known);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(seen) << "round " << round;
  }
  const auto orphans = temp_names(dir.path());
  ASSERT_FALSE(orphans.empty());

  // Names the clean-up must not touch.
  const std::vector<std::string> others = {"config.Ab3dE9.tmp", ".config.Ab3dE.tmp", ".config.Ab3dE9.tmp.bak",
                                           ".notes.json"};
  for (const auto& name : others) write_file_text(dir / name, "keep");
  fs::create_directories(dir / "sub");
  write_file_text(dir / "sub" / ".config.Sub123.tmp", "keep");
  fs::create_directories(dir / ".folder.Dir123.tmp");
  write_file_text(dir / "outside", "keep");
  fs::create_symlink(dir / "outside", dir / ".link.Lnk123.tmp");

  // A live writer stopped in mid-save (after it has taken its lock).
  pid_t live = -1;
  std::string held;
  for (int attempt = 0; attempt < 20 && held.empty(); ++attempt) {
    live = start_saving_child(target);
    ASSERT_GT(live, 0);
    auto seen = wait_for_new_temp(dir.path(), orphans);
    ::kill(live, SIGSTOP);
    ::waitpid(live, nullptr, WUNTRACED);
    for (auto& name : temp_names(dir.path()))
      if (std::find(orphans.begin(), orphans.end(), name) == orphans.end() && locked_by_someone(dir / name))
        held = name;
    if (held.empty()) {
      ::kill(live, SIGKILL);
      ::waitpid(live, nullptr, 0);  // caught between creating and locking: one more orphan
    }
    ASSERT_TRUE(seen);
  }
  ASSERT_FALSE(held.empty()) << "no writer was caught holding its temporary file";
  const auto before = temp_names(dir.path());

  EXPECT_EQ(remove_orphaned_temp_files(dir.path()), before.size() - 1);
  EXPECT_EQ(temp_names(dir.path()), std::vector<std::string>{held});
  for (const auto& name : others) EXPECT_EQ(read_file_text(dir / name), "keep") << name;
  EXPECT_TRUE(fs::exists(dir / "sub" / ".config.Sub123.tmp"));
  EXPECT_TRUE(fs::is_directory(dir / ".folder.Dir123.tmp"));
  EXPECT_TRUE(fs::is_symlink(dir / ".link.Lnk123.tmp"));
  EXPECT_EQ(read_file_text(dir / "outside"), "keep");

  // The writer goes on: its save completes under the name it holds.
  ::kill(live, SIGCONT);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (fs::exists(dir / held) && std::chrono::steady_clock::now() < deadline) {
  }
  ::kill(live, SIGKILL);
  ::waitpid(live, nullptr, 0);
  EXPECT_FALSE(fs::exists(dir / held));
  EXPECT_EQ(read_file_text(target), std::string(1 << 20, 'k'));
  // Nothing holds the ones left by the last kill; a second pass clears them.
  remove_orphaned_temp_files(dir.path());
  EXPECT_EQ(temp_names(dir.path()), std::vector<std::string>{});
}

TEST(ReadFile, WholeContentOrSystemError) {
  TempDir dir;
  std::string big(200000, 'q');
  big[123456] = '\0';
  write_file_text(dir / "big", big);
  auto r = read_file(dir / "big");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, big);
  EXPECT_EQ(read_file(dir / "none").error(), "No such file or directory (os error 2)");
  EXPECT_EQ(read_file(dir.path()).error(), "Is a directory (os error 21)");

  write_file_text(dir / "text", "h\u00e9llo");
  EXPECT_EQ(*read_utf8_file(dir / "text"), "h\u00e9llo");
  write_file_text(dir / "latin1", "h\xe9llo");
  EXPECT_EQ(read_utf8_file(dir / "latin1").error(), "stream did not contain valid UTF-8");
  EXPECT_EQ(read_utf8_file(dir / "none").error(), "No such file or directory (os error 2)");
}

// The clean-up of a whole data folder: both name forms in every folder
// beneath it go, a link to a folder elsewhere is not followed, and other
// files stay.
TEST(AtomicFile, OrphansGoFromEveryFolderOfATree) {
  TempDir dir, elsewhere;
  const fs::path deep = dir / "memory" / "knowledge";
  fs::create_directories(deep);
  fs::create_directories(dir / "agent_runs");
  for (const fs::path& p : {dir / ".config.Ab3dE9.tmp", deep / ".0f1e2d3c-4b5a-4697-8877-665544332211.tmp",
                            dir / "agent_runs" / ".run_1.Xy12Zw.tmp", elsewhere / ".kept.Ab3dE9.tmp"})
    write_file_text(p, "partial");
  write_file_text(deep / "Plan.md", "keep");
  fs::create_directory_symlink(elsewhere.path(), dir / "linked");
  EXPECT_EQ(remove_orphaned_temp_files_in_tree(dir.path()), 3u);
  EXPECT_FALSE(fs::exists(deep / ".0f1e2d3c-4b5a-4697-8877-665544332211.tmp"));
  EXPECT_FALSE(fs::exists(dir / "agent_runs" / ".run_1.Xy12Zw.tmp"));
  EXPECT_EQ(read_file_text(deep / "Plan.md"), "keep");
  EXPECT_EQ(read_file_text(elsewhere / ".kept.Ab3dE9.tmp"), "partial");
}

// A stored file is opened without blocking and must be a regular file: a
// named pipe with no writer, a link to a device and a folder answer at once.
TEST(ReadFile, OnlyRegularFilesAreRead) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zeros");
  for (const char* name : {"pipe", "zeros"}) {
    EXPECT_EQ(read_file(dir / name).error(), "Not a regular file") << name;
    EXPECT_EQ(read_utf8_file(dir / name).error(), "Not a regular file") << name;
    EXPECT_EQ(open_stored_file(dir / name).error(), "Not a regular file") << name;
    EXPECT_EQ(append_line_to_file(dir / name, "x").error(), "Not a regular file") << name;
  }
  EXPECT_EQ(open_stored_file(dir.path()).error(), "Is a directory (os error 21)");
  write_file_text(dir / "plain", "abc");
  auto fd = open_stored_file(dir / "plain");
  ASSERT_TRUE(fd.ok()) << fd.error();
  EXPECT_EQ(::fcntl(*fd, F_GETFL) & O_NONBLOCK, 0);  // reads block as usual
  EXPECT_NE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, 0);
  ::close(*fd);
  // The pipe was not written into.
  EXPECT_TRUE(fs::is_fifo(dir / "pipe"));
}

}  // namespace
}  // namespace dovize
