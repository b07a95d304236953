/*
 * Turns a finished 48 kHz recording into text by resampling it to 16 kHz and choosing a path by
 * model name. Flash models get one WAV upload; the others go through aliyun_realtime_segments,
 * which runs the ranges strictly one after another and joins their texts. Each range is handled by
 * run_segment, which opens a session, sends paced chunks, finishes, waits for the final text and
 * closes. A rate-limit error repeats just the current range at the next lower speed, while a
 * failed server-detection run is repeated from the start in manual segments.
 */
#include "asr/cloud/aliyun_recorded.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "asr/cloud/aliyun_fun_asr_flash.hpp"
#include "asr/cloud/aliyun_fun_asr_messages.hpp"
#include "asr/cloud/paced_replay.hpp"
#include "asr/cloud/recognition_helpers.hpp"
#include "asr/front/routing.hpp"
#include "audio/audio_utils.hpp"
#include "core/error_text.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "net/shared_clients.hpp"

namespace dovize::asr::cloud {

namespace {

using steady = std::chrono::steady_clock;

// Chunk sizes count samples, not bytes: 1600 / 16000 = 0.1 s and 6400 / 16000 = 0.4 s.
constexpr size_t kFunAsrChunk = 1600;  // 100 ms
constexpr size_t kQwenChunk = 6400;    // 400 ms
constexpr uint64_t kSegmentWaitSecs = 30;
constexpr int kRateLimitRetries = 3;

double seconds_since(steady::time_point t) { return std::chrono::duration<double>(steady::now() - t).count(); }

Task<void> timer_pause(std::chrono::nanoseconds d) { co_await sleep_for(d); }

// Uses the caller's pause when one is set, so that pacing can be replaced without touching the
// sending code.
Task<void> pause_for(const AliyunRecordedOptions& o, std::chrono::nanoseconds d) {
  if (o.pause) {
    co_await o.pause(d);
  } else {
    co_await timer_pause(d);
  }
}

// One attempt at one segment: a fresh session, the chunks at `speed`, the
// finish and the wait for its final text.
Task<Result<std::string>> run_segment(std::span<const int16_t> segment, size_t index, size_t count, double speed,
                                      AliyunSegmentSession how, const AliyunRecordedOptions& o) {
  using Out = Result<std::string>;
  // Read before `how` is moved into the opener on the next line; afterwards its contents can't be
  // relied on.
  const size_t chunk = how.fun_asr ? kFunAsrChunk : kQwenChunk;
  auto opened = co_await o.open(std::move(how));
  if (!opened) co_return Out(std::move(opened).take_error());
  auto& session = **opened;
  // Rounds up so that a short last chunk counts: 880000 samples make 550 chunks of 1600, or 138 of
  // 6400, the last one holding 3200. The number is for the log only.
  const size_t chunks = (segment.size() + chunk - 1) / chunk;
  log::info("[CloudASR] Sending Aliyun realtime segment {}/{}: {} samples ({}s), {} chunks, replay_speed={}x", index,
            count, segment.size(), static_cast<double>(segment.size()) / 16000.0, chunks, speed);
  const auto sending = steady::now();
  for (size_t at = 0; at < segment.size(); at += chunk) {
    const auto part = segment.subspan(at, std::min(chunk, segment.size() - at));
    if (auto st = co_await session.send_audio(part); !st) co_return Out(std::move(st).take_error());
    // The delay follows the actual part length, so a short last chunk waits less than a full one.
    if (auto d = replay_chunk_delay(part.size(), speed); d.count() > 0) co_await pause_for(o, d);
  }
  log::debug("[CloudASR] Aliyun realtime segment {}/{} audio sent in {}s", index, count, seconds_since(sending));
  co_await pause_for(o, std::chrono::milliseconds(20));
  if (auto st = co_await session.finish(); !st) co_return Out(std::move(st).take_error());
  log::info("[CloudASR] Aliyun realtime segment {}/{} sent, waiting for final result", index, count);
  const auto waiting = steady::now();
  // The callback logs partial texts by length only; the text that counts is the one in the
  // outcome.
  auto outcome = co_await wait_for_final_text(session, kSegmentWaitSecs, o.second, [](const std::string& text) {
    log::debug("[CloudASR] Aliyun realtime partial result: {} chars", unicode::code_point_count(text));
  });
  if (outcome.kind == FinalWait::Kind::Completed)
    log::info("[CloudASR] Aliyun realtime segment {}/{} completed in {}s: {} chars", index, count,
              seconds_since(waiting), unicode::code_point_count(outcome.text));
  // Closing and the choice of result are left to the helper; the callback supplies the user
  // wording for an outcome without a final text. Kinds other than Error and Failed get the timeout
  // wording.
  co_return co_await close_after_final_wait(session, std::move(outcome), [](FinalWait w) -> std::string {
    switch (w.kind) {
      case FinalWait::Kind::Error:
        return dovize::error_to_string("云端转写错误: {}", "Cloud transcription error: {}",
                                       dovize::localize_error_message_of(std::move(w.text), dovize::kAsrFallback));
      case FinalWait::Kind::Failed:
        return dovize::error_to_string("云端转写失败: {}", "Cloud transcription failed: {}",
                                       dovize::localize_error_message_of(std::move(w.text), dovize::kAsrFallback));
      default:
        return "Cloud transcription timed out";
    }
  });
}

}  // namespace

std::vector<UploadRange> split_upload_ranges(size_t total, bool whole) {
  // No samples still give one range, {0, 0}, so a caller that loops over the ranges opens one
  // session even for empty audio.
  if (whole || total == 0) return {UploadRange{0, total}};
  std::vector<UploadRange> out;
  // The ranges touch without overlapping and the last one is cut at the total: 2000000 samples
  // give [0, 880000), [880000, 1760000) and [1760000, 2000000).
  for (size_t at = 0; at < total; at += kAliyunSegmentSamples)
    out.push_back({at, std::min(total, at + kAliyunSegmentSamples)});
  return out;
}

std::chrono::nanoseconds replay_chunk_delay(size_t n, double speed) {
  if (n == 0) return std::chrono::nanoseconds::zero();
  // The negated comparison also catches NaN, which a plain `speed <= 0` would let through to the
  // division; zero, negative and infinite speeds likewise become real time.
  if (!(speed > 0) || !std::isfinite(speed)) speed = 1;
  const double playing = static_cast<double>(n) / 16000.0 / speed;
  // Two bytes per sample, rounded up to groups of three, each becoming four base64 characters. For
  // 1600 samples that is 1067 groups, or 4268 bytes.
  const double base64_bytes = 4.0 * static_cast<double>((2 * n + 2) / 3);
  const double traffic = (base64_bytes + 192.0) / 1310720.0;
  // With 1600 samples at 35x, playing takes 2.86 ms but the traffic share is (4268 + 192) /
  // 1310720 = 3.40 ms, so traffic decides. At 25x playing takes 4 ms and wins.
  const double secs = std::max({playing, traffic, 0.001});
  return std::chrono::nanoseconds(static_cast<int64_t>(std::llround(secs * 1e9)));
}

bool aliyun_near_silent(std::span<const int16_t> samples) {
  if (samples.size() < 48000) return false;
  int peak = 0;
  // Widened to int before taking the absolute value, so that -32768 gives 32768, which int16_t
  // can't hold.
  for (int16_t s : samples) peak = std::max(peak, std::abs(static_cast<int>(s)));
  return peak < 10;
}

// `samples`, `args` and `o` are views or references held across suspensions, so the caller must
// keep them alive until the task has finished. The callers here do so by awaiting it directly.
Task<Result<std::string>> aliyun_realtime_segments(std::span<const int16_t> samples, std::vector<UploadRange> ranges,
                                                   const AliyunRecordedArgs& args, bool vad,
                                                   const AliyunRecordedOptions& o) {
  using Out = Result<std::string>;
  const bool fun_asr = is_fun_asr_realtime_model(args.model);
  const std::string endpoint = aliyun_ws_endpoint(args.endpoint, args.model);
  std::string out;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const auto& range = ranges[i];
    const auto segment = samples.subspan(range.start, range.end - range.start);
    // `k` is both the retry count and the index into the speed table. Each range starts again at
    // 35x, even when the one before it had to slow down.
    for (int k = 0;; ++k) {
      // Filled anew for each attempt, because run_segment takes it by move and the previous one is
      // used up.
      AliyunSegmentSession how;
      how.fun_asr = fun_asr;
      how.api_key = args.api_key;
      how.endpoint = endpoint;
      how.model = args.model;
      how.language = args.language;
      if (fun_asr) how.terms = args.terms;
      how.vad = vad;
      auto attempt = co_await run_segment(segment, i + 1, ranges.size(), kAliyunReplaySpeeds[k], std::move(how), o);
      if (attempt) {
        // Texts are joined without a separator, and only after a successful attempt, so a repeated
        // range can't add its text twice.
        out += *attempt;
        break;
      }
      // Four attempts at most: 35x, 25x, 12x, 6x. At k = 3 this returns, which keeps the k + 1
      // lookup in the warning below inside the four-entry table; change the retry count and the
      // table together. An error returned here drops the texts of earlier ranges.
      if (!is_aliyun_rate_limit(attempt.error()) || k + 1 > kRateLimitRetries)
        co_return Out(std::move(attempt).take_error());
      log::warn("[CloudASR] Aliyun realtime segment {}/{} hit rate limit at {}x, retrying at {}x", i + 1, ranges.size(),
                kAliyunReplaySpeeds[k], kAliyunReplaySpeeds[k + 1]);
    }
  }
  co_return Out(std::move(out));
}

Task<Result<std::string>> transcribe_aliyun_fun(std::vector<int16_t> samples, AliyunRecordedArgs args,
                                                AliyunRecordedOptions o) {
  using Out = Result<std::string>;
  log::info("[CloudASR] Starting Aliyun ASR transcription, model={}, mode={}", args.model, "vad");
  // Measured on the 48 kHz input, because the one-second minimum in aliyun_near_silent is a count
  // of 48000 samples.
  const bool near_silent = aliyun_near_silent(samples);
  if (is_fun_asr_flash_model(args.model)) {
    log::info("[CloudASR] Resampling from {}Hz to 16000Hz", 48000);
    const auto s16 = resample_pcm16(samples, 48000, 16000);
    // The limit is exclusive: exactly 300 s, or 4800000 samples, still passes.
    if (static_cast<double>(s16.size()) / 16000.0 > 300.0)
      co_return Out(
          err("Aliyun Fun-ASR Flash synchronous transcription supports audio up to 5 minutes. Shorten the recording or "
              "switch to a realtime model"));
    auto wav = audio::samples_to_wav(s16, 16000);
    if (!wav) co_return Out(std::move(wav).take_error());
    FunAsrFlashService service{o.client ? o.client() : net::http_clients().shared_http_client()};
    service.base_url = o.flash_base_url;
    service.second = o.second;
    auto text =
        co_await fun_asr_flash_transcribe(std::move(service), args.api_key, args.model, std::move(*wav), args.terms);
    if (!text) co_return text;
    co_return Out(drop_near_silent_result("aliyun_qwen", std::move(*text), near_silent));
  }
  log::info("[CloudASR] Resampling from {}Hz to 16000Hz", 48000);
  const auto s16 = resample_pcm16(samples, 48000, 16000);
  const size_t n = s16.size();
  // Also decides the split below: with server detection the whole recording is one range,
  // otherwise it is cut into 55-second pieces.
  const bool vad = !is_fun_asr_realtime_model(args.model);
  auto ranges = split_upload_ranges(n, vad);
  log::info("[CloudASR] Sending {} samples ({}s audio) as {} Aliyun realtime session(s), mode={}", n,
            static_cast<double>(n) / 16000.0, ranges.size(), vad ? "vad" : "manual");
  auto text = co_await aliyun_realtime_segments(s16, std::move(ranges), args, vad, o);
  // Any error of the detection run leads here, including a rate limit that outlasted its own
  // retries. The manual run starts over from the first sample and at the highest speed, and its
  // result replaces the first one, error included.
  if (vad && !text) {
    log::warn("[CloudASR] Aliyun VAD session failed, falling back to manual segmented retry: {}", text.error());
    text = co_await aliyun_realtime_segments(s16, split_upload_ranges(n, false), args, false, o);
  }
  if (!text) co_return text;
  co_return Out(drop_near_silent_result("aliyun_qwen", std::move(*text), near_silent));
}

}  // namespace dovize::asr::cloud
