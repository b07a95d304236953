// A global input that hands every call on to one scripted input the test
// keeps, for code that wants to own its input.
#pragma once

#include "platform/fake/fake_global_input.hpp"

#include <memory>
#include <utility>
#include <vector>

namespace dovize::testing {

class ForwardingInput final : public platform::GlobalInput {
 public:
  explicit ForwardingInput(std::shared_ptr<platform::fake::FakeGlobalInput> to) : to_(std::move(to)) {}
  Result<std::unique_ptr<platform::KeyboardHookSession>> open_keyboard_hook(std::vector<uint32_t> vks) override {
    return to_->open_keyboard_hook(std::move(vks));
  }
  Result<std::unique_ptr<platform::PointerHookSession>> open_pointer_hook(
      std::vector<platform::PointerButton> swallowable) override {
    return to_->open_pointer_hook(std::move(swallowable));
  }
  bool key_down(uint32_t vk) override { return to_->key_down(vk); }
  Status tap_unassigned_key() override { return to_->tap_unassigned_key(); }

 private:
  std::shared_ptr<platform::fake::FakeGlobalInput> to_;
};

}  // namespace dovize::testing
