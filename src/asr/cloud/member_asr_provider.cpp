/*
 * Fits the member service into the common recogniser interface: a live request becomes an open
 * streaming session, while a recorded one is brought to 16 kHz bytes and run to its end as the
 * calling thread waits. Both roads refuse a missing or empty session token before any connection
 * is tried, and both pass hotwords and correction context through the same converters. The only
 * state is options_, which is copied into each connection or run.
 */
#include "asr/cloud/member_asr_provider.hpp"

#include "asr/cloud/live_providers.hpp"
#include "asr/cloud/live_pumps.hpp"
#include "asr/cloud/paced_replay.hpp"
#include "asr/front/routing.hpp"
#include "asr/local/sample_values.hpp"

namespace dovize::asr::cloud {

namespace {

constexpr const char* kSignIn = "Please sign in";

std::optional<std::string> text_at(const nlohmann::ordered_json& j, const char* key) {
  auto it = j.find(key);
  // A missing key and a value of another type both count as absent; an empty string is kept.
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<member::MemberCorrectionContext> member_context_from_front(
    const std::optional<nlohmann::ordered_json>& context) {
  if (!context || !context->is_object()) return std::nullopt;
  const auto& j = *context;
  member::MemberCorrectionContext c;
  auto enabled = j.find("enabled");
  // Correction stays on unless the context holds an explicit false: a missing or non-boolean
  // "enabled" reads as true.
  c.enabled = enabled == j.end() || !enabled->is_boolean() || enabled->get<bool>();
  // Takes the first string found under "voice_input_revision", then "revision", then falls back to
  // "1.4".
  c.voice_input_revision = text_at(j, "voice_input_revision").value_or(text_at(j, "revision").value_or("1.4"));
  c.organize_level = text_at(j, "organize_level");
  c.dictionary = text_at(j, "dictionary");
  c.personal_preference = text_at(j, "personal_preference");
  c.personal_memory = text_at(j, "personal_memory");
  c.skills = text_at(j, "skills");
  return c;
}

MemberAsrProvider::MemberAsrProvider(member::MemberAsrOptions options)
    : CloudAsrProvider("dovize_member"), options_(std::move(options)) {}

Task<Result<std::unique_ptr<StreamingAsrSession>>> MemberAsrProvider::connect(LiveConnectRequest r) {
  using Out = Result<std::unique_ptr<StreamingAsrSession>>;
  if (!r.session_token || r.session_token->empty()) co_return Out(err(kSignIn));
  auto connection = co_await member::member_asr_open_session(
      member::member_hotwords_from_list_text(r.hotwords), *r.session_token, r.language.value_or(""),
      member_context_from_front(r.correction_context), r.model_id.value_or(""), options_);
  if (!connection) co_return Out(std::move(connection).take_error());
  co_return Out(member::make_member_streaming_session(std::move(*connection)));
}

Result<std::string> MemberAsrProvider::recognise_recorded(const RecordedAudioRequest& r) {
  if (!r.session_token || r.session_token->empty()) return err(kSignIn);
  // Declared outside the if because samples is only a view: after resampling it points into this
  // vector, which must live until the bytes are made.
  std::vector<int16_t> at_16k;
  std::span<const int16_t> samples = r.samples;
  if (r.sample_rate != 16000) {
    at_16k = resample_pcm16(r.samples, r.sample_rate, 16000);
    samples = at_16k;
  }
  member::MemberRunInput input;
  auto bytes = pcm16_le_bytes(samples);
  input.audio.assign(bytes.begin(), bytes.end());
  input.hotwords = member::member_hotwords_from_list_text(r.hotwords);
  input.language = r.language.value_or("");
  input.model_id = r.model_id.value_or("");
  input.session_token = *r.session_token;
  input.correction = member_context_from_front(r.correction_context);
  // Count and rate both describe the 16 kHz audio, so the limit follows the real duration: 48000
  // samples recorded at 48 kHz become about 16000, one second either way.
  const auto limit = recorded_run_limit(samples.size(), 16000);
  auto task = recognisers_runtime().spawn(member::member_asr_run(std::move(input), options_));
  auto run =
      join_recorded<member::MemberTranscription>(std::move(task), limit, "Timed out waiting for recognition result");
  if (!run) return err(run.error());
  // The caller may pass no details; they are filled only after a successful run, so a failure
  // leaves them untouched.
  if (r.details) {
    r.details->recognition_ms = run->elapsed_ms;
    r.details->model_ms = run->model_ms;
    r.details->text_pair = run->correction;
  }
  return std::move(run->text);
}

Task<Result<uint64_t>> MemberAsrProvider::send_recorded_audio_paced(StreamingAsrSession& session,
                                                                    std::span<const int16_t> samples, uint32_t rate) {
  co_return co_await play_recording_paced(session, samples, rate, kMemberPump);
}

void register_member_asr_provider(CloudAsrRegistry& registry, member::MemberAsrOptions options) {
  // A second call changes nothing: the first entry keeps its options and the new ones are dropped.
  if (!registry.find("dovize_member")) registry.add(std::make_shared<MemberAsrProvider>(std::move(options)));
}

}  // namespace dovize::asr::cloud
