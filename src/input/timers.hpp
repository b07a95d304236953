// Delayed one-shot jobs for the long-press timers. The decisions take a
// TimerScheduler so that tests run the timers by hand against a FakeClock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace dovize::input {

class TimerScheduler {
 public:
  virtual ~TimerScheduler() = default;
  virtual void schedule(std::chrono::milliseconds delay, std::function<void()> job) = 0;
};

// One worker thread runs the jobs when they fall due. Jobs still pending at
// destruction are dropped; the destructor waits for a running job to end.
class ThreadTimerScheduler final : public TimerScheduler {
 public:
  ThreadTimerScheduler();
  ~ThreadTimerScheduler() override;
  ThreadTimerScheduler(const ThreadTimerScheduler&) = delete;
  ThreadTimerScheduler& operator=(const ThreadTimerScheduler&) = delete;

  void schedule(std::chrono::milliseconds delay, std::function<void()> job) override;

 private:
  void loop();
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace dovize::input
