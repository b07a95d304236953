/*
 * Connects the registry's common recorded-audio call to the request functions of the single
 * services. Each provider holds its own options and, per call, obtains a client, picks the
 * settings its service needs and passes the samples on with the configured limits. The result or
 * error of the service function goes back to the caller unchanged. Nothing is written to the
 * providers during a call.
 */
#include "asr/cloud/recorded_providers.hpp"

#include "asr/cloud/elevenlabs_batch.hpp"
#include "asr/cloud/openai_audio_asr.hpp"
#include "asr/cloud/stepfun_asr.hpp"
#include "asr/front/routing.hpp"
#include "core/unicode.hpp"
#include "net/shared_clients.hpp"

namespace dovize::asr::cloud {

namespace {

// Runs anew for each recognition, so a client is not kept in the provider between calls.
net::HttpClient client_of(const RecordedProviderOptions& o) {
  return o.client ? o.client() : net::http_clients().shared_http_client();
}

// The static defaults live until the process ends, so the returned reference stays valid when the
// request has no config. Otherwise it refers to the caller's config, which must outlive the call.
const config::AppConfig& settings_of(const RecordedAudioRequest& r) {
  static const config::AppConfig kDefaults{};
  return r.config ? *r.config : kDefaults;
}

class MimoProvider final : public CloudAsrProvider {
 public:
  explicit MimoProvider(RecordedProviderOptions o) : CloudAsrProvider("mimo"), options_(std::move(o)) {}
  Result<std::string> recognise_recorded(const RecordedAudioRequest& r) override {
    return transcribe_mimo_batch(client_of(options_), r.samples, r.sample_rate, settings_of(r).asr.mimo, r.language,
                                 options_.limits);
  }

 private:
  RecordedProviderOptions options_;
};

class CustomProvider final : public CloudAsrProvider {
 public:
  explicit CustomProvider(RecordedProviderOptions o)
      : CloudAsrProvider(std::string(kCustomAsrRegistryKey)), options_(std::move(o)) {}
  Result<std::string> recognise_recorded(const RecordedAudioRequest& r) override {
    // One entry serves all user-defined recognisers, so the request itself must carry the chosen
    // one's configuration. This test must stay ahead of the dereference below.
    if (!r.custom) return err("Custom speech recognition provider not found. Please select it again.");
    return transcribe_custom_openai_asr(client_of(options_), r.samples, r.sample_rate, *r.custom, r.language,
                                        options_.limits);
  }

 private:
  RecordedProviderOptions options_;
};

class StepFunProvider final : public CloudAsrProvider {
 public:
  explicit StepFunProvider(RecordedProviderOptions o) : CloudAsrProvider("stepfun"), options_(std::move(o)) {}
  Result<std::string> recognise_recorded(const RecordedAudioRequest& r) override {
    return stepfun_transcribe(client_of(options_), r.language, r.samples, r.sample_rate, settings_of(r).asr.stepfun,
                              r.dictionary_terms, options_.limits);
  }

 private:
  RecordedProviderOptions options_;
};

}  // namespace

ElevenLabsRecordedProvider::ElevenLabsRecordedProvider(RecordedProviderOptions options)
    : CloudAsrProvider("elevenlabs"), options_(std::move(options)) {}

Result<std::string> ElevenLabsRecordedProvider::recognise_recorded(const RecordedAudioRequest& r) {
  const auto& section = settings_of(r).asr.elevenlabs;
  // The configured model is trimmed before the comparison, so surrounding blanks don't matter. The
  // qualified call runs the base version directly, which answers with the unsupported-provider
  // text.
  if (unicode::trim(section.model) != kElevenLabsBatchModel) return CloudAsrProvider::recognise_recorded(r);
  return elevenlabs_batch_transcribe(client_of(options_), r.language, r.samples, r.sample_rate, section,
                                     r.dictionary_terms, options_.limits);
}

// Each provider gets its own copy of the options, so they stay usable after this call returns.
// Calling it again on the same registry replaces the three entries.
void register_recorded_audio_providers(CloudAsrRegistry& registry, RecordedProviderOptions options) {
  registry.add(std::make_shared<MimoProvider>(options));
  registry.add(std::make_shared<CustomProvider>(options));
  registry.add(std::make_shared<StepFunProvider>(options));
}

}  // namespace dovize::asr::cloud
