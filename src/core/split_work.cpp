/*
 * Sizes a job into parts and runs them on plain threads, holding back exceptions until all threads
 * are joined.
 */
#include "core/split_work.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace dovize {

std::size_t split_count(std::size_t size, std::size_t min_size, std::size_t max_parts) {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  // Rounds down so that parts don't fall below the minimum: 10 units by 4 make 2.
  const std::size_t by_size = min_size == 0 ? size : size / min_size;
  return std::max<std::size_t>(1, std::min({by_size, max_parts, cores}));
}

void run_split(std::size_t parts, const std::function<void(std::size_t)>& work) {
  if (parts == 0) return;
  std::vector<std::exception_ptr> failures(parts);
  auto run = [&](std::size_t i) {
    try {
      work(i);
    } catch (...) {
      // An exception leaving a thread would call std::terminate; each part writes only its own
      // slot, so no lock is needed.
      failures[i] = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  std::vector<std::size_t> here;
  threads.reserve(parts - 1);
  for (std::size_t i = 1; i < parts; ++i) {
    try {
      threads.emplace_back(run, i);
    } catch (const std::system_error&) {
      here.push_back(i);
    }
  }
  run(0);
  for (std::size_t i : here) run(i);
  // Threads use this frame's locals by reference, so join before reading failures or leaving.
  for (auto& t : threads) t.join();
  for (auto& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

}  // namespace dovize
