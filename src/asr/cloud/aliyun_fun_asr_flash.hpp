// Alibaba Cloud's Fun-ASR flash models: a whole WAV recording recognised in
// one multimodal request, the user's dictionary terms given as context.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "net/http_client.hpp"

namespace dovize::asr::cloud {

inline constexpr std::string_view kDefaultFunAsrFlashModel = "fun-asr-flash-2026-06-15";
inline constexpr std::string_view kFunAsrFlashPath = "/api/v1/services/aigc/multimodal-generation/generation";

// Whether a configured Fun-ASR model is a flash model.
bool is_fun_asr_flash_model(std::string_view model);

// The playing time of the WAV (its 44-byte header, else 16 kHz mono 16-bit)
// and the request's limit in whole seconds: ceil(duration) + 20, at least 30.
double fun_asr_flash_duration_secs(std::span<const uint8_t> wav);
uint64_t fun_asr_flash_timeout_secs(double duration_secs);

// The compact request body (keys ascending).
std::string fun_asr_flash_request_body(std::span<const uint8_t> wav, std::string_view model,
                                       const std::vector<std::string>& terms);
// The first non-empty text of the reply's known places, or the no-transcript failure.
Result<std::string> fun_asr_flash_extract_text(const nlohmann::json& reply);
std::optional<std::string> fun_asr_text_of_object(const nlohmann::json& value);

struct FunAsrFlashService {
  net::HttpClient client;
  std::string base_url = "https://dashscope.aliyuncs.com";
  // The length of one second of the limits; tests shrink it.
  std::chrono::milliseconds second{1000};
};

Task<Result<std::string>> fun_asr_flash_transcribe(FunAsrFlashService service, std::string api_key, std::string model,
                                                   std::vector<uint8_t> wav, std::vector<std::string> terms);

}  // namespace dovize::asr::cloud
