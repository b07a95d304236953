// The local calendar date of a moment, "%Y-%m-%d": the key of files kept
// per day.
#pragma once

#include <cstdint>
#include <string>

#include "core/clock.hpp"

namespace dovize {

// The date in the local time zone of `unix_millis`; a moment outside the
// calendar kept here (years 1 to 9999) gives today's date from `clock`.
std::string local_date_text(int64_t unix_millis, const Clock& clock = SystemClock::instance());

// "%Y-%m-%d %H:00" of the moment in the local time zone: the hour the
// prompts tell a model, with the minutes always "00".
std::string local_hour_text(int64_t unix_millis);

}  // namespace dovize
