// Finished recordings through a live session: Soniox plays the recording into
// a fresh session at real-time pace with its messages pumped in between;
// Volcengine sends it as fast as the connection takes it. Both finish the
// session and wait for its final text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "asr/cloud/soniox_asr.hpp"
#include "asr/cloud/volcengine_asr.hpp"
#include "asr/front/streaming_session.hpp"
#include "config/asr_sections.hpp"

namespace dovize::asr::cloud {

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

// The Volcengine wait for a recording's final text: the larger of 30 s and
// one and a half times the audio's length, in whole seconds rounded up.
uint64_t volcengine_recorded_wait_secs(size_t samples_16k);

struct VolcengineRecordedOptions {
  VolcengineLimits limits;
  WsConnectOptions ws = default_ws_connect_options();
  // The speech host: the Host header and the host of the endpoint.
  std::string speech_host = std::string(kVolcengineSpeechHost);
  // The length of one second of the final-text wait; tests shrink it.
  std::chrono::milliseconds second{1000};
};

// A finished 48 kHz recording through a Volcengine session: the dictionary's
// terms as hotwords, resampled to 16 kHz, sent in 500 ms chunks
// without pacing, finished, the final text awaited. The configured `model`
// "bigmodel_nostream" (exactly) selects the no-stream endpoint; any other
// the asynchronous one.
Task<Result<std::string>> transcribe_volcengine_batch(std::vector<int16_t> samples_48k,
                                                      VolcengineCredentials credentials, std::string model,
                                                      std::vector<std::string> terms,
                                                      VolcengineRecordedOptions options = {});

}  // namespace dovize::asr::cloud
