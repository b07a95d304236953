// Injectable clock: production code takes a Clock&, tests a FakeClock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace dovize {

// Keeps a monotonic reading apart from a wall reading, so code that takes the interface can run on
// real or hand-driven time. The Unix helpers are built on wall_now() alone, so an implementation
// gets them by supplying the two virtual calls. SystemClock reads the standard clocks; FakeClock
// derives both readings from one atomic offset, so they advance in step.
class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time for durations and time limits.
  virtual std::chrono::steady_clock::time_point now() const = 0;
  // Wall time for stored timestamps.
  virtual std::chrono::system_clock::time_point wall_now() const = 0;

  int64_t unix_millis() const {
    // duration_cast cuts toward zero: 1,999 ms past the epoch gives 1999 here and 1 in
    // unix_seconds().
    return std::chrono::duration_cast<std::chrono::milliseconds>(wall_now().time_since_epoch()).count();
  }
  int64_t unix_seconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(wall_now().time_since_epoch()).count();
  }
};

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
  static SystemClock& instance() {
    static SystemClock clock;
    return clock;
  }
};

// Moves only when told to. Thread-safe.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point wall_start =
                         std::chrono::system_clock::time_point{std::chrono::seconds{1'700'000'000}})
      : wall_start_(wall_start) {}
  std::chrono::steady_clock::time_point now() const override {
    return std::chrono::steady_clock::time_point{std::chrono::nanoseconds{offset_ns_.load()}};
  }
  std::chrono::system_clock::time_point wall_now() const override {
    // system_clock's tick may be coarser than a nanosecond, hence the cast; offset_ns_ itself
    // keeps the full value.
    return wall_start_ +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds{offset_ns_.load()});
  }
  void advance(std::chrono::nanoseconds d) { offset_ns_ += d.count(); }

 private:
  std::chrono::system_clock::time_point wall_start_;
  std::atomic<int64_t> offset_ns_{0};
};

}  // namespace dovize
