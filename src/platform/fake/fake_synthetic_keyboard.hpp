// Records injected key events; can accept only part of a batch, and can run a
// hook per batch (for example a target that pastes on Ctrl+V).
#pragma once

#include <algorithm>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/synthetic_keyboard.hpp"

namespace dovize::platform {

class FakeSyntheticKeyboard final : public SyntheticKeyboard {
 public:
  size_t inject(std::span<const KeyEvent> events) override {
    std::vector<KeyEvent> batch(events.begin(), events.end());
    size_t n = accept_limit ? std::min(*accept_limit, batch.size()) : batch.size();
    {
      std::lock_guard lock(mu_);
      batches_.emplace_back(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(n));
    }
    if (on_batch) on_batch(batch);
    return n;
  }
  std::vector<std::vector<KeyEvent>> batches() const {
    std::lock_guard lock(mu_);
    return batches_;
  }

  std::optional<size_t> accept_limit;
  std::function<void(const std::vector<KeyEvent>&)> on_batch;

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<KeyEvent>> batches_;
};

}  // namespace dovize::platform
