/*
 * Formats log messages on the calling thread, queues the lines, and lets one writer thread append
 * them to the file of each line's UTC day. init_logging builds the sinks and hands them to the
 * logger; from then on sink_it_ fills the queue and run empties it in batches. The queue, stop_
 * and writing_ are shared under queue_mutex_, while the file is written outside that lock.
 * shutdown_logging has to come after the last line that matters, since it waits for the queue to
 * empty.
 */
#include "app/logging.hpp"

#include "core/paths.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace dovize::app {

namespace fs = std::filesystem;

// Half a second before the epoch converts to 0, which is later than t, so secs becomes -1 and the
// name is dovize.1969-12-31.log rather than that of 1970-01-01.
std::string log_file_name(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  // to_time_t truncates toward zero; step back for instants before 1970.
  if (t < std::chrono::system_clock::from_time_t(secs)) --secs;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "dovize.%04d-%02d-%02d.log", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

// Surrounding blanks and letter case don't matter: " WARN\n" gives warn. Null, blank and unknown
// text all fall back to info, so a mistyped value neither fails start-up nor silences the log.
spdlog::level::level_enum parse_level_filter(const char* value) {
  if (!value) return spdlog::level::info;
  std::string v(value);
  auto b = v.find_first_not_of(" \t\r\n");
  auto e = v.find_last_not_of(" \t\r\n");
  if (b == std::string::npos) return spdlog::level::info;
  v = unicode::ascii_lower(v.substr(b, e - b + 1));
  if (v == "trace") return spdlog::level::trace;
  if (v == "debug") return spdlog::level::debug;
  if (v == "info") return spdlog::level::info;
  if (v == "warn" || v == "warning") return spdlog::level::warn;
  if (v == "error") return spdlog::level::err;
  if (v == "off") return spdlog::level::off;
  return spdlog::level::info;
}

// ---- daily file writer ----

Result<std::unique_ptr<DailyUtcFileWriter>> DailyUtcFileWriter::open(fs::path dir,
                                                                     std::chrono::system_clock::time_point now) {
  // The constructor is private, so std::make_unique can't reach it.
  std::unique_ptr<DailyUtcFileWriter> w(new DailyUtcFileWriter(std::move(dir)));
  DOVIZE_TRY(w->switch_to(log_file_name(now)));
  return w;
}

DailyUtcFileWriter::~DailyUtcFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

// Opens the new file before closing the old one, so a failure leaves fd_ and name_ as they were.
// Because name_ still differs, the next line of the new day tries again. O_APPEND continues a file
// left by an earlier run of the same day.
Status DailyUtcFileWriter::switch_to(const std::string& name) {
  auto path = dir_ / name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return err(std::string(std::strerror(errno)));
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  name_ = name;
  return {};
}

// The file follows the line's own time, not the clock at writing: a line logged at 23:59:59 UTC
// and written after midnight still lands in the old day's file.
void DailyUtcFileWriter::write(std::chrono::system_clock::time_point time, std::string_view line) {
  auto name = log_file_name(time);
  if (name != name_) {
    // Keep writing to the old file when the new one cannot be opened.
    (void)switch_to(name);
  }
  if (fd_ < 0) return;
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // lost: file output never reports back
    }
    // A write may take just part of the line; the rest goes out on the next round.
    line.remove_prefix(static_cast<size_t>(n));
  }
}

// ---- non-blocking sink ----

NonBlockingSink::NonBlockingSink(std::unique_ptr<LineWriter> writer, size_t capacity)
    : writer_(std::move(writer)), capacity_(capacity) {
  thread_ = std::thread([this] { run(); });
}

// Joining waits until run has written everything still queued, because run leaves its loop only on
// an empty queue.
NonBlockingSink::~NonBlockingSink() {
  {
    std::lock_guard lock(queue_mutex_);
    stop_ = true;
  }
  queue_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void NonBlockingSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t buf;
  formatter_->format(msg, buf);
  // Formatting is done before this lock is taken, so the writer thread is held up for no longer
  // than a push.
  std::unique_lock lock(queue_mutex_);
  // Lines of a batch already being written no longer count here, so capacity_ limits the waiting
  // lines, not all unwritten ones.
  if (queue_.size() >= capacity_) {
    lock.unlock();
    dropped_.fetch_add(1);
    return;
  }
  queue_.push_back(Line{msg.time, std::string(buf.data(), buf.size())});
  lock.unlock();
  queue_cv_.notify_one();
}

void NonBlockingSink::run() {
  std::unique_lock lock(queue_mutex_);
  for (;;) {
    queue_cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty() && stop_) break;
    std::deque<Line> batch;
    // Taking the whole queue in one swap lets callers queue new lines while this batch is written.
    // writing_ is set under the same lock, or drain could see an empty queue and report lines as
    // written that are still in the batch.
    batch.swap(queue_);
    writing_ = true;
    lock.unlock();
    for (const auto& l : batch) writer_->write(l.time, l.text);
    writer_->flush();
    lock.lock();
    writing_ = false;
    idle_cv_.notify_all();
  }
  writing_ = false;
  idle_cv_.notify_all();
}

// Returns false on timeout. Lines queued during the wait count too, so steady logging can use up
// the whole timeout.
bool NonBlockingSink::drain(std::chrono::milliseconds timeout) {
  std::unique_lock lock(queue_mutex_);
  return idle_cv_.wait_for(lock, timeout, [&] { return queue_.empty() && !writing_; });
}

// ---- pipeline ----

fs::path resolve_log_dir(const std::optional<fs::path>& data_dir) {
  if (data_dir) return *data_dir / "logs";
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (!ec) return cwd / "logs";
  return fs::path(".") / "logs";
}

namespace {
std::mutex g_init_mutex;
bool g_installed = false;
std::shared_ptr<NonBlockingSink> g_file_sink;

}  // namespace

// An unset or empty NO_COLOR keeps colours; any other text, even "0", turns them off.
bool console_colours_wanted(const char* no_color_value) { return !(no_color_value && *no_color_value); }

Result<bool> init_logging(bool file_logging, const LoggingOptions& options) {
  std::lock_guard lock(g_init_mutex);
  if (g_installed) return err("the logging pipeline is already installed");

  auto level = parse_level_filter(std::getenv(kLogLevelVariable));
  std::vector<spdlog::sink_ptr> sinks;

  if (file_logging) {
    auto dir = resolve_log_dir(options.data_dir);
    std::error_code ec;
    create_private_dir(dir, ec);  // a failure shows when the file is opened
    auto writer = DailyUtcFileWriter::open(dir, std::chrono::system_clock::now());
    if (!writer) return err("Failed to initialize rolling file appender");
    g_file_sink = std::make_shared<NonBlockingSink>(std::move(writer).value());
    g_file_sink->set_formatter(
        std::make_unique<spdlog::pattern_formatter>(kLogPattern, spdlog::pattern_time_type::utc, "\n"));
    sinks.push_back(g_file_sink);
  }

  auto mode =
      console_colours_wanted(std::getenv("NO_COLOR")) ? spdlog::color_mode::automatic : spdlog::color_mode::never;
  spdlog::sink_ptr console;
  if (options.console == stderr)
    console = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(mode);
  else
    console = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(mode);
  console->set_formatter(
      std::make_unique<spdlog::pattern_formatter>(kLogPattern, spdlog::pattern_time_type::utc, "\n"));
  sinks.push_back(console);

  log::set_sinks(std::move(sinks));
  log::logger()->set_level(level);
  // With off as the threshold, no message triggers a flush by its level.
  log::logger()->flush_on(spdlog::level::off);
  // Set last, so a call that failed on the file can be repeated.
  g_installed = true;
  return file_logging;
}

void shutdown_logging() {
  std::shared_ptr<NonBlockingSink> sink;
  {
    std::lock_guard lock(g_init_mutex);
    // The pointer is copied so that the wait of up to five seconds doesn't hold g_init_mutex. The
    // sink stays installed afterwards; without file logging there is nothing to wait for.
    sink = g_file_sink;
  }
  if (sink) sink->drain(std::chrono::seconds(5));
}

}  // namespace dovize::app
