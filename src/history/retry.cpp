/*
 * Runs recognition again on the stored WAV of one record and writes the new text, or the failure,
 * back into that record. retry_transcription_run finds the record, loads its audio, copies the
 * settings and token, plans a route, and then awaits either the local engine or a cloud
 * recogniser. Both return the same variant, so everything after recognition is shared: optional
 * client correction, text finishing, the record update and the event. Failures of planning or
 * recognition go through failure_path, which treats a record that already succeeded differently.
 * The command at the end spawns this coroutine on the front's runtime and waits for it.
 */
#include "history/retry.hpp"

#include <variant>

#include "ai/correction/correction.hpp"
#include "ai/correction/member_context.hpp"
#include "asr/front/batch.hpp"
#include "asr/front/front_services.hpp"
#include "asr/cloud/credentials.hpp"
#include "asr/front/routing.hpp"
#include "audio/audio_utils.hpp"
#include "config/correction_settings.hpp"
#include "config/provider_lookup.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/unicode.hpp"
#include "history/commands.hpp"
#include "history/kept_takes.hpp"
#include "history/recognition_failure.hpp"
#include "history/store.hpp"
#include "history/text_finish.hpp"
#include "history/writers.hpp"
#include "input/text_rules.hpp"

namespace dovize::history {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kScope = "retry_voice_input";
// Stored both as the record's text and as its error message when nothing is left after finishing.
constexpr std::string_view kNoText = "No text generated. You can retry.";
// The rate the local engine is fed, and the one local_retry_limit_seconds counts in.
constexpr std::uint32_t kRate = 48000;

// What either recogniser hands on. The local engine fills in the text alone; the optional fields
// come from a cloud recogniser's details. In server_texts the first string is kept as the original
// text and the second as the corrected one.
struct AsrOutcome {
  std::string text;
  std::optional<std::uint64_t> asr_time_ms;
  std::optional<std::uint64_t> server_correction_time_ms;
  std::optional<std::pair<std::string, std::string>> server_texts;
};

using Recognised = std::variant<RecognitionFailure, AsrOutcome>;

std::string flag(bool v) { return v ? "true" : "false"; }

std::vector<std::int16_t> at_rate(const std::vector<std::int16_t>& samples, std::uint32_t from, std::uint32_t to) {
  if (from == to) return samples;
  return asr::resample_pcm16(samples, from, to);
}

// The local engine: one session, all samples at once, one final result
// awaited within the limit.
Task<Recognised> recognise_local(const RetryEnvironment& env, const asr::LocalModelOptions& route,
                                 const std::vector<std::int16_t>& samples, std::uint32_t rate) {
  // Resampled before the limit is worked out, because the limit takes a count of samples at 48
  // kHz. With the count at another rate the wait would come out too short or too long.
  std::vector<std::int16_t> audio = at_rate(samples, rate, kRate);
  const std::uint32_t limit = local_retry_limit_seconds(audio.size());
  auto opened = co_await asr::box_asr_future(env.front, route);
  if (!opened.ok()) co_return provider_failure("Failed to start ASR: " + opened.error());
  std::unique_ptr<asr::AsyncSession> session = std::move(*opened);
  const auto close_limit = env.front.timings.seconds(env.front.timings.close_seconds);
  // Stands unless a branch below replaces it: it is the result when next_event succeeds but brings
  // no event, or one that is neither Completed nor Error.
  Recognised result = provider_failure("Unexpected ASR result");
  auto sent = co_await session->send_audio(std::move(audio), std::nullopt);
  // Stops only on an outcome that is present and failed; an empty optional goes on to finish, and
  // the same holds for finish below. For next_event an empty optional means that the limit passed.
  if (sent && !sent->ok()) {
    result = provider_failure("Failed to send audio: " + sent->error());
  } else {
    auto finished = co_await session->finish(std::nullopt);
    if (finished && !finished->ok()) {
      result = provider_failure("Failed to flush audio: " + finished->error());
    } else {
      auto event = co_await session->next_event(env.front.timings.seconds(limit));
      if (!event) {
        result = network_failure("ASR timeout");
      } else if (!event->ok()) {
        result = provider_failure(event->error());
      } else if (const auto& got = event->value(); got && got->kind == asr::AsrStreamEvent::Kind::Completed) {
        result = AsrOutcome{got->text, std::nullopt, std::nullopt, std::nullopt};
      } else if (got && got->kind == asr::AsrStreamEvent::Kind::Error) {
        result = provider_failure(got->text);
      }
    }
  }
  // Failures after the opening set `result` instead of returning, so that each of them still
  // reaches this close. A co_return added above would skip it.
  co_await session->close(close_limit);
  co_return result;
}

// A cloud recogniser through the front's registry, with the request a
// finished recording of the same settings gets.
Task<Recognised> recognise_cloud(const RetryEnvironment& env, const config::AppConfig& settings,
                                 const std::vector<std::int16_t>& samples, std::uint32_t rate,
                                 const std::optional<std::string>& token,
                                 const std::optional<ordered_json>& member_context) {
  // The setting names the provider; one the registry does not know ends here as a failure, before
  // any request is built.
  const auto* info = asr::cloud::find_cloud_asr_info(settings.asr.provider);
  if (!info) co_return provider_failure(asr::cloud::unsupported_provider_text(settings.asr.provider));
  asr::cloud::RecordingCall call;
  call.samples = samples;
  call.sample_rate = rate;
  call.session_token = token;
  // Holds a reference to the caller's member_context, which stays alive because the caller is
  // suspended on this coroutine until it ends. The settings passed to the callback are ignored:
  // the context was already built from the same snapshot.
  call.correction_context = [&member_context](const config::AppConfig&) { return member_context; };
  auto request = info->recorded_request(settings, call);
  if (!request) co_return classify_asr_error_text(request.error());
  // Attached before the call so that the recogniser has somewhere to put its timings and text
  // pair; they are read from the same object once the text has arrived.
  request->details = std::make_shared<asr::cloud::RecordedAudioDetails>();
  auto text = co_await asr::recognise_recorded(*request, env.front);
  if (text.ok()) {
    auto& d = *request->details;
    co_return AsrOutcome{std::move(*text), d.recognition_ms, d.model_ms, std::move(d.text_pair)};
  }
  // The recogniser's own words for the log; the record and the notice get
  // the user's.
  log::warn("[RetryTranscription] Recognition failed: {}", text.error());
  // Providers used through the sign-in have their errors classified by a separate function from
  // those with other credentials. The choice decides the category and notify_type that
  // failure_path acts on.
  if (info->credential == asr::cloud::AsrCredential::sign_in) co_return classify_asr_error(text.error());
  co_return classify_asr_error_text(text.error());
}

// Reads the clock through the timings rather than steady_clock directly, so `start` must come from
// the same timings.now().
std::uint64_t millis_since(const asr::FrontTimings& t, std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t.now() - start).count());
}

// The client-side correction of step "correct": the text and the AI fields.
Task<void> correct_on_client(const config::AppConfig& settings, const std::string& corrector, RecordOutcome& out,
                             std::string& working, const asr::FrontTimings& timings,
                             std::chrono::steady_clock::time_point start, const std::optional<std::string>& token) {
  // An unknown provider id is not a failure of the retry: `working` and `out` stay as they are and
  // the recognised text goes on to be finished.
  auto kind = config::parse_ai_provider_id(corrector);
  if (!kind) {
    log::warn("[RetryTranscription] Unknown provider '{}': {}, skipping AI correction", corrector, kind.error());
    co_return;
  }
  const bool function_call = ai::correction_function_call_on(settings);
  auto request = ai::new_correction_request(
      *kind, ai::resolve_provider_request_settings(settings, corrector, *kind, token), function_call);
  // Copied before the memory is added, because the log call below takes the prompt both without
  // and with it.
  const std::string base_prompt = request.system_prompt;
  request.system_prompt = ai::correction_prompt_with_memory(request.system_prompt);
  ai::log_correction_prompt("RetryTranscription", corrector, base_prompt, request.system_prompt, settings);
  auto corrected = co_await ai::correct_text(request, working);
  if (corrected.succeeded) {
    log::info("[RetryTranscription] AI correction success: {} -> {} chars", unicode::code_point_count(working),
              unicode::code_point_count(corrected.text));
    // The corrected text goes into both places: `working` is what the caller goes on to finish,
    // while the field in `out` marks that a correction took place and is overwritten with the
    // finished text later.
    working = corrected.text;
    out.ai_corrected_text = corrected.text;
    out.ai_token_usage = corrected.usage;
    // Counted from the caller's `start`, taken before recognition, so the figure spans recognition
    // and correction together. If the text arrives after 800 ms and the correction takes 400 ms
    // more, about 1200 is stored.
    out.ai_duration_ms = millis_since(timings, start);
    out.ai_model = request.settings.model;
  } else {
    log::warn("[RetryTranscription] AI correction failed, using original text");
    // The usage is recorded for a failed correction too. The other AI fields are not touched, so
    // values set from the server's own correction survive.
    out.ai_token_usage = corrected.usage;
  }
}

// Without a valid app handle the event is skipped and the result is still ok, since the record has
// been written by then.
Status emit_updated(const RetryEnvironment& env, const TranscriptionRecord& record) {
  if (env.app.valid()) env.app.emit("transcription-updated", platform::Json::parse(record_compact_text(record)));
  return ok_status();
}

// Shows the notification first, then decides about the record. A notification that cannot be shown
// is only logged, so it does not keep the failure from being stored or returned.
Task<Status> failure_path(const RetryEnvironment& env, const std::string& record_id, const std::string& stored_status,
                          const RecognitionFailure& failure) {
  log::warn("[RetryTranscription] Failed for record {}: category={}, notify_type={}, message={}", record_id,
            category_name(failure.category), failure.notify_type, failure.message);
  std::string type = "asr-error";
  ordered_json payload;
  // A missing member login gets its own notification type with a fixed message; other failures
  // carry the failure's message and an empty recordId.
  if (failure.notify_type == "member-login-required") {
    type = "member-login-required";
    payload["message"] = "请先登录后继续使用会员专属模型。";
  } else {
    payload["errorMessage"] = failure.message;
    payload["recordId"] = "";
  }
  if (env.notify)
    if (auto shown = env.notify(type, payload.dump()); !shown.ok())
      log::warn("[RetryTranscription] Failed to show retry notification (type={}): {}", type, shown.error());
  // A record that already holds a good text is left untouched, and the command reports the error
  // instead. For any other status the failure is written into the record and the command succeeds,
  // so the caller learns of it from the record and the event.
  if (stored_status == "success") co_return err(failure.message);
  RecordOutcome outcome;
  outcome.text = "Transcription failed: " + failure.message;
  outcome.status = "error";
  outcome.error_message = failure.message;
  auto updated = update_transcription_text(record_id, outcome);
  if (!updated.ok()) co_return std::move(updated).take_error();
  co_return emit_updated(env, *updated);
}

}  // namespace

std::uint32_t local_retry_limit_seconds(std::size_t samples_at_48k) {
  // Integer division drops the part of a second: 45.9 s of audio count as 45 and give 90 seconds,
  // while 20 s give 40, which is raised to 60.
  const std::uint64_t t = 2 * (samples_at_48k / kRate);
  return t <= 60 ? 60 : static_cast<std::uint32_t>(std::min<std::uint64_t>(t, UINT32_MAX));
}

// Both parameters are taken by value, so the coroutine owns them while it is suspended on the
// runtime. Errors before the plan, such as an unknown record or an unreadable WAV, return
// directly: no notification is shown and the record keeps its state.
Task<Status> retry_transcription_run(RetryEnvironment env, std::string record_id) {
  log::info("[RetryTranscription] Starting retry for record: {}", record_id);
  auto data_dir = config_dir();
  if (!data_dir.ok()) co_return std::move(data_dir).take_error();
  // A take the history does not hold yet is retried as one it holds.
  std::string stored_status, audio_file;
  // Kept takes are asked first, and the document is read only when they do not know the id. Only
  // the status and the audio path are copied out, since the store that `found` points into is gone
  // after this block.
  if (auto kept = kept_takes().find(record_id)) {
    if (!kept->ok()) co_return std::move(*kept).take_error();
    stored_status = (*kept)->status;
    audio_file = (*kept)->audio_file;
  } else {
    auto store = read_existing_transcription_store(transcriptions_path(*data_dir));
    if (!store.ok()) co_return std::move(store).take_error();
    const TranscriptionRecord* found = find_record(*store, record_id);
    if (!found) co_return err("Record not found: " + record_id);
    stored_status = found->status;
    audio_file = found->audio_file;
  }

  auto bytes = read_data_file(*data_dir, audio_file, {"Audio file not found: ", "Failed to read audio file: "});
  if (!bytes.ok()) co_return std::move(bytes).take_error();
  auto wav = audio::wav_to_samples(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  if (!wav.ok()) co_return err("Failed to parse WAV: " + wav.error());
  log::info("[RetryTranscription] Loaded {} samples at {}Hz", wav->samples.size(), wav->sample_rate);

  // The snapshot: each part copied under its own lock.
  config::AppConfig settings = env.state ? env.state->config_copy() : config::AppConfig{};
  std::optional<std::string> token;
  if (env.state) token = env.state->session_token->get();
  // A blank token becomes no token, so that the planning, the cloud request and the correction all
  // see one form of being signed out.
  if (token && unicode::is_blank(*token)) token.reset();
  std::optional<ordered_json> member_context;
  if (auto context = ai::build_member_correction_context(settings, {}, kScope))
    member_context = ai::member_correction_context_json(*context);
  const auto corrector = ai::usable_corrector(settings);
  const bool switch_on = ai::correction_switch_on(settings);
  // Used for the log lines alone; the correction itself takes `corrector`.
  const std::string correction_label = switch_on && corrector ? *corrector : std::string("disabled");
  // Feeds the two plan log lines. Whether the correction runs is decided after recognition, where
  // a blank text also rules it out.
  const bool will_run_ai = ai::client_correction_enabled(settings, kScope);
  // Taken from the snapshot, so a successful or empty result names the model configured when the
  // retry began, even if the settings change while it runs.
  const auto active = asr::active_asr_model_name(settings);
  const auto& timings = env.front.timings;
  // The base of the durations measured here. It is taken after the WAV is loaded, so reading the
  // file does not count.
  const auto start = timings.now();

  // Planning yields either a route or a failure. A failure here is handled just like one of the
  // recogniser: notification, then the record.
  auto planned = plan_retry_asr_route(settings, token);
  if (std::holds_alternative<RecognitionFailure>(planned)) {
    const RecognitionFailure failure = std::get<RecognitionFailure>(planned);
    log::info(
        "[RetryTranscription] Plan failed: record_id={}, requested_asr_provider={}, ai_correction_provider={}, "
        "will_run_ai_correction={}, failure_category={}",
        record_id, settings.asr.provider, correction_label, flag(will_run_ai), category_name(failure.category));
    Status failed = co_await failure_path(env, record_id, stored_status, failure);
    co_return failed;
  }
  const RetryAsrRoute route = std::get<RetryAsrRoute>(planned);
  log::info(
      "[RetryTranscription] Plan: record_id={}, asr_provider={}, ai_correction_provider={}, "
      "will_run_ai_correction={}",
      record_id, route.label, correction_label, flag(will_run_ai));

  // (No co_await inside a conditional expression: GCC 12 miscompiles it.)
  Recognised recognised;
  // A route with local options goes to the local engine; without them the cloud recogniser is
  // looked up from the settings.
  if (route.local) {
    recognised = co_await recognise_local(env, *route.local, wav->samples, wav->sample_rate);
  } else {
    recognised = co_await recognise_cloud(env, settings, wav->samples, wav->sample_rate, token, member_context);
  }
  if (std::holds_alternative<RecognitionFailure>(recognised)) {
    const RecognitionFailure failure = std::get<RecognitionFailure>(recognised);
    Status failed = co_await failure_path(env, record_id, stored_status, failure);
    co_return failed;
  }
  const AsrOutcome asr = std::get<AsrOutcome>(recognised);

  RecordOutcome out;
  // The recogniser's own measurement is preferred; without one, as with the local engine, the time
  // since `start` is used.
  out.asr_duration_ms = asr.asr_time_ms ? *asr.asr_time_ms : millis_since(timings, start);
  log::info("[RetryTranscription] ASR Success: {} chars", unicode::code_point_count(asr.text));
  std::string working = asr.text;
  // With a text pair from the server, the original is its first string, not asr.text, which the
  // steps below go on to work on.
  const std::string original = asr.server_texts ? asr.server_texts->first : asr.text;
  if (asr.server_texts) out.ai_corrected_text = asr.server_texts->second;
  out.ai_duration_ms = asr.server_correction_time_ms;
  // Either trace of a server correction, its time or its texts, is enough to name this model. A
  // client correction that succeeds afterwards replaces the name with its own.
  if (asr.server_correction_time_ms || asr.server_texts) out.ai_model = "dovize-fast";

  const bool enabled = ai::client_correction_enabled(settings, kScope);
  const bool has_text = !unicode::is_blank(working);
  log::info("[RetryTranscription] AI correction enabled: {}, has_text={}", flag(enabled), flag(has_text));
  if (enabled && !has_text) log::info("[RetryTranscription] Skipping AI correction for empty ASR text");
  // Runs on whatever text recognition returned, even one the server has corrected. On success it
  // overwrites the corrected text, duration and model set above; on failure those remain.
  if (enabled && has_text)
    co_await correct_on_client(settings, corrector.value_or(""), out, working, timings, start, token);

  // Normalisation, removal of trailing periods and script conversion run in this order, each on
  // the result of the one before. They apply whether or not a correction ran.
  std::string finished = input::apply_text_normalization(working);
  if (settings.remove_trailing_period.value_or(false)) finished = strip_trailing_periods(finished);
  finished = convert_script_for_language(finished, settings.language);
  // Brings the corrected text in line with the stored one. It is set only where a correction had
  // filled it, so its presence still tells that one took place.
  if (out.ai_corrected_text) out.ai_corrected_text = finished;
  // The original is stored when there is a server pair, when correction or normalisation is
  // switched on, or when the text changed. With both switches off and no pair, a "hello" that is
  // still "hello" after finishing leaves the field unset.
  if (asr.server_texts || switch_on || settings.text_normalization_enabled.value_or(false) || original != finished)
    out.original_text = original;
  // Finishing can also leave nothing, so the check is made on `finished`, not on the recognised
  // text. A blank result is stored as "empty" with the retry hint, and the command still succeeds.
  if (!unicode::is_blank(finished)) {
    out.text = finished;
    out.status = "success";
  } else {
    out.text = std::string(kNoText);
    out.status = "empty";
    out.error_message = std::string(kNoText);
  }
  out.asr_provider = active.provider;
  out.asr_model = active.model;

  // The event is built from the record this returns and sent only after the update succeeded, so
  // listeners are not told of a result that was not stored.
  auto updated = update_transcription_text(record_id, out);
  if (!updated.ok()) co_return std::move(updated).take_error();
  log::info("[RetryTranscription] Record updated successfully");
  co_return emit_updated(env, *updated);
}

namespace {

// The front the retry runs on: the application's when it has one, else one
// of the history's own over the application's local engine.
std::shared_ptr<asr::FrontServices> front_services(const platform::AppHandle& app,
                                                   const std::shared_ptr<config::AppState>& state) {
  // The application's front is looked up on each call, so one registered later takes over from the
  // history's own.
  if (auto shared = app.state<asr::FrontServices>()) return shared;
  static std::mutex mu;
  static std::shared_ptr<asr::FrontServices> own;
  // Guards the check and the creation of `own`, so that two retries at once cannot build two
  // fronts. The engine is the one found at that first creation, possibly null; later calls get the
  // same front whatever state they pass.
  std::lock_guard lock(mu);
  if (!own) {
    std::shared_ptr<asr::LocalAsrEngine> engine;
    if (state && state->local_models) engine = state->local_models->engine;
    own = std::make_shared<asr::FrontServices>(engine);
  }
  return own;
}

}  // namespace

void register_retry_command(commands::CommandTable& t, RetryShell shell) {
  commands::must(t.add(
      "retry_transcription", commands::RunMode::task, {commands::arg::required("recordId", commands::ArgType::string)},
      [shell](commands::CommandContext& c) -> Result<commands::Json> {
        auto state = c.state<config::AppState>();
        auto services = front_services(c.app(), state);
        RetryEnvironment env;
        env.app = c.app();
        env.state = state;
        env.front = services->context();
        // Left empty when the shell offers no notifications; failure_path checks for that before
        // calling it.
        if (shell.notify)
          env.notify = [app = c.app(), notify = shell.notify](const std::string& type, const std::string& payload) {
            return notify(app, type, payload);
          };
        // The coroutine runs on the front's runtime while the command's thread blocks in join,
        // here for up to 8760 hours.
        auto task = services->runtime().spawn(retry_transcription_run(std::move(env), c.str("recordId")));
        auto done = task.join(std::chrono::hours(24 * 365));
        // Three layers are unwrapped in turn: no value means that the wait ran out, a failed
        // result is the task's own failure, and the status inside is what the retry returned.
        if (!done) return err("Retry did not finish");
        if (!done->ok()) return std::move(*done).take_error();
        Status outcome = std::move(**done);
        if (!outcome.ok()) return std::move(outcome).take_error();
        return commands::Json(nullptr);
      }));
}

}  // namespace dovize::history
