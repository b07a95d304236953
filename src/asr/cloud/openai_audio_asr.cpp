/*
 * Encodes a recording as WAV, posts it inside a JSON chat request and takes the transcript out of
 * the reply. The two provider functions check their settings before touching the audio, then fill
 * one request struct and pass it to the shared sender. The sender checks the encoded size, sets
 * the time limit from the playing time, and turns transport, status and reply problems into error
 * results. Nothing is kept between calls. The request holds only a view of the audio, so the WAV
 * buffer must stay alive until the sender returns.
 */
#include "asr/cloud/openai_audio_asr.hpp"

#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "asr/cloud/credentials.hpp"
#include "asr/cloud/errors.hpp"
#include "asr/front/routing.hpp"
#include "audio/audio_utils.hpp"
#include "config/provider_lookup.hpp"
#include "core/json/message.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"

namespace dovize::asr::cloud {

namespace {

// Assembled byte by byte, so it works at unaligned offsets and on any host byte order. The caller
// must ensure that at + 3 is in range. Bytes 80 3E 00 00 give 0x3E80, which is 16000.
uint32_t le32(std::span<const uint8_t> d, std::size_t at) {
  return uint32_t{d[at]} | uint32_t{d[at + 1]} << 8 | uint32_t{d[at + 2]} << 16 | uint32_t{d[at + 3]} << 24;
}
uint16_t le16(std::span<const uint8_t> d, std::size_t at) { return static_cast<uint16_t>(d[at] | d[at + 1] << 8); }

std::string_view display_name(std::string_view provider_id) {
  if (provider_id == "custom_asr") return "自定义语音识别服务商";
  if (provider_id == "mimo") return "小米 MiMo";
  return "OpenAI 兼容";
}

std::string trimmed(const std::optional<std::string>& v) { return v ? std::string(unicode::trim(*v)) : std::string(); }

}  // namespace

double audio_duration_secs(std::span<const uint8_t> audio) {
  const std::size_t n = audio.size();
  // 44 bytes is the smallest plain WAV header: 12 for RIFF/WAVE, 24 for "fmt " and 8 for the
  // "data" chunk head. Shorter input skips the walk.
  if (n > 43 && std::memcmp(audio.data(), "RIFF", 4) == 0 && std::memcmp(audio.data() + 8, "WAVE", 4) == 0) {
    std::optional<uint32_t> rate;
    uint16_t channels = 0;
    uint16_t bits = 0;
    std::optional<uint32_t> data_size;
    std::size_t at = 12;
    // The unsigned subtraction cannot wrap: at starts at 12 with n at least 44, and the loop ends
    // as soon as at passes n.
    while (n - at >= 8) {
      const uint32_t size = le32(audio, at + 4);
      // Summed in 64 bits so that a declared size near 4 GiB cannot wrap where size_t is 32 bits
      // and pass the bounds check.
      const uint64_t end = static_cast<uint64_t>(at) + 8 + size;
      if (end > n) break;
      // A size of at least 16 guarantees that the reads below, up to offset 23 from the chunk
      // start, stay inside the chunk already checked against n.
      if (std::memcmp(audio.data() + at, "fmt ", 4) == 0 && size >= 16) {
        rate = le32(audio, at + 12);
        channels = le16(audio, at + 10);
        bits = le16(audio, at + 22);
      } else if (std::memcmp(audio.data() + at, "data", 4) == 0) {
        data_size = size;
      }
      // RIFF chunks are padded to an even length: a 5-byte payload takes 8 + 5 + 1 = 14 bytes. A
      // missing pad byte at the end puts at one past n, hence the check that follows.
      at = static_cast<std::size_t>(end + (size % 2));
      if (at > n) break;
    }
    if (rate && data_size) {
      // 16000 Hz, 1 channel and 16 bits give 32000 bytes per second, so 64000 data bytes last 2
      // seconds. A zero in one of the three fields gives a zero rate, which goes to the fallback
      // instead of being a divisor.
      const double byte_rate = static_cast<double>(*rate) * channels * bits / 8.0;
      if (byte_rate > 0) return static_cast<double>(*data_size) / byte_rate;
    }
  }
  // The whole buffer counts here, including any header; empty input gives 0.
  return static_cast<double>(n) / 32000.0;
}

std::string chat_completions_url(std::string_view endpoint) {
  std::string url(unicode::trim(endpoint));
  while (!url.empty() && url.back() == '/') url.pop_back();
  // Tested after the slashes are gone, so an address ending in "/chat/completions/" is recognised
  // as complete and not extended twice.
  if (!url.ends_with("/chat/completions")) url += "/chat/completions";
  return url;
}

std::string openai_audio_request_body(const OpenAiAudioAsrRequest& request) {
  std::string url = "data:" + request.mime_type + ";base64,";
  url += base64_encode(request.audio);
  nlohmann::json body = nlohmann::json::object();
  body["asr_options"] = {{"language", request.language}};
  nlohmann::json part = nlohmann::json::object();
  part["input_audio"] = {{"data", std::move(url)}};
  part["type"] = "input_audio";
  nlohmann::json message = nlohmann::json::object();
  message["content"] = nlohmann::json::array({std::move(part)});
  message["role"] = "user";
  body["messages"] = nlohmann::json::array({std::move(message)});
  body["model"] = request.model;
  // With the replace handler, invalid UTF-8 in a setting such as the model name becomes U+FFFD;
  // the default handler would throw from dump.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::string> openai_audio_transcribe(const net::HttpClient& client, const OpenAiAudioAsrRequest& request,
                                            const BatchAsrLimits& limits) {
  // Worked out from the byte count alone, so an oversized recording is refused before the base64
  // text and the body are built.
  const uint64_t base64_bytes = base64_length(request.audio.size());
  const std::string name(display_name(request.provider_id));
  // The limit covers the base64 text, not the raw audio or the data URL prefix. A length equal to
  // the limit passes, and no value means no limit.
  if (request.max_base64_bytes && base64_bytes > *request.max_base64_bytes)
    return bilingual_error(name + " ASR 音频过长: Base64 后 " + std::to_string(base64_bytes) + " 字节，超过 " +
                               std::to_string(*request.max_base64_bytes) + " 字节限制",
                           "ASR audio is too large");
  net::HttpRequest http;
  http.method = "POST";
  http.url = chat_completions_url(request.endpoint);
  http.body = openai_audio_request_body(request);
  const double secs = audio_duration_secs(request.audio);
  const auto limit = limits.reply_limit(secs);
  log::info("[OpenAiAudioASR] request_start provider={} audio_bytes={} base64_bytes={} timeout_secs={}",
            request.provider_id, request.audio.size(), base64_bytes, batch_timeout_secs(secs));
  http.headers.emplace_back("Content-Type", "application/json");
  if (request.bearer_auth) {
    http.headers.emplace_back("Authorization", "Bearer " + request.api_key);
    http.credential_headers = {"Authorization"};
  } else {
    http.headers.emplace_back("api-key", request.api_key);
    http.credential_headers = {"api-key"};
  }
  http.timeout = limit;

  auto sent = client.send(http);
  if (!sent) {
    // Some send errors have a user text of their own; when there is none, the original error is
    // passed on unchanged.
    if (auto said = unreachable_send_text(sent.error())) return err(std::move(*said));
    return std::move(sent).take_error();
  }
  log::info("[OpenAiAudioASR] http_response provider={} status={}", request.provider_id, sent->status);
  // Checked before parsing, because the body of a failed request need not be JSON.
  if (sent->status < 200 || sent->status > 299)
    return http_status_error("ASR request failed", sent->status, sent->body);
  auto doc = dovize::json::parse_outside(sent->body, false);
  if (doc.is_discarded()) return err("error decoding response body: the reply is not JSON");
  const auto pointer = nlohmann::json::json_pointer("/choices/0/message/content");
  // Points into doc, so doc must stay alive and unmodified until the string is copied out at the
  // end.
  const nlohmann::json* content = nullptr;
  try {
    if (doc.contains(pointer)) content = &doc.at(pointer);
  } catch (const nlohmann::json::exception&) {
    content = nullptr;  // a path through a value that is not a container
  }
  // A missing, null or structured content is an error, while an empty string is a valid
  // transcript.
  if (!content || !content->is_string())
    return bilingual_error("OpenAI 兼容 ASR 未返回有效文本", "ASR returned no transcript");
  return content->get<std::string>();
}

namespace {

// Samples already at 16000 Hz are encoded directly; other rates are resampled first. The tag is
// used only in the log line.
Result<std::vector<uint8_t>> wav_16k(std::span<const int16_t> samples, uint32_t rate, std::string_view tag) {
  if (rate == 16000) return audio::samples_to_wav(samples, 16000);
  log::debug("[{}] Resampling from {}Hz to 16000Hz", tag, rate);
  const auto resampled = resample_pcm16(samples, rate, 16000);
  return audio::samples_to_wav(resampled, 16000);
}

}  // namespace

Result<std::string> transcribe_mimo_batch(const net::HttpClient& client, std::span<const int16_t> samples,
                                          uint32_t sample_rate, const config::MimoAsrConfig& section,
                                          const std::optional<std::string>& language, const BatchAsrLimits& limits) {
  log::debug("[MiMoASR] Starting batch ASR transcription");
  const bool token_plan = is_token_plan_access(section);
  auto key = mimo_active_api_key(section);
  if (!key)
    return err(token_plan ? "Please configure Xiaomi MiMo Token Plan API key first"
                          : "Please configure Xiaomi MiMo API key first");
  std::string base = trimmed(section.endpoint);
  // Either stock address counts as not customised, so a saved kMimoAsrApiBase turns into
  // kMimoAsrTokenPlanBase under token plan access, and the reverse. Other addresses are kept. The
  // comparison is exact.
  if (base.empty() || base == config::kMimoAsrApiBase || base == config::kMimoAsrTokenPlanBase)
    base = std::string(token_plan ? config::kMimoAsrTokenPlanBase : config::kMimoAsrApiBase);
  std::string model(unicode::trim(section.model));
  if (model.empty()) model = "mimo-v2.5-asr";
  auto wav = wav_16k(samples, sample_rate, "MiMoASR");
  if (!wav) return std::move(wav).take_error();
  OpenAiAudioAsrRequest request;
  request.max_base64_bytes = kMimoMaxBase64Bytes;
  // A view into wav, which stays valid because the send below blocks until it is done.
  request.audio = *wav;
  request.api_key = std::move(*key);
  request.endpoint = std::move(base);
  request.model = std::move(model);
  request.language = config::language_setting(language);
  request.provider_id = "mimo";
  request.bearer_auth = false;
  return openai_audio_transcribe(client, request, limits);
}

Result<std::string> transcribe_custom_openai_asr(const net::HttpClient& client, std::span<const int16_t> samples,
                                                 uint32_t sample_rate, const config::CustomAsrProviderConfig& provider,
                                                 const std::optional<std::string>& language,
                                                 const BatchAsrLimits& limits) {
  log::debug("[CustomOpenAIASR] Starting batch ASR transcription");
  std::string key = trimmed(provider.api_key);
  if (key.empty()) return err("Please configure the custom speech recognition provider API key");
  std::string endpoint = trimmed(provider.endpoint);
  if (endpoint.empty()) return err("Please configure the custom speech recognition provider endpoint");
  std::string model = trimmed(provider.model);
  // Used only when the chosen model is blank: takes the first nonblank entry, so a list of "", "
  // ", "a" gives "a".
  for (std::size_t i = 0; model.empty() && i < provider.models.size(); ++i)
    model = std::string(unicode::trim(provider.models[i]));
  if (model.empty()) return err("Please add a custom speech recognition model");
  auto wav = wav_16k(samples, sample_rate, "CustomOpenAIASR");
  if (!wav) return std::move(wav).take_error();
  OpenAiAudioAsrRequest request;
  // max_base64_bytes stays unset on this path, so the sender applies no size limit.
  request.audio = *wav;
  request.api_key = std::move(key);
  request.endpoint = std::move(endpoint);
  request.model = std::move(model);
  request.language = underscore_to_hyphen(language).value_or("auto");
  request.provider_id = "custom_asr";
  request.bearer_auth = true;
  return openai_audio_transcribe(client, request, limits);
}

}  // namespace dovize::asr::cloud
