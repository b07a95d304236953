/*
 * Checks where the configuration folder is resolved, how private folders and files are made with
 * rights for the owner alone, and how one path is found to lie within another. The cases work on
 * the real file system, for the most part in temporary folders with the environment variables
 * replaced for a scope. Failures are provoked with real obstacles, such as a plain file in a
 * folder's place or a file size limit, and the expected texts chain one prefix per layer down to
 * the system's error.
 */
#include "core/paths.hpp"

#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <vector>

namespace dovize {
namespace {

namespace fs = std::filesystem;
using testing::IsolatedHome;
using testing::ScopedEnv;
using testing::TempDir;

using dovize::testing::read_file_text;

// Drops the file type bits and keeps the permission, setuid, setgid and sticky bits, so the result
// compares directly with 0700 or 0600. A failed stat is recorded as a test failure, but the caller
// goes on.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(ConfigDir, CreatesTheFolderOnEveryCall) {
  IsolatedHome home;
  auto dir = config_dir();
  ASSERT_TRUE(dir.ok()) << dir.error();
  EXPECT_EQ(*dir, home.data_dir());
  EXPECT_TRUE(fs::is_directory(home.data_dir()));
  EXPECT_EQ(mode_of(home.data_dir()), 0700u);

  // Present already: same path, contents untouched.
  std::ofstream(home.data_dir() / "config.json") << "{}";
  EXPECT_EQ(*config_dir(), home.data_dir());
  EXPECT_EQ(read_file_text(home.data_dir() / "config.json"), "{}");

  // Deleted between calls: created again.
  fs::remove_all(home.data_dir());
  EXPECT_EQ(*config_dir(), home.data_dir());
  EXPECT_TRUE(fs::is_directory(home.data_dir()));
}

TEST(ConfigDir, UsesXdgConfigHomeOnlyWhenAbsolute) {
  TempDir dir;
  // Nothing has made this folder yet, so the cases that fall back to it also need its missing
  // parents created.
  ScopedEnv home("HOME", (dir / "home").string());
  struct Case {
    std::optional<std::string> xdg;
    fs::path want;
  };
  // Only the absolute value is taken as the base. An absent, empty or relative one gives .config
  // under HOME, and Dovize is appended either way.
  const Case cases[] = {
      {(dir / "xdg").string(), dir / "xdg" / "Dovize"},
      {std::nullopt, dir / "home" / ".config" / "Dovize"},
      {"", dir / "home" / ".config" / "Dovize"},
      {"relative/config", dir / "home" / ".config" / "Dovize"},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    auto got = config_dir();
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, c.want);
    EXPECT_TRUE(fs::is_directory(c.want));
  }
}

TEST(ConfigDir, WithoutHomeFallsBackToThePasswordDatabase) {
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  // The entry belongs to the C library: it is not freed here, and another lookup may overwrite it.
  passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  // Resolved only: the real home folder is left alone.
  auto got = config_dir_path();
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(*got, fs::path(pw->pw_dir) / ".config" / "Dovize");
}

TEST(ConfigDir, FailsWithTheChainedTextWhenTheFolderCannotBeMade) {
  IsolatedHome home;
  // The plain file takes the folder's own name, so the system answers EEXIST (17). Further down
  // the file stands where a parent should be, which gives ENOTDIR (20) instead.
  std::ofstream(home.data_dir()) << "not a folder";
  auto got = config_dir();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(),
            "Failed to create config directory: Failed to create private directory: File exists (os error 17)");
  // Reported again on the next call; fine once the cause is gone.
  EXPECT_FALSE(config_dir().ok());
  fs::remove(home.data_dir());
  EXPECT_TRUE(config_dir().ok());

  // A plain file where a parent folder should be.
  TempDir dir;
  std::ofstream(dir / "file") << "x";
  ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "file").string());
  EXPECT_EQ(config_dir().error(),
            "Failed to create config directory: Failed to create private directory: Not a directory (os error 20)");
  EXPECT_EQ(config_dir_error("Failed to get config directory").message,
            "Failed to get config directory: Failed to get config directory");
}

TEST(CreatePrivateDir, MakesMissingParentsPrivateAndAcceptsExisting) {
  TempDir dir;
  auto deep = dir / "a" / "b" / "c";
  ASSERT_TRUE(create_private_dir(deep).ok());
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(deep), 0700u);
  EXPECT_TRUE(create_private_dir(deep).ok());
  // The empty last part makes the path end in a separator, which must not be taken for one more
  // folder to create.
  EXPECT_TRUE(create_private_dir(dir / "a" / "b" / "").ok());

  // An existing folder keeps its rights.
  fs::create_directory(dir / "shared");
  ::chmod((dir / "shared").c_str(), 0755);
  EXPECT_TRUE(create_private_dir(dir / "shared").ok());
  EXPECT_EQ(mode_of(dir / "shared"), 0755u);
}

// The error-code form: the same folders, and the system's error in `ec`.
TEST(CreatePrivateDir, TheErrorCodeFormTellsTheSystemError) {
  TempDir dir;
  // Starts out as an error, so the check after the call shows that success clears it.
  std::error_code ec = std::make_error_code(std::errc::io_error);
  create_private_dir(dir / "p" / "q", ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(mode_of(dir / "p"), 0700u);
  EXPECT_EQ(mode_of(dir / "p" / "q"), 0700u);
  std::ofstream(dir / "file") << "x";
  create_private_dir(dir / "file" / "below", ec);
  EXPECT_EQ(ec, std::errc::not_a_directory) << ec.message();
  create_private_dir(dir / "file", ec);
  EXPECT_EQ(ec, std::errc::file_exists) << ec.message();
}

// Eight threads race to make the same four missing levels. A thread that finds a level just made
// by another must count that as success, or its call would fail with EEXIST.
TEST(CreatePrivateDir, ConcurrentCreatorsAllSucceed) {
  for (int round = 0; round < 10; ++round) {
    TempDir dir;
    auto deep = dir / "x" / "y" / "z" / "w";
    std::vector<std::thread> threads;
    // Each thread writes its own int. The packed bits of a vector<bool> share bytes, so writing
    // them from several threads would be a data race.
    std::vector<int> ok(8, 0);
    for (int t = 0; t < 8; ++t) threads.emplace_back([&, t] { ok[t] = create_private_dir(deep).ok(); });
    for (auto& t : threads) t.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(ok[t], 1) << "thread " << t;
    EXPECT_TRUE(fs::is_directory(deep));
  }
}

TEST(WritePrivateFile, LeavesExactlyTheNewBytesWithPrivateRights) {
  TempDir dir;
  auto file = dir / "config.v3.backup.json";
  // The old content is far longer than the 12 new bytes and the rights are wider than 0600, so
  // leftover bytes or kept rights would show.
  std::ofstream(file) << std::string(5000, 'o');
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(write_private_file(file, "{\"new\":true}").ok());
  EXPECT_EQ(read_file_text(file), "{\"new\":true}");
  EXPECT_EQ(mode_of(file), 0600u);

  ASSERT_TRUE(write_private_file(file, "").ok());
  EXPECT_EQ(fs::file_size(file), 0u);

  ASSERT_TRUE(write_private_file(dir / "fresh", "abc").ok());
  EXPECT_EQ(read_file_text(dir / "fresh"), "abc");
  EXPECT_EQ(mode_of(dir / "fresh"), 0600u);
}

TEST(WritePrivateFile, ReportsTheFirstFailingStep) {
  TempDir dir;
  // The parent folder is missing and is not created on the way, unlike with create_private_dir.
  EXPECT_EQ(write_private_file(dir / "absent" / "f", "x").error(),
            "Failed to open private file: No such file or directory (os error 2)");
  EXPECT_EQ(write_private_file(dir.path(), "x").error(), "Failed to open private file: Is a directory (os error 21)");

  // A file size limit makes the write fail part-way; the partial file stays.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  // Only the soft limit is lowered, so the old value can be set back without privileges. With
  // SIGXFSZ ignored, a write past the limit fails with EFBIG; the signal's default action would
  // end the process.
  small.rlim_cur = 3;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit holds for the whole process, so the outcome is kept and checked only after the old
  // limit and handler are back.
  auto status = write_private_file(dir / "limited", "abcdef");
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(status.error(), "Failed to write private file: File too large (os error 27)");
  // Of the six bytes the three that fit are written, and the attempt to write the rest reports the
  // error.
  EXPECT_EQ(read_file_text(dir / "limited"), "abc");
}

// Part by part, not by spelling: "/a/bc" is not within "/a/b", separators
// in a row are one, and a trailing one of the outer path counts for nothing.
TEST(PathLiesWithin, ComparesPartByPart) {
  // A dot is a part like any other, so "/a/./b" differs from "/a/b" at its second name. The root
  // is a part too, which keeps "a" out of "/a" and "/a" out of "a". An empty outer path has no
  // parts to compare and therefore holds "/a".
  const struct {
    const char* inner;
    const char* outer;
    bool within;
  } cases[] = {
      {"/a/b/c", "/a/b", true},  {"/a/b", "/a/b", true},  {"/a/bc", "/a/b", false},  {"/a", "/a/b", false},
      {"/a//b/c", "/a/b", true}, {"/a/b/", "/a/b", true}, {"/a/b", "/a/b/", true},   {"/x", "/", true},
      {"/", "/", true},          {"a/b", "a", true},      {"a", "/a", false},        {"/a", "a", false},
      {"", "/a", false},         {"/a", "", true},        {"/a/./b", "/a/b", false}, {"/ab/c", "/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_lies_within(c.inner, c.outer), c.within) << c.inner << " in " << c.outer;
}

}  // namespace
}  // namespace dovize
