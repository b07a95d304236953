// The blocking pool: a process-wide set of threads for calls that wait in
// the kernel or a library (file and network transfers). A task awaits
// run_blocking and is resumed on its own executor when the job is done; no
// runtime worker waits meanwhile. When the awaiting task is aborted, the
// wait ends at once, `on_abort` runs (to make the job give up early) and the
// job's value is dropped when it finishes.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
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
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct Shared {
    explicit Shared(Executor ex) : done(std::move(ex), 1) {}
    Channel done;
    std::mutex mu;
    std::optional<R> value;
  };
  auto shared = std::make_shared<Shared>(co_await boost::asio::this_coro::executor);
  boost::asio::post(blocking_pool(), [shared, job = std::move(job)]() mutable {
    R r = job();
    {
      std::lock_guard lock(shared->mu);
      shared->value.emplace(std::move(r));
    }
    shared->done.try_send(boost::system::error_code{});
  });
  try {
    co_await shared->done.async_receive(boost::asio::use_awaitable);
  } catch (...) {
    if (on_abort) on_abort();
    throw;
  }
  std::lock_guard lock(shared->mu);
  co_return std::move(*shared->value);
}

}  // namespace dovize
