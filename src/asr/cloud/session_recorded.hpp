// Finished recordings through a live session: the recording is played into
// a fresh session at real-time pace with its messages pumped in between,
// finished, and its final text awaited within 30 seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "asr/cloud/soniox_asr.hpp"
#include "asr/routing.hpp"
#include "asr/streaming_session.hpp"
#include "config/asr_sections.hpp"

namespace dovize::asr::cloud {

// The texts of one provider's wait for the final text. `read_failed` holds
// "{}" for the read failure's text; empty passes the failure on unchanged.
struct PacedRecordingTexts {
  std::string label;  // "[SonioxASR]"
  std::string provider_error;
  std::string read_failed;
  std::string timed_out;
};

// Plays `samples` (at `rate`) into the open `session`, finishes it and waits
// for its final text; the session is closed before returning once finished.
Task<Result<std::string>> transcribe_through_session(std::unique_ptr<StreamingAsrSession> session,
                                                     std::span<const int16_t> samples, uint32_t rate, PumpKind kind,
                                                     const PacedRecordingTexts& texts,
                                                     std::chrono::milliseconds second = std::chrono::seconds(1));

struct SonioxRecordedArgs {
  config::SonioxAsrConfig section;
  std::optional<std::string> language;
  std::vector<std::string> terms;
};

// A finished Soniox recording: resampled to 16 kHz once, then 200 ms chunks
// at real-time pace.
Task<Result<std::string>> transcribe_soniox_paced(std::vector<int16_t> samples, uint32_t rate, SonioxRecordedArgs args,
                                                  SonioxLimits limits, WsConnectOptions options,
                                                  std::chrono::milliseconds second = std::chrono::seconds(1));

}  // namespace dovize::asr::cloud
