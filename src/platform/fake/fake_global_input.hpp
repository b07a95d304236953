// Scripted global input for tests: the test sets the key state, makes hook
// sessions fail to open, and feeds events to the running sessions, which hand
// them to the handler on the session's own thread, as a real desktop does.
// As with a real hook, a key-down that the handler swallows does not make the
// key count as down for key_down(). Pointer events come back with what
// applications get of them, as an X server's grab decides it: the handler sees
// every press and release, but only a listed button's press can be held back,
// and the releases follow their press (see send_pointer).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "platform/global_input.hpp"

namespace dovize::platform::fake {

class FakeGlobalInput final : public GlobalInput {
 public:
  FakeGlobalInput();
  ~FakeGlobalInput() override;

  Result<std::unique_ptr<KeyboardHookSession>> open_keyboard_hook(std::vector<uint32_t> swallowable_vks) override;
  Result<std::unique_ptr<PointerHookSession>> open_pointer_hook(std::vector<PointerButton> swallowable) override;
  bool key_down(uint32_t vk) override;
  Status tap_unassigned_key() override;

  // --- scripting ---
  void set_key_down(uint32_t vk, bool down);
  void fail_keyboard_hook(std::optional<std::string> error);
  void fail_pointer_hook(std::optional<std::string> error);
  // Hands an event to the running session and waits for its verdict;
  // nothing when no session runs or the verdict did not come within `limit`.
  std::optional<Verdict> send_key(KeyEvent ev, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // For pointer events the answer is what applications get: a swallowed
  // press holds the pointer until every button is up, so its release is held
  // back whatever the handler says; a release whose press passed passes.
  std::optional<Verdict> send_pointer(PointerEvent ev, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // While held, open_keyboard_hook() waits (a hook slow to install).
  void hold_keyboard_open(bool hold);
  // Makes the running sessions' run() fail, as a lost connection would.
  void break_sessions();

  // --- inspection ---
  int mask_taps() const;
  int keyboard_sessions_open() const;
  int pointer_sessions_open() const;
  int keyboard_sessions_running() const;
  int pointer_sessions_running() const;
  std::vector<uint32_t> last_keyboard_swallowable() const;
  std::vector<PointerButton> last_pointer_swallowable() const;
  bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace dovize::platform::fake
