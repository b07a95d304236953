// The process-wide logging pipeline: console always, and when file logging
// is on a daily file `logs/dovize.YYYY-MM-DD.log` (UTC day) written by one
// writer thread behind a bounded queue that drops new lines when full, so a
// log call never waits for file I/O.
#pragma once

#include "core/result.hpp"

#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace dovize::app {

inline constexpr size_t kLogQueueCapacity = 128'000;
inline constexpr const char* kLogLevelVariable = "DOVIZE_LOG";

// "dovize.2026-03-05.log" for any moment of that UTC day.
std::string log_file_name(std::chrono::system_clock::time_point t);

// The level filter: the variable's value when it names a level, else info.
spdlog::level::level_enum parse_level_filter(const char* value);

// Receives finished lines on the writer thread.
class LineWriter {
 public:
  virtual ~LineWriter() = default;
  virtual void write(std::chrono::system_clock::time_point time, std::string_view line) = 0;
  virtual void flush() = 0;
};

// Appends to `<dir>/dovize.<UTC date>.log`, switching files when a line's
// UTC day differs from the open file's. Files are created 0600; old files
// are never removed.
class DailyUtcFileWriter final : public LineWriter {
 public:
  // Opens the file of `now`; fails when it cannot be created.
  static Result<std::unique_ptr<DailyUtcFileWriter>> open(std::filesystem::path dir,
                                                          std::chrono::system_clock::time_point now);
  ~DailyUtcFileWriter() override;
  void write(std::chrono::system_clock::time_point time, std::string_view line) override;
  void flush() override {}
  std::filesystem::path current_path() const { return dir_ / name_; }

 private:
  explicit DailyUtcFileWriter(std::filesystem::path dir) : dir_(std::move(dir)) {}
  Status switch_to(const std::string& name);

  std::filesystem::path dir_;
  std::string name_;
  int fd_ = -1;
};

// A sink that formats on the calling thread and hands the line to a writer
// thread through a bounded queue; a full queue drops the new line.
class NonBlockingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  NonBlockingSink(std::unique_ptr<LineWriter> writer, size_t capacity = kLogQueueCapacity);
  ~NonBlockingSink() override;
  // Waits until every queued line is written (or `timeout` passes).
  bool drain(std::chrono::milliseconds timeout);
  uint64_t dropped() const { return dropped_.load(); }
  size_t capacity() const { return capacity_; }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  struct Line {
    std::chrono::system_clock::time_point time;
    std::string text;
  };
  void run();

  std::unique_ptr<LineWriter> writer_;
  const size_t capacity_;
  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::condition_variable idle_cv_;
  std::deque<Line> queue_;
  bool stop_ = false;
  bool writing_ = false;
  std::atomic<uint64_t> dropped_{0};
  std::thread thread_;
};

struct LoggingOptions {
  // The per-user data folder; when missing the working folder is used.
  std::optional<std::filesystem::path> data_dir;
  // The console layer's stream; the JSON-lines harness keeps stdout clean.
  FILE* console = stdout;
};

// Console colours stay on unless NO_COLOR is set to a non-empty value.
bool console_colours_wanted(const char* no_color_value);

// Where the log files go: <data folder or working folder or ".">/logs.
std::filesystem::path resolve_log_dir(const std::optional<std::filesystem::path>& data_dir);

// Installs the pipeline once; returns `file_logging`. A failure to create
// the file writer fails with "Failed to initialize rolling file appender"; a
// second call fails too.
Result<bool> init_logging(bool file_logging, const LoggingOptions& options = {});

// Writes out what is queued; called before the process ends.
void shutdown_logging();

// The line layout of file and console.
inline constexpr const char* kLogPattern = "%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %v";

}  // namespace dovize::app
