// The low-level hook's decisions: each key event's press/release verdict,
// the toggle, press-and-hold and dual-mode starts and stops, and the hook's
// long-press timer.
#include "input/keyboard_triggers.hpp"

#include "core/log.hpp"
#include "input/key_codes.hpp"
#include "input/keyboard_triggers_detail.hpp"

namespace dovize::input {

using platform::Verdict;
using namespace keyboard_detail;
using namespace std::chrono_literals;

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

Verdict KeyboardTriggers::key_down_event(HotkeyKey key, const platform::KeyEvent& ev,
                                         std::unique_lock<std::timed_mutex>& lk, Actions& act) {
  auto& s = st_;
  if (key == HotkeyKey::Escape && !s.capture_mode) {
    auto app = s.app;
    lk.unlock();
    if (app) act.esc = app;
    return Verdict::Pass;
  }
  const auto now = clock_.now();
  const bool member =
      contains(s.recording_keys, key) || contains(s.freemode_keys, key) || contains(s.unified_keys, key);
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

  const bool member =
      contains(s.recording_keys, key) || contains(s.freemode_keys, key) || contains(s.unified_keys, key);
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

}  // namespace dovize::input
