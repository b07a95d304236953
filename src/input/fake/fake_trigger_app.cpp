#include "input/fake/fake_trigger_app.hpp"

namespace dovize::input::fake {

bool FakeTriggerApp::request_start_recording(RecordingMode mode, TriggerSource source) {
  std::lock_guard lk(mu_);
  bool ok = accept_ && !recording_;
  if (ok) {
    recording_ = true;
    mode_ = mode;
  }
  calls_.push_back({GatewayCall::Kind::Start, mode, source, last_source_, ok});
  cv_.notify_all();
  return ok;
}

void FakeTriggerApp::request_stop_recording(TriggerSource source) {
  std::function<void()> reset;
  {
    std::lock_guard lk(mu_);
    bool was = recording_;
    recording_ = false;
    mode_ = RecordingMode::None;
    calls_.push_back({GatewayCall::Kind::Stop, RecordingMode::None, source, last_source_, was});
    if (source != TriggerSource::Hook) reset = reset_;
    cv_.notify_all();
  }
  if (reset) reset();
}

bool FakeTriggerApp::request_esc_cancel() {
  std::function<void()> reset;
  bool cancelled;
  {
    std::lock_guard lk(mu_);
    cancelled = esc_cancels_ && recording_;
    if (cancelled) {
      recording_ = false;
      mode_ = RecordingMode::None;
      reset = reset_;
    }
    calls_.push_back({GatewayCall::Kind::EscCancel, RecordingMode::None, TriggerSource::Hook, last_source_, cancelled});
    cv_.notify_all();
  }
  if (reset) reset();
  return cancelled;
}

bool FakeTriggerApp::is_recording() const {
  std::lock_guard lk(mu_);
  return recording_;
}
RecordingMode FakeTriggerApp::current_recording_mode() const {
  std::lock_guard lk(mu_);
  return mode_;
}
std::string FakeTriggerApp::last_trigger_source() const {
  std::lock_guard lk(mu_);
  return last_source_;
}
void FakeTriggerApp::set_last_trigger_source(std::string source) {
  std::lock_guard lk(mu_);
  last_source_ = std::move(source);
}
bool FakeTriggerApp::key_injection_active() const {
  std::lock_guard lk(mu_);
  return injection_;
}
TriggerSettings FakeTriggerApp::trigger_settings() const {
  std::lock_guard lk(mu_);
  return settings_;
}
void FakeTriggerApp::cancel_on_esc() {
  std::lock_guard lk(mu_);
  ++cancel_on_esc_;
}
void FakeTriggerApp::record_input_activity(uint8_t code) {
  std::lock_guard lk(mu_);
  activity_.push_back(code);
  cv_.notify_all();
}
void FakeTriggerApp::detect_enter_send() {
  std::lock_guard lk(mu_);
  ++enter_send_;
}
std::optional<FocusInfo> FakeTriggerApp::capture_focus_info() {
  std::lock_guard lk(mu_);
  return focus_;
}

void FakeTriggerApp::set_settings(TriggerSettings s) {
  std::lock_guard lk(mu_);
  settings_ = std::move(s);
}
void FakeTriggerApp::set_hotkeys(HotkeySettings h) {
  std::lock_guard lk(mu_);
  settings_.hotkeys = std::move(h);
}
void FakeTriggerApp::set_recording(bool on, RecordingMode mode) {
  std::lock_guard lk(mu_);
  recording_ = on;
  mode_ = on ? mode : RecordingMode::None;
}
void FakeTriggerApp::set_accept_starts(bool accept) {
  std::lock_guard lk(mu_);
  accept_ = accept;
}
void FakeTriggerApp::set_esc_cancels(bool cancels) {
  std::lock_guard lk(mu_);
  esc_cancels_ = cancels;
}
void FakeTriggerApp::set_key_injection(bool on) {
  std::lock_guard lk(mu_);
  injection_ = on;
}
void FakeTriggerApp::set_focus(std::optional<FocusInfo> f) {
  std::lock_guard lk(mu_);
  focus_ = std::move(f);
}
void FakeTriggerApp::set_reset_hook(std::function<void()> reset) {
  std::lock_guard lk(mu_);
  reset_ = std::move(reset);
}

std::vector<GatewayCall> FakeTriggerApp::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}
std::vector<GatewayCall> FakeTriggerApp::starts() const {
  std::lock_guard lk(mu_);
  std::vector<GatewayCall> out;
  for (auto& c : calls_)
    if (c.kind == GatewayCall::Kind::Start) out.push_back(c);
  return out;
}
size_t FakeTriggerApp::stop_count() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (auto& c : calls_) n += c.kind == GatewayCall::Kind::Stop;
  return n;
}
void FakeTriggerApp::clear_calls() {
  std::lock_guard lk(mu_);
  calls_.clear();
}
int FakeTriggerApp::cancel_on_esc_calls() const {
  std::lock_guard lk(mu_);
  return cancel_on_esc_;
}
std::vector<uint8_t> FakeTriggerApp::activity() const {
  std::lock_guard lk(mu_);
  return activity_;
}
int FakeTriggerApp::enter_send_calls() const {
  std::lock_guard lk(mu_);
  return enter_send_;
}
bool FakeTriggerApp::wait_for(const std::function<bool(const std::vector<GatewayCall>&)>& pred,
                              std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return pred(calls_); });
}

void ManualTimers::schedule(std::chrono::milliseconds delay, std::function<void()> job) {
  std::lock_guard lk(mu_);
  jobs_.emplace(clock_.now() + delay, std::move(job));
}

int ManualTimers::run_due() {
  int ran = 0;
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lk(mu_);
      if (jobs_.empty() || jobs_.begin()->first > clock_.now()) return ran;
      job = std::move(jobs_.begin()->second);
      jobs_.erase(jobs_.begin());
    }
    job();
    ++ran;
  }
}

size_t ManualTimers::pending() const {
  std::lock_guard lk(mu_);
  return jobs_.size();
}

}  // namespace dovize::input::fake
