// The blocking pool: a process-wide set of threads for calls that wait in
// the kernel or a library (file and network transfers). A task awaits
// run_blocking and is resumed on its own executor when the job is done
// (looked at on a timer that starts at 0.1 ms and backs off to 2 ms); no
// runtime worker waits meanwhile. When the awaiting task is aborted, the
// wait ends at once, `on_abort` runs (to make the job give up early) and the
// job's value is dropped when it finishes.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/runtime.hpp"

namespace dovize {

boost::asio::thread_pool& blocking_pool();

template <class F>
  requires(!std::is_void_v<std::invoke_result_t<F&>>)
Task<std::invoke_result_t<F&>> run_blocking(F job, std::function<void()> on_abort = {}) {
  using R = std::invoke_result_t<F&>;
  // The job only sets a flag: it never touches the task's executor, which
  // may be gone by the time a job that was given up ends. The task looks at
  // the flag on a short timer.
  struct Shared {
    std::atomic<bool> done{false};
    std::optional<R> value;
  };
  auto shared = std::make_shared<Shared>();
  boost::asio::post(blocking_pool(), [shared, job = std::move(job)]() mutable {
    shared->value.emplace(job());
    shared->done.store(true, std::memory_order_release);
  });
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto pause = std::chrono::microseconds(100);
  try {
    while (!shared->done.load(std::memory_order_acquire)) {
      timer.expires_after(pause);
      co_await timer.async_wait(boost::asio::use_awaitable);
      if (pause < std::chrono::milliseconds(2)) pause *= 2;
    }
  } catch (...) {
    if (on_abort) on_abort();
    throw;
  }
  co_return std::move(*shared->value);
}

}  // namespace dovize
