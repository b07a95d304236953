#include "input/keyboard_triggers.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <variant>

#include "core/log.hpp"
#include "input/key_codes.hpp"

namespace dovize::input {

using platform::Verdict;
using namespace std::chrono_literals;

namespace {

bool contains(const std::vector<HotkeyKey>& list, HotkeyKey k) {
  return std::find(list.begin(), list.end(), k) != list.end();
}

bool complete(const std::vector<HotkeyKey>& list, const KeySet& pressed) {
  return std::all_of(list.begin(), list.end(), [&](HotkeyKey k) { return pressed.contains(k); });
}

bool exact(const std::vector<HotkeyKey>& list, const KeySet& pressed) {
  return complete(list, pressed) && pressed.size() == list.size();
}

bool any_modifier_held(const KeySet& s) {
  for (int i = 0; i < 16; ++i)
    if (s.contains(static_cast<HotkeyKey>(i)) && is_modifier(static_cast<HotkeyKey>(i))) return true;
  return false;
}

bool any_alt_or_win(const KeySet& s) {
  return s.contains(HotkeyKey::LAlt) || s.contains(HotkeyKey::RAlt) || s.contains(HotkeyKey::LWin) ||
         s.contains(HotkeyKey::RWin);
}

bool any_alt_or_win(const std::vector<HotkeyKey>& keys) {
  return std::any_of(keys.begin(), keys.end(), is_alt_or_win);
}

bool is_lone_alt_key(HotkeyKey k) { return k == HotkeyKey::LAlt || k == HotkeyKey::RAlt; }

const char* bool_text(bool b) { return b ? "true" : "false"; }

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

struct KeyboardTriggers::Actions {
  std::shared_ptr<TriggerApp> esc;
  std::shared_ptr<TriggerApp> start;
  RecordingMode start_mode = RecordingMode::None;
  std::shared_ptr<TriggerApp> stop;
  const char* mask_tag = nullptr;
  struct Note {
    std::shared_ptr<TriggerApp> app;
    HotkeyKey key;
    bool modifier_before;
  };
  std::optional<Note> note;
};

KeyboardTriggers::KeyboardTriggers(const Clock& clock, TimerScheduler& timers, platform::GlobalInput& input)
    : clock_(clock), timers_(timers), input_(input), contention_delay_(hook_contention_test_delay()) {}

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
  std::lock_guard lk(mu_);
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

// --- hook procedure ----------------------------------------------------------

Verdict KeyboardTriggers::on_key_event(const platform::KeyEvent& ev) {
  auto key = key_from_event(ev.vk, ev.extended);
  if (!key) return Verdict::Pass;

  // Fast-Alt path: atomics and a non-waiting send only.
  uint32_t fvk = fast_alt_vk_.load();
  if (fast_alt_enabled_.load() && fvk != 0 && virtual_key(*key) == fvk) {
    if (ev.down) {
      if (!hotkey_capture_active_.load()) {
        if (fast_alt_down_.load()) return Verdict::Swallow;
        if (input_.key_down(fvk)) return Verdict::Pass;
        bool expected = false;
        if (!fast_alt_down_.compare_exchange_strong(expected, true)) return Verdict::Swallow;
        send_fast_alt_event({FastAltEvent::Kind::KeyDown, clock_.now()});
        return Verdict::Swallow;
      }
    } else {
      if (fast_alt_down_.exchange(false)) {
        send_fast_alt_event({FastAltEvent::Kind::KeyUp, clock_.now()});
        return Verdict::Swallow;
      }
      if (!hotkey_capture_active_.load()) unowned_keyups_.fetch_add(1);
    }
  }

  // The keyboard waits while the hook decides, so the wait is short and
  // bounded; a state busy beyond it lets the event pass untouched.
  std::unique_lock lk(mu_, std::defer_lock);
  if (!lk.try_lock_for(hook_lock_wait_)) {
    hook_lock_misses_.fetch_add(1);
    return Verdict::Pass;
  }

  Actions act;
  Verdict verdict = ev.down ? key_down_event(*key, ev, lk, act) : key_up_event(*key, act);
  if (lk.owns_lock()) lk.unlock();

  if (act.esc) {
    // The ESC path decides its own verdict.
    return handle_esc_key(act.esc, "hook") ? Verdict::Swallow : Verdict::Pass;
  }
  if (act.mask_tag) {
    auto st = input_.tap_unassigned_key();
    if (st)
      log::debug("[Keyboard-Windows] Sent menu mask key ({})", act.mask_tag);
    else
      log::warn("[Keyboard-Windows] Failed to send menu mask key ({}): {}", act.mask_tag, st.error());
  }
  if (act.note) {
    auto& app = act.note->app;
    bool injecting = app->key_injection_active();
    bool capture = app->activity_capture_enabled();
    if (capture && !injecting && !is_modifier(act.note->key)) {
      app->record_input_activity(0);
      if (act.note->key == HotkeyKey::Enter && !act.note->modifier_before) app->detect_enter_send();
    }
  }
  if (act.start) start_recording_from_keyboard(act.start, act.start_mode, TriggerSource::Hook);
  if (act.stop) act.stop->gateway().request_stop_recording(TriggerSource::Hook);
  return verdict;
}

Verdict KeyboardTriggers::key_down_event(HotkeyKey key, const platform::KeyEvent& ev, std::unique_lock<std::timed_mutex>& lk,
                                         Actions& act) {
  auto& s = st_;
  if (key == HotkeyKey::Escape && !s.capture_mode) {
    auto app = s.app;
    lk.unlock();
    if (app) act.esc = app;
    return Verdict::Pass;
  }
  const auto now = clock_.now();
  const bool member = contains(s.recording_keys, key) || contains(s.freemode_keys, key) || contains(s.unified_keys, key);
  const bool lone_alt = s.unified_block_keys && s.unified_keys.size() == 1 && s.unified_keys[0] == key &&
                        is_lone_alt_key(key) && !s.capture_mode;
  if (s.app && !member && !ev.injected) act.note = Actions::Note{s.app, key, any_modifier_held(s.pressed_keys)};

  // Chord window.
  if (s.pressed_keys.empty()) {
    s.combo_started_at = now;
    bool keep = s.trigger_active && s.combo_handled && s.toggle_started_at && elapsed_ms(*s.toggle_started_at) <= 499;
    s.combo_handled = keep;
  } else if (s.combo_started_at && elapsed_ms(*s.combo_started_at) > s.combo_timeout_ms && !s.combo_handled) {
    log::debug("[Custom-Hotkey] Combo timeout, resetting");
    s.pressed_keys.clear();
    s.combo_started_at = now;
    s.press_started_at.reset();
    if (s.keyboard_mode != RecordingMode::PressHold) s.long_press_fired = false;
  }
  s.pressed_keys.insert(key);
  log::debug("[Custom-Hotkey] KeyDown: modifier={}, hotkey_member={}, pressed_count={}", bool_text(is_modifier(key)),
             bool_text(member), s.pressed_keys.size());

  const bool rec_exact = exact(s.recording_keys, s.pressed_keys);
  const bool free_exact = exact(s.freemode_keys, s.pressed_keys);
  bool unified_match = false;
  bool freemode_checked = false;

  if (!s.unified_keys.empty()) {
    bool all = complete(s.unified_keys, s.pressed_keys);
    bool ex = exact(s.unified_keys, s.pressed_keys);
    unified_match = all && (ex || lone_alt);
    log::debug("[Unified-Hotkey] Check: unified_hotkey={}, all_present={}, exact={}, combo_handled={}",
               format_keys(s.unified_keys), bool_text(all), bool_text(ex), bool_text(s.combo_handled));
    if (unified_match && !s.combo_handled && s.app) {
      bool rec = s.app->is_recording();
      RecordingMode mode = s.app->current_recording_mode();
      if (rec && mode == RecordingMode::Toggle) {
        toggle_stop(s.unified_keys, "[Unified-Hotkey] Toggle stop ignored: too soon after start",
                    "[Unified-Hotkey] Key pressed again \xE2\x86\x92 Stopping Toggle",
                    "[Unified-Hotkey] Injected vkE8 to prevent system menu (Toggle stop)", act);
      } else if (!rec && !s.capture_mode &&
                 (s.short_press_action != PressAction::None || s.long_press_action != PressAction::None)) {
        log::info("[Unified-Hotkey] Dual-mode: key pressed, waiting for duration check");
        dual_press(s.unified_keys, TimerKind::Unified, lone_alt, act);
      }
    }
  } else {
    bool presshold_started = false;
    if (!s.recording_keys.empty() && s.app) {
      bool all = complete(s.recording_keys, s.pressed_keys);
      bool rec = s.app->is_recording();
      log::debug("[Custom-Hotkey] Recording check: all_present={}, exact={}, is_recording_global={}", bool_text(all),
                 bool_text(rec_exact), bool_text(rec));
      if (rec_exact && !rec && !s.combo_handled && !s.capture_mode) {
        log::info("[Custom-Hotkey] Recording hotkey matched \xE2\x86\x92 Starting PressHold");
        if (any_alt_or_win(s.pressed_keys)) {
          mask_now();
          log::info("[Custom-Hotkey] Injected vkE8 to prevent system menu");
        }
        s.trigger_active = true;
        s.combo_handled = true;
        s.keyboard_mode = RecordingMode::PressHold;
        act.start = s.app;
        act.start_mode = RecordingMode::PressHold;
        presshold_started = true;
      }
    }
    if (!s.freemode_keys.empty() && !presshold_started) {
      freemode_checked = true;
      log::debug("[Custom-Hotkey] Freemode check: freemode_hotkey={}, all_present={}, exact={}, combo_handled={}",
                 format_keys(s.freemode_keys), bool_text(complete(s.freemode_keys, s.pressed_keys)),
                 bool_text(free_exact), bool_text(s.combo_handled));
      if (free_exact && !s.combo_handled && s.app) {
        bool rec = s.app->is_recording();
        RecordingMode mode = s.app->current_recording_mode();
        if (rec && mode == RecordingMode::Toggle) {
          toggle_stop(s.freemode_keys, "[Custom-Hotkey] Toggle stop ignored: too soon after start (freemode)",
                      "[Custom-Hotkey] Freemode hotkey pressed again \xE2\x86\x92 Stopping Toggle",
                      "[Custom-Hotkey] Injected vkE8 to prevent system menu (Freemode Toggle stop)", act);
        } else if (!rec && !s.capture_mode) {
          log::info("[Custom-Hotkey] Freemode dual-mode: key pressed, waiting for duration check");
          dual_press(s.freemode_keys, TimerKind::Custom, false, act);
        }
      }
    }
  }

  bool swallow;
  if (!s.unified_keys.empty()) {
    swallow = s.unified_block_keys && unified_match && !s.capture_mode && contains(s.unified_keys, key);
  } else {
    swallow = (rec_exact && s.recording_block_keys && contains(s.recording_keys, key)) ||
              (freemode_checked && free_exact && s.freemode_block_keys && contains(s.freemode_keys, key));
  }
  if (member && !swallow) {
    s.passed_keys.insert(key);
    log::debug("[EventPairing] KeyDown passed: modifier={}, hotkey_member={}, passed_count={}",
               bool_text(is_modifier(key)), bool_text(member), s.passed_keys.size());
  }
  return swallow ? Verdict::Swallow : Verdict::Pass;
}

void KeyboardTriggers::end_recording(bool clear_press) {
  auto& s = st_;
  s.trigger_active = false;
  s.keyboard_mode = RecordingMode::None;
  s.pressed_keys.clear();
  s.passed_keys.clear();
  s.combo_started_at.reset();
  s.toggle_started_at.reset();
  if (clear_press) {
    s.press_started_at.reset();
    s.long_press_fired = false;
  }
}

void KeyboardTriggers::start_toggle(const char* source, TimePoint now, Actions& act) {
  auto& s = st_;
  s.app->set_last_trigger_source(source);
  s.trigger_active = true;
  s.keyboard_mode = RecordingMode::Toggle;
  s.toggle_started_at = now;
  s.combo_handled = true;
  act.start = s.app;
  act.start_mode = RecordingMode::Toggle;
}

void KeyboardTriggers::start_long_press(TriggerApp& app, TriggerSource source) {
  if (!app.gateway().request_start_recording(RecordingMode::PressHold, source)) return;
  st_.trigger_active = true;
  st_.keyboard_mode = RecordingMode::PressHold;
  st_.long_press_fired = true;
}

void KeyboardTriggers::drop_pending_press() {
  st_.press_started_at.reset();
  st_.combo_handled = false;
  st_.combo_started_at.reset();
  st_.generation += 1;
  poll_.down_at.reset();
  poll_.up_at.reset();
}

void KeyboardTriggers::toggle_stop(const std::vector<HotkeyKey>& combo, const char* too_soon, const char* stop,
                                   const char* mask, Actions& act) {
  auto& s = st_;
  if (s.toggle_started_at && elapsed_ms(*s.toggle_started_at) < 500) {
    log::debug("{}", too_soon);
    s.combo_handled = true;
    return;
  }
  log::info("{}", stop);
  if (mask_if_alt_or_win(combo)) log::info("{}", mask);
  s.trigger_active = false;
  s.combo_handled = true;
  s.keyboard_mode = RecordingMode::None;
  s.pressed_keys.clear();
  s.passed_keys.clear();
  s.toggle_started_at.reset();
  act.stop = s.app;
}

void KeyboardTriggers::dual_press(const std::vector<HotkeyKey>& combo, TimerKind kind, bool lone_alt, Actions& act) {
  auto& s = st_;
  s.press_started_at = clock_.now();
  s.long_press_fired = false;
  s.combo_handled = true;
  s.focus_info = s.app->capture_focus_info();
  if (kind == TimerKind::Unified) {
    if (lone_alt) {
      act.mask_tag = "unified-single-alt-keydown";
      log::info("[Unified-Hotkey] Masked system menu activation");
    } else if (any_alt_or_win(s.pressed_keys)) {
      mask_now();
      log::info("[Unified-Hotkey] Masked system menu activation");
    }
  } else if (any_alt_or_win(s.pressed_keys)) {
    mask_now();
    log::info("[Custom-Hotkey] Injected vkE8 to prevent system menu (Freemode dual-mode)");
  }
  if (kind == TimerKind::Unified && s.long_press_action == PressAction::None) return;
  s.generation += 1;
  auto app = s.app;
  auto keys = combo;
  uint64_t gen = s.generation;
  PressAction action = s.long_press_action;
  timers_.schedule(300ms, [this, app, keys, gen, action, kind] { hook_timer(app, keys, gen, action, kind); });
}

Verdict KeyboardTriggers::key_up_event(HotkeyKey key, Actions& act) {
  auto& s = st_;
  const auto now = clock_.now();
  bool was_passed = s.passed_keys.erase(key);
  s.pressed_keys.erase(key);
  log::debug("[EventPairing] KeyUp: modifier={}, keydown_was_passed={}, pressed_count={}, passed_count={}",
             bool_text(is_modifier(key)), bool_text(was_passed), s.pressed_keys.size(), s.passed_keys.size());

  if (s.app) {
    bool rec = s.app->is_recording();
    RecordingMode mode = s.app->current_recording_mode();
    if (rec && mode == RecordingMode::PressHold) {
      bool stop = contains(s.recording_keys, key);
      if (!stop && contains(s.unified_keys, key)) {
        auto src = s.app->last_trigger_source();
        stop = src == "keyboard_presshold" || src == "keyboard_presshold_assistant" ||
               src == "keyboard_freemode_presshold";
      }
      if (!stop && (contains(s.freemode_keys, key) || contains(s.unified_keys, key)) && s.long_press_fired) stop = true;
      if (stop) {
        log::info("[Custom-Hotkey] Recording key released (AnyKey) \xE2\x86\x92 Stopping PressHold");
        end_recording(true);
        act.stop = s.app;
      }
    }
    if (s.unified_keys.empty() && contains(s.freemode_keys, key)) {
      if (s.press_started_at && !s.long_press_fired) {
        auto started = *s.press_started_at;
        s.press_started_at.reset();
        auto d = now - started;
        if (under_300ms(d)) {
          log::info("[Custom-Hotkey] Freemode dual-mode: short press ({}ms), starting Toggle",
                    std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
          start_toggle("keyboard_toggle", now, act);
        }
      }
    } else if (contains(s.unified_keys, key) && s.press_started_at && !s.long_press_fired) {
      auto started = *s.press_started_at;
      s.press_started_at.reset();
      auto d = now - started;
      if (under_300ms(d) && s.short_press_action != PressAction::None) {
        const char* source =
            s.short_press_action == PressAction::VoiceInput ? "keyboard_toggle" : "keyboard_toggle_assistant";
        log::info("[Unified-Hotkey] Short press ({}ms), trigger_source={}",
                  std::chrono::duration_cast<std::chrono::milliseconds>(d).count(), source);
        start_toggle(source, now, act);
      }
    }
  }

  if (s.pressed_keys.empty()) {
    s.combo_handled = false;
    s.combo_started_at.reset();
    // On the fast path the hotkey's own events never reach this set: its
    // press belongs to the polling monitor, which decides it at its release,
    // and the release of another key (Left Alt held around a tap of Right
    // Alt, as xdotool sends it) leaves it pending.
    if (!fast_path_applies()) {
      s.press_started_at.reset();
      s.long_press_fired = false;
    }
  }

  const bool member = contains(s.recording_keys, key) || contains(s.freemode_keys, key) || contains(s.unified_keys, key);
  if (s.unified_block_keys && s.unified_keys.size() == 1 && s.unified_keys[0] == key && is_lone_alt_key(key)) {
    act.mask_tag = "unified-single-alt-keyup";
    return Verdict::Pass;
  }
  if (member && !was_passed) {
    if (s.trigger_active) return Verdict::Swallow;
    if (is_alt_or_win(key)) {
      mask_now();
      log::debug("[EventPairing] Injected vkE8 before system key KeyUp passthrough");
    }
  }
  return Verdict::Pass;
}

void KeyboardTriggers::hook_timer(std::shared_ptr<TriggerApp> app, std::vector<HotkeyKey> keys, uint64_t gen,
                                  PressAction action, TimerKind kind) {
  const bool unified = kind == TimerKind::Unified;
  std::lock_guard lk(mu_);
  auto& s = st_;
  if (s.generation != gen) {
    if (unified)
      log::debug("[Unified-Hotkey] Stale timer (gen {} vs current {}), skipping", gen, s.generation);
    else
      log::debug("[Custom-Hotkey] Stale timer (gen {} vs current {}), skipping", gen, s.generation);
    return;
  }
  bool currently = keys.empty() ? true : s.pressed_keys.empty() ? false : complete(keys, s.pressed_keys);
  bool async_pressed = keys.empty() ? true : all_down(keys);
  bool final_pressed = currently || async_pressed;
  if (unified)
    log::debug("[Unified-Hotkey] 300ms timer: currently_pressed={}, async_pressed={}, final={}", bool_text(currently),
               bool_text(async_pressed), bool_text(final_pressed));
  else
    log::debug("[Custom-Hotkey] 300ms timer fired: currently_pressed={}, async_pressed={}, final={}",
               bool_text(currently), bool_text(async_pressed), bool_text(final_pressed));
  if (s.long_press_fired || !s.press_started_at || !final_pressed || clock_.now() - *s.press_started_at < 300ms ||
      app->is_recording())
    return;
  const char* source;
  if (unified) {
    if (action == PressAction::None) return;
    source = action == PressAction::VoiceInput ? "keyboard_presshold" : "keyboard_presshold_assistant";
  } else {
    source = "keyboard_freemode_presshold";
  }
  app->set_last_trigger_source(source);
  if (unified)
    log::info("[Unified-Hotkey] Long press detected, trigger_source={}", source);
  else
    log::info("[Custom-Hotkey] Freemode dual-mode: long press detected, starting PressHold (AI chat)");
  start_long_press(*app, TriggerSource::Hook);
}

// --- polling monitor ---------------------------------------------------------

bool KeyboardTriggers::fast_path_applies() const {
  uint32_t fvk = fast_alt_vk_.load();
  return st_.unified_keys.size() == 1 && fast_alt_enabled_.load() && fvk != 0 &&
         fvk == virtual_key(st_.unified_keys[0]);
}

void KeyboardTriggers::poll_cycle() {
  Actions act;
  auto& p = poll_;

  // Escape watch.
  bool esc = input_.key_down(kVkEscape);
  if (esc && !p.prev_escape) {
    std::lock_guard lk(mu_);
    if (st_.capture_mode)
      log::debug("[Keyboard-Poll] ESC ignored during hotkey recording mode");
    else if (st_.app)
      act.esc = st_.app;
  }
  p.prev_escape = esc;

  {
    std::unique_lock lk(mu_, std::try_to_lock);
    if (lk) {
      if (contention_delay_) std::this_thread::sleep_for(std::chrono::milliseconds(*contention_delay_));
      fast_alt_intake();
      if (p.cycles != 0 && p.cycles % 100 == 0 && !st_.pressed_keys.empty() && !st_.press_started_at) {
        log::debug("[Keyboard-Poll] Ghost key cleanup check");
        for (HotkeyKey k : st_.pressed_keys.keys()) {
          if (!key_down(k)) {
            log::debug("[Keyboard-Poll] Removing ghost key: modifier={}", bool_text(is_modifier(k)));
            st_.pressed_keys.erase(k);
          }
        }
      }
      if (!st_.unified_keys.empty())
        unified_poll_decisions(act);
      else
        legacy_poll_decisions(act);
    }
  }

  if (act.esc) {
    handle_esc_key(act.esc, "poll");
  } else {
    if (act.start) start_recording_from_keyboard(act.start, act.start_mode, TriggerSource::Poll);
    if (act.stop) act.stop->gateway().request_stop_recording(TriggerSource::Poll);
  }

  p.cycles += 1;
  if (p.cycles % 100 == 0) {
    uint64_t total = hook_lock_misses_.load();
    if ((total != 0 && p.last_contention_total == 0) || total >= p.last_contention_total + 50) {
      uint64_t delta = total > p.last_contention_total ? total - p.last_contention_total : 0;
      log::warn("[Keyboard-Windows] Hook lock contention observed: delta={}, total={}", delta, total);
    }
    p.last_contention_total = total;
    uint64_t unowned = unowned_keyups_.load();
    if (unowned != p.last_unowned_total) {
      uint64_t delta = unowned > p.last_unowned_total ? unowned - p.last_unowned_total : 0;
      log::warn("[Keyboard-FastAlt] Unowned Alt KeyUp passed through: delta={}, total={}", delta, unowned);
      p.last_unowned_total = unowned;
    }
  }
}

void KeyboardTriggers::fast_alt_intake() {
  auto& p = poll_;
  auto& s = st_;
  bool from_drain = false;
  if (p.recovering) {
    if (fast_alt_enabled_.load() && fast_alt_vk_.load() != 0 && fast_alt_event_loss_.load()) {
      from_drain = true;
    } else {
      fast_alt_channel_.drain();
      drop_pending_press();
      uint64_t r = resyncs_.fetch_add(1) + 1;
      log::warn(
          "[Keyboard-FastAlt] Event loss recovery ended after fast path reset; falling back to OS state: "
          "dropped_total={}, resync_total={}",
          dropped_.load(), r);
      p.mirrored_down = false;
      p.recovering = false;
    }
  }
  if (!from_drain && !fast_alt_event_loss_.load()) {
    if (auto e = fast_alt_channel_.try_receive()) {
      if (e->kind == FastAltEvent::Kind::KeyDown) {
        p.mirrored_down = true;
        p.down_at = e->at;
        p.up_at.reset();
      } else {
        s.combo_handled = false;
        s.combo_started_at.reset();
        p.mirrored_down = false;
        p.up_at = e->at;
      }
    } else {
      p.mirrored_down = fast_alt_down_.load();
    }
    p.recovering = false;
    return;
  }
  if (!from_drain) drop_pending_press();
  fast_alt_channel_.drain();
  if (fast_alt_down_.load()) {
    p.recovering = true;
  } else {
    bool expected = true;
    if (!fast_alt_event_loss_.compare_exchange_strong(expected, false)) {
      p.recovering = true;
    } else if (fast_alt_down_.load()) {
      fast_alt_event_loss_.store(true);
      p.recovering = true;
    } else {
      s.long_press_fired = false;
      uint64_t r = resyncs_.fetch_add(1) + 1;
      log::warn("[Keyboard-FastAlt] Event loss recovered after release: dropped_total={}, resync_total={}",
                dropped_.load(), r);
      p.recovering = false;
    }
  }
  p.mirrored_down = false;
}

void KeyboardTriggers::unified_poll_decisions(Actions& act) {
  auto& p = poll_;
  auto& s = st_;
  const auto now = clock_.now();
  const bool fast = fast_path_applies();
  bool down;
  bool os_down = false;
  if (fast) os_down = key_down(s.unified_keys[0]);
  if (p.recovering)
    down = p.prev_unified;
  else if (fast)
    down = p.mirrored_down || (!fast_alt_down_.load() && os_down);
  else
    down = all_down(s.unified_keys);
  const bool prev = p.prev_unified;
  p.prev_unified = down;
  if (!s.app) return;

  const bool rec = s.app->is_recording();
  const RecordingMode mode = s.app->current_recording_mode();
  const bool use_events = fast && (fast_alt_down_.load() || !os_down);

  if (rec && down && !prev && mode == RecordingMode::Toggle) {
    if (s.toggle_started_at && elapsed_ms(*s.toggle_started_at) < 500) {
      log::debug("[Keyboard-Poll] Toggle stop ignored: too soon after start (unified)");
      s.combo_handled = true;
      return;
    }
    log::info("[Keyboard-Poll] Unified hotkey pressed \xE2\x86\x92 Stopping Toggle recording");
    if (mask_if_alt_or_win(s.unified_keys)) log::info("[Keyboard-Poll] Injected vkE8 to prevent system menu (Toggle stop)");
    end_recording(true);
    s.combo_handled = true;
    act.stop = s.app;
  } else if (rec && mode == RecordingMode::PressHold && prev && !down) {
    log::info("[Keyboard-Poll] Unified hotkey released \xE2\x86\x92 Stopping PressHold recording");
    end_recording(true);
    act.stop = s.app;
  } else if (down && !rec && !prev && !s.capture_mode && !s.combo_handled && !s.press_started_at &&
             (s.short_press_action != PressAction::None || s.long_press_action != PressAction::None)) {
    log::info("[Keyboard-Poll] Unified hotkey pressed \xE2\x86\x92 Dual-mode: waiting for duration check");
    s.press_started_at = (use_events && p.down_at) ? *p.down_at : now;
    s.long_press_fired = false;
    s.focus_info = s.app->capture_focus_info();
    if (mask_if_alt_or_win(s.unified_keys)) log::info("[Keyboard-Poll] Injected vkE8 to prevent system menu");
    if (s.long_press_action != PressAction::None) {
      s.generation += 1;
      auto app = s.app;
      auto keys = s.unified_keys;
      uint64_t gen = s.generation;
      PressAction action = s.long_press_action;
      timers_.schedule(300ms, [this, app, keys, gen, action] { poll_timer(app, keys, gen, action); });
    }
  } else if (prev && !down && !rec && s.press_started_at && !s.long_press_fired) {
    auto started = *s.press_started_at;
    s.press_started_at.reset();
    std::chrono::nanoseconds d = (use_events && p.up_at && *p.up_at >= started) ? *p.up_at - started : now - started;
    if (s.short_press_action == PressAction::None || !under_300ms(d)) {
      s.long_press_fired = false;
      return;
    }
    const char* source =
        s.short_press_action == PressAction::VoiceInput ? "keyboard_toggle" : "keyboard_toggle_assistant";
    log::info("[Keyboard-Poll] Short press ({}ms), trigger_source={}",
              std::chrono::duration_cast<std::chrono::milliseconds>(d).count(), source);
    start_toggle(source, now, act);
    s.long_press_fired = false;
  } else if (fast && prev && !down && s.press_started_at) {
    // A release that decided nothing (a recording under way) still ends the
    // press, so the next one is seen.
    s.press_started_at.reset();
    s.long_press_fired = false;
  }
}

void KeyboardTriggers::legacy_poll_decisions(Actions& act) {
  auto& p = poll_;
  auto& s = st_;
  if (!s.app) return;
  const auto now = clock_.now();
  if (!s.recording_keys.empty()) {
    bool down = all_down(s.recording_keys);
    bool rec = s.app->is_recording();
    RecordingMode mode = s.app->current_recording_mode();
    if (down && !p.prev_presshold && !rec && !s.capture_mode) {
      log::info("[Keyboard-Poll] Recording hotkey pressed \xE2\x86\x92 Starting PressHold recording");
      s.trigger_active = true;
      s.keyboard_mode = RecordingMode::PressHold;
      for (HotkeyKey k : s.recording_keys) s.pressed_keys.insert(k);
      act.start = s.app;
      act.start_mode = RecordingMode::PressHold;
    } else if (!down && p.prev_presshold && rec && mode == RecordingMode::PressHold) {
      log::info("[Keyboard-Poll] Recording hotkey released \xE2\x86\x92 Stopping PressHold recording");
      end_recording(false);
      act.stop = s.app;
    }
    p.prev_presshold = down;
  }
  if (!s.freemode_keys.empty()) {
    bool down = all_down(s.freemode_keys);
    if (down && !p.prev_toggle) {
      bool rec = s.app->is_recording();
      RecordingMode mode = s.app->current_recording_mode();
      if (rec && mode == RecordingMode::Toggle) {
        if (s.toggle_started_at && elapsed_ms(*s.toggle_started_at) < 500) {
          log::debug("[Keyboard-Poll] Toggle stop ignored: too soon after start (freemode)");
          s.combo_handled = true;
        } else {
          log::info("[Keyboard-Poll] Freemode hotkey pressed again \xE2\x86\x92 Stopping Toggle recording");
          if (mask_if_alt_or_win(s.freemode_keys))
            log::info("[Keyboard-Poll] Injected vkE8 to prevent system menu (Freemode Toggle stop)");
          end_recording(false);
          act.stop = s.app;
        }
      } else {
        log::info("[Keyboard-Poll] Freemode hotkey pressed \xE2\x86\x92 Starting Toggle recording");
        // Written here too, so that the gateway never reads a stale
        // assistant source for this dictation start.
        start_toggle("keyboard_toggle", now, act);
        for (HotkeyKey k : s.freemode_keys) s.pressed_keys.insert(k);
      }
    }
    p.prev_toggle = down;
  }
}

void KeyboardTriggers::poll_timer(std::shared_ptr<TriggerApp> app, std::vector<HotkeyKey> keys, uint64_t gen,
                                  PressAction action) {
  std::lock_guard lk(mu_);
  auto& s = st_;
  if (s.generation != gen) {
    log::debug("[Keyboard-Poll] Stale timer (gen {} vs current {}), skipping", gen, s.generation);
    return;
  }
  bool held;
  uint32_t fvk = fast_alt_vk_.load();
  if (keys.size() == 1 && fast_alt_enabled_.load() && fvk != 0 && fvk == virtual_key(keys[0]))
    held = fast_alt_down_.load() || key_down(keys[0]);
  else
    held = all_down(keys);
  if (s.long_press_fired || !held || !s.press_started_at || clock_.now() - *s.press_started_at < 300ms ||
      app->is_recording())
    return;
  if (action == PressAction::None) return;
  const char* source = action == PressAction::VoiceInput ? "keyboard_presshold" : "keyboard_presshold_assistant";
  app->set_last_trigger_source(source);
  log::info("[Keyboard-Poll] Long press detected, trigger_source={}", source);
  start_long_press(*app, TriggerSource::Poll);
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
        if (uint32_t vk = virtual_key(k); vk && std::find(swallowable.begin(), swallowable.end(), vk) == swallowable.end())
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

void KeyboardTriggers::poll_thread(RunningFlag running) {
  while (running->load()) {
    poll_cycle();
    std::unique_lock lk(stop_mu_);
    stop_cv_.wait_for(lk, 10ms, [&] { return !running->load(); });
  }
}

void KeyboardTriggers::uninstall_keyboard_hook(const RunningFlag& running) {
  if (!running || !running->exchange(false)) return;
  {
    std::lock_guard lk(stop_mu_);
  }
  stop_cv_.notify_all();
  auto c = counters();
  uint32_t vk = fast_alt_vk_.load();
  log::info("[Keyboard-FastAlt] Summary: enabled={}, vk=0x{}, dropped={}, resyncs={}, unowned_keyups={}, "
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
