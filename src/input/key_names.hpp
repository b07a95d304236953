// Key-combination texts such as "cmd+v" or "ctrl+shift+f5", read into
// virtual-key codes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace dovize::input {

namespace vk {
inline constexpr uint16_t kBackspace = 0x08, kTab = 0x09, kReturn = 0x0D, kShift = 0x10, kControl = 0x11, kAlt = 0x12,
                          kEscape = 0x1B, kSpace = 0x20, kPageUp = 0x21, kPageDown = 0x22, kEnd = 0x23, kHome = 0x24,
                          kLeft = 0x25, kUp = 0x26, kRight = 0x27, kDown = 0x28, kDelete = 0x2E, kLeftWin = 0x5B,
                          kF1 = 0x70, kF12 = 0x7B;
constexpr uint16_t letter(char c) { return static_cast<uint16_t>(0x41 + (c - 'a')); }
}  // namespace vk

// A key name ("enter", "f5", "v", ...; lower case only), or
// "Unsupported key: '<name>'".
Result<uint16_t> parse_key_name(std::string_view name);
// opt/option -> alt, meta/command -> cmd, super -> win, control -> ctrl;
// other words pass unchanged (case-sensitive).
std::string normalize_modifier_alias(std::string_view word);
// cmd/ctrl, alt, shift, win, or "Unknown modifier: '<word>'".
Result<uint16_t> parse_modifier_name(std::string_view word);

struct KeyCombo {
  std::vector<uint16_t> modifiers;  // in written order, repeats kept
  uint16_t key = 0;
  bool single_key = false;  // the text had no '+'
};
// Splits at every '+' (no trimming); the last part is the key. The first bad
// modifier fails before the key is looked at.
Result<KeyCombo> parse_key_combo(std::string_view combo);

}  // namespace dovize::input
