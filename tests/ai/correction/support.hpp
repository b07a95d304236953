// Shared pieces of the correction tests: running a task to its end, and a
// request aimed at a loopback peer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "ai/correction/flow.hpp"
#include "core/runtime.hpp"

namespace dovize::ai::testing_support {

inline constexpr const char* kSecretKey = "sk-distinctive-Key-7Q9Z";

template <class T>
T run_task(Runtime& rt, Task<T> task) {
  auto handle = rt.spawn(std::move(task));
  auto r = handle.join(std::chrono::seconds(30));
  if (!r || !*r) {
    ADD_FAILURE() << "task did not finish";
    std::abort();
  }
  if constexpr (!std::is_void_v<T>) return std::move(**r);
}

inline CorrectionRequest peer_request(CorrectorProvider provider, const std::string& endpoint,
                                      std::string model = "gpt-5.4-mini", bool function_call = true) {
  ProviderRequestSettings s;
  s.model = std::move(model);
  s.endpoint = endpoint;
  s.api_key = kSecretKey;
  return new_correction_request(provider, std::move(s), function_call);
}

}  // namespace dovize::ai::testing_support
