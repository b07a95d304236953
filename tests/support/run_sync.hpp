// Runs one coroutine to its end from a plain test thread: its value, or an
// exception when it failed or did not end within the limit.
#pragma once

#include <chrono>
#include <stdexcept>
#include <utility>

#include "core/runtime.hpp"

namespace dovize::testing {

inline Runtime& sync_runtime() {
  static Runtime rt(4);
  return rt;
}

template <class T>
T run_sync(Task<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto handle = sync_runtime().spawn(std::move(task));
  auto r = handle.join(limit);
  if (!r) throw std::runtime_error("task did not end in time");
  if (!r->ok()) throw std::runtime_error(r->error());
  if constexpr (!std::is_void_v<T>) return std::move(**r);
}

}  // namespace dovize::testing
