/*
 * Checks logging from the writer of day-named files up to the process logger, and the matching of
 * credential key names. Lines go from an spdlog logger through the queue of NonBlockingSink to a
 * LineWriter, which is either the real DailyUtcFileWriter or a StalledWriter that the test holds
 * still. Writing happens apart from the log call, so a test drains the sink before it looks at the
 * file or the recorded lines. File names depend on fixed UTC times built by utc(). The logger
 * installed by init_logging belongs to the whole process, so its test needs to be the first to
 * install one.
 */
#include "app/logging.hpp"
#include "core/sensitive_key.hpp"
#include "core/log.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <sys/stat.h>

namespace dovize::app {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// timegm reads the fields as UTC, so the result does not move with the TZ change made below.
// Milliseconds are added afterwards because time_t holds whole seconds: 1969-12-31 23:59:59 with
// ms 500 is -1 s plus 500 ms, which is -500 ms.
system_clock::time_point utc(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
}

using dovize::testing::read_file_text;

TEST(LogFileName, IsTheUtcDayWhateverTheLocalZone) {
  // With this zone, 23:59:59 UTC on 5 March is already 13:59:59 on 6 March local time, so a name
  // built from the local date would fail the first check. tzset makes the C library take up the
  // new value.
  testing::ScopedEnv tz("TZ", "Pacific/Kiritimati");  // UTC+14
  tzset();
  EXPECT_EQ(log_file_name(utc(2026, 3, 5, 23, 59, 59, 999)), "dovize.2026-03-05.log");
  EXPECT_EQ(log_file_name(utc(2026, 3, 6, 0, 0, 0)), "dovize.2026-03-06.log");
  EXPECT_EQ(log_file_name(utc(2024, 2, 29, 12, 0, 0)), "dovize.2024-02-29.log");
  // This time is -500 ms from the epoch. Cutting it towards zero would give second 0 and the name
  // 1970-01-01, so the conversion has to round down.
  EXPECT_EQ(log_file_name(utc(1969, 12, 31, 23, 59, 59, 500)), "dovize.1969-12-31.log");
}

TEST(DailyUtcFileWriter, LinesAroundMidnightGoToTwoFiles) {
  testing::TempDir dir;
  // The file is chosen by the time passed with each write, not by the clock, so the change of day
  // can be tested at any hour.
  auto w = DailyUtcFileWriter::open(dir.path(), utc(2026, 3, 5, 23, 59, 58));
  ASSERT_TRUE(w) << w.error();
  (*w)->write(utc(2026, 3, 5, 23, 59, 59, 900), "before midnight\n");
  (*w)->write(utc(2026, 3, 6, 0, 0, 0, 100), "after midnight\n");
  (*w)->write(utc(2026, 3, 6, 0, 0, 1), "later\n");
  EXPECT_EQ(read_file_text(dir / "dovize.2026-03-05.log"), "before midnight\n");
  EXPECT_EQ(read_file_text(dir / "dovize.2026-03-06.log"), "after midnight\nlater\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "dovize.2026-03-06.log").c_str(), &st), 0);
  // The mask strips the file type bits. The second file is the one checked because it was created
  // by the change of day and not by open.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A folder that cannot hold files: the writer is not created.
  std::ofstream(dir / "plain-file") << "x";
  EXPECT_FALSE(DailyUtcFileWriter::open(dir / "plain-file", system_clock::now()));
}

// Holds the first write until released; records everything it wrote.
class StalledWriter : public LineWriter {
 public:
  // Shared by the test and the writer, because the sink takes ownership of the writer itself. The
  // mutex guards all the other members.
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool released = false;
    std::vector<std::string> lines;
  };
  explicit StalledWriter(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  void write(system_clock::time_point, std::string_view line) override {
    std::unique_lock lock(s_->m);
    s_->entered = true;
    s_->cv.notify_all();
    // Waiting gives up the mutex, so the test can read entered and set released meanwhile. Once
    // released is true, later writes pass straight through.
    s_->cv.wait(lock, [&] { return s_->released; });
    s_->lines.emplace_back(line);
  }
  void flush() override {}

 private:
  std::shared_ptr<Shared> s_;
};

TEST(NonBlockingSink, LogCallsDoNotWaitForAStalledWriterAndNewLinesAreDropped) {
  auto shared = std::make_shared<StalledWriter::Shared>();
  auto sink = std::make_shared<NonBlockingSink>(std::make_unique<StalledWriter>(shared), /*capacity=*/4);
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::utc, "\n"));
  spdlog::logger logger("stalled", sink);
  logger.set_level(spdlog::level::trace);

  logger.info("line 0");
  {
    std::unique_lock lock(shared->m);
    ASSERT_TRUE(shared->cv.wait_for(lock, std::chrono::seconds(20), [&] { return shared->entered; }));
  }
  // The writer is stuck in its first write. Logging 100 more lines must
  // finish anyway; the queue keeps 4 of them.
  auto done = std::async(std::launch::async, [&] {
    for (int i = 1; i <= 100; ++i) logger.info("line {}", i);
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "a log call blocked";
  EXPECT_EQ(sink->dropped(), 96u);

  {
    std::lock_guard lock(shared->m);
    shared->released = true;
  }
  shared->cv.notify_all();
  ASSERT_TRUE(sink->drain(std::chrono::seconds(20)));
  std::lock_guard lock(shared->m);
  EXPECT_EQ(shared->lines, (std::vector<std::string>{"line 0\n", "line 1\n", "line 2\n", "line 3\n", "line 4\n"}));
}

TEST(NonBlockingSink, DefaultQueueHolds128000Lines) {
  auto shared = std::make_shared<StalledWriter::Shared>();
  shared->released = true;
  NonBlockingSink sink(std::make_unique<StalledWriter>(shared));
  EXPECT_EQ(sink.capacity(), 128'000u);
  EXPECT_EQ(kLogQueueCapacity, 128'000u);
}

TEST(NonBlockingSink, FileLinesCarryTimeLevelAndMessageWithoutColour) {
  testing::TempDir dir;
  auto w = DailyUtcFileWriter::open(dir.path(), system_clock::now());
  ASSERT_TRUE(w);
  // The path is read before the writer is moved into the sink, since w no longer holds it
  // afterwards.
  auto path = (*w)->current_path();
  auto sink = std::make_shared<NonBlockingSink>(std::move(w).value());
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(kLogPattern, spdlog::pattern_time_type::utc, "\n"));
  spdlog::logger logger("file", sink);
  logger.warn("[Config] something {}", 1);
  ASSERT_TRUE(sink->drain(std::chrono::seconds(20)));
  auto text = read_file_text(path);
  EXPECT_NE(text.find(" warning [Config] something 1\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find("logging_test"), std::string::npos) << "no source file names";
  // Index 4 is the character after a four-digit year, so the line has to start with a date such as
  // 2026-03-05.
  EXPECT_EQ(text[4], '-');
  EXPECT_NE(text.find("Z "), std::string::npos);
}

TEST(LevelFilter, UnsetOrUnparsableMeansInfo) {
  struct Case {
    const char* value;
    spdlog::level::level_enum level;
  } cases[] = {
      {nullptr, spdlog::level::info},    {"", spdlog::level::info},         {"debug", spdlog::level::debug},
      {" DEBUG ", spdlog::level::debug}, {"warn", spdlog::level::warn},     {"trace", spdlog::level::trace},
      {"error", spdlog::level::err},     {"verbose!", spdlog::level::info}, {"off", spdlog::level::off},
  };
  // Spaces around the word and its case are ignored. Null, empty text and unknown words all fall
  // back to info, while "off" is a level of its own.
  for (const auto& c : cases) EXPECT_EQ(parse_level_filter(c.value), c.level) << (c.value ? c.value : "(unset)");
}

TEST(ConsoleColours, OnlyANonEmptyNoColorTurnsThemOff) {
  EXPECT_TRUE(console_colours_wanted(nullptr));
  EXPECT_TRUE(console_colours_wanted(""));
  EXPECT_FALSE(console_colours_wanted("1"));
  // The value is not read as a yes or no: "false" is not empty, so it turns colours off just as
  // "1" does.
  EXPECT_FALSE(console_colours_wanted("false"));
}

TEST(LogDir, FallsBackToTheWorkingFolder) {
  EXPECT_EQ(resolve_log_dir(fs::path("/data/Dovize")), fs::path("/data/Dovize/logs"));
  EXPECT_EQ(resolve_log_dir(std::nullopt), fs::current_path() / "logs");
}

TEST(InitLogging, InstallsOnceAndConsoleOnlyCreatesNoFolder) {
  testing::TempDir dir;
  LoggingOptions options;
  options.data_dir = dir / "data";
  options.console = stderr;
  auto first = init_logging(false, options);
  ASSERT_TRUE(first);
  // The outer result says that installing worked; the inner value is empty because no file logging
  // was asked for.
  EXPECT_FALSE(*first);
  EXPECT_FALSE(fs::exists(dir / "data" / "logs"));
  // The second call does ask for a file, yet it is turned down because a logger is already
  // installed, and it must not leave a folder behind.
  EXPECT_FALSE(init_logging(true, options));
  EXPECT_FALSE(fs::exists(dir / "data" / "logs"));
  {
    log::ScopedCapture capture;  // the process logger still takes captures
    log::info("[Setup] after install");
    EXPECT_TRUE(capture.contains("[Setup] after install"));
  }
}

// Case is ignored, a hyphen counts as an underscore, and surrounding white space is trimmed,
// including U+00A0 and U+3000. The whole remaining name then has to match: "X-API-KEY" becomes
// x_api_key and matches, while "my_api_key", "passwords" and a bare "token" do not.
TEST(SensitiveKey, MatchesOnlyWholeCredentialNames) {
  struct Case {
    const char* key;
    bool sensitive;
  } cases[] = {
      {"key", true},
      {"apikey", true},
      {"cookie", true},
      {"secret", true},
      {"api_key", true},
      {"password", true},
      {"id_token", true},
      {"x_api_key", true},
      {"access_token", true},
      {"authorization", true},
      {"session_token", true},
      {"refresh_token", true},
      {"  Refresh-Token\t", true},
      {"X-API-KEY", true},
      {"Authorization", true},
      {"token", false},
      {"", false},
      {"my_api_key", false},
      {"api key", false},
      {"passwords", false},
      {"\u00a0cookie\u3000", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_sensitive_key(c.key), c.sensitive) << "'" << c.key << "'";
}

}  // namespace
}  // namespace dovize::app
