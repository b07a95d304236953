// The vocabulary of the dictation session: how and from where a recording
// was started, the record of the running session, the undo snapshot of a
// cancelled dictation, the one-shot stop signal of a streaming recognition,
// and the small pure rules the flows share (session function, effective
// length, processing timeout).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.hpp"
#include "config/trigger_source.hpp"
#include "input/recording_gateway.hpp"
#include "platform/focus_info.hpp"

namespace dovize::recording {

using config::is_assistant_trigger;
using input::RecordingMode;
using input::TriggerSource;
using Instant = std::chrono::steady_clock::time_point;
using Samples = std::vector<std::int16_t>;

inline constexpr std::uint32_t kSampleRate = 48'000;

// "none", "press-hold", "toggle".
std::string_view mode_event_text(RecordingMode mode);

enum class SessionEventKind : std::uint8_t { Started = 0, Stopped = 1 };

struct SessionEvent {
  Instant at;
  std::uint64_t since_start_ms = 0;
  SessionEventKind kind = SessionEventKind::Started;
  TriggerSource source = TriggerSource::Hook;
};

struct DictationSession {
  std::string session_id;  // random UUID, hyphenated
  Instant started_at;
  RecordingMode mode = RecordingMode::None;
  TriggerSource started_by = TriggerSource::Hook;
  std::optional<FocusInfo> focus;
  std::vector<SessionEvent> events;
};

// The undo snapshot of a cancelled plain dictation.
struct PendingCancel {
  config::AppConfig settings;  // the live settings at the cancel
  Samples samples;             // never empty
  std::string trigger_source;
  std::optional<FocusInfo> focus;  // where the undo delivers the text
  std::shared_ptr<DictationSession> session;
};

// The function a start shows on the overlay: "assistant" when the press
// action of the mode (short press for Toggle, long press for PressHold) is
// VoiceAssistant, or when it is unset and `unified_hotkey_mode` is set;
// "input" otherwise and always for mode None.
std::string_view session_function(const config::HotkeyConfig& hotkeys, RecordingMode mode);

// Whole milliseconds of a duration (never negative).
std::uint64_t whole_ms(std::chrono::steady_clock::duration d);
// Milliseconds of `n` samples at 48 kHz, truncated.
inline std::uint64_t samples_ms(std::size_t n) { return static_cast<std::uint64_t>(n) * 1000 / kSampleRate; }
// A finished recording shorter than this is discarded.
inline constexpr std::uint64_t kShortRecordingMs = 500;
// The length of a finished recording that counts: its samples', or the
// session's when that is shorter.
inline std::uint64_t effective_ms(std::size_t samples, std::optional<std::uint64_t> session_ms) {
  const std::uint64_t audio = samples_ms(samples);
  return session_ms && *session_ms < audio ? *session_ms : audio;
}
// Every take is kept from its stop, before it is recognised (its record in
// a file of its own until the history takes it, history/kept_takes.hpp);
// the windows hear of a dictation's record at once from this length on, so
// that its audio shows as being recognised, and of a shorter one's when its
// text is known.
inline constexpr std::uint64_t kProtectedRecordMs = 5'000;
// 60 s, or twice the audio seconds plus 30 when that doubled length is 31 or more.
std::uint64_t processing_timeout_secs(std::uint64_t audio_secs);
// The seconds a streaming session counts: the larger of the session's whole
// seconds rounded up and the samples' whole seconds.
std::uint64_t streaming_audio_secs(std::optional<std::uint64_t> session_ms, std::size_t samples);

// A random version-4 UUID in its hyphenated form.
std::string new_session_id();

// The stop signal of one streaming recognition: one text, sent once. The
// recogniser behind it sees the text, or that the sender was dropped.
class StopSender {
 public:
  virtual ~StopSender() = default;
  // True when the recognition still waits and took the text.
  virtual bool send(std::string text) = 0;
};

// A plain one-shot channel behind StopSender (the receiver polls).
class StopChannel;
class StopReceiver {
 public:
  explicit StopReceiver(std::shared_ptr<StopChannel> ch) : ch_(std::move(ch)) {}
  ~StopReceiver();
  StopReceiver(StopReceiver&&) = default;
  // The text when it came; nothing when the sender was dropped; or still
  // waiting (`ready` false) when neither happened yet.
  struct Poll {
    bool ready = false;
    std::optional<std::string> text;
  };
  Poll poll() const;

 private:
  std::shared_ptr<StopChannel> ch_;
};

struct StopPair {
  std::shared_ptr<StopSender> sender;
  StopReceiver receiver;
};
StopPair make_stop_channel();

}  // namespace dovize::recording
