#include "agent/fs_safe.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace dovize::agent;
using dovize::testing::TempDir;

namespace {

using dovize::testing::read_file_text;
using dovize::testing::write_file_text;

template <class T>
std::string text_of(const FsResult<T>& r) {
  return r.ok() ? "(ok)" : r.error().text();
}

struct FsSafeTest : ::testing::Test {
  TempDir dir;
  void TearDown() override { set_fs_safe_open_hook(nullptr); }
};

TEST_F(FsSafeTest, OpensOnlyPlainRegularFiles) {
  write_file_text(dir / "a.txt", "hello");
  fs::create_symlink(dir / "a.txt", dir / "link");
  fs::create_symlink(dir / "missing", dir / "dangling");
  fs::create_directory(dir / "sub");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {dir / "link", "symlink not allowed"},
      {dir / "dangling", "symlink not allowed"},
      {dir / "sub", "not a regular file"},
      {dir / "fifo", "not a regular file"},  // answers at once: never opened for a blocking read
      {"/dev/zero", "not a regular file"},
      {"/proc/self/environ", "not a regular file"},
      {"/proc/self/status", "not a regular file"},
      {dir / "nope" / "x", "file not found"},
      {dir / "absent", "file not found"},
      {"", "invalid path: empty path"},
      {"/", "invalid path: no parent directory"},
      {dir / "sub" / "..", "invalid path: no file name"},
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(text_of(read_file_safe(path)), expected);
  }
  auto ok = read_file_safe(dir / "a.txt");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value(), "hello");
}

TEST_F(FsSafeTest, LinkedFolderInTheChainIsResolved) {
  fs::create_directory(dir / "real");
  write_file_text(dir / "real" / "f", "x");
  fs::create_symlink(dir / "real", dir / "alias");
  auto r = open_file_safe(dir / "alias" / "f");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r.value().real_path(), fs::canonical(dir / "real") / "f");
}

TEST_F(FsSafeTest, CapCountsBytesRead) {
  write_file_text(dir / "five", "12345");
  write_file_text(dir / "six", "123456");
  FsSafeOptions cap{true, 5, false};
  EXPECT_TRUE(read_file_safe(dir / "five", cap).ok());
  EXPECT_EQ(text_of(read_file_safe(dir / "six", cap)), "file too large: 6 bytes (max 5)");
  EXPECT_TRUE(read_file_safe(dir / "six").ok());
  auto big = std::string(5242881, 'a');
  write_file_text(dir / "big", big);
  EXPECT_EQ(text_of(read_file_safe(dir / "big", {true, 5242880, false})),
            "file too large: 5242881 bytes (max 5242880)");
}

TEST_F(FsSafeTest, IdentitySwapIsNoticed) {
  write_file_text(dir / "a", "first");
  write_file_text(dir / "b", "other!");
  set_fs_safe_open_hook([&](const fs::path& real) { fs::rename(dir / "b", real); });
  EXPECT_EQ(text_of(read_file_safe(dir / "a")), "path identity changed during open (possible TOCTOU)");
  set_fs_safe_open_hook([&](const fs::path& real) {
    fs::remove(real);
    fs::create_symlink("/etc/hostname", real);
  });
  write_file_text(dir / "c", "x");
  EXPECT_EQ(text_of(read_file_safe(dir / "c")), "symlink not allowed");
}

TEST_F(FsSafeTest, HardLinksCountAsLinksWhenAsked) {
  write_file_text(dir / "host", "secret");
  fs::create_hard_link(dir / "host", dir / "store-name");
  EXPECT_EQ(text_of(read_file_safe(dir / "store-name", {false, 0, true})), "symlink not allowed");
  EXPECT_EQ(text_of(write_file_safe(dir / "store-name", "x", {false, 0, true})), "symlink not allowed");
  EXPECT_EQ(read_file_text(dir / "host"), "secret");
  EXPECT_TRUE(read_file_safe(dir / "store-name").ok());
}

TEST_F(FsSafeTest, TextMustBeUtf8) {
  write_file_text(dir / "bad", "ok\xff");
  EXPECT_EQ(text_of(read_text_file_safe(dir / "bad")),
            "invalid path: not utf-8: invalid utf-8 sequence of 1 bytes from index 2");
  write_file_text(dir / "good", "ok \xe4\xbd\xa0");
  EXPECT_TRUE(read_text_file_safe(dir / "good").ok());
}

TEST_F(FsSafeTest, WritesReplaceAtomicallyAndKeepTheMode) {
  write_file_text(dir / "f", "old content");
  ::chmod((dir / "f").c_str(), 0640);
  struct stat before {};
  ::stat((dir / "f").c_str(), &before);
  auto w = write_file_safe(dir / "f", "new");
  ASSERT_TRUE(w.ok()) << w.error().text();
  EXPECT_EQ(w.value(), fs::canonical(dir.path()) / "f");
  EXPECT_EQ(read_file_text(dir / "f"), "new");
  struct stat after {};
  ::stat((dir / "f").c_str(), &after);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file took the name
  ASSERT_TRUE(write_file_safe(dir / "created", "c").ok());
  EXPECT_EQ(read_file_text(dir / "created"), "c");
  // Nothing but the two files remains: no temporary.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 2);
}

TEST_F(FsSafeTest, WritesRefuseLinksAndCreateNothing) {
  fs::create_symlink(dir / "target", dir / "dangling");
  write_file_text(dir / "t2", "keep");
  fs::create_symlink(dir / "t2", dir / "live");
  fs::create_directory(dir / "d");
  EXPECT_EQ(text_of(write_file_safe(dir / "dangling", "x")), "symlink not allowed");
  EXPECT_EQ(text_of(write_file_safe(dir / "live", "x")), "symlink not allowed");
  EXPECT_EQ(text_of(write_file_safe(dir / "d", "x")), "not a regular file");
  EXPECT_EQ(text_of(write_file_safe(dir / "none" / "x", "x")), "file not found");
  EXPECT_FALSE(fs::exists(dir / "target"));
  EXPECT_EQ(read_file_text(dir / "t2"), "keep");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 4);
}

TEST_F(FsSafeTest, RemoveTakesOnlyRegularFiles) {
  write_file_text(dir / "f", "x");
  write_file_text(dir / "t", "x");
  fs::create_symlink(dir / "t", dir / "l");
  fs::create_directory(dir / "d");
  EXPECT_EQ(text_of(remove_file_safe(dir / "l")), "symlink not allowed");
  EXPECT_TRUE(fs::is_symlink(dir / "l"));
  EXPECT_TRUE(fs::exists(dir / "t"));
  EXPECT_EQ(text_of(remove_file_safe(dir / "d")), "not a regular file");
  EXPECT_EQ(text_of(remove_file_safe(dir / "missing")), "file not found");
  auto r = remove_file_safe(dir / "f");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), fs::canonical(dir.path()) / "f");
  EXPECT_FALSE(fs::exists(dir / "f"));
}

}  // namespace
