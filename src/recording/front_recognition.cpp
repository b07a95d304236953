/*
 * Adapts the dictation session's recognition calls to the asr front and turns the front's results
 * into the session's own types. For a live take, open_streaming builds the request, the audio
 * buffer and the two ends of a stop, then returns a sender that keeps one end and a session task
 * that holds the other. The buffer and the tap are shared between them: samples reach the tap as
 * they are appended, and a copy of the whole buffer replaces its content at the stop and again
 * when the session ends. The batch call and the provider queries forward to the front.
 */
#include "recording/front_recognition.hpp"

#include "ai/correction/member_context.hpp"

#include "asr/front/batch.hpp"
#include "asr/front/routing.hpp"
#include "asr/front/streaming.hpp"

namespace dovize::recording {

namespace {

// The front's stop signal; the received audio is copied into the session's
// audio tap before the stop goes out, for the protected record and the
// processing timeout.
class FrontStopSender final : public StopSender {
 public:
  FrontStopSender(asr::StreamingStopSender slot, std::shared_ptr<asr::StreamingAudioBuffer> buffer,
                  config::Cell<Samples> tap)
      : slot_(std::move(slot)), buffer_(std::move(buffer)), tap_(std::move(tap)) {}
  // Once the stop is out the session may finish at any moment, so the copy has to come first. It
  // replaces what on_append gathered in the tap, so no samples are doubled.
  bool send(std::string text) override {
    tap_->set(buffer_->copy());
    return slot_.send(std::move(text));
  }

 private:
  asr::StreamingStopSender slot_;
  std::shared_ptr<asr::StreamingAudioBuffer> buffer_;
  config::Cell<Samples> tap_;
};

// The parameters are taken by value because the coroutine runs on after open_streaming has
// returned. The buffer is passed to the session as a copy of the pointer, since it is read once
// more afterwards.
Task<std::variant<StreamingResult, StreamingFailure>> run_live(std::shared_ptr<audio::LiveAudioChannel> chunks,
                                                               asr::StreamingAsrRequest request,
                                                               std::shared_ptr<asr::StreamingAudioBuffer> buffer,
                                                               asr::StreamingStopSignal stop, asr::FrontContext ctx,
                                                               config::Cell<Samples> tap) {
  auto r = co_await asr::cloud_streaming_session(std::move(chunks), std::move(request), buffer, std::move(stop),
                                                 std::move(ctx));
  // Runs before the result is looked at, so a failed session leaves its audio in the tap too.
  tap->set(buffer->copy());
  if (auto* f = std::get_if<asr::StreamingFailure>(&r)) co_return std::move(*f);
  auto& o = std::get<asr::StreamingOutcome>(r);
  StreamingResult out;
  out.text = std::move(o.text);
  out.trigger_source = std::move(o.trigger_source);
  out.samples = std::move(o.audio);
  out.final_wait_ms = o.final_wait_ms;
  out.extras.ai_duration_ms = o.model_time_ms;
  out.extras.text_pair = std::move(o.text_pair);
  out.extras.trace = std::move(o.trace_id);
  co_return out;
}

}  // namespace

FrontRecognition::FrontRecognition(std::shared_ptr<asr::FrontServices> front, std::shared_ptr<config::AppState> state)
    : front_(std::move(front)), state_(std::move(state)) {}

Task<Result<asr::BatchOutcome>> FrontRecognition::recognise_batch(BatchRequest request) {
  co_return co_await asr::transcribe_batch(std::move(request.settings), std::move(request.samples),
                                           std::move(request.trigger_source), front_->context());
}

SessionRecognition::StreamingStart FrontRecognition::open_streaming(std::shared_ptr<audio::LiveAudioChannel> chunks,
                                                                    config::AppConfig settings,
                                                                    std::optional<std::string> session_token,
                                                                    config::Cell<Samples> audio_tap) {
  // The member service corrects on its side with the context of this
  // recording's trigger (none when the member route does not apply).
  std::optional<nlohmann::ordered_json> correction;
  // Without a state there is no trigger to read and the correction stays empty; the request is
  // built either way.
  if (asr::cloud::needs_sign_in(settings.asr.provider) && state_) {
    if (auto context = ai::build_member_correction_context(settings, {}, state_->last_trigger_source->get()))
      correction = ai::member_correction_context_json(*context);
  }
  auto request = asr::build_streaming_request(settings, session_token, std::move(correction));
  auto buffer = std::make_shared<asr::StreamingAudioBuffer>();
  // The tap holds what was streamed so far while the recording runs, so that
  // a cancel in the middle keeps it for its undo.
  audio_tap->set({});
  // The hook holds its own handle to the tap, so it keeps working after this function returns. Two
  // appends of 160 samples leave 320 in the tap.
  buffer->on_append = [tap = audio_tap](std::span<const std::int16_t> s) {
    tap->with([&](Samples& t) { t.insert(t.end(), s.begin(), s.end()); });
  };
  auto [slot, signal] = asr::make_streaming_stop_signal();
  StreamingStart start;
  start.stop = std::make_shared<FrontStopSender>(std::move(slot), buffer, audio_tap);
  // The tap is moved only here, after the hook and the sender have taken their copies.
  start.session = run_live(std::move(chunks), std::move(request), buffer, std::move(signal), front_->context(),
                           std::move(audio_tap));
  return start;
}

bool FrontRecognition::provider_streams(const config::AppConfig& settings, const std::optional<std::string>& token) {
  return asr::provider_streams(settings, token);
}

std::pair<std::optional<std::string>, std::optional<std::string>> FrontRecognition::active_asr_model_name(
    const config::AppConfig& settings) {
  auto m = asr::active_asr_model_name(settings);
  return {m.provider, m.model};
}

// The pointers are tested from the outside in, so a missing state, model store or manager reads as
// not ready.
bool FrontRecognition::local_model_ready(const config::AppConfig& settings) {
  if (!state_ || !state_->local_models || !state_->local_models->manager) return false;
  return asr::find_local_model_dir(*state_->local_models->manager, config::local_model_id_for(settings)).has_value();
}

}  // namespace dovize::recording
