// A fixed focused window for tests.
#pragma once

#include "platform/focused_window.hpp"

namespace dovize::platform {

// Answers focus queries from plain fields the test sets: details come back only when the handle
// asked for equals `window`, otherwise nothing or default traits, while `nothing_focused` is
// answered independently and does not follow from an empty `window`.
class FakeFocusedWindow final : public FocusedWindowSource {
 public:
  std::optional<uint64_t> foreground_window() override { return window; }
  std::optional<FocusInfo> capture_focus_info(uint64_t w) override {
    if (window && w == *window) return record;
    return std::nullopt;
  }
  WindowTraits window_traits(uint64_t w) override {
    if (window && w == *window) return traits;
    return {};
  }
  bool no_window_focused() override { return nothing_focused; }
  std::optional<uint64_t> window;
  bool nothing_focused = false;  // what no_window_focused answers
  std::optional<FocusInfo> record;
  WindowTraits traits;
};

}  // namespace dovize::platform
