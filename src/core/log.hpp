// Logging facade. Every line begins with its component tag, e.g.
//   log::info("[AudioThread] started on {}", device);
// No credential, token, key or proxy password is ever passed to these calls.
// Tests capture lines with log::ScopedCapture.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dovize::log {

enum class Level { trace, debug, info, warn, error };

// The process logger (console by default; the shell adds the daily file).
std::shared_ptr<spdlog::logger> logger();
// Replaces the process logger's sinks (used by the shell at start-up).
void set_sinks(std::vector<spdlog::sink_ptr> sinks);
void set_level(Level level);

template <class... Args>
void trace(spdlog::format_string_t<Args...> fmt, Args&&... args) {
  logger()->trace(fmt, std::forward<Args>(args)...);
}
template <class... Args>
void debug(spdlog::format_string_t<Args...> fmt, Args&&... args) {
  logger()->debug(fmt, std::forward<Args>(args)...);
}
template <class... Args>
void info(spdlog::format_string_t<Args...> fmt, Args&&... args) {
  logger()->info(fmt, std::forward<Args>(args)...);
}
template <class... Args>
void warn(spdlog::format_string_t<Args...> fmt, Args&&... args) {
  logger()->warn(fmt, std::forward<Args>(args)...);
}
template <class... Args>
void error(spdlog::format_string_t<Args...> fmt, Args&&... args) {
  logger()->error(fmt, std::forward<Args>(args)...);
}

// Collects every line logged while it lives (all levels), for tests.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  std::vector<std::string> lines() const;
  // True when some captured line contains `needle`.
  bool contains(const std::string& needle) const;
  std::string joined() const;

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum previous_level_;
};

}  // namespace dovize::log
