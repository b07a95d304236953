// Global keyboard and pointer events of the whole desktop, with the power to
// hold back (swallow) chosen presses before any application sees them.
//
// Keys are named by Windows virtual-key codes (with the extended flag), the
// vocabulary the trigger decisions are written in; each implementation
// translates its own key identities to them.
//
// A hook session is opened on the thread that will run it: open_*_hook()
// installs it (an error text when it cannot), run() delivers events to the
// handler on that thread until wake() is called from any thread, and the
// destructor removes it. The handler's verdict decides whether the event
// reaches applications; a verdict of Swallow is honoured only for keys and
// buttons listed as swallowable when the session was opened.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/result.hpp"

namespace dovize::platform {

struct KeyEvent {
  uint32_t vk = 0;        // virtual-key code, 0 when the key has none
  bool extended = false;  // the right-hand form of Ctrl, Shift and Alt
  bool down = false;      // key-down (also auto-repeat), else key-up
  bool injected = false;  // synthesised by a program
};

enum class Verdict { Pass, Swallow };

enum class PointerButton { Left, Right, Middle, X1, X2 };

struct PointerEvent {
  enum class Kind { ButtonDown, ButtonUp, Wheel };
  Kind kind = Kind::ButtonDown;
  std::optional<PointerButton> button;  // set for ButtonDown and ButtonUp
};

using KeyHandler = std::function<Verdict(const KeyEvent&)>;
using PointerHandler = std::function<Verdict(const PointerEvent&)>;

class HookSession {
 public:
  virtual ~HookSession() = default;
  // Makes run() return soon; callable from any thread, any number of times.
  virtual void wake() = 0;
};

class KeyboardHookSession : public HookSession {
 public:
  // Delivers key events until woken while `running` is clear. Returns false
  // when the event source failed (the connection was lost), true otherwise.
  virtual bool run(const KeyHandler& handler, const std::atomic<bool>& running) = 0;
};

class PointerHookSession : public HookSession {
 public:
  virtual bool run(const PointerHandler& handler, const std::atomic<bool>& running) = 0;
};

class GlobalInput {
 public:
  virtual ~GlobalInput() = default;
  virtual Result<std::unique_ptr<KeyboardHookSession>> open_keyboard_hook(std::vector<uint32_t> swallowable_vks) = 0;
  virtual Result<std::unique_ptr<PointerHookSession>> open_pointer_hook(std::vector<PointerButton> swallowable) = 0;
  // Whether the key is down as applications see it: a press held back by a
  // keyboard hook session does not count. Callable from any thread.
  virtual bool key_down(uint32_t vk) = 0;
  // Taps (down, then up) a key that no application reacts to; it keeps a lone
  // Alt or Super release from opening a desktop menu.
  virtual Status tap_unassigned_key() = 0;
};

}  // namespace dovize::platform
