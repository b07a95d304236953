// Recognition of a finished recording that was not streamed: on the device in
// one session (up to 60 s) or in 60-second chunks with at most three in
// flight, or by the configured cloud provider's body for recorded audio. The
// outcome (the text, or the failure with its kind and text) goes back to the
// dictation session, which decides what follows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "asr/cloud/registry.hpp"
#include "asr/front/batch_outcome.hpp"
#include "asr/front/front_context.hpp"
#include "config/app_config.hpp"

namespace dovize::asr {

inline constexpr uint32_t kRecordingRate = 48000;

// Recognises `samples` (48 kHz mono): the text, or the failure with the
// recording. An error comes back only when recognition fails to start (no
// hooks; the local session cannot be created or fed; a blank Alibaba Cloud
// key; a custom recogniser not found; rejected Volcengine credentials); the
// caller logs it and returns the interface to idle.
Task<Result<BatchOutcome>> transcribe_batch(config::AppConfig snapshot, std::vector<int16_t> samples,
                                            std::string trigger_source, FrontContext ctx);

// One chunk of a chunked local recognition: (index, text) or the error.
Task<Result<std::pair<size_t, std::string>>> transcribe_local_chunked(config::AppConfig settings, FrontContext ctx,
                                                                      size_t index, std::vector<int16_t> chunk);

// Which road the batch transcription takes for the settings' provider.
enum class BatchRoad { local, cloud, missing_credentials };
BatchRoad batch_road(const config::AppConfig& settings, const std::optional<std::string>& session_token);

// The body for recorded audio of `request.provider` through the registry
// (also the history's retry and the speed test's one-call path); blocking
// work runs on the context's pool. Fails with "Unsupported cloud ASR
// provider: {id}" when nothing is registered for it.
Task<Result<std::string>> recognise_recorded(const cloud::RecordedAudioRequest& request, FrontContext ctx);

}  // namespace dovize::asr
