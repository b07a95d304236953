// State shared between the capture thread and the host's callback thread,
// and the two stream callbacks: the data callback (level metering, mono mix,
// resampling, batch buffer or 100 ms streaming chunks) and the error callback.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/app_hooks.hpp"
#include "core/channel.hpp"
#include "platform/audio_host.hpp"

namespace dovize::audio {

inline constexpr std::size_t kCaptureCapacity = 14'400'000;  // 5 minutes at 48 kHz
inline constexpr std::size_t kStreamChunk = 4'800;           // 100 ms at 48 kHz
inline constexpr std::size_t kLiveChannelSlots = 1000;

// One message of the live-audio channel: a 4,800-sample chunk while
// streaming, or the whole gain-normalised recording after Stop, which also
// carries the peak measured before the gain (so the recognition side can
// tell near-silent audio that the gain has raised).
struct CapturedAudio {
  std::vector<int16_t> samples;
  std::optional<int32_t> pre_gain_peak;  // batch recordings only
};

using LiveAudioChannel = BoundedChannel<CapturedAudio>;

struct CaptureShared {
  std::mutex buffer_mu;
  std::vector<int16_t> buffer;  // capture_buffer, guarded by buffer_mu
  std::atomic<bool> is_recording{false};
  std::atomic<bool> is_streaming{false};
  std::atomic<bool> volume_monitoring{false};
  std::atomic<bool> needs_rebind{false};
  std::atomic<std::shared_ptr<LiveAudioChannel>> live_sender;
  std::atomic<std::shared_ptr<AppHooks>> level_app;
  std::atomic<std::shared_ptr<const std::string>> level_device_id;
  AppHooksPtr app;  // the application hooks, or null while there are none
};

// One per stream; runs on the host's callback thread. Working vectors are
// kept between blocks, so steady-state blocks allocate nothing in batch mode.
class InputDataCallback {
 public:
  InputDataCallback(std::shared_ptr<CaptureShared> shared, uint32_t sample_rate, uint16_t channels);
  void operator()(const platform::SampleBlock& block);

 private:
  void meter(const platform::SampleBlock& block);
  void keep(const std::vector<int16_t>& mono);

  std::shared_ptr<CaptureShared> shared_;
  std::chrono::steady_clock::time_point last_level_;
  uint32_t rate_;
  float ratio_;
  uint16_t channels_;
  bool needs_resample_;
  std::vector<float> fbuf_, fmono_, fres_;
  std::vector<int16_t> imono_, out_;
};

void audio_stream_error_callback(CaptureShared& shared, const platform::StreamError& error);

}  // namespace dovize::audio
