// Synthetic keys on X11 through XTest. Named keys and characters present in
// the keyboard map are pressed by their keycodes (with Shift for a second
// level); other characters borrow a keycode without symbols (SpareKeyPool).
//
// A batch goes out in rounds: each round gives all the borrowed keycodes it
// needs their symbols first, then sends its events and waits until the
// server has processed them. Symbols change only when `settle` has passed
// since the last round, so no client still holds one of our events when the
// map changes under it.
#pragma once


#include <chrono>

#include "platform/linux/xlib.hpp"
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "platform/linux/spare_key_pool.hpp"
#include "platform/synthetic_keyboard.hpp"

namespace dovize::platform {

struct X11KeyboardOptions {
  // How long a borrowed keycode stays untouched after the server processed
  // the last event sent with it, before it may get another symbol.
  std::chrono::milliseconds settle{500};
  // Borrow at most this many keycodes (0 = every free one).
  size_t max_spare_keycodes = 0;
};

class X11Keyboard final : public SyntheticKeyboard {
 public:
  static Result<std::unique_ptr<X11Keyboard>> open(const std::optional<std::string>& display = std::nullopt,
                                                   X11KeyboardOptions options = {});
  // Gives the borrowed keycodes back their empty maps (after they settled).
  ~X11Keyboard() override;

  size_t inject(std::span<const KeyEvent> events) override;
  size_t spare_keycode_count() const { return pool_.size(); }

  struct Keymap;

 private:
  X11Keyboard(Display* display, X11KeyboardOptions options, std::vector<uint8_t> spares);
  std::optional<std::pair<KeyCode, bool>> find_key(const Keymap& map, KeySym sym, bool allow_shift) const;
  void deliver();

  std::mutex mu_;
  Display* display_;
  X11KeyboardOptions options_;
  SpareKeyPool pool_;
  std::optional<std::chrono::steady_clock::time_point> last_delivery_;
};

// The keysym that types `c`; 0 for a control character, which is never typed.
KeySym keysym_for_character(char32_t c);
// The keysym of a virtual-key code; 0 for codes without a key here.
KeySym keysym_for_virtual_key(uint16_t vk);

}  // namespace dovize::platform
