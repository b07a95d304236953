#include "input/timers.hpp"

namespace dovize::input {

ThreadTimerScheduler::ThreadTimerScheduler() : worker_([this] { loop(); }) {}

ThreadTimerScheduler::~ThreadTimerScheduler() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    jobs_.clear();
  }
  cv_.notify_all();
  worker_.join();
}

void ThreadTimerScheduler::schedule(std::chrono::milliseconds delay, std::function<void()> job) {
  {
    std::lock_guard lk(mu_);
    if (stop_) return;
    jobs_.emplace(std::chrono::steady_clock::now() + delay, std::move(job));
  }
  cv_.notify_all();
}

void ThreadTimerScheduler::loop() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    if (jobs_.empty()) {
      cv_.wait(lk);
      continue;
    }
    auto due = jobs_.begin()->first;
    if (std::chrono::steady_clock::now() < due) {
      cv_.wait_until(lk, due);
      continue;
    }
    auto job = std::move(jobs_.begin()->second);
    jobs_.erase(jobs_.begin());
    lk.unlock();
    job();
    lk.lock();
  }
}

}  // namespace dovize::input
