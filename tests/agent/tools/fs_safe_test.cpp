#include "agent/fs_safe.hpp"

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>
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

namespace {

// A store beneath a root, a folder outside it, and links from one to the other.
struct BeneathTest : FsSafeTest, ::testing::WithParamInterface<bool> {
  fs::path store = dir / "store";
  fs::path outside = dir / "outside";
  FsSafeOptions beneath;
  BeneathTest() {
    set_fs_safe_walk_only(GetParam());
    fs::create_directories(store / "real");
    fs::create_directories(outside);
    write_file_text(store / "real" / "f", "inside");
    write_file_text(outside / "f", "outside secret");
    fs::create_symlink(store / "real", store / "alias");
    fs::create_symlink(outside, store / "out");
    beneath.root = store;
  }
  ~BeneathTest() override { set_fs_safe_walk_only(false); }
};

TEST_P(BeneathTest, NoLinkBelowTheRootIsFollowed) {
  auto ok = read_file_safe(store / "real" / "f", beneath);
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok.value(), "inside");
  const std::vector<std::pair<fs::path, std::string>> reads = {
      {store / "alias" / "f", "symlink not allowed"},       {store / "out" / "f", "symlink not allowed"},
      {store / "real" / "missing" / "f", "file not found"}, {store / "real" / "f" / "g", "file not found"},
      {outside / "f", "invalid path: outside its folder"},  {store, "not a regular file"},
  };
  for (const auto& [path, expected] : reads) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(text_of(read_file_safe(path, beneath)), expected);
  }
  EXPECT_EQ(text_of(write_file_safe(store / "out" / "new", "x", beneath)), "symlink not allowed");
  EXPECT_EQ(text_of(remove_file_safe(store / "out" / "f", beneath)), "symlink not allowed");
  EXPECT_EQ(text_of(open_folder_safe(store / "out", beneath)), "symlink not allowed");
  EXPECT_EQ(text_of(open_folder_safe(store / "real" / "f", beneath)), "not a regular file");
  EXPECT_TRUE(open_folder_safe(store / "real", beneath).ok());
  EXPECT_TRUE(open_folder_safe(store, beneath).ok());
  EXPECT_EQ(read_file_text(outside / "f"), "outside secret");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator{}), 1);
  // Beneath "/", the magic links of /proc lead nowhere either.
  FsSafeOptions from_root;
  from_root.root = "/";
  EXPECT_EQ(text_of(read_file_safe("/proc/self/root/etc/hostname", from_root)), "symlink not allowed");
}

// The check sees a folder; before the open the folder becomes a link out.
TEST_P(BeneathTest, FolderSwappedForALinkAfterTheCheckIsRefused) {
  fs::create_directories(store / "k" / "sub");
  write_file_text(store / "k" / "sub" / "a.md", "note");
  write_file_text(outside / "a.md", "outside secret");
  const fs::path checked = store / "k" / "sub" / "a.md";
  fs::rename(store / "k" / "sub", store / "k" / "moved");
  fs::create_symlink(outside, store / "k" / "sub");
  EXPECT_EQ(text_of(read_file_safe(checked, beneath)), "symlink not allowed");
  EXPECT_EQ(text_of(write_file_safe(checked, "rewritten", beneath)), "symlink not allowed");
  EXPECT_EQ(text_of(remove_file_safe(checked, beneath)), "symlink not allowed");
  EXPECT_EQ(read_file_text(outside / "a.md"), "outside secret");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator{}), 2);
}

// A thread swaps the folder and a link out, atomically, as fast as it can,
// while reads and writes go through the folder: none ever reaches outside.
TEST_P(BeneathTest, RacingSwapNeverReachesOutside) {
  fs::create_directories(store / "k" / "sub");
  write_file_text(store / "k" / "sub" / "a.md", "note");
  write_file_text(outside / "a.md", "outside secret");
  fs::create_symlink(outside, store / "k" / "swap");
  const fs::path target = store / "k" / "sub" / "a.md";
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread racer([&] {
    const fs::path a = store / "k" / "sub", b = store / "k" / "swap";
    while (!stop.load()) {
      if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) swaps.fetch_add(1);
    }
  });
  int ops = 0, refused = 0;
  std::vector<std::string> leaks;
  while (ops < 600 || swaps.load() < 200) {
    auto read = read_file_safe(target, beneath);
    if (read.ok() && read.value() != "note" && read.value() != "written") leaks.push_back(read.value());
    if (!read.ok()) ++refused;
    auto written = write_file_safe(target, "written", beneath);
    if (!written.ok()) ++refused;
    ops += 2;
    if (ops > 200000) break;  // the racer never ran: the loop still ends
  }
  stop.store(true);
  racer.join();
  EXPECT_TRUE(leaks.empty()) << leaks.front();
  EXPECT_EQ(read_file_text(outside / "a.md"), "outside secret");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator{}), 2);  // a.md and f
  RecordProperty("swaps", swaps.load());
  RecordProperty("refused", refused);
}

INSTANTIATE_TEST_SUITE_P(Openat2AndWalk, BeneathTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "Openat2"; });

TEST_F(FsSafeTest, SealedFolderIsReachedByNoName) {
  const fs::path data = dir / "data";
  fs::create_directories(data / "memory");
  fs::create_directories(dir / "home");
  write_file_text(data / "config.json", "{\"api_key\":\"sk-x\"}");
  fs::create_hard_link(data / "config.json", dir / "home" / "hl");
  write_file_text(dir / "home" / "plain", "two names");
  fs::create_hard_link(dir / "home" / "plain", dir / "home" / "plain2");
  FsSafeOptions host;
  host.root = "/";
  host.sealed = data;
  const std::string sealed = "inside the application's data folder";
  EXPECT_EQ(text_of(read_file_safe(dir / "home" / "hl", host)), sealed);
  EXPECT_EQ(text_of(read_file_safe(data / "config.json", host)), sealed);
  EXPECT_EQ(text_of(write_file_safe(data / "memory" / "x", "x", host)), sealed);
  EXPECT_EQ(text_of(remove_file_safe(data / "config.json", host)), sealed);
  EXPECT_EQ(read_file_text(data / "config.json"), "{\"api_key\":\"sk-x\"}");
  EXPECT_FALSE(fs::exists(data / "memory" / "x"));
  // Without a root of its own the parent is canonicalised first: the same answer.
  FsSafeOptions legacy;
  legacy.sealed = data;
  EXPECT_EQ(text_of(read_file_safe(dir / "home" / "hl", legacy)), sealed);
  // A file with two names, neither of them in the data folder, reads.
  auto plain = read_file_safe(dir / "home" / "plain2", host);
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  EXPECT_EQ(plain.value(), "two names");
}

}  // namespace
