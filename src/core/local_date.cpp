/*
 * Turns Unix milliseconds into local-time text, rounding down to whole seconds so that moments
 * before 1970 keep their day and hour.
 */
#include "core/local_date.hpp"

#include <climits>
#include <ctime>

namespace dovize {

std::string local_date_text(int64_t unix_millis, const Clock& clock) {
  // Whole seconds, rounded towards negative infinity.
  int64_t seconds = unix_millis / 1000;
  // -1 ms divides to 0 with remainder -1, so this gives second -1, and the next line day -1.
  if (unix_millis % 1000 < 0) --seconds;
  int64_t days = seconds / 86400 - ((seconds % 86400) < 0 ? 1 : 0);
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  // Years beyond 9999 or before year 1 fall outside the calendar kept here.
  constexpr int64_t kMinDays = -719162;  // 0001-01-01
  constexpr int64_t kMaxDays = 2932896;  // 9999-12-31
  // The UTC day is checked first; a failed localtime_r also falls back to the clock.
  if (days < INT32_MIN || days > INT32_MAX || days < kMinDays || days > kMaxDays || !localtime_r(&t, &local)) {
    t = static_cast<std::time_t>(clock.unix_seconds());
    localtime_r(&t, &local);
  }
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

std::string local_hour_text(int64_t unix_millis) {
  std::time_t seconds = static_cast<std::time_t>(unix_millis / 1000 - (unix_millis % 1000 < 0 ? 1 : 0));
  std::tm tm{};
  localtime_r(&seconds, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:00", &tm);
  return buf;
}

}  // namespace dovize
