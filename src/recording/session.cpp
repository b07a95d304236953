/*
 * Supplies the small calculations of a recording and a one-shot text channel. The two ends made by
 * make_stop_channel share one mutex-guarded state: the sender stores at most one text, the
 * receiver polls for it, and each end marks itself gone in its destructor so that the other can
 * tell.
 */
#include "recording/session.hpp"

#include "config/install_record.hpp"

namespace dovize::recording {

std::string_view mode_event_text(RecordingMode mode) {
  switch (mode) {
    case RecordingMode::PressHold:
      return "press-hold";
    case RecordingMode::Toggle:
      return "toggle";
    case RecordingMode::None:
      break;
  }
  return "none";
}

std::string_view session_function(const config::HotkeyConfig& hotkeys, RecordingMode mode) {
  std::optional<config::PressAction> action;
  if (mode == RecordingMode::Toggle)
    action = hotkeys.short_press_action;
  else if (mode == RecordingMode::PressHold)
    action = hotkeys.long_press_action;
  else
    return "input";
  // A press action that is set decides alone; the unified mode counts only when it is unset. In
  // Toggle, a short press action other than VoiceAssistant gives "input" even with
  // `unified_hotkey_mode` set.
  if (action) return *action == config::PressAction::VoiceAssistant ? "assistant" : "input";
  // The unified mode is an enumeration in the settings: set with either value.
  return hotkeys.unified_hotkey_mode ? "assistant" : "input";
}

std::uint64_t whole_ms(std::chrono::steady_clock::duration d) {
  // Without this a negative count would turn into a huge unsigned value.
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::uint64_t processing_timeout_secs(std::uint64_t audio_secs) {
  const std::uint64_t doubled = audio_secs * 2;
  // 15 s doubles to 30 and gets 60 s; 16 s doubles to 32 and gets 62 s.
  return doubled <= 30 ? 60 : doubled + 30;
}

std::uint64_t streaming_audio_secs(std::optional<std::uint64_t> session_ms, std::size_t samples) {
  std::uint64_t from_session = 0;
  if (session_ms) {
    const std::uint64_t ms = *session_ms;
    // Rounds up, so 1001 ms counts as 2 s; near the maximum the sum saturates instead of wrapping
    // round to a tiny value.
    from_session = (ms > UINT64_MAX - 999 ? UINT64_MAX : ms + 999) / 1000;
  }
  const std::uint64_t from_samples = samples / kSampleRate;
  return std::max(from_session, from_samples);
}

std::string new_session_id() { return config::new_uuid_v4(); }

class StopChannel {
 public:
  std::mutex mu;
  std::optional<std::string> text;
  bool sender_gone = false;
  bool receiver_gone = false;
};

namespace {
class ChannelStopSender final : public StopSender {
 public:
  explicit ChannelStopSender(std::shared_ptr<StopChannel> ch) : ch_(std::move(ch)) {}
  ~ChannelStopSender() override {
    std::lock_guard lock(ch_->mu);
    ch_->sender_gone = true;
  }
  bool send(std::string text) override {
    std::lock_guard lock(ch_->mu);
    // A second text is refused even after the first was polled, since poll() leaves it in place.
    if (ch_->receiver_gone || ch_->text) return false;
    ch_->text = std::move(text);
    return true;
  }

 private:
  std::shared_ptr<StopChannel> ch_;
};
}  // namespace

StopReceiver::~StopReceiver() {
  // A moved-from receiver has no channel and must not mark it gone: the receiver it was moved into
  // still uses it.
  if (!ch_) return;
  std::lock_guard lock(ch_->mu);
  ch_->receiver_gone = true;
}

StopReceiver::Poll StopReceiver::poll() const {
  std::lock_guard lock(ch_->mu);
  // The text is looked at before `sender_gone`, so a sender that sends and is destroyed at once
  // still delivers.
  if (ch_->text) return {true, ch_->text};
  if (ch_->sender_gone) return {true, std::nullopt};
  return {};
}

StopPair make_stop_channel() {
  auto ch = std::make_shared<StopChannel>();
  return {std::make_shared<ChannelStopSender>(ch), StopReceiver(ch)};
}

}  // namespace dovize::recording
