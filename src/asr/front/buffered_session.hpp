// A session of an on-device engine: holds all audio it is sent and, when asked
// for an event, recognises what it holds as one utterance on the blocking
// pool (the awaiting task is suspended meanwhile).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "asr/front/streaming_session.hpp"
#include "core/blocking_pool.hpp"

namespace dovize::asr {

class BufferedAsrSession : public StreamingAsrSession {
 public:
  Task<Status> send_audio(std::span<const int16_t> samples) override {
    samples_.insert(samples_.end(), samples.begin(), samples.end());
    co_return Status{};
  }
  Task<Status> finish() override { co_return Status{}; }
  Task<Status> close() override {
    samples_.clear();
    co_return Status{};
  }
  // No audio yields an empty text; a recognised text lets go of the audio, a
  // failure keeps it.
  Task<Result<std::optional<AsrStreamEvent>>> next_event(std::optional<std::chrono::milliseconds>) override {
    if (samples_.empty()) co_return std::optional(AsrStreamEvent::completed(""));
    // The session is not touched by anything else until this call ends (one
    // operation at a time), so the job may read the held audio in place.
    auto job = [this]() { return recognise(samples_); };
    Result<std::string> text = co_await run_blocking(std::move(job));
    if (!text) co_return err(std::move(text).error());
    samples_.clear();
    co_return std::optional(AsrStreamEvent::completed(std::move(*text)));
  }

 protected:
  // The text of `samples` (never empty); runs on a blocking-pool thread.
  virtual Result<std::string> recognise(const std::vector<int16_t>& samples) = 0;

 private:
  std::vector<int16_t> samples_;
};

}  // namespace dovize::asr
