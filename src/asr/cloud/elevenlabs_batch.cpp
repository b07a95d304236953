/*
 * Uploads a finished recording to the speech-to-text service in a single POST and returns the
 * transcript from its JSON reply. elevenlabs_batch_transcribe drives the rest: it settles key,
 * address and model, brings the samples to 16 kHz, then assembles the parts from
 * elevenlabs_batch_url and elevenlabs_batch_fields, the latter filtering the dictionary through
 * select_keyterms. Nothing is kept between calls, so the outcome depends on the arguments and the
 * reply. Failures return as error text, partly worded by the shared helpers of the cloud clients.
 */
#include "asr/cloud/elevenlabs_batch.hpp"

#include <unicode/utf8.h>

#include <set>

#include <nlohmann/json.hpp>

#include "asr/cloud/errors.hpp"
#include "asr/front/routing.hpp"
#include "asr/local/sample_values.hpp"
#include "config/provider_lookup.hpp"
#include "core/json/message.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"

namespace dovize::asr::cloud {

namespace {

// Counts the steps from white space into anything else, so leading, trailing and repeated spaces
// add nothing: " a  b " gives 2, and an empty text gives 0.
std::size_t word_count(std::string_view s) {
  std::size_t words = 0;
  bool in_word = false;
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, n, c);
    // U8_NEXT sets c negative on malformed UTF-8. The sign is tested before the cast, and such
    // bytes count as part of a word.
    const bool space = c >= 0 && unicode::is_white_space(static_cast<char32_t>(c));
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains `from` is not
  // replaced again. `from` must not be empty: an empty pattern matches at every position and the
  // loop would not end.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

}  // namespace

std::vector<std::string> select_keyterms(const std::vector<std::string>& hotwords, bool large) {
  const std::size_t max_terms = large ? 1000 : 50;
  const std::size_t max_chars = large ? 50 : 20;
  std::vector<std::string> out;
  std::set<std::string, std::less<>> taken;
  for (const auto& raw : hotwords) {
    // The limit counts accepted terms, so entries dropped by the checks below use up no room.
    if (out.size() >= max_terms) break;
    const std::string_view term = unicode::trim(raw);
    if (term.empty()) continue;
    // Length is measured in code points, not bytes: a term of 20 Chinese characters takes 60 bytes
    // and still fits the small limit.
    if (unicode::code_point_count(term) > max_chars) continue;
    if (word_count(term) > 5) continue;
    if (term.find_first_of("<>[\\]{}") != std::string_view::npos) continue;
    // Terms are compared after trimming but with case kept: "Foo" and " Foo " are one term, "foo"
    // is another. The first one met keeps its place in the order.
    if (taken.contains(term)) continue;
    taken.emplace(term);
    out.emplace_back(term);
  }
  return out;
}

std::string elevenlabs_batch_url(std::string_view endpoint) {
  std::string url(unicode::trim(endpoint));
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.empty()) return std::string(kElevenLabsBatchEndpoint);
  url = replace_all(std::move(url), "wss://", "https://");
  url = replace_all(std::move(url), "ws://", "http://");
  // The 9 is the length of "/realtime". Trailing slashes had to go first for the suffix to match:
  // a path "/v1/speech-to-text/realtime/" ends up as "/v1/speech-to-text".
  if (url.ends_with("/realtime")) url.resize(url.size() - 9);
  return url;
}

std::vector<std::pair<std::string, std::string>> elevenlabs_batch_fields(std::string_view model,
                                                                         const std::optional<std::string>& language,
                                                                         const std::vector<std::string>& hotwords,
                                                                         std::optional<std::string_view> file_format) {
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back("model_id", std::string(model));
  fields.emplace_back("tag_audio_events", "false");
  fields.emplace_back("no_verbatim", "true");
  fields.emplace_back("timestamps_granularity", "none");
  if (file_format && !unicode::is_blank(*file_format)) fields.emplace_back("file_format", std::string(*file_format));
  // Without a normalized code the field is left out altogether rather than sent empty.
  if (auto code = config::normalize_language_option(language)) fields.emplace_back("language_code", std::move(*code));
  // Every term becomes a part of its own under the same name, so callers must keep this a list; a
  // map would retain just one term.
  for (auto& term : select_keyterms(hotwords, true)) fields.emplace_back("keyterms", std::move(term));
  return fields;
}

Result<std::string> elevenlabs_batch_transcribe(const net::HttpClient& client,
                                                const std::optional<std::string>& language,
                                                std::span<const int16_t> samples, uint32_t sample_rate,
                                                const config::ElevenLabsAsrConfig& section,
                                                const std::vector<std::string>& hotwords,
                                                const BatchAsrLimits& limits) {
  log::debug("[ElevenLabsASR] Starting batch ASR transcription");
  const std::string key(unicode::trim(section.api_key.value_or("")));
  // A key of nothing but white space is empty after the trim and is refused here, before any audio
  // is converted or sent.
  if (key.empty()) return err("Please configure ElevenLabs API Key");
  std::string endpoint(unicode::trim(section.endpoint.value_or("")));
  if (endpoint.empty()) endpoint = kElevenLabsBatchEndpoint;
  std::string model(unicode::trim(section.model));
  if (model.empty()) model = kElevenLabsBatchModel;

  // Declared outside the branch because `samples` is a span that may point into it afterwards; it
  // has to live until the bytes are copied out.
  std::vector<int16_t> resampled;
  if (sample_rate != 16000) {
    log::debug("[ElevenLabsASR] Resampling from {}Hz to 16000Hz for batch ASR", sample_rate);
    resampled = resample_pcm16(samples, sample_rate, 16000);
    samples = resampled;
  }
  const auto pcm = pcm16_le_bytes(samples);

  net::HttpRequest http;
  http.method = "POST";
  http.url = elevenlabs_batch_url(endpoint);
  // The format named here has to agree with the bytes built above: 16-bit little-endian at 16 kHz.
  auto fields = elevenlabs_batch_fields(model, language, hotwords, "pcm_s16le_16");
  std::size_t keyterms = 0;
  for (const auto& f : fields) keyterms += f.first == "keyterms" ? 1 : 0;
  // 16000 samples of 2 bytes make 32000 bytes a second, so 320000 bytes are 10 seconds. Taken
  // after resampling, this holds for any input rate.
  const double secs = static_cast<double>(pcm.size()) / 32000.0;
  log::info("[ElevenLabsASR] batch_request_start audio_bytes={} keyterms={} timeout_secs={}", pcm.size(), keyterms,
            batch_timeout_secs(secs));

  http.multipart.push_back({"file", std::string(pcm.begin(), pcm.end()), "audio.pcm", "application/octet-stream"});
  // Moves the names and values out of `fields`, so the key-term count for the log has to be taken
  // before this.
  for (auto& [name, value] : fields) http.multipart.push_back({std::move(name), std::move(value), {}, {}});
  http.headers.emplace_back("xi-api-key", key);
  http.credential_headers = {"xi-api-key"};
  const auto reply_limit = limits.reply_limit(secs);
  http.head_timeout = reply_limit;
  // The body has a limit of its own once the head is in.
  http.timeout = reply_limit + limits.body_read();
  http.read_timeout = limits.body_read();

  auto sent = client.send(http);
  if (!sent) {
    // Only an unreachable or silent service gets the friendlier sentence; any other send failure
    // is passed on as the client reported it.
    if (auto said = unreachable_send_text(sent.error())) return err(std::move(*said));
    return std::move(sent).take_error();
  }
  log::info("[ElevenLabsASR] batch_http_response status={}", sent->status);
  if (sent->status < 200 || sent->status > 299)
    return http_status_error("ElevenLabs ASR request failed", sent->status, sent->body);
  auto doc = dovize::json::parse_outside(sent->body, false);
  if (doc.is_discarded()) return err("error decoding response body: the reply is not JSON");
  if (doc.is_object()) {
    auto it = doc.find("text");
    // An empty "text" still counts as a success and is returned as it is. The error below is for
    // JSON that is no object, or whose "text" is absent or not a string.
    if (it != doc.end() && it->is_string()) return it->get<std::string>();
  }
  return bilingual_error("ElevenLabs ASR 未返回有效文本", "ElevenLabs ASR returned no transcript");
}

}  // namespace dovize::asr::cloud
