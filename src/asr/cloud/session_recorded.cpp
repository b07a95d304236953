#include "asr/cloud/session_recorded.hpp"

#include "asr/cloud/aliyun_recorded.hpp"
#include "asr/cloud/paced_replay.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"

namespace dovize::asr::cloud {

namespace {

std::string filled(const std::string& text, const std::string& value) {
  std::string out = text;
  if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

std::string trimmed_or(const std::optional<std::string>& v, std::string_view fallback) {
  if (v && !unicode::is_blank(*v)) return std::string(unicode::trim(*v));
  return std::string(fallback);
}

}  // namespace

Task<Result<std::string>> transcribe_through_session(std::unique_ptr<StreamingAsrSession> session,
                                                     std::span<const int16_t> samples, uint32_t rate, PumpKind kind,
                                                     const PacedRecordingTexts& texts,
                                                     std::chrono::milliseconds second) {
  using Out = Result<std::string>;
  auto sent = co_await play_recording_paced(*session, samples, rate, kind);
  if (!sent) co_return Out(std::move(sent).take_error());
  log::debug("{} Sent recorded audio in realtime pace: {} samples at 16kHz", texts.label, *sent);
  if (auto st = co_await session->finish(); !st) co_return Out(std::move(st).take_error());
  auto outcome = co_await wait_for_final_text(*session, 30, second);
  switch (outcome.kind) {
    case FinalWait::Kind::Completed:
      if (auto c = co_await session->close(); !c) co_return Out(std::move(c).take_error());
      co_return Out(std::move(outcome.text));
    case FinalWait::Kind::Error:
      if (auto c = co_await session->close(); !c) co_return Out(std::move(c).take_error());
      co_return Out(err(filled(texts.provider_error, outcome.text)));
    case FinalWait::Kind::Failed:
      (void)co_await session->close();
      if (texts.read_failed.empty()) co_return Out(err(std::move(outcome.text)));
      co_return Out(err(filled(texts.read_failed, outcome.text)));
    case FinalWait::Kind::TimedOut:
      break;
  }
  (void)co_await session->close();
  co_return Out(err(texts.timed_out));
}

Task<Result<std::string>> transcribe_soniox_paced(std::vector<int16_t> samples, uint32_t rate, SonioxRecordedArgs args,
                                                  SonioxLimits limits, WsConnectOptions options,
                                                  std::chrono::milliseconds second) {
  using Out = Result<std::string>;
  log::debug("[SonioxASR] Starting ASR transcription");
  const auto& s = args.section;
  if (!s.api_key || unicode::is_blank(*s.api_key)) co_return Out(err("Please configure Soniox API Key"));
  SonioxConnectArgs connect;
  connect.language = args.language;
  connect.api_key = std::string(unicode::trim(*s.api_key));
  connect.endpoint = trimmed_or(s.endpoint, config::kSonioxRealtimeEndpoint);
  connect.model = unicode::is_blank(s.model) ? std::string(kSonioxDefaultModel) : std::string(unicode::trim(s.model));
  connect.terms = std::move(args.terms);
  if (rate != 16000) {
    log::debug("[SonioxASR] Resampling from {}Hz to 16000Hz", rate);
    samples = resample_pcm16(samples, rate, 16000);
  }
  auto session = co_await soniox_connect(std::move(connect), limits, options);
  if (!session) co_return Out(std::move(session).take_error());
  static const PacedRecordingTexts kTexts{"[SonioxASR]", "Soniox ASR error: {}", "Soniox ASR failed: {}",
                                          "Soniox ASR timed out"};
  co_return co_await transcribe_through_session(std::move(*session), samples, 16000, PumpKind::soniox, kTexts, second);
}

}  // namespace dovize::asr::cloud
