/*
 * Runs a finished recording through the on-device engine on a small thread pool and passes the
 * text or the error to the pipeline callback, together with the samples and the start time. A
 * provider that is not local ends in an error outcome through that same callback, so its audio
 * still reaches the code that keeps it. The streaming entry only collects the audio already queued
 * and returns it with a failure.
 */
#include "recording/local_recognition.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "asr/model_cache.hpp"
#include "asr/onnx_adapter.hpp"
#include "config/provider_lookup.hpp"
#include "recording/dictation.hpp"
#include "core/log.hpp"

namespace dovize::recording {

namespace {

bool is_local(const std::string& provider) { return provider == "local" || provider == "local_parakeet"; }

}  // namespace

// Two threads: at most two recognitions run at once, and a third waits in the pool's queue.
LocalRecognition::LocalRecognition(std::shared_ptr<config::AppState> state) : state_(std::move(state)), pool_(2) {}

// Waits for running recognitions, so none is left working on the pool while the members are
// destroyed.
LocalRecognition::~LocalRecognition() { pool_.join(); }

// The pair is provider and model. "local" gives a fixed model name, "local_parakeet" the
// configured model id, and any other provider comes back without a model.
std::pair<std::optional<std::string>, std::optional<std::string>> LocalRecognition::active_asr_model_name(
    const config::AppConfig& c) {
  const auto& p = c.asr.provider;
  if (p == "local") return {p, std::string("sensevoice")};
  if (p == "local_parakeet") return {p, config::local_model_id_for(c)};
  return {p, std::nullopt};
}

bool LocalRecognition::local_model_ready(const config::AppConfig& c) {
  // Each pointer is tested before the next is followed; a missing link means "not ready" and not
  // an error.
  if (!state_ || !state_->local_models || !state_->local_models->manager) return false;
  return asr::find_local_model_dir(*state_->local_models->manager, config::local_model_id_for(c)).has_value();
}

// An error status means the pipeline was not called. Once the pipeline has been given an outcome,
// even a failed one, the status is ok, so a caller must not report that failure again.
Task<Status> LocalRecognition::batch_asr_dispatch(BatchRequest request, PipelineFn pipeline) {
  // Taken at entry, so the time the pipeline measures from it includes waiting for a pool thread.
  const Instant started = std::chrono::steady_clock::now();
  const auto provider = request.settings.asr.provider;
  if (!is_local(provider)) {
    RecognitionOutcome failed{RecognitionOutcome::Kind::Error,
                              "Cloud transcription failed: Unsupported cloud ASR provider: " + provider};
    co_await pipeline(std::move(failed), ProviderExtras(), started, std::move(request.samples),
                      std::move(request.trigger_source));
    co_return Status{};
  }
  // The shared handle is copied into the job below, which keeps the engine alive until recognition
  // ends.
  auto engine = state_ && state_->local_models ? state_->local_models->engine : nullptr;
  if (!engine) co_return err("Local speech recognition is not available");
  const auto options = asr::local_asr_route(request.settings.language, config::local_model_id_for(request.settings));
  // Inference runs on the recogniser's own threads, never on the runtime's.
  auto recognise = [engine, options, &request]() -> Result<std::string> {
    auto session = asr::create_local_session(*engine, options);
    if (!session) return err(session.error());
    if (auto st = (*session)->send_audio(request.samples); !st) return err(st.error());
    // The session is closed before the event is examined, so an error event or a missing event
    // does not leave it open.
    auto ev = (*session)->next_event();
    (void)(*session)->close();
    if (!ev) return err(ev.error());
    // No event counts as empty text, not as a failure; the pipeline then takes its ending for
    // captures without words.
    if (!*ev) return std::string();
    if ((*ev)->kind == asr::AsrStreamEvent::Kind::Error) return err((*ev)->text);
    return std::move((*ev)->text);
  };
  // The job refers to request by reference. That holds because this coroutine is suspended here,
  // with request in its frame, until the job is done.
  auto done = co_await boost::asio::co_spawn(pool_.get_executor(), detail_run_value(recognise),
                                             boost::asio::use_awaitable);
  auto text = std::move(*done);
  // Must be computed before the samples are moved into the pipeline call.
  const double secs = static_cast<double>(request.samples.size()) / kSampleRate;
  if (!text) {
    RecognitionOutcome failed{RecognitionOutcome::Kind::Error, text.error()};
    co_await pipeline(std::move(failed), ProviderExtras(), started, std::move(request.samples),
                      std::move(request.trigger_source));
    co_return Status{};
  }
  log::info("[ASR] Local transcription took {:.2f}s for {:.2f}s audio",
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), secs);
  RecognitionOutcome final_text{RecognitionOutcome::Kind::Final, std::move(*text)};
  co_await pipeline(std::move(final_text), ProviderExtras(), started, std::move(request.samples),
                    std::move(request.trigger_source));
  co_return Status{};
}

Task<std::variant<StreamingResult, StreamingFailure>> LocalRecognition::cloud_streaming_session(
    std::shared_ptr<audio::LiveAudioChannel> chunks, StreamingAsrRequest request, config::Cell<Samples> audio_tap,
    StopReceiver) {
  Samples received;
  while (chunks) {
    // Does not wait for audio: the first status other than ok ends the loop, and without a channel
    // it never starts.
    auto got = chunks->try_receive();
    if (got.status != ChannelStatus::ok) break;
    received.insert(received.end(), got.value->samples.begin(), got.value->samples.end());
  }
  // The tap gets a copy first, because the next line moves the samples into the failure.
  audio_tap->set(received);
  co_return StreamingFailure{"Unsupported cloud ASR provider: " + request.provider, std::move(received)};
}

}  // namespace dovize::recording
