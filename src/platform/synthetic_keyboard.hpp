// Synthetic keyboard input into whatever window holds the focus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace dovize::platform {

// One key event: a named key by its virtual-key code (the Windows numbering,
// which the rest of the program uses), or a character to type.
struct KeyEvent {
  enum class Kind : uint8_t { virtual_key, character };
  Kind kind = Kind::virtual_key;
  uint16_t vk = 0;
  char32_t character = 0;
  bool up = false;

  static KeyEvent key(uint16_t vk, bool up) { return {Kind::virtual_key, vk, 0, up}; }
  static KeyEvent text(char32_t c, bool up) { return {Kind::character, 0, c, up}; }
  bool operator==(const KeyEvent&) const = default;
};

class SyntheticKeyboard {
 public:
  virtual ~SyntheticKeyboard() = default;
  // Sends the events in order, as one batch; returns how many were sent.
  virtual size_t inject(std::span<const KeyEvent> events) = 0;
};

}  // namespace dovize::platform
