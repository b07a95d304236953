// The recognition error texts: fixed texts and the conversions that turn a
// failed step's result into the text the user sees (the speed test, the
// history's retry and the member recognition client use them). A success
// passes through untouched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"

namespace dovize::asr::asr_error_message {

// Fixed texts (a missing value).
inline constexpr std::string_view kSonioxKey = "Please configure Soniox API Key";
inline constexpr std::string_view kAliyunKey = "Alibaba Cloud API Key is not configured";
inline constexpr std::string_view kOpenAiKey = "Please configure OpenAI API Key";
inline constexpr std::string_view kElevenLabsKey = "Please configure ElevenLabs API Key";
inline constexpr std::string_view kCustomProviderLookup =
    "Custom speech recognition provider not found. Please select it again.";

// A text pair with one "{}" for the detail.
struct TextPair {
  std::string_view zh;
  std::string_view en;
};
inline constexpr TextPair kSonioxConnect{"连接 Soniox ASR 失败: {}", "Failed to connect to Soniox ASR: {}"};
inline constexpr TextPair kElevenLabsConnect{"连接 ElevenLabs ASR 失败: {}", "Failed to connect to ElevenLabs ASR: {}"};
inline constexpr TextPair kOpenAiConnect{"连接 OpenAI Realtime ASR 失败: {}",
                                         "Failed to connect to OpenAI Realtime ASR: {}"};
inline constexpr TextPair kMemberConnect{"连接Vovadede云端 ASR 失败: {}", "Failed to connect to Dovize member ASR: {}"};
inline constexpr TextPair kSonioxFinish{"结束 Soniox 音频流失败: {}", "Failed to finalize Soniox audio stream: {}"};
inline constexpr TextPair kElevenLabsFinish{"结束 ElevenLabs 音频流失败: {}",
                                            "Failed to finalize ElevenLabs audio stream: {}"};
inline constexpr TextPair kOpenAiFinish{"结束 OpenAI Realtime 音频流失败: {}",
                                        "Failed to finalize OpenAI Realtime audio stream: {}"};
inline constexpr TextPair kElevenLabsRecognition{"ElevenLabs 转写失败: {}", "ElevenLabs transcription failed: {}"};
inline constexpr TextPair kStepFunRecognition{"阶跃星辰 ASR 失败: {}", "StepFun ASR failed: {}"};
inline constexpr TextPair kMimoRecognition{"小米 MiMo ASR 失败: {}", "Xiaomi MiMo ASR failed: {}"};
inline constexpr TextPair kVolcengineRecognition{"火山引擎 ASR 失败: {}", "Volcengine ASR failed: {}"};
inline constexpr TextPair kAliyunRecognition{"阿里云 ASR 失败: {}", "Alibaba Cloud ASR failed: {}"};
inline constexpr TextPair kCustomRecognition{"自定义语音识别服务商 ASR 失败: {}",
                                             "Custom speech recognition ASR failed: {}"};
inline constexpr TextPair kConfigMessageSerialize{"序列化 config 消息失败: {}",
                                                  "Failed to serialize config message: {}"};
inline constexpr TextPair kFallbackConfigSerialize{"序列化 fallback config 失败: {}",
                                                   "Failed to serialize fallback config: {}"};
inline constexpr TextPair kMessageParse{"解析消息失败: {}", "Failed to parse message: {}"};

// Plain prefixes (the detail follows unchanged).
inline constexpr std::string_view kLocalStreamStart = "Failed to start ASR stream: ";
inline constexpr std::string_view kLocalAudioSend = "Failed to send audio data: ";
inline constexpr std::string_view kBenchmarkSamples = "Failed to read audio samples: ";

// Form 1: the value, or the fixed text.
template <class T>
Result<T> missing_value(std::optional<T> value, std::string_view text) {
  if (value) return Result<T>(std::move(*value));
  return err(std::string(text));
}

// Form 2: the detail made English (localize_if_cjk) in the English template.
std::string provider_failure_text(const TextPair& pair, std::string_view detail);
template <class T>
Result<T> provider_failure(Result<T> step, const TextPair& pair) {
  if (step) return step;
  return err(provider_failure_text(pair, step.error()));
}

// Form 3: the prefix followed by the detail unchanged.
template <class T>
Result<T> plain_failure(Result<T> step, std::string_view prefix) {
  if (step) return step;
  return err(std::string(prefix) + step.error());
}

// Form 4: a structured recognition error for the history's retry.
struct AsrUserError {
  std::string message;
  std::string notification = "asr-error";
  uint8_t category = 5;  // 3 configuration, 5 recognition failed
  bool operator==(const AsrUserError&) const = default;
};
AsrUserError alibaba_key_missing_error();
AsrUserError custom_asr_provider_missing_error();
AsrUserError volcengine_credentials_missing_error();
AsrUserError resample_failed_error(std::string_view detail);

// Form 5: the JSON library's error text in the English template.
Error serialization_error(const TextPair& pair, std::string_view json_error);

// The reason of a failed recognition as its record and its notice give it:
// a failed send in the user's words (the service's host and what to do), a
// text with the expired sign-in's prefix as it is (the prefix decides what
// follows), any other text localised, `fallback` for an empty one. The
// recogniser's own text is for the log.
std::string failure_reason(std::string_view error, std::string_view fallback);

}  // namespace dovize::asr::asr_error_message
