/*
 * Turns a finished recording into a text or a failure that still carries the audio.
 * transcribe_batch picks the road from the settings and the session token, then lends its own copy
 * of the samples to the chosen road by reference. A local session is opened, fed, asked for one
 * event and closed; a long recording does this per chunk, in tasks that report through a channel.
 * The cloud road builds a provider request and runs its body on the blocking pool. Each road moves
 * the samples into its outcome as its last step, whereas a plain error returns without them.
 */
#include "asr/front/batch.hpp"

#include <algorithm>
#include <map>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/error_text.hpp"
#include "asr/cloud/credentials.hpp"
#include "asr/front/error_texts.hpp"
#include "asr/front/routing.hpp"
#include "audio/audio_utils.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"

namespace dovize::asr {

namespace {

constexpr uint32_t kSingleSessionSeconds = 60;
constexpr uint32_t kChunkSeconds = 60;
constexpr size_t kChunksInFlight = 3;
constexpr std::string_view kNotConfiguredText =
    "Speech recognition is not configured or credentials are invalid. Check settings.";
constexpr std::string_view kTimedOutText = "Transcription timed out. Please try again.";

// Reads the clock through the timings, as the start points do, so the two can be subtracted.
double seconds_since(const FrontTimings& t, std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(t.now() - start).count();
}

// Empties the caller's samples by moving them into the failure, so call it last, when no session
// or request needs the audio.
BatchOutcome failure_outcome(BatchFailureKind kind, std::string text, std::vector<int16_t>& samples,
                             const ActiveAsrModel& model) {
  return BatchFailure{kind, std::move(text), std::move(samples), model.provider, model.model};
}

BatchOutcome text_outcome(std::string text, std::vector<int16_t>& samples,
                          std::chrono::steady_clock::time_point start) {
  return BatchText{std::move(text), std::move(samples), start};
}

// Up to the accepted audio a problem returns as a plain error; from the wait for the event onwards
// it becomes a BatchFailure that keeps the recording.
Task<Result<BatchOutcome>> single_local(const config::AppConfig& snapshot, std::vector<int16_t>& samples,
                                        const FrontContext& ctx, uint32_t secs, const ActiveAsrModel& model) {
  const auto& t = ctx.timings;
  const auto start = t.now();
  auto route = local_asr_route(snapshot.language, local_model_id_for(snapshot));
  auto opened = co_await box_asr_future(ctx, std::move(route));
  if (!opened) co_return err(std::move(opened).error());
  auto session = std::move(*opened);
  auto sent = co_await session->send_audio(samples, std::nullopt);
  if (!*sent) co_return err(std::move(*sent).error());

  // Twice the audio's length, but at least a minute: 10 s of audio may take 60 s, and 45 s may
  // take 90 s.
  const uint32_t limit = std::max(60u, 2 * secs);
  auto ev = co_await session->next_event(t.seconds(limit));
  std::optional<std::string> failure;
  std::optional<std::string> text;
  // The answer has three layers: an empty outer optional means the wait ran out, the Result inside
  // it carries an error, and its inner optional is empty when no event came. The first and last
  // are both treated as a timeout. The order of the tests matters, since each branch looks one
  // layer deeper than the one before.
  if (!ev || (*ev && !**ev)) {
    log::error("ASR transcription timed out");
    failure = std::string(kTimedOutText);
  } else if (!*ev) {
    log::error("ASR transcription failed: {}", ev->error());
    failure = ev->error();
  } else if ((**ev)->kind == AsrStreamEvent::Kind::Error) {
    log::error("ASR transcription failed: {}", (**ev)->text);
    failure = (**ev)->text;
  } else {
    text = std::move((**ev)->text);
  }
  // The outcome is held in the two optionals until after the close, so the session is closed on
  // success and on failure alike. The result of the close does not change the outcome.
  if (text) log::info("Single audio transcription took {:.2f}s for {}s audio", seconds_since(t, start), secs);
  (void)co_await session->close(t.seconds(t.close_seconds));
  if (text) co_return text_outcome(std::move(*text), samples, start);
  co_return failure_outcome(BatchFailureKind::recognition, std::move(*failure), samples, model);
}

// What a chunk task reports when it ends: the chunk's result, or the reason it threw.
struct ChunkMessage {
  size_t index = 0;
  std::optional<Result<std::pair<size_t, std::string>>> result;  // none: the task died
  std::string reason;
};
using ChunkChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, ChunkMessage)>;

// Runs the chunks as separate tasks, a few at a time, and gathers one message from each. A text is
// returned only if no chunk failed.
Task<Result<BatchOutcome>> chunked_local(const config::AppConfig& snapshot, std::vector<int16_t>& samples,
                                         const FrontContext& ctx, uint32_t secs, const ActiveAsrModel& model) {
  const auto& t = ctx.timings;
  const auto start = t.now();
  auto chunks = audio::split_audio_chunks(samples, kChunkSeconds, kRecordingRate);
  log::info("[ASR] Processing {}s audio in {} chunks", secs, chunks.size());

  auto ex = co_await boost::asio::this_coro::executor;
  // There is room for a message from each chunk, so a task's try_send never finds the buffer full
  // and no message is dropped.
  auto channel = std::make_shared<ChunkChannel>(ex, chunks.size());
  std::vector<TaskHandle<void>> tasks;
  size_t next = 0;
  auto start_next = [&] {
    const size_t index = next++;
    auto chunk = std::move(chunks[index]);
    // The task captures the settings, the context and its chunk by value and shares the channel,
    // so it does not refer to this coroutine's frame.
    tasks.push_back(
        dovize::spawn(ex, [channel, snapshot, ctx, index, chunk = std::move(chunk)]() mutable -> Task<void> {
          ChunkMessage msg;
          msg.index = index;
          // Exceptions are turned into a message because the loop below waits for one per chunk; a
          // task that ended silently would leave it waiting.
          try {
            msg.result.emplace(co_await transcribe_local_chunked(std::move(snapshot), ctx, index, std::move(chunk)));
          } catch (const std::exception& e) {
            msg.reason = e.what();
          } catch (...) {
            msg.reason = "unknown exception";
          }
          channel->try_send(boost::system::error_code{}, std::move(msg));
        }));
  };
  // Aborting this task stops the chunk tasks too.
  struct AbortAll {
    // Declared after the task list, so it is destroyed first, while the handles it walks through
    // still exist.
    std::vector<TaskHandle<void>>& tasks;
    ~AbortAll() {
      for (auto& h : tasks) h.abort();
    }
  } abort_all{tasks};

  while (next < chunks.size() && next < kChunksInFlight) start_next();
  std::vector<std::pair<int64_t, std::string>> results;
  results.reserve(chunks.size());
  std::map<size_t, std::string> failed;  // by index: the first in recording order decides
  // Messages arrive in order of completion, not of recording, so the loop counts them and takes
  // the place from the index.
  for (size_t done = 0; done < chunks.size(); ++done) {
    ChunkMessage msg = co_await channel->async_receive(boost::asio::use_awaitable);
    if (!msg.result) {
      log::error("Task panicked: {}", msg.reason);
      failed.emplace(msg.index, "Processing failed");
    } else if (!*msg.result) {
      log::error("Chunk {} transcription failed: {}", msg.index, msg.result->error());
      failed.emplace(msg.index, msg.result->error());
    } else {
      results.emplace_back(static_cast<int64_t>((*msg.result)->first), std::move((*msg.result)->second));
    }
    // One start per finished chunk keeps the number in flight at three or below. With five chunks,
    // 0 to 2 start at once, the first two messages start 3 and 4, and later ones find next at 5.
    // This goes on after a failure too, so which failure is reported does not depend on which task
    // ended first.
    if (next < chunks.size()) start_next();
  }

  if (!failed.empty()) {
    // A recognition with a lost chunk is not delivered with holes in it; it
    // is recorded like a failed single session (a retry recognises all).
    log::error("[ASR] Chunked transcription failed: {}", failed.begin()->second);
    // If chunks 4 and 1 both failed, the text of chunk 1 is kept, whichever message came first.
    co_return failure_outcome(BatchFailureKind::recognition, failed.begin()->second, samples, model);
  }
  // The pairs stand in order of completion; the index in each is what tells a text's place in the
  // recording.
  std::string text = audio::audio_utils_chunk_helper(std::move(results));
  log::info("[ASR] Transcription complete: {:.2f}s for {}s audio, {} chars", seconds_since(t, start), secs,
            text.size());
  co_return text_outcome(std::move(text), samples, start);
}

// Builds the provider's request from the snapshot and the current session, runs it, and sorts a
// failure by kind. The samples stay in place until the recogniser is done with them.
Task<Result<BatchOutcome>> cloud_road(const config::AppConfig& snapshot, std::vector<int16_t>& samples,
                                      const std::string& trigger, const FrontContext& ctx, uint32_t secs,
                                      const ActiveAsrModel& model) {
  auto hooks = ctx.hooks;
  const auto& t = ctx.timings;
  const auto start = t.now();
  const std::string& provider = snapshot.asr.provider;
  const auto* info = cloud::find_cloud_asr_info(provider);
  if (!info) co_return err(cloud::unsupported_provider_text(provider));
  const bool needs_sign_in = info->credential == cloud::AsrCredential::sign_in;

  cloud::RecordingCall call;
  call.samples = samples;
  call.sample_rate = kRecordingRate;
  // Read afresh, not handed down from transcribe_batch's own reading, so a sign-out in between is
  // noticed.
  call.session_token = hooks->session_token();
  // A local copy, because the call keeps a pointer to it; it must live as long as the call is
  // used.
  const config::AppConfig current = hooks->current_settings();
  call.current_settings = &current;
  // The hooks are shared, but the trigger is held by reference, so this callback must not be used
  // after this coroutine ends.
  call.correction_context = [hooks, &trigger](const config::AppConfig& s) {
    return hooks->member_correction_context(s, trigger);
  };
  // Signed out since the recording stopped: a failure that asks to sign in.
  const bool signed_out = needs_sign_in && !call.session_token;
  auto request = info->recorded_request(snapshot, call);
  // A request that cannot be built normally means recognition never started, and the error goes
  // back without the recording. When signed out, the flow goes on instead, so that the failure
  // below keeps the recording.
  if (!request && !signed_out) co_return err(std::move(request).error());

  // A placeholder; one of the two branches below replaces it.
  Result<std::string> outcome = err("");
  if (request) {
    outcome = co_await recognise_recorded(*request, ctx);
  } else {
    outcome = err(std::move(request).error());
  }

  if (outcome) {
    log::info("[CloudASR] Transcription took {:.2f}s for {}s audio (provider: {})", seconds_since(t, start), secs,
              provider);
    co_return text_outcome(std::move(*outcome), samples, start);
  }
  const std::string error = std::move(outcome).error();
  log::error("[CloudASR] Transcription failed: {}", error);
  // Tested on the raw error before any rewording, since the prefix is the only mark of an expired
  // sign-in. For a provider that does not use the sign-in, the same prefix gets no special
  // treatment here.
  if (needs_sign_in && error.starts_with(dovize::kAuthExpiredPrefix))
    co_return failure_outcome(BatchFailureKind::sign_in_expired, std::string(dovize::kSignInText), samples, model);
  // The log above has the recogniser's own error; the outcome gets the reworded reason set into
  // the template.
  std::string failure_text = dovize::error_to_string("云端转写失败: {}", "Cloud transcription failed: {}",
                                                     asr_error_message::failure_reason(error, dovize::kAsrFallback));
  const auto kind = signed_out ? BatchFailureKind::sign_in_missing : BatchFailureKind::recognition;
  co_return failure_outcome(kind, std::move(failure_text), samples, model);
}

}  // namespace

// A provider that is not in the cloud table counts as local, not as an error; a listed one without
// its credentials never falls back to local recognition.
BatchRoad batch_road(const config::AppConfig& s, const std::optional<std::string>& token) {
  const auto* info = cloud::find_cloud_asr_info(s.asr.provider);
  if (!info) return BatchRoad::local;
  return info->credential_present(s, token) ? BatchRoad::cloud : BatchRoad::missing_credentials;
}

// Without a registry, or without an entry for the provider, this returns an error. The context's
// blocking pool is used unconditionally, so it must be set.
Task<Result<std::string>> recognise_recorded(const cloud::RecordedAudioRequest& request, FrontContext ctx) {
  auto entry = ctx.registry ? ctx.registry->find(request.provider) : nullptr;
  if (!entry) co_return err(cloud::unsupported_provider_text(request.provider));
  // The job owns copies of what the request points at: an abandoned caller
  // may go away while the body still runs.
  auto samples = std::make_shared<const std::vector<int16_t>>(request.samples.begin(), request.samples.end());
  // A request without a config gets a default one, so the body always sees a valid pointer.
  auto settings = std::make_shared<const config::AppConfig>(request.config ? *request.config : config::AppConfig{});
  // This copy still points at the caller's audio and config. The body redirects both to the shared
  // copies before it calls the entry, and its captures keep those alive while it runs.
  cloud::RecordedAudioRequest job = request;
  auto body = [entry, samples, settings, job]() mutable {
    job.samples = *samples;
    job.config = settings.get();
    return entry->recognise_recorded(job);
  };
  auto r = co_await run_blocking(*ctx.blocking, std::move(body));
  co_return std::move(*r);
}

// The same steps as single_local, but a failure is an ordinary error, which chunked_local collects
// by index.
Task<Result<std::pair<size_t, std::string>>> transcribe_local_chunked(config::AppConfig settings, FrontContext ctx,
                                                                      size_t index, std::vector<int16_t> chunk) {
  const auto& t = ctx.timings;
  const auto start = t.now();
  auto route = local_asr_route(settings.language, local_model_id_for(settings));
  auto opened = co_await box_asr_future(ctx, std::move(route));
  if (!opened) co_return err(std::move(opened).error());
  auto session = std::move(*opened);
  // Worked out before the chunk is moved into the session.
  const uint32_t chunk_secs = static_cast<uint32_t>(chunk.size() / kRecordingRate);
  auto sent = co_await session->send_audio(std::move(chunk), std::nullopt);
  if (!*sent) co_return err(std::move(*sent).error());

  // A full 60 s chunk may take 120 s, and a 10 s remainder gets the minimum of 30 s.
  const uint32_t limit = std::max(30u, 2 * chunk_secs);
  auto ev = co_await session->next_event(t.seconds(limit));
  Result<std::pair<size_t, std::string>> outcome = err("");
  if (!ev || (*ev && !**ev)) {
    log::error("Chunk {} ONNX transcription timed out after {}s", index, limit);
    outcome = err("Chunk transcription timed out");
  } else if (!*ev) {
    log::error("Chunk {} ONNX transcription failed: {}", index, ev->error());
    outcome = err(ev->error());
  } else if ((**ev)->kind == AsrStreamEvent::Kind::Error) {
    outcome = err("ASR error: " + (**ev)->text);
  } else {
    outcome = std::pair<size_t, std::string>(index, std::move((**ev)->text));
  }
  auto closed = co_await session->close(t.seconds(t.close_seconds));
  // Unlike in single_local, a close that reports an error replaces the outcome, even a text
  // already recognised. An empty optional from the close leaves the outcome as it is.
  if (closed && !*closed) co_return err(std::move(*closed).error());
  log::debug("Chunk {} ONNX: {:.2f}s", index, seconds_since(t, start));
  co_return outcome;
}

// Takes its arguments by value because the roads work on references to them; this coroutine's
// frame holds them until the awaited road returns.
Task<Result<BatchOutcome>> transcribe_batch(config::AppConfig snapshot, std::vector<int16_t> samples,
                                            std::string trigger_source, FrontContext ctx) {
  if (!ctx.hooks) co_return err("Recognition front has no application hooks");
  const uint32_t secs = static_cast<uint32_t>(samples.size()) / kRecordingRate;
  const ActiveAsrModel model = active_asr_model_name(snapshot);
  log::info("[ASR] Transcribing...");
  switch (batch_road(snapshot, ctx.hooks->session_token())) {
    case BatchRoad::missing_credentials:
      log::error("[CloudASR] Missing credentials for {}", model.provider);
      co_return failure_outcome(BatchFailureKind::missing_credentials, std::string(kNotConfiguredText), samples, model);
    case BatchRoad::cloud:
      co_return co_await cloud_road(snapshot, samples, trigger_source, ctx, secs, model);
    case BatchRoad::local:
      break;
  }
  // The seconds are rounded down, so 60.9 s still goes through a single session and 61 s is the
  // first length to be split.
  if (secs <= kSingleSessionSeconds) co_return co_await single_local(snapshot, samples, ctx, secs, model);
  co_return co_await chunked_local(snapshot, samples, ctx, secs, model);
}

}  // namespace dovize::asr
