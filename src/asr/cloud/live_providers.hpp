// The registry entries of the live cloud recognisers: each opens its
// vendor's streaming session for the recognition front.
#pragma once

#include "asr/cloud/elevenlabs_asr.hpp"
#include "asr/cloud/aliyun_fun_asr.hpp"
#include "asr/cloud/aliyun_qwen_asr.hpp"
#include "asr/cloud/aliyun_recorded.hpp"
#include "asr/cloud/openai_realtime_asr.hpp"
#include "asr/cloud/recorded_providers.hpp"
#include "asr/cloud/registry.hpp"
#include "asr/cloud/soniox_asr.hpp"
#include "asr/cloud/volcengine_asr.hpp"

namespace dovize::asr::cloud {

// What the entries open their sessions with (tests shrink the limits and
// pass their own trust anchors).
struct LiveProviderOptions {
  SonioxLimits soniox;
  ElevenLabsLimits elevenlabs;
  OpenAiRealtimeLimits openai;
  VolcengineLimits volcengine;
  // The Volcengine speech host: the Host header and the host of the
  // endpoint the entry opens.
  std::string volcengine_host = std::string(kVolcengineSpeechHost);
  QwenRealtimeLimits qwen;
  FunAsrLimits fun_asr;
  FunAsrVocabularyRoute fun_asr_vocabulary;
  AliyunRecordedOptions aliyun_recorded;            // its session opener: the two above by default
  std::chrono::milliseconds recorded_second{1000};  // one second of the recorded bodies' waits
  WsConnectOptions ws = default_ws_connect_options();
  // The HTTP side of the ElevenLabs entry (its batch model).
  RecordedProviderOptions recorded;
};

class SonioxProvider : public CloudAsrProvider {
 public:
  explicit SonioxProvider(LiveProviderOptions options = {});
  Task<Result<std::unique_ptr<StreamingAsrSession>>> connect(LiveConnectRequest request) override;
  // A finished recording through a fresh session at real-time pace, on the
  // recognisers' own runtime (the front calls it on its blocking pool).
  Result<std::string> recognise_recorded(const RecordedAudioRequest& request) override;
  Task<Result<uint64_t>> send_recorded_audio_paced(StreamingAsrSession& session, std::span<const int16_t> samples,
                                                   uint32_t sample_rate) override;

 private:
  LiveProviderOptions options_;
};

class OpenAiRealtimeProvider : public CloudAsrProvider {
 public:
  explicit OpenAiRealtimeProvider(LiveProviderOptions options = {});
  Task<Result<std::unique_ptr<StreamingAsrSession>>> connect(LiveConnectRequest request) override;
  // Runs the recorded path on the recognisers' own runtime and waits for it
  // (the front calls it on its blocking pool).
  Result<std::string> recognise_recorded(const RecordedAudioRequest& request) override;
  Task<Result<uint64_t>> send_recorded_audio_paced(StreamingAsrSession& session, std::span<const int16_t> samples,
                                                   uint32_t sample_rate) override;

 private:
  LiveProviderOptions options_;
};

// The whole ElevenLabs entry: live sessions, and finished recordings through
// the batch request ("scribe_v2") or played into a live session at real-time
// pace (every other model).
class ElevenLabsProvider : public ElevenLabsRecordedProvider {
 public:
  explicit ElevenLabsProvider(LiveProviderOptions options = {});
  Task<Result<std::unique_ptr<StreamingAsrSession>>> connect(LiveConnectRequest request) override;
  // Blocks (the front calls it on its blocking pool).
  Result<std::string> recognise_recorded(const RecordedAudioRequest& request) override;
  Task<Result<uint64_t>> send_recorded_audio_paced(StreamingAsrSession& session, std::span<const int16_t> samples,
                                                   uint32_t sample_rate) override;

 private:
  LiveProviderOptions live_;
};

// Volcengine: the endpoint is built from the entry's speech host and the
// request's streaming flag.
class VolcengineProvider : public CloudAsrProvider {
 public:
  explicit VolcengineProvider(LiveProviderOptions options = {});
  Task<Result<std::unique_ptr<StreamingAsrSession>>> connect(LiveConnectRequest request) override;
  // A finished recording sent through a fresh session as fast as it goes
  // (the front calls it on its blocking pool).
  Result<std::string> recognise_recorded(const RecordedAudioRequest& request) override;

 private:
  LiveProviderOptions options_;
};

// Where the blocking bodies for recorded audio (the member service's too)
// run their coroutines.
Runtime& recognisers_runtime();

// Adds the live entries whose keys have no entry yet ("soniox",
// "elevenlabs", "openai_realtime", "volcengine", "aliyun_qwen").
void register_live_providers(CloudAsrRegistry& registry, LiveProviderOptions options = {});

}  // namespace dovize::asr::cloud
