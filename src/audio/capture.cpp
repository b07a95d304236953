/*
 * Turns each block from the audio host into 48 kHz mono 16-bit samples and reacts to stream
 * errors. A block first passes the level meter, then, while recording is on, the channel mix, the
 * rate conversion and the 16-bit conversion, before it reaches the buffer in `CaptureShared`. That
 * buffer either grows as one batch recording or is cut into chunks for the live channel. The error
 * callback works through the same shared flags: clearing `is_recording` makes the data callback
 * ignore later blocks, while samples already buffered stay there.
 */
#include "audio/capture.hpp"

#include "audio/mixing.hpp"
#include "core/log.hpp"

namespace dovize::audio {

using platform::SampleBlock;
using platform::SampleFormat;

// `ratio_` is the number of input samples per output sample: 96,000 Hz gives 2.0 and 24,000 Hz
// gives 0.5. A channel count of 0 is taken as 1, so the mixing steps never see zero channels.
InputDataCallback::InputDataCallback(std::shared_ptr<CaptureShared> shared, uint32_t sample_rate, uint16_t channels)
    : shared_(std::move(shared)),
      last_level_(std::chrono::steady_clock::now()),
      rate_(sample_rate),
      ratio_(static_cast<float>(sample_rate) / 48000.0f),
      channels_(channels == 0 ? 1 : channels),
      needs_resample_(sample_rate != kTargetRate) {
  // Room for a 100 ms block so the first blocks do not grow the vectors.
  std::size_t room = static_cast<std::size_t>(rate_) / 10 * channels_ + 64;
  fbuf_.reserve(room);
  fmono_.reserve(room);
  fres_.reserve(kTargetRate / 10 + 64);
  imono_.reserve(room);
  out_.reserve(kTargetRate / 10 + 64);
}

// Runs on the callback thread and reports at most one level per 50 ms; blocks that come sooner are
// left out of the level, not added to the next one.
void InputDataCallback::meter(const SampleBlock& b) {
  auto now = std::chrono::steady_clock::now();
  if (now - last_level_ < std::chrono::milliseconds(50)) return;
  last_level_ = now;
  // Stamped when the throttle let the block through, so that the stamps keep
  // its spacing however long the level takes or the thread waits after it.
  const auto ts =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // `fbuf_` is scratch space that the U16 branch of `operator()` fills again, so the level must be
  // finished before the mix begins.
  fbuf_.clear();
  for (std::size_t i = 0; i < b.count; ++i) {
    float x = b.format == SampleFormat::I16   ? i16_to_float(b.i16[i])
              : b.format == SampleFormat::U16 ? u16_to_float(b.u16[i])
                                              : b.f32[i];
    fbuf_.push_back(x);
  }
  float level = block_level(fbuf_, channels_);
  // The loaded pointer is a copy of the shared pointer, so the hooks stay alive through `emit`
  // even if another thread clears `level_app` meanwhile.
  auto app = shared_->level_app.load();
  if (!app) return;
  auto device = shared_->level_device_id.load();
  nlohmann::ordered_json payload;
  payload["device_id"] = device ? *device : std::string();
  payload["rms_level"] = level;
  // A system clock set before 1970 gives a negative count, which would become a huge value once
  // unsigned.
  payload["timestamp"] = ts < 0 ? 0 : static_cast<uint64_t>(ts);
  (void)app->emit("real-time-volume", payload);
}

// Metering comes before the recording check, so the level display also works while nothing is
// recorded.
void InputDataCallback::operator()(const SampleBlock& b) {
  if (shared_->volume_monitoring.load()) meter(b);
  if (!shared_->is_recording.load()) return;

  // Mono.
  const bool float_path = b.format != SampleFormat::I16;
  // 16-bit input is mixed as integers; at 48 kHz it reaches the buffer without a trip through
  // float.
  if (!float_path) {
    detect_channel_mode(std::span<const int16_t>(b.i16, b.count), channels_, rate_, imono_);
  } else {
    std::span<const float> in;
    if (b.format == SampleFormat::U16) {
      fbuf_.clear();
      for (std::size_t i = 0; i < b.count; ++i) fbuf_.push_back(u16_to_float(b.u16[i]));
      in = fbuf_;
    } else {
      in = std::span<const float>(b.f32, b.count);
    }
    detect_channel_mode(in, channels_, rate_, fmono_);
  }
  // Rate.
  const std::vector<int16_t>* mono = &imono_;
  if (needs_resample_) {
    if (!float_path) {
      fmono_.clear();
      for (int16_t s : imono_) fmono_.push_back(i16_to_float(s));
    }
    // No position is carried from one block to the next. At 96 kHz a mono block of 960 samples
    // becomes 480.
    resample_linear(fmono_, ratio_, fres_);
    out_.clear();
    for (float x : fres_) out_.push_back(float_to_i16(x));
    mono = &out_;
  } else if (float_path) {
    out_.clear();
    for (float x : fmono_) out_.push_back(float_to_i16(x));
    mono = &out_;
  }
  keep(*mono);
}

// The lock covers the append, the cutting and the erase, so no other holder of `buffer_mu` sees a
// half-consumed buffer.
void InputDataCallback::keep(const std::vector<int16_t>& mono) {
  std::lock_guard lock(shared_->buffer_mu);
  auto& buf = shared_->buffer;
  if (shared_->is_streaming.load()) {
    buf.insert(buf.end(), mono.begin(), mono.end());
    std::size_t pos = 0;
    // With 4,700 samples left from earlier blocks and 480 new ones, 5,180 are held: one chunk of
    // 4,800 goes out and 380 wait for the next block.
    while (buf.size() - pos >= kStreamChunk) {
      std::vector<int16_t> chunk(buf.begin() + static_cast<std::ptrdiff_t>(pos),
                                 buf.begin() + static_cast<std::ptrdiff_t>(pos + kStreamChunk));
      pos += kStreamChunk;
      auto sender = shared_->live_sender.load();
      // A missing sender counts as a closed channel. `pos` has already moved on, so a chunk that
      // can't be sent is dropped and not retried, and the buffer can't pile up.
      ChannelStatus st =
          sender ? sender->try_send(CapturedAudio{std::move(chunk), std::nullopt}) : ChannelStatus::closed;
      if (st != ChannelStatus::ok) log::warn("[Audio] Streaming channel full, dropping chunk: {}", to_string(st));
    }
    // Erasing once after the loop shifts the remaining samples a single time, however many chunks
    // were cut.
    if (pos) buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(pos));
    return;
  }
  // A block is kept whole or dropped whole, and the buffer stays below the capacity: a block that
  // would bring it to exactly 14,400,000 samples is refused.
  if (buf.size() + mono.size() < kCaptureCapacity) {
    buf.insert(buf.end(), mono.begin(), mono.end());
  } else {
    log::warn("[Audio] Buffer full (5 min limit), dropping samples");
  }
}

// Each kind except an underrun marks the stream for rebinding and ends buffering. They differ in
// whether the application gets an event, a stop request or both.
void audio_stream_error_callback(CaptureShared& shared, const platform::StreamError& e) {
  log::error("[AudioThread] Audio stream error: {}", e.text);
  switch (e.kind) {
    case platform::StreamErrorKind::device_not_available:
      log::warn("[AudioThread] Device disconnected, triggering stop recording to save audio");
      shared.needs_rebind.store(true);
      shared.is_recording.store(false);
      if (shared.app) {
        (void)shared.app->emit("audio-device-disconnected", nullptr);
        shared.app->request_stop_recording_system();
      }
      break;
    case platform::StreamErrorKind::stream_invalidated:
      log::warn("[AudioThread] Stream invalidated, marking for rebuild");
      shared.needs_rebind.store(true);
      shared.is_recording.store(false);
      if (shared.app) shared.app->request_stop_recording_system();
      break;
    case platform::StreamErrorKind::buffer_underrun:
      log::warn("[AudioThread] Buffer underrun detected");
      break;
    case platform::StreamErrorKind::backend:
      log::error("[AudioThread] Backend error: {}", e.text);
      shared.needs_rebind.store(true);
      shared.is_recording.store(false);
      if (shared.app) (void)shared.app->emit("audio-stream-error", e.text);
      break;
  }
}

}  // namespace dovize::audio
