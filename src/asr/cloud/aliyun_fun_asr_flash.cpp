/*
 * Recognises a complete WAV recording with one HTTP POST and returns the transcript or a failure
 * as a Result. fun_asr_flash_transcribe drives the flow: the WAV's playing time sets the time
 * limit, the audio and dictionary terms become a JSON body, and the reply is checked for status,
 * parsed and searched for text. The body and extraction steps are plain functions without network
 * access, so they can be called on their own. No mutable state is shared between calls.
 */
#include "asr/cloud/aliyun_fun_asr_flash.hpp"

#include <cmath>
#include <cstring>
#include <set>

#include <nlohmann/json.hpp>

#include "asr/cloud/errors.hpp"
#include "asr/cloud/recognition_helpers.hpp"
#include "core/json/message.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "net/async_send.hpp"
#include "net/transport_errors.hpp"

namespace dovize::asr::cloud {

namespace {

constexpr std::string_view kContextPrefix = "用户词典上下文，用于提高专有名词、产品名、人名、地名和术语的识别准确率：";
constexpr std::string_view kAcknowledgement = "我会参考用户词典上下文进行语音识别，只输出当前音频的转写文本。";

// Reads four little-endian bytes, so 80 3E 00 00 gives 16000. There is no bounds check: the caller
// must ensure that at + 3 lies inside the span.
uint32_t le32(std::span<const uint8_t> d, std::size_t at) {
  return uint32_t{d[at]} | uint32_t{d[at + 1]} << 8 | uint32_t{d[at + 2]} << 16 | uint32_t{d[at + 3]} << 24;
}

// Trims the terms, drops blanks and exact duplicates, and joins the rest in their given order
// behind the prefix. An empty result tells the request builder to leave the context messages out.
// The views in taken point into terms, which must stay unchanged until the join is done.
std::string dictionary_context(const std::vector<std::string>& terms) {
  std::set<std::string, std::less<>> seen;
  std::vector<std::string_view> taken;
  std::size_t total = 0;
  for (const auto& raw : terms) {
    const std::string_view term = unicode::trim(raw);
    if (term.empty() || !seen.emplace(term).second) continue;
    // Each term costs its code points plus 2, so a five-letter term counts as 7 towards the 8000
    // budget.
    total += unicode::code_point_count(term) + 2;
    // The first term is accepted even when it alone exceeds the budget. After that, the first term
    // that would overflow ends the selection, so a shorter one behind it is not tried.
    if (!taken.empty() && total > 8000) break;
    taken.push_back(term);
    if (taken.size() == 500) break;
  }
  if (taken.empty()) return {};
  std::string out(kContextPrefix);
  for (std::size_t i = 0; i < taken.size(); ++i) {
    if (i > 0) out += "、";
    out += taken[i];
  }
  return out;
}

// json::array makes the list explicit, because nlohmann's brace syntax would otherwise turn lists
// of string-keyed pairs into objects.
nlohmann::json text_message(std::string_view role, std::string_view text) {
  return {{"content", nlohmann::json::array({{{"text", std::string(text)}, {"type", "input_text"}}})},
          {"role", std::string(role)}};
}

// What one pointer's value yields.
std::optional<std::string> text_at(const nlohmann::json& v) {
  std::string text;
  if (v.is_string()) {
    text = unicode::trim(v.get_ref<const std::string&>());
  } else if (v.is_array()) {
    std::string joined;
    // Elements that are not objects, or that have no usable text, are skipped. The parts arrive
    // already trimmed and are joined without a separator, so "a " and "b" give "ab".
    for (const auto& e : v)
      if (auto t = fun_asr_text_of_object(e)) joined += *t;
    text = unicode::trim(joined);
  } else if (v.is_object()) {
    return fun_asr_text_of_object(v);
  } else {
    return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

// The match is case-sensitive after trimming. The prefix ends in a hyphen, so a bare
// "fun-asr-flash" is not accepted.
bool is_fun_asr_flash_model(std::string_view model) {
  const std::string_view m = unicode::trim(model);
  return m == kDefaultFunAsrFlashModel || m.starts_with("fun-asr-flash-");
}

double fun_asr_flash_duration_secs(std::span<const uint8_t> wav) {
  const std::size_t n = wav.size();
  // The size test comes first because the header reads below reach byte 31. With a byte rate of
  // 32000, a 320044-byte file gives (320044 - 44) / 32000 = 10 seconds.
  if (n > 44 && std::memcmp(wav.data(), "RIFF", 4) == 0 && std::memcmp(wav.data() + 8, "WAVE", 4) == 0) {
    const uint32_t rate = le32(wav, 24);
    const uint32_t byte_rate = le32(wav, 28);
    if (rate != 0 && byte_rate != 0) return static_cast<double>(n - 44) / byte_rate;
  }
  // 16000 samples of 2 bytes make 32000 bytes per second. Here the whole buffer counts as audio,
  // and empty input gives 0.
  return static_cast<double>(n) / 32000.0;
}

uint64_t fun_asr_flash_timeout_secs(double duration_secs) {
  const auto secs = static_cast<uint64_t>(std::ceil(duration_secs)) + 20;
  return secs < 30 ? 30 : secs;
}

std::string fun_asr_flash_request_body(std::span<const uint8_t> wav, std::string_view model,
                                       const std::vector<std::string>& terms) {
  nlohmann::json messages = nlohmann::json::array();
  const std::string context = dictionary_context(terms);
  // The context goes in as an assistant and user pair ahead of the audio, so the recording is the
  // last message with or without terms.
  if (!context.empty()) {
    messages.push_back(text_message("assistant", kAcknowledgement));
    messages.push_back(text_message("user", context));
  }
  nlohmann::json audio = {{"input_audio", {{"data", "data:audio/wav;base64," + base64_encode(wav)}}},
                          {"type", "input_audio"}};
  messages.push_back({{"content", nlohmann::json::array({std::move(audio)})}, {"role", "user"}});
  std::string m(unicode::trim(model));
  if (m.empty()) m = kDefaultFunAsrFlashModel;
  nlohmann::json body = {{"input", {{"messages", std::move(messages)}}},
                         {"model", std::move(m)},
                         {"parameters", {{"format", "wav"}, {"sample_rate", "16000"}}}};
  // The replace handler turns invalid UTF-8 in a term or model name into U+FFFD; the default
  // handler would throw out of dump.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> fun_asr_text_of_object(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  // The first key that holds a string decides the result. A blank "text" therefore yields nothing
  // even if "content" is filled, while a "text" of another type is passed over.
  for (const char* key : {"text", "content", "output_text"}) {
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) continue;
    std::string text(unicode::trim(it->get_ref<const std::string&>()));
    if (text.empty()) return std::nullopt;
    return text;
  }
  return std::nullopt;
}

Result<std::string> fun_asr_flash_extract_text(const nlohmann::json& reply) {
  for (const char* p : {"/output/text", "/output/sentence/text", "/output/result/text", "/output/transcripts/0/text",
                        "/output/choices/0/message/content", "/choices/0/message/content"}) {
    const nlohmann::json::json_pointer pointer(p);
    const nlohmann::json* value = nullptr;
    // An exception while resolving a pointer counts as that place being absent, so the remaining
    // places are still tried.
    try {
      if (reply.contains(pointer)) value = &reply.at(pointer);
    } catch (const nlohmann::json::exception&) {
      value = nullptr;
    }
    if (!value) continue;
    // A place that exists but yields no text does not end the search.
    if (auto text = text_at(*value)) return std::move(*text);
  }
  return bilingual_error_with_detail("阿里云 Fun-ASR Flash 未返回有效文本",
                                     "Aliyun Fun-ASR Flash returned no transcript");
}

// The parameters are taken by value so that they live in the coroutine's frame across the
// suspension. Failures of the send, the status, the parsing and the extraction come back as the
// Result's error.
Task<Result<std::string>> fun_asr_flash_transcribe(FunAsrFlashService service, std::string api_key, std::string model,
                                                   std::vector<uint8_t> wav, std::vector<std::string> terms) {
  const uint64_t limit_secs = fun_asr_flash_timeout_secs(fun_asr_flash_duration_secs(wav));
  log::info("[AliyunFunASRFlash] request_start audio_bytes={} base64_bytes={} context_terms={} timeout_secs={}",
            wav.size(), base64_length(wav.size()), terms.size(), limit_secs);
  net::HttpRequest request;
  request.method = "POST";
  // The path starts with "/", so trailing slashes of the base are removed to avoid a double one.
  std::string base = service.base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  request.url = base + std::string(kFunAsrFlashPath);
  request.headers = {
      {"Authorization", "Bearer " + api_key}, {"Content-Type", "application/json"}, {"X-DashScope-SSE", "disable"}};
  request.credential_headers = {"Authorization"};
  request.body = fun_asr_flash_request_body(wav, model, terms);
  // With the standard second of 1000 ms, a limit of 31 becomes 31000 ms for each of the two
  // phases.
  const auto limit = service.second * static_cast<int64_t>(limit_secs);
  // The send has the limit up to the reply's head; the body a new one,
  // counted from the head.
  request.head_timeout = limit;
  request.body_timeout = limit;
  auto sent = co_await net::send_async(service.client, std::move(request));
  if (!sent) {
    if (auto said = unreachable_send_text(sent.error())) co_return err(std::move(*said));
    co_return bilingual_error("阿里云 Fun-ASR Flash 请求失败: " + net::sanitize_error_text(sent.error()),
                              "Aliyun Fun-ASR Flash request failed");
  }
  log::info("[AliyunFunASRFlash] http_response status={}", sent->status);
  // The status is tested before parsing, so an error body is reported with its status and is not
  // searched for a transcript.
  if (sent->status < 200 || sent->status > 299)
    co_return http_status_error("Aliyun Fun-ASR Flash request failed", sent->status, sent->body);
  nlohmann::json reply;
  try {
    reply = dovize::json::parse_outside(sent->body);
  } catch (const nlohmann::json::exception& e) {
    co_return bilingual_error(std::string("阿里云 Fun-ASR Flash 响应解析失败: ") + e.what(),
                              "Aliyun Fun-ASR Flash response could not be parsed");
  }
  co_return fun_asr_flash_extract_text(reply);
}

}  // namespace dovize::asr::cloud
