// The keyboard trigger: the shared hook state, the hook's per-event
// decisions, the long-press timers, the polling monitor's cycle, and the
// install/uninstall of the hook and polling threads.
//
// One KeyboardTriggers object serves the process (keyboard_triggers()); tests
// build their own with a FakeClock, a manual TimerScheduler and a scripted
// GlobalInput, and drive on_key_event(), poll_cycle() and the timers directly.
#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "input/hotkey_types.hpp"
#include "input/recording_gateway.hpp"
#include "input/timers.hpp"
#include "platform/global_input.hpp"

namespace dovize::input {

using TimePoint = std::chrono::steady_clock::time_point;
using RunningFlag = std::shared_ptr<std::atomic<bool>>;

// A small set of hotkey keys.
class KeySet {
 public:
  bool contains(HotkeyKey k) const { return bits_.test(static_cast<size_t>(k)); }
  bool insert(HotkeyKey k) {
    bool had = contains(k);
    bits_.set(static_cast<size_t>(k));
    return !had;
  }
  bool erase(HotkeyKey k) {
    bool had = contains(k);
    bits_.reset(static_cast<size_t>(k));
    return had;
  }
  void clear() { bits_.reset(); }
  bool empty() const { return bits_.none(); }
  size_t size() const { return bits_.count(); }
  std::vector<HotkeyKey> keys() const;

 private:
  std::bitset<kHotkeyKeyCount> bits_;
};

struct HookState {
  std::shared_ptr<platform::KeyboardHookSession> hook;
  std::shared_ptr<TriggerApp> app;
  std::vector<HotkeyKey> recording_keys;
  std::vector<HotkeyKey> freemode_keys;
  std::vector<HotkeyKey> unified_keys;
  std::optional<FocusInfo> focus_info;
  std::optional<TimePoint> combo_started_at;
  std::optional<TimePoint> press_started_at;
  std::optional<TimePoint> toggle_started_at;
  KeySet pressed_keys;
  KeySet passed_keys;
  RunningFlag running = std::make_shared<std::atomic<bool>>(false);
  uint64_t combo_timeout_ms = 500;
  uint64_t generation = 0;
  bool recording_block_keys = true;
  bool freemode_block_keys = true;
  bool unified_block_keys = true;
  bool trigger_active = false;
  bool combo_handled = false;
  bool capture_mode = false;
  bool long_press_fired = false;
  PressAction short_press_action = PressAction::VoiceInput;
  PressAction long_press_action = PressAction::VoiceAssistant;
  RecordingMode keyboard_mode = RecordingMode::None;
};

struct FastAltEvent {
  enum class Kind { KeyDown, KeyUp };
  Kind kind = Kind::KeyDown;
  TimePoint at;
};

// Bounded queue from the hook (producer) to the polling monitor; never waits.
class FastAltChannel {
 public:
  static constexpr size_t kCapacity = 32;
  bool try_send(const FastAltEvent& e);
  std::optional<FastAltEvent> try_receive();
  void drain();
  bool empty() const;

 private:
  mutable std::timed_mutex mu_;
  std::array<FastAltEvent, kCapacity> slots_{};
  size_t head_ = 0;
  size_t count_ = 0;
};

struct FastAltCounters {
  uint64_t dropped = 0;
  uint64_t resyncs = 0;
  uint64_t unowned_keyups = 0;
  uint64_t hook_lock_misses = 0;
};

// The fast-Alt key code of a unified configuration: the Alt key's code when
// the combo is that one Alt key and it blocks, else 0.
uint32_t fast_alt_key_code(const std::vector<HotkeyKey>& unified_keys, bool unified_block_keys);

// Parses the contention test delay: unsigned decimal milliseconds, optionally
// preceded by "+"; anything else (or a value beyond 64 bits) is unset.
std::optional<uint64_t> parse_contention_delay(const char* text);
// DOVIZE_HOOK_CONTENTION_TEST_MS, read once per process.
std::optional<uint64_t> hook_contention_test_delay();

class KeyboardTriggers {
 public:
  KeyboardTriggers(const Clock& clock, TimerScheduler& timers, platform::GlobalInput& input);
  ~KeyboardTriggers();
  KeyboardTriggers(const KeyboardTriggers&) = delete;
  KeyboardTriggers& operator=(const KeyboardTriggers&) = delete;

  // --- monitor lifecycle -------------------------------------------------
  // Loads the hotkeys, opens the hook on its own thread (waiting at most
  // 2 s for it) and starts the polling thread. Success also when no hook
  // could be opened: the polling monitor then serves the hotkeys alone.
  Status install_keyboard_hook(const RunningFlag& running, std::shared_ptr<TriggerApp> app);
  // Stops the monitor of `running` and waits for its threads to end.
  void uninstall_keyboard_hook(const RunningFlag& running);

  // The state part of the install, without threads: loads the hotkeys and
  // the application into the hook state and resets the press tracking and
  // the fast-Alt bookkeeping. Returns the fast-Alt key code of the hotkeys.
  uint32_t load_hotkeys(std::shared_ptr<TriggerApp> app, const HotkeySettings& hk, const RunningFlag& running);
  // Turns the fast-Alt path on for `vk` (done once the hook is in place).
  void activate_fast_alt(uint32_t vk);

  // --- operations other parts call ---------------------------------------
  void reset_hook_state();
  Status set_hotkey_capture_mode(bool on);
  void set_cached_focus_info(FocusInfo info);
  std::optional<FocusInfo> get_cached_focus_info();
  void start_recording_from_keyboard(const std::shared_ptr<TriggerApp>& app, RecordingMode mode, TriggerSource source);
  bool handle_esc_key(const std::shared_ptr<TriggerApp>& app, const std::string& origin);
  void send_fast_alt_event(const FastAltEvent& e);
  void reset_fast_alt(uint32_t vk);

  // --- the detectors -----------------------------------------------------
  // The hook procedure: the verdict for one key event.
  platform::Verdict on_key_event(const platform::KeyEvent& ev);
  // One cycle of the polling monitor (without its 10 ms sleep).
  void poll_cycle();

  // --- inspection (tests, benchmarks) ------------------------------------
  template <class F>
  auto with_state(F&& f) {
    std::lock_guard lk(mu_);
    return f(st_);
  }
  FastAltCounters counters() const;
  bool fast_alt_enabled() const { return fast_alt_enabled_.load(); }
  uint32_t fast_alt_vk() const { return fast_alt_vk_.load(); }
  bool fast_alt_down() const { return fast_alt_down_.load(); }
  bool fast_alt_event_loss() const { return fast_alt_event_loss_.load(); }
  bool poll_recovering() const { return poll_.recovering; }
  // Overrides the contention test delay read from the environment.
  void set_contention_delay(std::optional<uint64_t> ms) { contention_delay_ = ms; }
  // How long the hook waits for a busy state before it passes an event on
  // untouched (50 ms).
  void set_hook_lock_wait(std::chrono::milliseconds d) { hook_lock_wait_ = d; }
  // Timing of the install handshake (2 s each in production).
  void set_handshake_timeout(std::chrono::milliseconds t) { handshake_timeout_ = t; }
  // Number of hook and polling threads alive (0 after uninstall).
  int live_threads() const { return live_threads_.load(); }

 private:
  struct Actions;
  struct PollState {
    bool prev_escape = false;
    bool prev_unified = false;
    bool prev_presshold = false;
    bool prev_toggle = false;
    uint64_t cycles = 0;
    uint64_t last_contention_total = 0;
    uint64_t last_unowned_total = 0;
    bool mirrored_down = false;
    std::optional<TimePoint> down_at;
    std::optional<TimePoint> up_at;
    bool recovering = false;
  };
  enum class TimerKind { Unified, Custom };

  uint64_t elapsed_ms(TimePoint since) const;
  bool under_300ms(std::chrono::nanoseconds d) const;
  bool key_down(HotkeyKey k);
  bool all_down(const std::vector<HotkeyKey>& keys);
  void mask_now();
  bool mask_if_alt_or_win(const std::vector<HotkeyKey>& keys);

  platform::Verdict key_down_event(HotkeyKey key, const platform::KeyEvent& ev, std::unique_lock<std::timed_mutex>& lk,
                                   Actions& act);
  platform::Verdict key_up_event(HotkeyKey key, Actions& act);
  // Leaves recording: no trigger active, no keys held; with clear_press also
  // forgets a press being timed.
  void end_recording(bool clear_press);
  // Records the trigger source and asks for a Toggle start.
  void start_toggle(const char* source, TimePoint now, Actions& act);
  // Starts PressHold for a long press and marks the press as fired.
  void start_long_press(TriggerApp& app, TriggerSource source);
  // Forgets the press being timed, outdates its timer and the mirrored edges.
  void drop_pending_press();
  void toggle_stop(const std::vector<HotkeyKey>& combo, const char* too_soon, const char* stop, const char* mask,
                   Actions& act);
  void dual_press(const std::vector<HotkeyKey>& combo, TimerKind kind, bool lone_alt, Actions& act);
  void hook_timer(std::shared_ptr<TriggerApp> app, std::vector<HotkeyKey> keys, uint64_t gen, PressAction action,
                  TimerKind kind);
  void poll_timer(std::shared_ptr<TriggerApp> app, std::vector<HotkeyKey> keys, uint64_t gen, PressAction action);

  void fast_alt_intake();
  void unified_poll_decisions(Actions& act);
  void legacy_poll_decisions(Actions& act);
  bool fast_path_applies() const;

  void load_settings(const HotkeySettings& hk);
  void hook_thread(std::shared_ptr<void> ready, std::shared_ptr<void> activation, RunningFlag running,
                   std::vector<uint32_t> swallowable);
  void poll_thread(RunningFlag running);

  const Clock& clock_;
  TimerScheduler& timers_;
  platform::GlobalInput& input_;

  mutable std::timed_mutex mu_;
  HookState st_;

  std::atomic<bool> fast_alt_enabled_{false};
  std::atomic<uint32_t> fast_alt_vk_{0};
  std::atomic<bool> fast_alt_down_{false};
  std::atomic<bool> fast_alt_event_loss_{false};
  std::atomic<bool> hotkey_capture_active_{false};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> resyncs_{0};
  std::atomic<uint64_t> unowned_keyups_{0};
  std::atomic<uint64_t> hook_lock_misses_{0};
  FastAltChannel fast_alt_channel_;

  PollState poll_;  // touched only by the polling thread (or the test driving it)
  std::optional<uint64_t> contention_delay_;
  std::chrono::milliseconds handshake_timeout_{2000};
  std::chrono::milliseconds hook_lock_wait_{50};

  // Threads of the running monitor.
  std::mutex threads_mu_;
  std::vector<std::thread> threads_;
  int stop_fd_ = -1;  // an eventfd: signalled by an uninstall, waited on between polling cycles
  std::atomic<int> live_threads_{0};
};

}  // namespace dovize::input
