// Which window holds the keyboard focus, and who owns it.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/focus_info.hpp"

namespace dovize::platform {

class FocusedWindowSource {
 public:
  virtual ~FocusedWindowSource() = default;
  // The window in the foreground now, or nothing.
  virtual std::optional<uint64_t> foreground_window() = 0;
  // The record of `window`, or nothing when it cannot be read; problems are
  // logged, never returned. Safe to call from any thread.
  virtual std::optional<FocusInfo> capture_focus_info(uint64_t window) = 0;
};

}  // namespace dovize::platform
