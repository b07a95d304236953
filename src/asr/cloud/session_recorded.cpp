/*
 * Two coroutines turn a finished recording into text by opening a live session, feeding it 16 kHz
 * samples and waiting for the final text. The Soniox path checks the key, connects and hands
 * pacing and pumping to transcribe_through_session(). The Volcengine path runs its own send loop,
 * then finishes the session, waits in proportion to the audio's length and closes it. In both, a
 * failed connect returns its error before audio is sent.
 */
#include "asr/cloud/session_recorded.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "asr/cloud/live_pumps.hpp"
#include "core/error_text.hpp"
#include "asr/cloud/paced_replay.hpp"
#include "asr/front/routing.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"

namespace dovize::asr::cloud {

namespace {

std::string trimmed_or(const std::optional<std::string>& v, std::string_view fallback) {
  if (v && !unicode::is_blank(*v)) return std::string(unicode::trim(*v));
  return std::string(fallback);
}

constexpr size_t kVolcengineChunk = 8000;  // 500 ms at 16 kHz

}  // namespace

Task<Result<std::string>> transcribe_soniox_paced(std::vector<int16_t> samples, uint32_t rate, SonioxRecordedArgs args,
                                                  SonioxLimits limits, WsConnectOptions options,
                                                  std::chrono::milliseconds second) {
  using Out = Result<std::string>;
  log::debug("[SonioxASR] Starting ASR transcription");
  const auto& s = args.section;
  // Checked before resampling and connecting, so a blank key costs no network attempt.
  if (!s.api_key || unicode::is_blank(*s.api_key)) co_return Out(err("Please configure Soniox API Key"));
  SonioxConnectArgs connect;
  connect.language = args.language;
  connect.api_key = std::string(unicode::trim(*s.api_key));
  connect.endpoint = trimmed_or(s.endpoint, config::kSonioxRealtimeEndpoint);
  connect.model = unicode::is_blank(s.model) ? std::string(kSonioxDefaultModel) : std::string(unicode::trim(s.model));
  connect.terms = std::move(args.terms);
  if (rate != 16000) {
    log::debug("[SonioxASR] Resampling from {}Hz to 16000Hz", rate);
    // The resampled audio replaces the input in this coroutine's frame, which keeps it alive while
    // the session below reads it.
    samples = resample_pcm16(samples, rate, 16000);
  }
  auto session = co_await soniox_connect(std::move(connect), limits, options);
  if (!session) co_return Out(std::move(session).take_error());
  static const PacedRecordingTexts kTexts{"[SonioxASR]", "Soniox ASR error: {}", "Soniox ASR failed: {}",
                                          "Soniox ASR timed out"};
  co_return co_await transcribe_through_session(**session, samples, 16000, kSonioxPump, kTexts, second);
}

// Integer arithmetic keeps the rounding exact: 320,000 samples (20 s) give 30, one more gives 31,
// and 640,000 (40 s) give 60. Shorter recordings, an empty one included, get the 30 s floor. The
// cast widens before the multiplication.
uint64_t volcengine_recorded_wait_secs(size_t samples_16k) {
  // 1.5 × n / 16,000 rounded up, in integers: ⌈3n / 32,000⌉.
  const uint64_t scaled = (3 * static_cast<uint64_t>(samples_16k) + 31999) / 32000;
  return std::max<uint64_t>(30, scaled);
}

Task<Result<std::string>> transcribe_volcengine_batch(std::vector<int16_t> samples, VolcengineCredentials credentials,
                                                      std::string model, std::vector<std::string> terms,
                                                      VolcengineRecordedOptions o) {
  using Out = Result<std::string>;
  using steady = std::chrono::steady_clock;
  log::debug("[VolcengineASR] Starting Volcengine BigModel ASR transcription with model: {}", model);
  auto hotwords = load_hotwords(terms);
  if (!hotwords)
    log::debug("[VolcengineASR] No hotwords (dictionary.md is empty or not found)");
  else
    log::debug("[VolcengineASR] Using {} hotwords for enhanced recognition", terms.size());
  log::debug("[VolcengineASR] Resampling from {}Hz to 16000Hz", 48000);
  const std::vector<int16_t> s16 = resample_pcm16(samples, 48000, 16000);
  // Releases the 48 kHz buffer, about three times the size of s16, before the long wait on the
  // network.
  samples = {};
  const size_t n = s16.size();

  VolcengineConnectArgs args;
  args.credentials = std::move(credentials);
  args.hotwords = std::move(hotwords);
  // Exact comparison: a differently spelled or padded name counts as streaming. The same flag
  // picks the endpoint below, so the two agree.
  args.streaming = model != "bigmodel_nostream";
  args.speech_host = o.speech_host;
  args.endpoint = volcengine_endpoint(o.speech_host, args.streaming);
  auto opened = co_await volcengine_connect(std::move(args), o.limits, o.ws);
  if (!opened) co_return Out(std::move(opened).take_error());
  StreamingAsrSession& session = **opened;

  // The chunk count is rounded up: 20,000 samples make 3 chunks, of 8,000, 8,000 and 4,000.
  log::info("[VolcengineASR] Sending {} samples ({}s audio) in {} chunks", n, static_cast<double>(n) / 16000.0,
            (n + kVolcengineChunk - 1) / kVolcengineChunk);
  const std::span<const int16_t> all(s16);
  // The spans point into s16, which lives in this coroutine's frame until the function ends. An
  // empty recording sends no chunk and goes straight on to finish().
  for (size_t at = 0; at < n; at += kVolcengineChunk) {
    if (auto st = co_await session.send_audio(all.subspan(at, std::min(kVolcengineChunk, n - at))); !st)
      co_return Out(std::move(st).take_error());
    // Requeues this coroutine on its executor after each chunk, so other work there gets a turn
    // even when sends complete at once.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }
  co_await sleep_for(std::chrono::milliseconds(10));
  if (auto st = co_await session.finish(); !st) co_return Out(std::move(st).take_error());
  log::info("[VolcengineASR] Audio sent, waiting for transcription result...");
  const auto waiting = steady::now();

  auto outcome =
      co_await wait_for_final_text(session, volcengine_recorded_wait_secs(n), o.second, [](const std::string& text) {
        log::debug("[VolcengineASR] Partial result: {} chars", unicode::code_point_count(text));
      });
  if (outcome.kind == FinalWait::Kind::Completed)
    log::info("[VolcengineASR] Transcription completed in {}s: {} chars",
              std::chrono::duration<double>(steady::now() - waiting).count(), unicode::code_point_count(outcome.text));
  // The outcome is moved on, so the completion line above must read its text first. The callback
  // turns Error and Failed into localized messages around the session's own text, and any other
  // kind into the timeout message.
  co_return co_await close_after_final_wait(session, std::move(outcome), [](FinalWait w) -> std::string {
    switch (w.kind) {
      case FinalWait::Kind::Error:
        return dovize::error_to_string("火山引擎转写错误: {}", "Volcengine transcription error: {}",
                                       dovize::localize_error_message_of(std::move(w.text), dovize::kAsrFallback));
      case FinalWait::Kind::Failed:
        return dovize::error_to_string("火山引擎转写失败: {}", "Volcengine transcription failed: {}",
                                       dovize::localize_error_message_of(std::move(w.text), dovize::kAsrFallback));
      default:
        return "Volcengine transcription timed out";
    }
  });
}

}  // namespace dovize::asr::cloud
