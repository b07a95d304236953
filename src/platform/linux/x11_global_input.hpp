// Global input on an X11 display.
//
// Every press and release of the desktop is seen through XInput2 raw events
// on the root window. Keys and buttons that may be swallowed are taken with
// passive synchronous grabs: the press freezes the device until the handler
// has decided, then XAllowEvents replays it to the application (pass) or
// drops it (swallow). A swallowed key press is followed at once by an ungrab,
// so the keys typed after it reach the applications as usual; a swallowed
// button keeps the pointer until its release, which is swallowed with it.
// While that grab holds the pointer the server sends its client no raw
// events: the release (and any other button) comes as a core event instead.
// Releases are never held back otherwise: an application that did not see a
// press ignores its release.
//
// Each hook session has its own connection and wakes through a self-pipe. A
// grab that another client holds already is refused by the server: logged,
// and that key or button is then seen but never swallowed.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/global_input.hpp"

namespace dovize::platform::x11 {

class X11GlobalInput final : public GlobalInput {
 public:
  // Connects to `display` (empty: $DISPLAY) and checks XInput 2.2 and XTest.
  static Result<std::unique_ptr<X11GlobalInput>> open(const std::string& display = {});
  ~X11GlobalInput() override;

  Result<std::unique_ptr<KeyboardHookSession>> open_keyboard_hook(std::vector<uint32_t> swallowable_vks) override;
  Result<std::unique_ptr<PointerHookSession>> open_pointer_hook(std::vector<PointerButton> swallowable) override;
  // While a keyboard hook session runs, the key state comes from the raw key
  // events it receives and key_down() sends the server nothing; otherwise one
  // key-state request serves the reads of a few milliseconds.
  bool key_down(uint32_t vk) override;
  Status tap_unassigned_key() override;
  // Key-state requests key_down() has sent to the server so far.
  uint64_t key_state_requests() const;

  struct Shared;

 private:
  explicit X11GlobalInput(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace dovize::platform::x11
