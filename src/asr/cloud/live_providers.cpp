#include "asr/cloud/live_providers.hpp"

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

void register_live_providers(CloudAsrRegistry& registry, LiveProviderOptions options) {
  if (!registry.find("soniox")) registry.add(std::make_shared<SonioxProvider>(options));
  if (!registry.find("openai_realtime")) registry.add(std::make_shared<OpenAiRealtimeProvider>(options));
}

}  // namespace dovize::asr::cloud
