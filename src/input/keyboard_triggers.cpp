// The keyboard trigger's shared state and small operations, and the
// install/uninstall of the hook and polling threads. The decisions the hook
// and the polling monitor take live in keyboard_hook_decisions.cpp and
// keyboard_poll_decisions.cpp.
#include "input/keyboard_triggers.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <variant>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "core/log.hpp"
#include "input/key_codes.hpp"
#include "input/keyboard_triggers_detail.hpp"

namespace dovize::input {

using platform::Verdict;
using namespace keyboard_detail;
using namespace std::chrono_literals;

namespace {

std::string hex_upper(uint32_t v) { return fmt::format("{:X}", v); }

// One-slot hand-over between two threads. send() fails once the receiving
// side is gone; receive() gives nothing after its time limit or when the
// sending side was dropped without sending.
template <class T>
struct OneShot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;

  bool send(T v) {
    std::lock_guard lk(mu);
    if (receiver_gone || value) return false;
    value = std::move(v);
    cv.notify_all();
    return true;
  }
  // nullopt with `timed_out` telling whether the time ran out.
  std::optional<T> receive(std::chrono::milliseconds limit, bool& timed_out) {
    std::unique_lock lk(mu);
    timed_out = !cv.wait_for(lk, limit, [&] { return value.has_value() || sender_gone; });
    std::optional<T> out = std::move(value);
    value.reset();
    receiver_gone = true;
    return out;
  }
  void drop_sender() {
    std::lock_guard lk(mu);
    sender_gone = true;
    cv.notify_all();
  }
};

using ReadyValue = std::variant<std::shared_ptr<platform::KeyboardHookSession>, std::string>;

}  // namespace

std::vector<HotkeyKey> KeySet::keys() const {
  std::vector<HotkeyKey> out;
  for (size_t i = 0; i < bits_.size(); ++i)
    if (bits_.test(i)) out.push_back(static_cast<HotkeyKey>(i));
  return out;
}

// --- fast-Alt channel ------------------------------------------------------

bool FastAltChannel::try_send(const FastAltEvent& e) {
  std::lock_guard lk(mu_);
  if (count_ == kCapacity) return false;
  slots_[(head_ + count_) % kCapacity] = e;
  ++count_;
  return true;
}

std::optional<FastAltEvent> FastAltChannel::try_receive() {
  std::lock_guard lk(mu_);
  if (count_ == 0) return std::nullopt;
  FastAltEvent e = slots_[head_];
  head_ = (head_ + 1) % kCapacity;
  --count_;
  return e;
}

void FastAltChannel::drain() {
  std::lock_guard lk(mu_);
  head_ = 0;
  count_ = 0;
}

bool FastAltChannel::empty() const {
  std::lock_guard lk(mu_);
  return count_ == 0;
}

uint32_t fast_alt_key_code(const std::vector<HotkeyKey>& unified_keys, bool unified_block_keys) {
  if (unified_keys.size() == 1 && unified_block_keys && is_lone_alt_key(unified_keys[0]))
    return virtual_key(unified_keys[0]);
  return 0;
}

std::optional<uint64_t> parse_contention_delay(const char* text) {
  if (!text) return std::nullopt;
  std::string_view s(text);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<uint64_t> hook_contention_test_delay() {
  static const std::optional<uint64_t> value = parse_contention_delay(std::getenv("DOVIZE_HOOK_CONTENTION_TEST_MS"));
  return value;
}

// --- KeyboardTriggers --------------------------------------------------------

KeyboardTriggers::KeyboardTriggers(const Clock& clock, TimerScheduler& timers, platform::GlobalInput& input)
    : clock_(clock),
      timers_(timers),
      input_(input),
      contention_delay_(hook_contention_test_delay()),
      stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

KeyboardTriggers::~KeyboardTriggers() {
  RunningFlag running;
  {
    std::lock_guard lk(mu_);
    running = st_.running;
  }
  uninstall_keyboard_hook(running);
  std::lock_guard lk(threads_mu_);
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

uint64_t KeyboardTriggers::elapsed_ms(TimePoint since) const {
  auto d = clock_.now() - since;
  if (d.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

bool KeyboardTriggers::under_300ms(std::chrono::nanoseconds d) const {
  if (d.count() < 0) return true;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto rest = d - secs;
  return secs.count() == 0 && rest.count() < 300'000'000;
}

bool KeyboardTriggers::key_down(HotkeyKey k) {
  uint32_t vk = virtual_key(k);
  return vk != 0 && input_.key_down(vk);
}

bool KeyboardTriggers::all_down(const std::vector<HotkeyKey>& keys) {
  bool all = true;
  for (HotkeyKey k : keys) all = key_down(k) && all;  // every key is read once
  return all;
}

void KeyboardTriggers::mask_now() {
  auto st = input_.tap_unassigned_key();
  if (!st) log::warn("[Keyboard-Windows] Failed to send menu mask key (immediate): {}", st.error());
}

bool KeyboardTriggers::mask_if_alt_or_win(const std::vector<HotkeyKey>& keys) {
  if (!any_alt_or_win(keys)) return false;
  mask_now();
  return true;
}

FastAltCounters KeyboardTriggers::counters() const {
  return {dropped_.load(), resyncs_.load(), unowned_keyups_.load(), hook_lock_misses_.load()};
}

// --- small operations --------------------------------------------------------

void KeyboardTriggers::reset_hook_state() {
  std::unique_lock lk(mu_, std::try_to_lock);
  if (!lk) {
    log::warn("[Keyboard] Failed to lock HOOK_STATE during cancel - state may be inconsistent");
    return;
  }
  st_.trigger_active = false;
  st_.keyboard_mode = RecordingMode::None;
  st_.pressed_keys.clear();
  st_.passed_keys.clear();
  st_.combo_started_at.reset();
  st_.combo_handled = false;
  st_.focus_info.reset();
  st_.press_started_at.reset();
  st_.long_press_fired = false;
  st_.toggle_started_at.reset();
  st_.generation += 1;
  log::info("[Keyboard] HOOK_STATE reset on cancel - all fields cleared");
}

Status KeyboardTriggers::set_hotkey_capture_mode(bool on) {
  std::unique_lock lk(mu_, std::try_to_lock);
  if (!lk) return err("Failed to lock HOOK_STATE");
  st_.capture_mode = on;
  hotkey_capture_active_ = on;
  if (on)
    log::info("[Keyboard] Hotkey recording mode started");
  else
    log::info("[Keyboard] Hotkey recording mode stopped");
  return ok_status();
}

void KeyboardTriggers::set_cached_focus_info(FocusInfo info) {
  std::unique_lock lk(mu_, std::try_to_lock);
  if (!lk) {
    log::warn("[FocusInfo] Failed to get lock to set focus info");
    return;
  }
  st_.focus_info = std::move(info);
}

std::optional<FocusInfo> KeyboardTriggers::get_cached_focus_info() {
  // One attempt: a reader never waits for the hook thread.
  std::unique_lock lk(mu_, std::try_to_lock);
  if (!lk) {
    log::warn("[FocusInfo] Failed to get lock to retrieve focus info");
    return std::nullopt;
  }
  return st_.focus_info;
}

void KeyboardTriggers::start_recording_from_keyboard(const std::shared_ptr<TriggerApp>& app, RecordingMode mode,
                                                     TriggerSource source) {
  if (!app) return;
  if (mode == RecordingMode::PressHold) app->set_last_trigger_source("keyboard_presshold");
  if (app->gateway().request_start_recording(mode, source)) return;
  std::lock_guard lk(mu_);
  log::warn("[Keyboard] Recording start failed, resetting keyboard state");
  st_.trigger_active = false;
  st_.combo_handled = false;
  st_.keyboard_mode = RecordingMode::None;
  st_.toggle_started_at.reset();
  st_.press_started_at.reset();
  st_.long_press_fired = false;
}

bool KeyboardTriggers::handle_esc_key(const std::shared_ptr<TriggerApp>& app, const std::string& origin) {
  if (!app) return false;
  if (app->key_injection_active()) {
    log::debug("[Keyboard-Windows] ESC ignored during programmatic key injection ({})", origin);
    return false;
  }
  if (app->gateway().request_esc_cancel()) return true;
  app->cancel_on_esc();
  return false;
}

void KeyboardTriggers::send_fast_alt_event(const FastAltEvent& e) {
  if (fast_alt_event_loss_.load()) {
    dropped_.fetch_add(1);
    return;
  }
  if (!fast_alt_channel_.try_send(e)) {
    dropped_.fetch_add(1);
    fast_alt_event_loss_.store(true);
  }
}

void KeyboardTriggers::reset_fast_alt(uint32_t vk) {
  fast_alt_vk_.store(vk);
  fast_alt_down_.store(false);
  fast_alt_event_loss_.store(false);
  fast_alt_channel_.drain();
}

// --- install and uninstall ---------------------------------------------------

void KeyboardTriggers::load_settings(const HotkeySettings& hk) {
  auto& s = st_;
  if (!hk.unified_hotkey_mode) {
    s.unified_keys.clear();
    s.unified_block_keys = false;
    if (hk.recording_hotkey) {
      s.recording_keys = hk.recording_hotkey->keys;
      s.recording_block_keys = hk.recording_hotkey->block_keys;
    } else {
      s.recording_keys.clear();
    }
    if (hk.freemode_hotkey) {
      s.freemode_keys = hk.freemode_hotkey->keys;
      s.freemode_block_keys = hk.freemode_hotkey->block_keys;
    } else {
      s.freemode_keys.clear();
    }
    return;
  }
  bool short_mode = *hk.unified_hotkey_mode == UnifiedRecordMode::ShortPressRecord;
  s.short_press_action =
      hk.short_press_action.value_or(short_mode ? PressAction::VoiceInput : PressAction::VoiceAssistant);
  s.long_press_action =
      hk.long_press_action.value_or(short_mode ? PressAction::VoiceAssistant : PressAction::VoiceInput);
  if (hk.unified_hotkey) {
    s.unified_keys = hk.unified_hotkey->keys;
    s.unified_block_keys = hk.unified_hotkey->block_keys;
  } else {
    s.unified_keys.clear();
  }
  if (s.short_press_action == PressAction::None && s.long_press_action == PressAction::None)
    s.unified_block_keys = false;
  s.recording_keys.clear();
  s.freemode_keys.clear();
  s.recording_block_keys = false;
  s.freemode_block_keys = false;
  log::info("[Keyboard-Windows] Unified mode enabled: short={}, long={}, hotkey: {}", to_string(s.short_press_action),
            to_string(s.long_press_action), format_keys(s.unified_keys));
}

uint32_t KeyboardTriggers::load_hotkeys(std::shared_ptr<TriggerApp> app, const HotkeySettings& hk,
                                        const RunningFlag& running) {
  std::lock_guard lk(mu_);
  st_.app = std::move(app);
  st_.running = running;
  load_settings(hk);
  uint32_t fast_vk = fast_alt_key_code(st_.unified_keys, st_.unified_block_keys);
  reset_fast_alt(0);
  fast_alt_enabled_ = false;
  dropped_ = 0;
  resyncs_ = 0;
  unowned_keyups_ = 0;
  hook_lock_misses_ = 0;
  hotkey_capture_active_ = false;
  st_.combo_handled = false;
  st_.toggle_started_at.reset();
  st_.pressed_keys.clear();
  st_.passed_keys.clear();
  st_.combo_started_at.reset();
  st_.focus_info.reset();
  poll_ = PollState{};
  return fast_vk;
}

void KeyboardTriggers::activate_fast_alt(uint32_t vk) {
  reset_fast_alt(vk);
  fast_alt_enabled_ = true;
}

Status KeyboardTriggers::install_keyboard_hook(const RunningFlag& running, std::shared_ptr<TriggerApp> app) {
  if (!running || !app) return err("Keyboard monitor needs a running flag and an application");
  if (running->exchange(true)) return ok_status();

  HotkeySettings hk = app->trigger_settings().hotkeys;
  if (!hk.unified_hotkey_mode) {
    log::info("[Keyboard] Loading legacy dual hotkey mode:");
    if (hk.recording_hotkey)
      log::info("  - Recording (PressHold): {}", format_combo(*hk.recording_hotkey));
    else
      log::info("  - Recording (PressHold): not configured");
    if (hk.freemode_hotkey)
      log::info("  - Freemode (Toggle): {}", format_combo(*hk.freemode_hotkey));
    else
      log::info("  - Freemode (Toggle): not configured");
  } else {
    log::info("[Keyboard] Loading unified hotkey mode: {}", to_string(*hk.unified_hotkey_mode));
    if (hk.unified_hotkey)
      log::info("  - Unified hotkey: {}", format_combo(*hk.unified_hotkey));
    else
      log::info("  - Unified hotkey: not configured");
  }

  uint32_t fast_vk = load_hotkeys(app, hk, running);
  std::vector<uint32_t> swallowable;
  {
    std::lock_guard lk(mu_);
    auto add = [&](const std::vector<HotkeyKey>& keys, bool block) {
      if (!block) return;
      for (HotkeyKey k : keys)
        if (uint32_t vk = virtual_key(k);
            vk && std::find(swallowable.begin(), swallowable.end(), vk) == swallowable.end())
          swallowable.push_back(vk);
    };
    add(st_.unified_keys, st_.unified_block_keys);
    add(st_.recording_keys, st_.recording_block_keys);
    add(st_.freemode_keys, st_.freemode_block_keys);
    swallowable.push_back(kVkEscape);
  }

  auto ready = std::make_shared<OneShot<ReadyValue>>();
  auto activation = std::make_shared<OneShot<bool>>();
  {
    std::lock_guard lk(threads_mu_);
    live_threads_.fetch_add(1);
    threads_.emplace_back([this, ready, activation, running, swallowable] {
      hook_thread(ready, activation, running, swallowable);
      live_threads_.fetch_sub(1);
    });
  }

  bool timed_out = false;
  auto got = ready->receive(handshake_timeout_, timed_out);
  if (got && std::holds_alternative<std::shared_ptr<platform::KeyboardHookSession>>(*got)) {
    auto session = std::get<0>(*got);
    {
      std::lock_guard lk(mu_);
      st_.hook = session;
    }
    activate_fast_alt(fast_vk);
    log::info("[Keyboard-FastAlt] Hook installed; enabled={}, vk=0x{}", bool_text(fast_vk != 0), hex_upper(fast_vk));
    if (!activation->send(true)) {
      bool cleared = false;
      {
        std::lock_guard lk(mu_);
        if (st_.hook == session) {
          st_.hook.reset();
          cleared = true;
        }
      }
      if (cleared) session->wake();
      reset_fast_alt(0);
      fast_alt_enabled_ = false;
      log::warn("[Keyboard-Windows] Hook activation acknowledgement failed; fast Alt disabled");
    }
  } else if (got) {
    reset_fast_alt(0);
    fast_alt_enabled_ = false;
    activation->send(false);
    log::warn("[Keyboard-Windows] Continuing without low-level hook fast path: {}", std::get<1>(*got));
  } else {
    reset_fast_alt(0);
    fast_alt_enabled_ = false;
    activation->send(false);
    log::warn("[Keyboard-Windows] Timed out waiting for low-level hook initialization; fast Alt disabled: {}",
              timed_out ? "timed out waiting on channel" : "channel disconnected");
  }

  std::lock_guard lk(threads_mu_);
  live_threads_.fetch_add(1);
  threads_.emplace_back([this, running] {
    poll_thread(running);
    live_threads_.fetch_sub(1);
  });
  return ok_status();
}

void KeyboardTriggers::hook_thread(std::shared_ptr<void> ready_p, std::shared_ptr<void> activation_p,
                                   RunningFlag running, std::vector<uint32_t> swallowable) {
  auto ready = std::static_pointer_cast<OneShot<ReadyValue>>(ready_p);
  auto activation = std::static_pointer_cast<OneShot<bool>>(activation_p);
  auto opened = input_.open_keyboard_hook(std::move(swallowable));
  if (!opened) {
    ready->send(ReadyValue{std::move(opened).error()});
    ready->drop_sender();
    return;
  }
  std::shared_ptr<platform::KeyboardHookSession> session = std::move(*opened);
  bool sent = ready->send(ReadyValue{session});
  ready->drop_sender();
  if (!sent) return;
  bool timed_out = false;
  auto go = activation->receive(handshake_timeout_, timed_out);
  if (!go || !*go) return;

  session->run([this](const platform::KeyEvent& ev) { return on_key_event(ev); }, *running);

  bool mine = false;
  {
    std::lock_guard lk(mu_);
    if (st_.hook == session) {
      st_.hook.reset();
      mine = true;
    }
  }
  if (mine) {
    fast_alt_enabled_ = false;
    reset_fast_alt(0);
    if (running->load())
      log::warn("[Keyboard-Windows] Low-level hook message loop exited unexpectedly; fast Alt disabled");
  }
}

// The cycle runs every 10 ms for as long as the program is ready to dictate,
// so its sleep is one system call: a wait on the stop descriptor, which an
// uninstall signals.
void KeyboardTriggers::poll_thread(RunningFlag running) {
  while (running->load()) {
    poll_cycle();
    if (stop_fd_ < 0) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    pollfd p{stop_fd_, POLLIN, 0};
    if (::poll(&p, 1, 10) > 0) {
      // An uninstall, perhaps of an earlier install: taken, so that the
      // next wait sleeps again.
      uint64_t signals = 0;
      (void)!::read(stop_fd_, &signals, sizeof signals);
    }
  }
}

void KeyboardTriggers::uninstall_keyboard_hook(const RunningFlag& running) {
  if (!running || !running->exchange(false)) return;
  if (stop_fd_ >= 0) {
    const uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
  }
  auto c = counters();
  uint32_t vk = fast_alt_vk_.load();
  log::info(
      "[Keyboard-FastAlt] Summary: enabled={}, vk=0x{}, dropped={}, resyncs={}, unowned_keyups={}, "
      "hook_lock_misses={}",
      bool_text(vk != 0), hex_upper(vk), c.dropped, c.resyncs, c.unowned_keyups, c.hook_lock_misses);
  fast_alt_enabled_ = false;
  reset_fast_alt(0);
  hotkey_capture_active_ = false;
  std::shared_ptr<platform::KeyboardHookSession> hook;
  {
    std::lock_guard lk(mu_);
    hook = std::move(st_.hook);
    st_.hook.reset();
    st_.app.reset();
    st_.pressed_keys.clear();
    st_.passed_keys.clear();
    st_.combo_started_at.reset();
    st_.press_started_at.reset();
    st_.toggle_started_at.reset();
    st_.recording_keys.clear();
    st_.freemode_keys.clear();
    st_.unified_keys.clear();
    st_.trigger_active = false;
    st_.combo_handled = false;
    st_.keyboard_mode = RecordingMode::None;
    st_.focus_info.reset();
    st_.unified_block_keys = false;
    st_.capture_mode = false;
    st_.long_press_fired = false;
    st_.short_press_action = PressAction::VoiceInput;
    st_.long_press_action = PressAction::VoiceAssistant;
  }
  if (hook) hook->wake();
  hook.reset();
  std::lock_guard lk(threads_mu_);
  for (auto& t : threads_)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  threads_.clear();
}

}  // namespace dovize::input
