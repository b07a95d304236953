#include "asr/cloud/live_providers.hpp"

#include "asr/cloud/paced_replay.hpp"

namespace dovize::asr::cloud {

SonioxProvider::SonioxProvider(LiveProviderOptions options)
    : CloudAsrProvider("soniox"), options_(std::move(options)) {}

Task<Result<std::unique_ptr<StreamingAsrSession>>> SonioxProvider::connect(LiveConnectRequest r) {
  SonioxConnectArgs args;
  args.language = r.language;
  args.api_key = r.api_key;
  args.endpoint = r.endpoint;
  args.model = r.model;
  if (!r.for_test) args.terms = r.terms;
  auto session = co_await soniox_connect(std::move(args), options_.soniox, options_.ws);
  co_return session;
}

OpenAiRealtimeProvider::OpenAiRealtimeProvider(LiveProviderOptions options)
    : CloudAsrProvider("openai_realtime"), options_(std::move(options)) {}

Task<Result<std::unique_ptr<StreamingAsrSession>>> OpenAiRealtimeProvider::connect(LiveConnectRequest r) {
  OpenAiRealtimeConnectArgs args;
  args.language = r.language;
  args.api_key = r.api_key;
  args.endpoint = r.endpoint;
  args.model = r.model;
  auto session = co_await openai_realtime_connect(std::move(args), options_.openai, options_.ws);
  co_return session;
}

namespace {

// Where the blocking bodies run their coroutines.
Runtime& recognisers_runtime() {
  static Runtime rt(2);
  return rt;
}

}  // namespace

Result<std::string> OpenAiRealtimeProvider::recognise_recorded(const RecordedAudioRequest& r) {
  OpenAiRealtimeConnectArgs args;
  args.language = r.language;
  if (r.config) {
    const auto& section = r.config->asr.openai_realtime;
    args.api_key = section.api_key.value_or("");
    args.endpoint = section.endpoint.value_or("");
    args.model = section.model;
  }
  std::vector<int16_t> samples(r.samples.begin(), r.samples.end());
  auto task = recognisers_runtime().spawn(
      openai_realtime_transcribe_recorded(std::move(args), std::move(samples), r.sample_rate, options_.openai, options_.ws));
  auto outcome = task.join(std::chrono::hours(24));
  if (!outcome) return err("OpenAI Realtime ASR timed out");
  if (!outcome->ok()) return err(outcome->error());
  return std::move(**outcome);
}

Task<Result<uint64_t>> OpenAiRealtimeProvider::send_recorded_audio_paced(StreamingAsrSession& session,
                                                                         std::span<const int16_t> samples,
                                                                         uint32_t rate) {
  co_return co_await play_recording_paced(session, samples, rate, PumpKind::openai_realtime);
}

void register_live_providers(CloudAsrRegistry& registry, LiveProviderOptions options) {
  if (!registry.find("soniox")) registry.add(std::make_shared<SonioxProvider>(options));
  if (!registry.find("openai_realtime")) registry.add(std::make_shared<OpenAiRealtimeProvider>(options));
}

}  // namespace dovize::asr::cloud
