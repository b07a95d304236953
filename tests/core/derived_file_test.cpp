#include "core/derived_file.hpp"
#include "core/log.hpp"

#include "support/file_text.hpp"
#include "support/temp_dir.hpp"
#include "support/whole_second_fs.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace dovize::derived {
namespace {

namespace fs = std::filesystem;
using dovize::testing::read_file_text;
using dovize::testing::write_file_text;
using testing::TempDir;

const Form kForm{"sample.kind", 0x0123456789abcdefULL};

// Waits until the file's last change lies far enough behind for its stamp to
// be settled (its change time cannot be set back).
void settle(const fs::path& path) {
  while (!file_stamp_settled(*file_stamp(path))) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::string hex(std::uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

std::string stamp_text(const FileStamp& s) {
  return std::to_string(s.dev) + "," + std::to_string(s.ino) + "," + std::to_string(s.size) + "," +
         std::to_string(s.mtime_ns) + "," + std::to_string(s.ctime_ns);
}

struct Built {
  TempDir dir;
  fs::path file;
  std::vector<Source> sources;
};

// A derived file of "a\nbody" built from the folder's "doc" and a "gone"
// that was not there.
void build(Built& b) {
  write_file_text(b.dir.path() / "doc", "the stored file");
  settle(b.dir.path() / "doc");
  b.file = b.dir.path() / "derived";
  b.sources = {{"doc", *file_stamp(b.dir.path() / "doc")}, {"sub/gone", std::nullopt}};
  const std::string_view body[] = {"a\n", "body"};
  ASSERT_TRUE(write_derived_file(b.file, kForm, b.sources, body).ok());
}

TEST(DerivedFile, IsItsBodyAndALastLineNamingWhatItWasBuiltFrom) {
  Built b;
  build(b);
  const std::string line = "dovize-derived sample.kind 0123456789abcdef 6 " + hex(content_hash("a\nbody")) + " 2 doc " +
                           stamp_text(*b.sources[0].stamp) + " sub/gone -";
  const std::string expected = "a\nbody\n" + line + " " + hex(content_hash(line)) + "\n";
  EXPECT_EQ(read_file_text(b.file), expected);
  struct stat st {};
  ASSERT_EQ(::stat(b.file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto read = read_derived_file(b.file, kForm, b.dir.path(), 1 << 20);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->body, "a\nbody");
  EXPECT_EQ(read->sources, b.sources);
}

// Any one byte changed anywhere in the file, or the file cut anywhere: it is
// not taken.
TEST(DerivedFile, AnyChangedByteOrCutIsNotTaken) {
  Built b;
  build(b);
  const std::string whole = read_file_text(b.file);
  for (std::size_t i = 0; i < whole.size(); ++i) {
    for (char to : {'x', '0', '\n', ' '}) {
      if (whole[i] == to) continue;
      std::string changed = whole;
      changed[i] = to;
      write_file_text(b.file, changed);
      EXPECT_FALSE(read_derived_file(b.file, kForm, b.dir.path(), 1 << 20)) << i << " to " << int(to);
    }
    write_file_text(b.file, whole.substr(0, i));
    EXPECT_FALSE(read_derived_file(b.file, kForm, b.dir.path(), 1 << 20)) << "cut at " << i;
  }
  write_file_text(b.file, whole + "x");
  EXPECT_FALSE(read_derived_file(b.file, kForm, b.dir.path(), 1 << 20));
  write_file_text(b.file, whole);
  EXPECT_TRUE(read_derived_file(b.file, kForm, b.dir.path(), 1 << 20));
}

TEST(DerivedFile, StandsOnlyForItsSourcesAsTheyWere) {
  using Change = void (*)(const fs::path&);
  const struct {
    const char* name;
    Change change;
    Form form = kForm;
    std::uintmax_t most = 1 << 20;
  } cases[] = {
      {"rewritten with the same bytes",
       [](const fs::path& d) {
         write_file_text(d / "doc", "the stored file");
         settle(d / "doc");
       }},
      {"touched a moment ago",
       [](const fs::path& d) { ASSERT_EQ(::utimensat(AT_FDCWD, (d / "doc").c_str(), nullptr, 0), 0); }},
      {"gone", [](const fs::path& d) { fs::remove(d / "doc"); }},
      {"one that was not there come",
       [](const fs::path& d) {
         fs::create_directories(d / "sub");
         write_file_text(d / "sub/gone", "");
         settle(d / "sub/gone");
       }},
      {"another kind", [](const fs::path&) {}, Form{"other.kind", kForm.key}},
      {"another form", [](const fs::path&) {}, Form{kForm.kind, kForm.key + 1}},
      {"longer than a file of this kind may be", [](const fs::path&) {}, kForm, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Built b;
    build(b);
    c.change(b.dir.path());
    EXPECT_FALSE(read_derived_file(b.file, c.form, b.dir.path(), c.most));
  }
}

// A stamp's times tell the step of its file system's clock: whole (even)
// seconds, or finer. It settles only after that step and a tick.
TEST(FileStamp, SettlesAfterTheStepItsTimesShow) {
  constexpr std::int64_t kS = 1'000'000'000;
  const struct {
    std::int64_t mtime, ctime, step;
  } steps[] = {
      {3 * kS + 123, 3 * kS + 456, 0}, {3 * kS, 3 * kS, kS},
      {4 * kS, 4 * kS, 2 * kS},        {4 * kS, 3 * kS, kS},
      {4 * kS, 3 * kS + 1, 0},         {5 * kS + 500'000'000, 5 * kS, 0},
  };
  for (const auto& c : steps) {
    FileStamp stamp;
    stamp.mtime_ns = c.mtime;
    stamp.ctime_ns = c.ctime;
    EXPECT_EQ(file_stamp_step_ns(stamp), c.step) << c.mtime << " " << c.ctime;
    EXPECT_EQ(file_stamp_coarse(stamp), c.step > 0);
  }
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t now_ns = std::int64_t{now.tv_sec} * kS + now.tv_nsec;
  auto at = [](std::int64_t ns) { return FileStamp{0, 0, 0, ns, ns}; };
  // Finer than seconds: a fifth of a second on is settled.
  EXPECT_TRUE(file_stamp_settled(at(now_ns - 200'000'000 + 1)));
  EXPECT_FALSE(file_stamp_settled(at(now_ns + 1)));
  // Whole seconds: not within the second after it; settled once its step
  // and a tick are past.
  EXPECT_FALSE(file_stamp_settled(at(now.tv_sec * kS)));
  EXPECT_TRUE(file_stamp_settled(at((now.tv_sec - 3) * kS)));
}

// On a file system that keeps whole seconds, a change in the second a
// derived file's sources were read or written keeps their stamps: no derived
// file is written for them, nor taken however it came there.
TEST(DerivedFile, StandsForNothingWhereTheFileSystemKeepsWholeSeconds) {
  dovize::testing::WholeSecondFs disk;
  if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
  const fs::path doc = disk.path() / "doc";
  write_file_text(doc, "the stored file");
  settle(doc);
  const auto stamp = file_stamp(doc);
  ASSERT_TRUE(file_stamp_coarse(*stamp));
  const std::string_view body[] = {"body"};
  ASSERT_TRUE(write_derived_file(disk.path() / "derived", kForm, {{"doc", stamp}}, body).ok());
  EXPECT_FALSE(fs::exists(disk.path() / "derived"));
  // One built elsewhere and put there, or one without sources.
  Built b;
  build(b);
  fs::copy_file(b.file, disk.path() / "derived");
  EXPECT_FALSE(read_derived_file(disk.path() / "derived", kForm, b.dir.path(), 1 << 20).has_value());
  ASSERT_TRUE(write_derived_file(disk.path() / "alone", kForm, {}, body).ok());
  settle(disk.path() / "alone");
  EXPECT_FALSE(read_derived_file(disk.path() / "alone", kForm, disk.path(), 1 << 20).has_value());
  // Nor do its sources stand unchanged there.
  EXPECT_FALSE(sources_unchanged(disk.path(), {{"doc", stamp}}));
  EXPECT_TRUE(sources_unchanged(b.dir.path(), b.sources));
}

TEST(DerivedFile, SourceNamesStayUnderTheirFolder) {
  for (const char* name : {"a", "a/b.json", "agent_runs/run_1.json", ".hidden"})
    EXPECT_TRUE(valid_source_name(name)) << name;
  for (const char* name : {"", "/etc/passwd", "../a", "a/../b", "a/./b", "a//b", "a/", "a b", "a\nb", "."})
    EXPECT_FALSE(valid_source_name(name)) << name;
  TempDir dir;
  const std::string_view body[] = {"x"};
  EXPECT_FALSE(write_derived_file(dir.path() / "d", kForm, {{"../x", std::nullopt}}, body).ok());
  EXPECT_FALSE(write_derived_file(dir.path() / "d", Form{"two words", 1}, {}, body).ok());
  EXPECT_FALSE(fs::exists(dir.path() / "d"));
}

// The form key follows the writer's sample: another sample, another key.
TEST(DerivedFile, FormKeyFollowsTheSample) {
  EXPECT_EQ(form_key("k", "{\"a\":1}"), form_key("k", "{\"a\":1}"));
  EXPECT_NE(form_key("k", "{\"a\":1}"), form_key("k", "{\"a\":2}"));
  EXPECT_NE(form_key("k", "{\"a\":1}"), form_key("j", "{\"a\":1}"));
  // A long text is hashed in parts side by side; one byte anywhere counts.
  std::string big(9 << 20, 'a');
  const std::uint64_t before = content_hash(big);
  big[(9 << 20) - 1] = 'b';
  EXPECT_NE(content_hash(big), before);
  big[(9 << 20) - 1] = 'a';
  EXPECT_EQ(content_hash(big), before);
}

TEST(DerivedFile, LaterWritesMakeTheLastOnlyAndADropRemoves) {
  TempDir dir;
  const fs::path file = dir.path() / "later";
  std::atomic<int> made{0};
  for (int i = 1; i <= 3; ++i)
    LaterWriter::schedule(file, std::chrono::seconds(30), [file, i, &made] {
      write_file_text(file, std::to_string(i));
      ++made;
    });
  LaterWriter::flush(file);
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(read_file_text(file), "3");

  // A drop takes the waiting write and the file away.
  LaterWriter::schedule(file, std::chrono::seconds(30), [file, &made] {
    write_file_text(file, "4");
    ++made;
  });
  LaterWriter::drop(file);
  LaterWriter::flush();
  EXPECT_EQ(made.load(), 1);
  EXPECT_FALSE(fs::exists(file));

  // A drop while the write runs comes after it.
  std::atomic<bool> started{false};
  LaterWriter::schedule(file, std::chrono::milliseconds(0), [file, &started] {
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    write_file_text(file, "5");
  });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  LaterWriter::drop(file);
  EXPECT_FALSE(fs::exists(file));
}

// Two flushes of two paths at once: each is made at once, not when the
// other's flush is done with it and its own time comes.
TEST(DerivedFile, TwoFlushesOfTwoPathsEachReturnWithinTheirOwnWrite) {
  TempDir dir;
  const fs::path first = dir.path() / "first", second = dir.path() / "second";
  constexpr auto kLater = std::chrono::seconds(120);
  for (const auto& file : {first, second})
    LaterWriter::schedule(file, kLater, [file] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      write_file_text(file, file.filename().string());
    });
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::vector<std::thread> flushes;
  std::vector<Clock::duration> took(2);
  for (int i = 0; i < 2; ++i)
    flushes.emplace_back([&, i] {
      LaterWriter::flush(i == 0 ? first : second);
      took[i] = Clock::now() - start;
    });
  for (auto& t : flushes) t.join();
  EXPECT_EQ(read_file_text(first), "first");
  EXPECT_EQ(read_file_text(second), "second");
  // Far below the writes' own time, however loaded the machine.
  for (const auto& t : took) EXPECT_LT(t, kLater / 2);
}

TEST(DerivedFile, ALaterWriteThatThrowsIsLoggedAndLeavesTheFile) {
  TempDir dir;
  const fs::path file = dir.path() / "later";
  write_file_text(file, "kept");
  log::ScopedCapture capture;
  LaterWriter::schedule(file, std::chrono::seconds(30), [] { throw std::runtime_error("disk gone"); });
  LaterWriter::flush(file);
  EXPECT_TRUE(capture.contains("[DerivedFile] writing " + file.string() + " failed: disk gone")) << capture.joined();
  EXPECT_EQ(read_file_text(file), "kept");
}

}  // namespace
}  // namespace dovize::derived
