// A thread that ends with its owner: when the object goes, the thread's
// stop token is cancelled and the thread is joined. The work gets the token
// and checks it (or waits on it) where it may stop early; work that never
// looks at it is simply waited for.
//
//   auto watcher = std::make_shared<StoppableThread>([](const CancelToken& stop) {
//     while (!stop.wait_for(2s)) pass();
//   });
//   run_scoped.push_back(watcher);   // stopped and joined at the run's end
//
// The constructor throws std::system_error when no thread can be started.
#pragma once

#include "core/cancel.hpp"

#include <thread>
#include <utility>

namespace dovize {

class StoppableThread {
 public:
  template <class F>
  explicit StoppableThread(F work) : thread_([stop = stop_, work = std::move(work)]() mutable { work(stop); }) {}
  ~StoppableThread() {
    stop_.cancel();
    if (thread_.joinable()) thread_.join();
  }
  StoppableThread(const StoppableThread&) = delete;
  StoppableThread& operator=(const StoppableThread&) = delete;

 private:
  CancelToken stop_;  // made before the thread that copies it
  std::thread thread_;
};

}  // namespace dovize
