#include "asr/front/event_pump.hpp"

#include <algorithm>

#include "core/error_text.hpp"

namespace dovize::asr {

namespace {

constexpr StreamErrorTexts kSoniox{"发送 Soniox ASR 保活消息失败: {}",
                                   "Failed to send Soniox ASR keepalive: {}",
                                   "读取 Soniox ASR 结果失败: {}",
                                   "Failed to read Soniox ASR result: {}",
                                   "Soniox ASR 在录音结束前提前结束",
                                   "Soniox ASR ended before recording finished",
                                   "Soniox ASR 错误: {}",
                                   "Soniox ASR error: {}"};
constexpr StreamErrorTexts kElevenLabs{"发送 ElevenLabs ASR 保活消息失败: {}",
                                       "Failed to send ElevenLabs ASR keepalive: {}",
                                       "读取 ElevenLabs ASR 结果失败: {}",
                                       "Failed to read ElevenLabs ASR result: {}",
                                       "ElevenLabs ASR 在录音结束前提前结束",
                                       "ElevenLabs ASR ended before recording finished",
                                       "ElevenLabs ASR 错误: {}",
                                       "ElevenLabs ASR error: {}"};
constexpr StreamErrorTexts kOpenAi{"发送 OpenAI Realtime ASR 保活消息失败: {}",
                                   "Failed to send OpenAI Realtime ASR keepalive: {}",
                                   "读取 OpenAI Realtime ASR 结果失败: {}",
                                   "Failed to read OpenAI Realtime ASR result: {}",
                                   "OpenAI Realtime ASR 在录音结束前提前结束",
                                   "OpenAI Realtime ASR ended before recording finished",
                                   "OpenAI Realtime ASR 错误: {}",
                                   "OpenAI Realtime ASR error: {}"};
constexpr StreamErrorTexts kFunAsr{"发送阿里云 ASR 保活消息失败: {}",
                                   "Failed to send Aliyun ASR keepalive: {}",
                                   "读取阿里云 ASR 结果失败: {}",
                                   "Failed to read Aliyun ASR result: {}",
                                   "阿里云 ASR 在录音结束前提前结束",
                                   "Aliyun ASR ended before recording finished",
                                   "阿里云 ASR 错误: {}",
                                   "Aliyun ASR error: {}"};
constexpr StreamErrorTexts kMember{"发送会员 ASR 保活消息失败: {}",
                                   "Failed to send member ASR keepalive: {}",
                                   "读取会员 ASR 结果失败: {}",
                                   "Failed to read member ASR result: {}",
                                   "会员 ASR 在录音结束前提前结束",
                                   "Member ASR ended before recording finished",
                                   "会员 ASR 错误: {}",
                                   "Member ASR error: {}"};

// The limit a front call gets for `n` seconds.
nanoseconds limit_of(const FrontTimings& t, double n) { return t.seconds(n); }

}  // namespace

const StreamErrorTexts& stream_error_texts(PumpKind kind) {
  switch (kind) {
    case PumpKind::soniox:
      return kSoniox;
    case PumpKind::elevenlabs:
      return kElevenLabs;
    case PumpKind::openai_realtime:
      return kOpenAi;
    case PumpKind::fun_asr_realtime:
      return kFunAsr;
    case PumpKind::member:
    case PumpKind::none:
      break;
  }
  return kMember;
}

Task<Status> streaming_result_loop(nanoseconds budget, AsyncSession& session, PumpKind kind,
                                   const FrontTimings& timings) {
  const StreamErrorTexts& texts = stream_error_texts(kind);
  const auto deadline = timings.now() + budget;
  for (;;) {
    // A keep-alive that hangs is given the send allowance and then counts
    // as a failed keep-alive.
    auto kept = co_await session.keepalive(std::chrono::seconds(10), limit_of(timings, 15));
    if (!kept)
      co_return err(dovize::error_to_string(texts.keepalive_zh, texts.keepalive_en,
                                            dovize::localize_if_cjk("keepalive timeout")));
    if (!*kept)
      co_return err(
          dovize::error_to_string(texts.keepalive_zh, texts.keepalive_en, dovize::localize_if_cjk(kept->error())));
    const auto now = timings.now();
    if (now >= deadline) co_return Status{};
    const nanoseconds allowance = std::min<nanoseconds>(deadline - now, timings.pump_slice);
    auto ev = co_await session.next_event(allowance);
    if (!ev) continue;  // the allowance ran out
    if (!*ev)
      co_return err(dovize::error_to_string(texts.read_zh, texts.read_en, dovize::localize_if_cjk(ev->error())));
    const auto& event = **ev;
    if (!event) continue;  // the session gave up within the allowance
    switch (event->kind) {
      case AsrStreamEvent::Kind::Partial:
        continue;
      case AsrStreamEvent::Kind::Completed:
        co_return err(std::string(texts.early_end_en));
      case AsrStreamEvent::Kind::Error:
        co_return err(dovize::error_to_string(texts.provider_zh, texts.provider_en, event->text));
    }
  }
}

Task<Result<uint64_t>> send_recorded_audio_and_finish(AsyncSession& session, std::span<const int16_t> samples,
                                                      uint32_t sample_rate, const FrontTimings& timings) {
  const size_t chunk = std::max<size_t>(1, sample_rate / 5);
  uint64_t sent = 0;
  for (size_t at = 0; at < samples.size(); at += chunk) {
    const auto part = samples.subspan(at, std::min(chunk, samples.size() - at));
    std::vector<int16_t> block = resample_pcm16(part, sample_rate, 16000);
    if (block.empty()) continue;
    const size_t n = block.size();
    auto r = co_await session.send_audio(std::move(block), limit_of(timings, 15));
    if (!r) co_return err("Sending audio timed out. Check your network connection");
    if (!*r) co_return err(dovize::error_to_string("发送音频失败: {}", "Failed to send audio: {}", r->error()));
    sent += n;
  }
  auto f = co_await session.finish(limit_of(timings, 15));
  if (!f) co_return err("Flushing audio timed out. Check your network connection");
  if (!*f)
    co_return err(dovize::error_to_string("结束音频流失败: {}", "Failed to finish audio stream: {}", f->error()));
  co_return sent;
}

}  // namespace dovize::asr
