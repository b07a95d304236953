// The polling monitor's decisions: one cycle over the keys' OS state, the
// fast-Alt event intake, the unified and legacy hotkey decisions, and the
// monitor's long-press timer.
#include "input/keyboard_triggers.hpp"

#include <thread>

#include "core/log.hpp"
#include "input/key_codes.hpp"
#include "input/keyboard_triggers_detail.hpp"

namespace dovize::input {

using platform::Verdict;
using namespace keyboard_detail;
using namespace std::chrono_literals;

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
    if (mask_if_alt_or_win(s.unified_keys))
      log::info("[Keyboard-Poll] Injected vkE8 to prevent system menu (Toggle stop)");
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

}  // namespace dovize::input
