// A keyboard in front of the real one that remembers what it sent and can
// run a hook after each batch (another program acting once a key went out).
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "platform/synthetic_keyboard.hpp"

namespace dovize::testing::x11 {

class KeyWatch final : public platform::SyntheticKeyboard {
 public:
  explicit KeyWatch(platform::SyntheticKeyboard& keys) : keys_(keys) {}
  size_t inject(std::span<const platform::KeyEvent> events) override {
    const size_t sent = keys_.inject(events);
    std::vector<platform::KeyEvent> batch(events.begin(), events.end());
    {
      std::lock_guard lock(mu_);
      batches_.push_back(batch);
    }
    if (after_batch) after_batch(batch);
    return sent;
  }
  // Whether a batch held the Ctrl key (every paste key does; typing never).
  bool sent_control() const {
    std::lock_guard lock(mu_);
    for (const auto& b : batches_)
      for (const auto& e : b)
        if (e == platform::KeyEvent::key(0x11, false)) return true;
    return false;
  }
  size_t batch_count() const {
    std::lock_guard lock(mu_);
    return batches_.size();
  }
  static bool is_paste_key(const std::vector<platform::KeyEvent>& batch) {
    for (const auto& e : batch)
      if (e == platform::KeyEvent::key(0x56, false)) return true;  // V
    return false;
  }
  std::function<void(const std::vector<platform::KeyEvent>&)> after_batch;

 private:
  platform::SyntheticKeyboard& keys_;
  mutable std::mutex mu_;
  std::vector<std::vector<platform::KeyEvent>> batches_;
};

}  // namespace dovize::testing::x11
