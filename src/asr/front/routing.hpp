// The small decisions every recognition road shares: the provider list, which
// recordings stream, the model name recorded with a transcription, the member
// model id, the local route, hotwords and dictionary terms, language codes,
// the event pump a live session gets, and 16-bit resampling.
// All are pure and never fail.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "asr/cloud/registry.hpp"
#include "asr/local/model_cache.hpp"
#include "config/app_config.hpp"
#include "config/provider_lookup.hpp"

namespace dovize::asr {

// The ten built-in provider ids in their fixed order (custom ones excluded).
std::vector<std::string> list_asr_providers();

// The provider id and the model name written with a transcription.
struct ActiveAsrModel {
  std::string provider;
  std::optional<std::string> model;
  bool operator==(const ActiveAsrModel&) const = default;
};
ActiveAsrModel active_asr_model_name(const config::AppConfig& settings);

// The member section's `model` when set (even empty), else "dovize-asr".
std::string member_asr_model_id(const config::AppConfig& settings);

// False for a trimmed model beginning with "fun-asr-flash-" (recognised in one
// request after the recording), true otherwise.
bool is_aliyun_streaming_model(std::string_view model);
// True for a trimmed model that is empty or "scribe_v2_realtime".
bool is_elevenlabs_realtime_model(std::string_view model);
// None without a key, false for a blank key, else whether the section's model
// is a realtime model.
std::optional<bool> elevenlabs_streaming_enabled(const std::optional<std::string>& key,
                                                 const config::AppConfig& settings);
// A trimmed model exactly "fun-asr-realtime" or beginning with "fun-asr-realtime-".
bool is_fun_asr_realtime_model(std::string_view model);

// Default live-session addresses (hosts are the providers' public ones).
inline constexpr std::string_view kAliyunRealtimeEndpoint = "wss://dashscope.aliyuncs.com/api-ws/v1/realtime";
inline constexpr std::string_view kAliyunInferenceEndpoint = "wss://dashscope.aliyuncs.com/api-ws/v1/inference/";
inline constexpr std::string_view kVolcengineNostreamEndpoint =
    "wss://openspeech.bytedance.com/api/v3/sauc/bigmodel_nostream";
inline constexpr std::string_view kVolcengineAsyncEndpoint =
    "wss://openspeech.bytedance.com/api/v3/sauc/bigmodel_async";
// The WebSocket address of an Alibaba Cloud live session: the trimmed
// endpoint, or the default for the model; a Fun-ASR realtime model left with
// the Qwen realtime address (trailing slashes ignored) gets the inference one.
std::string aliyun_ws_endpoint(const std::optional<std::string>& endpoint, std::string_view model);

// Whether a recording with the settings' provider streams: the provider has
// a live-session protocol and is configured for it. `session_token` is the
// signed-in token (none when signed out).
bool provider_streams(const config::AppConfig& settings, const std::optional<std::string>& session_token);

// `local_asr_route` (the route record of a local session) is in
// asr/local/model_cache.hpp; the local model id of a whole settings record:
using config::local_model_id_for;

// {"hotwords":[...]} of the trimmed, distinct, non-empty terms (at most
// 5,000, with a warning when more), or none when there are none.
std::optional<std::string> load_hotwords(const std::vector<std::string>& terms);

// The primary language subtag: "en" for "en_US", "yue"; none for "auto",
// blank, or anything that is not two or three letters a-z.
std::optional<std::string> underscore_to_hyphen(const std::optional<std::string>& language);

// Two-point linear interpolation from `from_rate` to `to_rate` (both > 0);
// one allocation, one pass.
std::vector<int16_t> resample_pcm16(std::span<const int16_t> samples, uint32_t from_rate, uint32_t to_rate);

// The event pump a live session with these settings gets, as the
// recogniser's entry answers it (null for a recogniser without one).
const cloud::LivePump* streaming_pump(const config::AppConfig& settings);

// A result for near-silent audio is dropped ("") when the provider's
// recogniser drops such results; anything else keeps its text.
std::string drop_near_silent_result(std::string_view provider_id, std::string text, bool near_silent);
// At least one second at 48 kHz and every sample's magnitude below 10.
bool is_near_silent(std::span<const int16_t> samples_48k);

// The user's dictionary terms in document order; empty when the dictionary
// cannot be read. The notes subsystem installs the reader; until then the
// dictionary counts as unreadable.
std::vector<std::string> load_dictionary_terms();
using DictionaryTermsReader = std::function<Result<std::vector<std::string>>()>;
void set_dictionary_terms_reader(DictionaryTermsReader reader);

}  // namespace dovize::asr
