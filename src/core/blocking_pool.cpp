/*
 * Runs posted jobs on detached threads, reusing idle ones and adding a thread when queued jobs
 * outnumber them. Callers, workers and the destructor meet in one state, whose mutex guards the
 * queue and both counters. Each thread shares ownership of that state, so it may outlive the pool
 * object.
 */
#include "core/blocking_pool.hpp"

#include <condition_variable>
#include <deque>
#include <thread>

namespace dovize {

struct BlockingPool::Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  size_t threads = 0;
  size_t idle = 0;
  bool stopping = false;
  std::chrono::milliseconds idle_timeout;

  void worker() {
    std::unique_lock lock(mu);
    for (;;) {
      if (jobs.empty()) {
        ++idle;
        const bool woke = cv.wait_for(lock, idle_timeout, [&] { return stopping || !jobs.empty(); });
        --idle;
        // Stopping alone does not end a worker: jobs still queued are run first.
        if (!woke || (jobs.empty() && stopping)) break;
        if (jobs.empty()) continue;
      }
      auto job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // captures released before the next wait
      lock.lock();
    }
    --threads;
    cv.notify_all();
  }
};

BlockingPool::BlockingPool(std::chrono::milliseconds idle_timeout) : shared_(std::make_shared<Shared>()) {
  shared_->idle_timeout = idle_timeout;
}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(shared_->mu);
  shared_->stopping = true;
  shared_->cv.notify_all();
  // Idle threads end at once; busy ones keep the shared state and end alone.
  shared_->cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return shared_->threads == 0; });
}

void BlockingPool::post(std::function<void()> job) {
  std::unique_lock lock(shared_->mu);
  shared_->jobs.push_back(std::move(job));
  // A notified thread counts as idle until it retakes the lock, so the whole queue is weighed:
  // with one idle thread and one job already queued, a second job gives 1 > 1, false, and starts a
  // thread.
  if (shared_->idle > shared_->jobs.size() - 1) {
    shared_->cv.notify_one();
    return;
  }
  // Counted before the thread exists, so the destructor's wait includes it.
  ++shared_->threads;
  lock.unlock();
  std::thread([s = shared_] { s->worker(); }).detach();
}

BlockingPool& process_blocking_pool() {
  static auto* pool = new BlockingPool();
  return *pool;
}

size_t BlockingPool::threads() const {
  std::lock_guard lock(shared_->mu);
  return shared_->threads;
}

size_t BlockingPool::busy() const {
  std::lock_guard lock(shared_->mu);
  return shared_->threads - shared_->idle;
}

}  // namespace dovize
