/*
 * Turns a vendor-neutral request into the arguments of one vendor's client, for Soniox,
 * ElevenLabs, OpenAI Realtime and Volcengine, and enters these recognisers in the registry
 * together with Aliyun's. A live dictation goes through connect, which copies the request's fields
 * and hands back the session the client opened. A finished recording goes through
 * recognise_recorded, which blocks: it copies the samples, derives a time limit from their number,
 * spawns the client's coroutine on the shared recognisers_runtime and waits in join_recorded.
 * ElevenLabs' batch model leaves this path and goes to the base class.
 */
#include "asr/cloud/live_providers.hpp"

#include "asr/cloud/live_pumps.hpp"
#include "asr/cloud/elevenlabs_batch.hpp"
#include "asr/cloud/aliyun_provider.hpp"
#include "asr/cloud/paced_replay.hpp"
#include "asr/front/routing.hpp"
#include "core/unicode.hpp"
#include "asr/cloud/session_recorded.hpp"

namespace dovize::asr::cloud {

// The name given to the base is the one register_live_providers looks for before it adds this
// entry, so the two strings have to stay equal. The same holds for the OpenAI Realtime and
// Volcengine constructors.
SonioxProvider::SonioxProvider(LiveProviderOptions options)
    : CloudAsrProvider("soniox"), options_(std::move(options)) {}

// The request is taken by value, so it lives in the coroutine frame until the client has answered,
// whatever the caller does with its own copy.
Task<Result<std::unique_ptr<StreamingAsrSession>>> SonioxProvider::connect(LiveConnectRequest r) {
  SonioxConnectArgs args;
  args.language = r.language;
  args.api_key = r.api_key;
  args.endpoint = r.endpoint;
  args.model = r.model;
  // With for_test set the session opens without the request's terms, and args.terms keeps its
  // default.
  if (!r.for_test) args.terms = r.terms;
  auto session = co_await soniox_connect(std::move(args), options_.soniox, options_.ws);
  co_return session;
}

// The base is initialised before live_, so options.recorded is read while options is still whole;
// only then is the rest moved away.
ElevenLabsProvider::ElevenLabsProvider(LiveProviderOptions options)
    : ElevenLabsRecordedProvider(options.recorded), live_(std::move(options)) {}

Task<Result<std::unique_ptr<StreamingAsrSession>>> ElevenLabsProvider::connect(LiveConnectRequest r) {
  ElevenLabsConnectArgs args;
  args.language = r.language;
  args.api_key = r.api_key;
  args.endpoint = r.endpoint;
  args.model = r.model;
  // The terms pass through select_keyterms instead of going out as they are. recognise_recorded
  // makes the same call with the same flag, so live and recorded sessions choose their terms by
  // one rule.
  args.keyterms = select_keyterms(r.terms, false);
  auto session = co_await elevenlabs_realtime_connect(std::move(args), live_.elevenlabs, live_.ws);
  co_return session;
}

Result<std::string> ElevenLabsProvider::recognise_recorded(const RecordedAudioRequest& r) {
  // Static because section below is a reference into it when the request brings no configuration.
  static const config::AppConfig kDefaults{};
  const auto& section = (r.config ? *r.config : kDefaults).asr.elevenlabs;
  // Trimming serves the comparison only: " scribe_v2 " with stray spaces still takes the batch
  // request, while any other model name goes on untrimmed to the realtime client.
  if (unicode::trim(section.model) == kElevenLabsBatchModel) return ElevenLabsRecordedProvider::recognise_recorded(r);
  ElevenLabsConnectArgs args;
  args.language = r.language;
  args.api_key = section.api_key.value_or("");
  args.endpoint = section.endpoint.value_or("");
  args.model = section.model;
  args.keyterms = select_keyterms(r.dictionary_terms, false);
  std::vector<int16_t> samples(r.samples.begin(), r.samples.end());
  // The limit has to be worked out before the spawn, because the move there empties samples. The
  // vector is the task's own copy, so the task does not read the request's buffer from the other
  // runtime.
  const auto limit = recorded_run_limit(samples.size(), r.sample_rate);
  auto task = recognisers_runtime().spawn(
      elevenlabs_transcribe_recorded(std::move(args), std::move(samples), r.sample_rate, live_.elevenlabs, live_.ws));
  return join_recorded<std::string>(std::move(task), limit, "ElevenLabs ASR timed out");
}

// The session and the samples are borrowed, not copied: the caller keeps both alive until the task
// has finished. The pump supplies the failure texts that name this vendor.
Task<Result<uint64_t>> ElevenLabsProvider::send_recorded_audio_paced(StreamingAsrSession& session,
                                                                     std::span<const int16_t> samples, uint32_t rate) {
  co_return co_await play_recording_paced(session, samples, rate, kElevenLabsPump);
}

OpenAiRealtimeProvider::OpenAiRealtimeProvider(LiveProviderOptions options)
    : CloudAsrProvider("openai_realtime"), options_(std::move(options)) {}

Task<Result<std::unique_ptr<StreamingAsrSession>>> OpenAiRealtimeProvider::connect(LiveConnectRequest r) {
  // The request's terms are not passed to this client, neither here nor in recognise_recorded.
  OpenAiRealtimeConnectArgs args;
  args.language = r.language;
  args.api_key = r.api_key;
  args.endpoint = r.endpoint;
  args.model = r.model;
  auto session = co_await openai_realtime_connect(std::move(args), options_.openai, options_.ws);
  co_return session;
}

VolcengineProvider::VolcengineProvider(LiveProviderOptions options)
    : CloudAsrProvider("volcengine"), options_(std::move(options)) {}

Task<Result<std::unique_ptr<StreamingAsrSession>>> VolcengineProvider::connect(LiveConnectRequest r) {
  // The credentials are optional in the request, so they are checked before the dereference below
  // and before a connection is tried.
  if (!r.volcengine) co_return err("Please configure Volcengine API Key or App ID + Access Token");
  VolcengineConnectArgs args;
  args.credentials = *r.volcengine;
  args.hotwords = r.hotwords;
  args.streaming = r.volcengine_streaming;
  args.speech_host = options_.volcengine_host;
  args.endpoint = volcengine_endpoint(options_.volcengine_host, r.volcengine_streaming);
  auto session = co_await volcengine_connect(std::move(args), options_.volcengine, options_.ws);
  co_return session;
}

Result<std::string> VolcengineProvider::recognise_recorded(const RecordedAudioRequest& r) {
  if (!r.volcengine) return err("Please configure Volcengine API Key or App ID + Access Token");
  VolcengineRecordedOptions o;
  o.limits = options_.volcengine;
  o.ws = options_.ws;
  o.speech_host = options_.volcengine_host;
  o.second = options_.recorded_second;
  // Without a configuration the model is the one a default-constructed Volcengine section holds.
  const std::string model = r.config ? r.config->asr.volcengine.model : config::VolcengineAsrConfig{}.model;
  // The body assumes 48 kHz; a recording at another rate is brought there.
  std::vector<int16_t> samples = r.sample_rate == 48000 ? std::vector<int16_t>(r.samples.begin(), r.samples.end())
                                                        : resample_pcm16(r.samples, r.sample_rate, 48000);
  // Counted on the resampled audio, so the rate given has to be 48000 and not r.sample_rate. One
  // second recorded at 16 kHz is 16000 samples and becomes about 48000; paired with the old rate
  // it would count as three seconds.
  const auto limit = recorded_run_limit(samples.size(), 48000);
  auto task = recognisers_runtime().spawn(
      transcribe_volcengine_batch(std::move(samples), *r.volcengine, model, r.dictionary_terms, o));
  return join_recorded<std::string>(std::move(task), limit, "Volcengine transcription timed out");
}

Runtime& recognisers_runtime() {
  // Built on the first call and shared by the recorded paths from then on; the language makes that
  // first construction safe when several threads arrive at once.
  static Runtime rt(2);
  return rt;
}

Result<std::string> SonioxProvider::recognise_recorded(const RecordedAudioRequest& r) {
  SonioxRecordedArgs args;
  // The whole section is copied, so the key, endpoint and model are read by the client and not
  // picked out here. Without a configuration the section keeps its defaults.
  if (r.config) args.section = r.config->asr.soniox;
  args.language = r.language;
  args.terms = r.dictionary_terms;
  std::vector<int16_t> samples(r.samples.begin(), r.samples.end());
  const auto limit = recorded_run_limit(samples.size(), r.sample_rate);
  auto task = recognisers_runtime().spawn(transcribe_soniox_paced(
      std::move(samples), r.sample_rate, std::move(args), options_.soniox, options_.ws, options_.recorded_second));
  return join_recorded<std::string>(std::move(task), limit, "Soniox ASR timed out");
}

Task<Result<uint64_t>> SonioxProvider::send_recorded_audio_paced(StreamingAsrSession& session,
                                                                 std::span<const int16_t> samples, uint32_t rate) {
  co_return co_await play_recording_paced(session, samples, rate, kSonioxPump);
}

Result<std::string> OpenAiRealtimeProvider::recognise_recorded(const RecordedAudioRequest& r) {
  OpenAiRealtimeConnectArgs args;
  args.language = r.language;
  // Without a configuration the key, endpoint and model stay as the argument struct sets them, and
  // the run still starts.
  if (r.config) {
    const auto& section = r.config->asr.openai_realtime;
    args.api_key = section.api_key.value_or("");
    args.endpoint = section.endpoint.value_or("");
    args.model = section.model;
  }
  std::vector<int16_t> samples(r.samples.begin(), r.samples.end());
  const auto limit = recorded_run_limit(samples.size(), r.sample_rate);
  auto task = recognisers_runtime().spawn(openai_realtime_transcribe_recorded(
      std::move(args), std::move(samples), r.sample_rate, options_.openai, options_.ws));
  return join_recorded<std::string>(std::move(task), limit, "OpenAI Realtime ASR timed out");
}

Task<Result<uint64_t>> OpenAiRealtimeProvider::send_recorded_audio_paced(StreamingAsrSession& session,
                                                                         std::span<const int16_t> samples,
                                                                         uint32_t rate) {
  co_return co_await play_recording_paced(session, samples, rate, kOpenAiRealtimePump);
}

void register_live_providers(CloudAsrRegistry& registry, LiveProviderOptions options) {
  // An entry already registered under a key is kept, so a caller can put its own in first. The
  // options are copied into the entries and not moved, since the lines below still need them.
  if (!registry.find("soniox")) registry.add(std::make_shared<SonioxProvider>(options));
  if (!registry.find("elevenlabs")) registry.add(std::make_shared<ElevenLabsProvider>(options));
  if (!registry.find("openai_realtime")) registry.add(std::make_shared<OpenAiRealtimeProvider>(options));
  if (!registry.find("volcengine")) registry.add(std::make_shared<VolcengineProvider>(options));
  if (!registry.find("aliyun_qwen")) registry.add(std::make_shared<AliyunProvider>(options));
}

}  // namespace dovize::asr::cloud
