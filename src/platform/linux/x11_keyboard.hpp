// Synthetic keys on X11 through XTest. Named keys and characters present in
// the keyboard map are pressed by their keycodes (with Shift for a second
// level); other characters borrow a keycode without symbols (SpareKeyPool).
//
// Every free keycode is borrowed (all but the one the global input taps as a
// key that means nothing). A batch goes out in rounds: each round gives the
// borrowed keycodes it needs their symbols in one change of the keyboard map,
// waits for the server's notice of that change (so it is in force and every
// client has been told before the first event that needs it), then sends its
// events and waits until the server has processed them. A round remaps at
// most half of the borrowed keycodes and never one that the round before used,
// so a client that still translates the previous round's events reads them
// with the symbols they were sent with; before the map changes again the
// target gets a short quiet time (`settle`) to catch up.
//
// A client takes a map change only when it gets round to the change's
// notice, and one that is still behind when the next change comes can miss
// it and read a whole round's keys without symbols. So when the focused
// window answers the window manager's ping (_NET_WM_PING, as GTK and Qt
// programs do), every map change after the first waits until the window
// has answered a ping sent after the previous round's keys: by then it has
// handled those keys and the notices before them. A window that cannot say
// so (no pings, as xterm and other plain Xlib programs, or no answer in
// time) gets a longer quiet time after each round (`unconfirmed_settle`)
// before the map changes again; as no keycode of a round is remapped in the
// round after it, the keys of a round have two such quiet times before
// their keycodes get new symbols.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "platform/linux/spare_key_pool.hpp"
#include "platform/linux/xlib.hpp"
#include "platform/synthetic_keyboard.hpp"

namespace dovize::platform {

struct X11KeyboardOptions {
  // Quiet time after a round before the map changes again. A client reads
  // the map when it gets round to an event, and one that is still fetching an
  // earlier change when the next one comes may lose it; the server's notice
  // cannot tell when the target has caught up, so it gets this long.
  std::chrono::milliseconds settle{25};
  // Longest wait for the server's notice of a keyboard map change.
  std::chrono::milliseconds mapping_notice_limit{1000};
  // Borrow at most this many keycodes (0 = every free one).
  size_t max_spare_keycodes = 0;
  // Longest wait for the focused window's answer to a ping; past it the
  // round goes out as for a window without pings.
  std::chrono::milliseconds ping_limit{5000};
  // Quiet time after a round before the map changes again when the focused
  // window does not answer pings: long enough for a busy client to get
  // round to the round's notice and keys.
  std::chrono::milliseconds unconfirmed_settle{250};
};

class X11Keyboard final : public SyntheticKeyboard {
 public:
  static Result<std::unique_ptr<X11Keyboard>> open(const std::optional<std::string>& display = std::nullopt,
                                                   X11KeyboardOptions options = {});
  // Gives the borrowed keycodes back their empty maps (after they settled).
  ~X11Keyboard() override;

  size_t inject(std::span<const KeyEvent> events) override;
  size_t spare_keycode_count() const { return pool_.size(); }
  // Changes of the keyboard map made so far (one per round that remapped).
  size_t mapping_changes() const { return mapping_changes_; }

  struct Keymap;

 private:
  X11Keyboard(Display* display, X11KeyboardOptions options, std::vector<uint8_t> spares);
  std::optional<std::pair<KeyCode, bool>> find_key(const Keymap& map, KeySym sym, bool allow_shift) const;
  void deliver();
  // Gives the keycodes their symbols in one change of the map and waits for
  // the server's notice of it.
  void remap(const std::vector<std::pair<KeyCode, KeySym>>& remaps);
  bool wait_for_mapping_notice(KeyCode first);
  // Pings `target` and waits for its answer (bounded by `ping_limit`).
  bool wait_for_target(Window target);

  std::mutex mu_;
  Display* display_;
  X11KeyboardOptions options_;
  SpareKeyPool pool_;
  std::optional<std::chrono::steady_clock::time_point> last_delivery_;
  int xkb_event_ = -1;  // XKB's event code, -1 without XKB
  long ping_serial_ = 0;
  size_t mapping_changes_ = 0;
};

// The keysym that types `c`; 0 for a control character, which is never typed.
KeySym keysym_for_character(char32_t c);
// The keysym of a virtual-key code; 0 for codes without a key here.
KeySym keysym_for_virtual_key(uint16_t vk);

}  // namespace dovize::platform
