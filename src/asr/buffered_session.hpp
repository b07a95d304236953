// A session of an on-device engine: holds all audio it is sent and, when asked
// for an event, recognises what it holds as one utterance.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "asr/streaming_session.hpp"

namespace dovize::asr {

class BufferedAsrSession : public StreamingAsrSession {
 public:
  Status send_audio(std::span<const int16_t> samples) override {
    samples_.insert(samples_.end(), samples.begin(), samples.end());
    return {};
  }
  Status finish() override { return {}; }
  Status close() override {
    samples_.clear();
    return {};
  }
  // No audio yields an empty text; a recognised text lets go of the audio, a
  // failure keeps it.
  Result<std::optional<AsrStreamEvent>> next_event(std::optional<std::chrono::milliseconds>) override {
    if (samples_.empty()) return std::optional(AsrStreamEvent::completed(""));
    DOVIZE_TRY_ASSIGN(std::string text, recognise(samples_));
    samples_.clear();
    return std::optional(AsrStreamEvent::completed(std::move(text)));
  }

 protected:
  // The text of `samples` (never empty).
  virtual Result<std::string> recognise(const std::vector<int16_t>& samples) = 0;

 private:
  std::vector<int16_t> samples_;
};

}  // namespace dovize::asr
