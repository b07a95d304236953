// The tasks one owner started on a runtime, kept so that the owner can end
// them all: a run's delayed hides, size checks and saves, which must not
// outlive the run.
//
//   TaskSet tasks(runtime);
//   tasks.spawn([]() -> Task<void> { co_await sleep_for(1s); ... });
//   tasks.stop();   // aborts those still running and waits for them
//
// After stop() the set starts tasks again; stop() ends those started before
// it. Ended tasks are forgotten as new ones start, so the set stays as small
// as the number of tasks running.
#pragma once

#include "core/runtime.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace dovize {

class TaskSet {
 public:
  explicit TaskSet(Runtime& runtime) : runtime_(runtime) {}
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // As Runtime::spawn, for a task without a value.
  template <class F>
  TaskHandle<void> spawn(F f) {
    auto handle = runtime_.spawn(std::move(f));
    std::lock_guard lock(mu_);
    std::erase_if(handles_, [](const TaskHandle<void>& h) { return h.is_finished(); });
    handles_.push_back(handle);
    return handle;
  }

  // Aborts every task started so far and waits until each has ended.
  void stop() {
    std::vector<TaskHandle<void>> handles;
    {
      std::lock_guard lock(mu_);
      handles.swap(handles_);
    }
    for (const auto& h : handles) h.abort();
    for (const auto& h : handles) h.wait(std::chrono::steady_clock::duration::max());
  }

 private:
  Runtime& runtime_;
  std::mutex mu_;
  std::vector<TaskHandle<void>> handles_;
};

}  // namespace dovize
