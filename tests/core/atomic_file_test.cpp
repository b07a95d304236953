#include "core/atomic_file.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <thread>
#include <vector>

namespace dovize {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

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
  EXPECT_EQ(slurp(target), "{\n  \"a\": 1\n}");
  EXPECT_EQ(mode_of(target), 0600u);

  put(target, std::string(10000, 'x'));
  ::chmod(target.c_str(), 0644);
  ASSERT_TRUE(write_file_atomic(target, "short").ok());
  EXPECT_EQ(slurp(target), "short");
  EXPECT_EQ(mode_of(target), 0600u);

  ASSERT_TRUE(write_file_atomic(target, "").ok());
  EXPECT_EQ(slurp(target), "");
  std::string binary("\0\xff\n\r", 4);
  ASSERT_TRUE(write_file_atomic(target, binary).ok());
  EXPECT_EQ(slurp(target), binary);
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
  put(target / "inner.txt", "old bytes");
  auto failure = replace_file_atomic(target, "new");
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->step, AtomicWriteStep::rename);
  EXPECT_EQ(failure->detail, "Is a directory (os error 21)");
  EXPECT_EQ(failure->text(), "Failed to replace file atomically: Is a directory (os error 21)");
  EXPECT_EQ(slurp(target / "inner.txt"), "old bytes");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.json"});
  EXPECT_EQ(names_in(target), std::vector<std::string>{"inner.txt"});

  auto status = write_file_atomic(target, "new");
  EXPECT_EQ(status.error(), "Failed to replace file atomically: Is a directory (os error 21)");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"config.json"});
}

TEST(AtomicFile, FailedWriteLeavesOldContentAndNoTemporary) {
  TempDir dir;
  auto target = dir / "config.json";
  put(target, "old content");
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
  EXPECT_EQ(slurp(target), "old content");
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
  auto content = slurp(target);
  ASSERT_EQ(content.size(), 4096u);
  EXPECT_EQ(content, std::string(4096, content[0]));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"doc.json"});
}

TEST(ReadFile, WholeContentOrSystemError) {
  TempDir dir;
  std::string big(200000, 'q');
  big[123456] = '\0';
  put(dir / "big", big);
  auto r = read_file(dir / "big");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, big);
  EXPECT_EQ(read_file(dir / "none").error(), "No such file or directory (os error 2)");
  EXPECT_EQ(read_file(dir.path()).error(), "Is a directory (os error 21)");

  put(dir / "text", "h\u00e9llo");
  EXPECT_EQ(*read_utf8_file(dir / "text"), "h\u00e9llo");
  put(dir / "latin1", "h\xe9llo");
  EXPECT_EQ(read_utf8_file(dir / "latin1").error(), "stream did not contain valid UTF-8");
  EXPECT_EQ(read_utf8_file(dir / "none").error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace dovize
