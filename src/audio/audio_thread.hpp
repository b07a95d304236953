// The capture thread "audio-recorder" and its handle. Other subsystems never
// touch the input stream: they send commands through a channel of ten slots;
// the start commands and StopStreaming carry a one-slot reply that must come
// within the reply limit (5 s), else the thread counts as unresponsive.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "audio/app_hooks.hpp"
#include "audio/audio_devices.hpp"
#include "audio/capture.hpp"
#include "audio/watchdog.hpp"
#include "core/channel.hpp"
#include "core/result.hpp"

namespace dovize::audio {

// The device chosen for the stream, with its configuration.
struct ResolvedDevice {
  std::string key;
  std::string display_name;
  platform::InputDevice device;
  uint64_t fingerprint = 0;
  platform::StreamConfig config;
  uint32_t sample_rate = 0;
  uint16_t channels = 0;
  bool needs_resample = false;
  bool fell_back = false;
};

// Nothing or exactly "system" is the automatic choice.
inline bool is_system_choice(const std::optional<std::string>& d) { return !d || *d == "system"; }
// "None" or "Some(\"text\")".
std::string debug_form(const std::optional<std::string>& d);

Result<ResolvedDevice> resolve_input_device(DeviceCatalogue& catalogue, const std::optional<std::string>& requested,
                                            const AppHooksPtr& app);
Result<std::unique_ptr<platform::InputStream>> build_input_stream(platform::AudioHost& host,
                                                                  const ResolvedDevice& device,
                                                                  const std::shared_ptr<CaptureShared>& shared);
struct RebuiltStream {
  std::unique_ptr<platform::InputStream> stream;
  ResolvedDevice device;
};
Result<RebuiltStream> rebuild_input_stream(DeviceCatalogue& catalogue, const std::optional<std::string>& requested,
                                           const std::shared_ptr<CaptureShared>& shared);

namespace cmd {
struct StartRecording {
  ReplySlot<Status> reply;
};
struct StartStreaming {
  ReplySlot<Status> reply;
};
struct Stop {};
struct StopStreaming {
  ReplySlot<Status> reply;
};
struct SwitchDevice {
  std::optional<std::string> device;
};
struct Shutdown {};
struct StartVolumeMonitoring {
  AppHooksPtr app;
  std::string device_id;
};
struct StopVolumeMonitoring {};
struct ForceRebindIfIdle {
  std::string reason;
};
}  // namespace cmd

using AudioCommand =
    std::variant<cmd::StartRecording, cmd::StartStreaming, cmd::Stop, cmd::StopStreaming, cmd::SwitchDevice,
                 cmd::Shutdown, cmd::StartVolumeMonitoring, cmd::StopVolumeMonitoring, cmd::ForceRebindIfIdle>;

struct AudioThreadOptions {
  std::shared_ptr<DeviceCatalogue> catalogue;
  AppHooksPtr app;  // null while the application has none
  std::chrono::milliseconds reply_timeout{5000};
  std::chrono::milliseconds final_chunk_timeout{1000};
  std::chrono::milliseconds retry_pause{100};
  std::chrono::milliseconds rebind_cooldown{10000};
  // How long dropping the handle waits for the thread to end before it
  // leaves a wedged thread behind.
  std::chrono::milliseconds join_limit{2000};
  // Watchdog timing for tests; the default polls the system clock.
  WatchdogTiming watchdog;
};

class AudioThread {
 public:
  static Result<std::unique_ptr<AudioThread>> create(std::optional<std::string> device, AudioThreadOptions options);
  ~AudioThread();
  AudioThread(const AudioThread&) = delete;
  AudioThread& operator=(const AudioThread&) = delete;

  Status start_recording();
  Status start_streaming();
  Status stop_streaming();
  Status stop();
  // Sends a command without waiting for any reply.
  Status send(AudioCommand command);

  // A receiving end of the current live-audio channel, or null.
  std::shared_ptr<LiveAudioChannel> shared_state() const;
  std::optional<std::string> requested_device() const;
  bool needs_rebind() const { return shared_->needs_rebind.load(); }
  void set_needs_rebind() { shared_->needs_rebind.store(true); }
  uint64_t fingerprint() const { return fingerprint_->load(); }
  bool is_bluetooth() const { return is_bluetooth_->load(); }
  // Samples in the capture buffer now (diagnostics and tests).
  std::size_t captured_samples() const {
    std::lock_guard l(shared_->buffer_mu);
    return shared_->buffer.size();
  }
  // True once the thread has ended (start error, shutdown).
  bool has_ended() const { return ended_->load(); }

  struct Handles;  // shared with the thread

 private:
  AudioThread() = default;
  Status request(AudioCommand command, ReplyReceiver<Status>& reply, const char* timeout_text);

  std::shared_ptr<BoundedChannel<AudioCommand>> commands_;
  std::shared_ptr<Handles> handles_;
  std::shared_ptr<CaptureShared> shared_;
  std::shared_ptr<std::atomic<uint64_t>> fingerprint_;
  std::shared_ptr<std::atomic<bool>> is_bluetooth_;
  std::shared_ptr<std::atomic<bool>> ended_;
  std::chrono::milliseconds reply_timeout_{5000};
  std::chrono::milliseconds join_limit_{2000};
  std::thread thread_;
};

// The dictation session's start with recovery: a start that fails as
// unresponsive drops the handle, creates a new thread and starts once more.
using AudioThreadFactory = std::function<Result<std::unique_ptr<AudioThread>>()>;
Status start_with_recovery(std::unique_ptr<AudioThread>& thread, bool streaming, const AudioThreadFactory& factory);

}  // namespace dovize::audio
