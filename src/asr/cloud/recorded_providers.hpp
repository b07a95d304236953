// The registry entries of the cloud recognisers that take a finished
// recording in one request: Xiaomi MiMo, the user's OpenAI-compatible
// recognisers and StepFun; and the batch part of the ElevenLabs entry.
#pragma once

#include <functional>
#include <memory>

#include "asr/cloud/batch_limits.hpp"
#include "asr/cloud/registry.hpp"
#include "net/http_client.hpp"

namespace dovize::asr::cloud {

struct RecordedProviderOptions {
  // The HTTP client of each call; default: the process's shared client,
  // taken at the moment of the call.
  std::function<net::HttpClient()> client;
  BatchAsrLimits limits;
};

// The batch part of the ElevenLabs entry: a finished recording goes to the
// batch request when the configured model is "scribe_v2"; other models are
// unsupported here (the whole entry, ElevenLabsProvider of live_providers,
// plays them into a live session).
class ElevenLabsRecordedProvider : public CloudAsrProvider {
 public:
  explicit ElevenLabsRecordedProvider(RecordedProviderOptions options = {});
  Result<std::string> recognise_recorded(const RecordedAudioRequest& request) override;

 protected:
  RecordedProviderOptions options_;
};

// Adds the entries "mimo", "custom_asr" and "stepfun" ("elevenlabs" comes
// with the live entries).
void register_recorded_audio_providers(CloudAsrRegistry& registry, RecordedProviderOptions options = {});

}  // namespace dovize::asr::cloud
