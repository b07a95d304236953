// Test stand-ins for the application side of the triggers: a recording
// gateway that remembers every call and keeps the recording flag and mode the
// way the real gateway does, and a timer scheduler run by hand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "input/recording_gateway.hpp"
#include "input/timers.hpp"

namespace dovize::input::fake {

struct GatewayCall {
  enum class Kind { Start, Stop, EscCancel };
  Kind kind;
  RecordingMode mode = RecordingMode::None;
  TriggerSource source = TriggerSource::Hook;
  std::string trigger_source;  // last_trigger_source at the time of the call
  bool accepted = false;
};

class FakeTriggerApp final : public TriggerApp, public RecordingGateway {
 public:
  RecordingGateway& gateway() override { return *this; }

  bool request_start_recording(RecordingMode mode, TriggerSource source) override;
  void request_stop_recording(TriggerSource source) override;
  bool request_esc_cancel() override;

  bool is_recording() const override;
  RecordingMode current_recording_mode() const override;
  std::string last_trigger_source() const override;
  void set_last_trigger_source(std::string source) override;
  bool key_injection_active() const override;
  TriggerSettings trigger_settings() const override;
  void cancel_on_esc() override;
  void record_input_activity(uint8_t code) override;
  void detect_enter_send() override;
  std::optional<FocusInfo> capture_focus_info() override;

  // --- scripting ---
  void set_settings(TriggerSettings s);
  void set_hotkeys(HotkeySettings h);
  void set_recording(bool on, RecordingMode mode);
  void set_accept_starts(bool accept);
  void set_esc_cancels(bool cancels);
  void set_key_injection(bool on);
  void set_focus(std::optional<FocusInfo> f);
  // Called after every stop and cancel whose source is not Hook, like the
  // real gateway's reset of the trigger state.
  void set_reset_hook(std::function<void()> reset);

  // --- inspection ---
  std::vector<GatewayCall> calls() const;
  std::vector<GatewayCall> starts() const;  // accepted and refused
  size_t stop_count() const;
  void clear_calls();
  int cancel_on_esc_calls() const;
  std::vector<uint8_t> activity() const;
  int enter_send_calls() const;
  // Waits until `pred(calls())` holds, at most `limit`.
  bool wait_for(const std::function<bool(const std::vector<GatewayCall>&)>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool recording_ = false;
  RecordingMode mode_ = RecordingMode::None;
  std::string last_source_;
  bool injection_ = false;
  bool accept_ = true;
  bool esc_cancels_ = false;
  TriggerSettings settings_;
  std::optional<FocusInfo> focus_;
  std::function<void()> reset_;
  std::vector<GatewayCall> calls_;
  int cancel_on_esc_ = 0;
  std::vector<uint8_t> activity_;
  int enter_send_ = 0;
};

// Runs scheduled jobs when the test says so, by the FakeClock's time.
class ManualTimers final : public TimerScheduler {
 public:
  explicit ManualTimers(const Clock& clock) : clock_(clock) {}
  void schedule(std::chrono::milliseconds delay, std::function<void()> job) override;
  // Runs every job due at the clock's current time; returns how many ran.
  int run_due();
  size_t pending() const;

 private:
  const Clock& clock_;
  mutable std::mutex mu_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> jobs_;
};

}  // namespace dovize::input::fake
