/*
 * Keeps a pool of threads and a list of weak references to the tasks started on it, so they can be
 * counted, aborted and ended together. The list and the shutdown flag share one mutex, which is
 * released before a task's own mutex is taken. After shutdown no further task is registered.
 */
#include "core/runtime.hpp"

#include <algorithm>
#include <thread>

namespace dovize {
namespace {

unsigned pool_size(unsigned threads) {
  if (threads > 0) return threads;
  // hardware_concurrency may return 0; the pool still gets two threads.
  return std::max(2u, std::thread::hardware_concurrency());
}

}  // namespace

Runtime::Runtime(unsigned threads) : pool_(pool_size(threads)) {}

Runtime::~Runtime() { shutdown(); }

bool Runtime::track(std::shared_ptr<detail::TaskControl> task) {
  std::lock_guard lock(mu_);
  if (shut_down_) return false;
  // Forget ended tasks now and then so the list stays short.
  if (tasks_.size() >= 64 && (tasks_.size() & (tasks_.size() - 1)) == 0)
    std::erase_if(tasks_, [](const auto& w) { return w.expired(); });
  tasks_.push_back(std::move(task));
  return true;
}

std::size_t Runtime::live_tasks() {
  std::vector<std::shared_ptr<detail::TaskControl>> live;
  {
    std::lock_guard lock(mu_);
    std::erase_if(tasks_, [](const auto& w) { return w.expired(); });
    for (auto& w : tasks_)
      if (auto t = w.lock()) live.push_back(std::move(t));
  }
  std::size_t n = 0;
  for (auto& t : live) {
    std::lock_guard lock(t->mu);
    // A handle can keep an ended task's state alive, so a live reference alone does not count.
    if (!t->finished) ++n;
  }
  return n;
}

void Runtime::abort_all() {
  std::vector<std::shared_ptr<detail::TaskControl>> live;
  {
    std::lock_guard lock(mu_);
    for (auto& w : tasks_)
      if (auto t = w.lock()) live.push_back(std::move(t));
  }
  for (auto& t : live) t->request_abort();
}

void Runtime::shutdown(std::chrono::steady_clock::duration grace) {
  std::vector<std::shared_ptr<detail::TaskControl>> live;
  {
    std::lock_guard lock(mu_);
    if (shut_down_) return;
    shut_down_ = true;
    for (auto& w : tasks_)
      if (auto t = w.lock()) live.push_back(std::move(t));
    tasks_.clear();
  }
  for (auto& t : live) t->request_abort();
  auto deadline = detail::deadline_in(grace);
  // One deadline covers all tasks together, and the pool stops only afterwards because aborts are
  // posted to it.
  for (auto& t : live) t->wait_until(deadline);
  pool_.stop();
  pool_.join();
}

}  // namespace dovize
