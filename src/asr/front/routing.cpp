/*
 * Answers routing questions from the settings, partly by asking the provider's entry in the cloud
 * registry and partly by plain checks on model names and addresses. It also prepares hotwords,
 * resamples audio and judges near silence for the live session. The one piece of shared state is
 * the dictionary reader, which a mutex guards; it has to be installed before load_dictionary_terms
 * can return anything.
 */
#include "asr/front/routing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "asr/cloud/registry.hpp"
#include "config/provider_catalogue.hpp"
#include "config/provider_lookup.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"

namespace dovize::asr {

namespace {

constexpr std::string_view kFunAsrFlashPrefix = "fun-asr-flash-";
constexpr size_t kMaxHotwords = 5000;

}  // namespace

std::vector<std::string> list_asr_providers() {
  return {config::kAvailableAsrProviders.begin(), config::kAvailableAsrProviders.end()};
}

ActiveAsrModel active_asr_model_name(const config::AppConfig& s) {
  const std::string& p = s.asr.provider;
  ActiveAsrModel out{p, std::nullopt};
  // The registry is asked first; a provider that is neither there nor one of the two local ids
  // keeps no model.
  if (const auto* info = cloud::find_cloud_asr_info(p))
    out.model = info->record_model(s);
  else if (p == "local")
    out.model = "sensevoice";
  else if (p == "local_parakeet")
    out.model = local_model_id_for(s);
  return out;
}

std::string member_asr_model_id(const config::AppConfig& s) {
  return s.asr.dovize_member.model ? *s.asr.dovize_member.model : std::string("dovize-asr");
}

// Only the prefix turns streaming off, so an empty or unknown model counts as streaming.
bool is_aliyun_streaming_model(std::string_view model) { return !unicode::trim(model).starts_with(kFunAsrFlashPrefix); }

bool is_elevenlabs_realtime_model(std::string_view model) {
  const auto t = unicode::trim(model);
  return t.empty() || t == "scribe_v2_realtime";
}

std::optional<bool> elevenlabs_streaming_enabled(const std::optional<std::string>& key, const config::AppConfig& s) {
  if (!key) return std::nullopt;
  if (unicode::is_blank(*key)) return false;
  return is_elevenlabs_realtime_model(s.asr.elevenlabs.model);
}

bool is_fun_asr_realtime_model(std::string_view model) {
  const auto t = unicode::trim(model);
  // The closing hyphen matters: "fun-asr-realtime-x" matches, "fun-asr-realtimex" does not.
  return t == "fun-asr-realtime" || t.starts_with("fun-asr-realtime-");
}

bool provider_streams(const config::AppConfig& s, const std::optional<std::string>& token) {
  const auto* info = cloud::find_cloud_asr_info(s.asr.provider);
  return info && info->streams(s, token);
}

std::optional<std::string> load_hotwords(const std::vector<std::string>& terms) {
  std::vector<std::string> list;
  std::unordered_set<std::string> seen;
  list.reserve(terms.size());
  for (const auto& term : terms) {
    std::string t(unicode::trim(term));
    if (t.empty()) continue;
    // The first occurrence keeps its place. Terms are compared after trimming but with case kept:
    // "Foo" and " Foo " are one term, "foo" is another.
    if (!seen.insert(t).second) continue;
    list.push_back(std::move(t));
  }
  if (list.empty()) return std::nullopt;
  if (list.size() > kMaxHotwords) {
    // The cut comes after duplicates are gone, so they use up no places, and the first terms stay.
    // The warning needs the full count, hence its place before the resize.
    log::warn("[Hotwords] Truncating hotwords from {} to {} entries", list.size(), kMaxHotwords);
    list.resize(kMaxHotwords);
  }
  try {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["hotwords"] = list;
    // dump throws on ill-formed text, so a single such term makes the whole answer none.
    return doc.dump();
  } catch (const std::exception&) {
    return std::nullopt;  // a term that is not valid UTF-8
  }
}

std::optional<std::string> underscore_to_hyphen(const std::optional<std::string>& language) {
  return config::normalize_language_option(language);
}

std::vector<int16_t> resample_pcm16(std::span<const int16_t> s, uint32_t from, uint32_t to) {
  if (from == to) return {s.begin(), s.end()};
  // Input samples per output sample. From 48000 to 16000 it is 3, so 7 samples give ceil(7 / 3) =
  // 3 outputs, read at positions 0, 3 and 6.
  const double r = static_cast<double>(from) / static_cast<double>(to);
  const double len = std::ceil(static_cast<double>(s.size()) / r);
  // A zero rate makes the length infinite, NaN or zero; each ends as m = 0 and an empty result
  // instead of an undefined cast.
  const size_t m = (std::isfinite(len) && len > 0) ? static_cast<size_t>(len) : 0;
  std::vector<int16_t> out;
  out.reserve(m);
  const size_t n = s.size();
  for (size_t j = 0; j < m; ++j) {
    const double p = r * static_cast<double>(j);
    const size_t i = static_cast<size_t>(p);
    const double a = p - static_cast<double>(i);
    // Blending needs a right-hand neighbour. From 16000 to 48000, samples 0 and 300 give 100 at j
    // = 1, a third of the way between them; positions at or past the last sample repeat it.
    if (i + 1 < n) {
      const double v = std::round((1.0 - a) * s[i] + a * s[i + 1]);
      out.push_back(static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0)));
    } else if (i < n) {
      out.push_back(s[i]);
    } else {
      break;
    }
  }
  return out;
}

std::string aliyun_ws_endpoint(const std::optional<std::string>& endpoint, std::string_view model) {
  std::optional<std::string> given;
  if (endpoint && !unicode::is_blank(*endpoint)) given = std::string(unicode::trim(*endpoint));
  if (!is_fun_asr_realtime_model(model)) return given ? *given : std::string(kAliyunRealtimeEndpoint);
  if (!given) return std::string(kAliyunInferenceEndpoint);
  // The slashes are stripped for the comparison only; any other given address goes back with its
  // own slashes.
  std::string_view stripped = *given;
  while (stripped.ends_with('/')) stripped.remove_suffix(1);
  if (stripped == kAliyunRealtimeEndpoint) return std::string(kAliyunInferenceEndpoint);
  return *given;
}

const cloud::LivePump* streaming_pump(const config::AppConfig& settings) {
  const auto* info = cloud::find_cloud_asr_info(settings.asr.provider);
  return info && info->live_pump ? info->live_pump(settings) : nullptr;
}

std::string drop_near_silent_result(std::string_view provider, std::string text, bool near_silent) {
  const auto* info = cloud::find_cloud_asr_info(provider);
  if (info && info->drops_near_silent_result && near_silent && !unicode::is_blank(text)) {
    log::warn("[CloudASR] dropping Aliyun ASR result for near-silent audio: {} chars", unicode::code_point_count(text));
    return {};
  }
  return text;
}

bool is_near_silent(std::span<const int16_t> samples) {
  if (samples.size() < 48000) return false;
  int32_t peak = 0;
  // The 32-bit peak can hold the magnitude of -32768, which 16 bits cannot.
  for (int16_t v : samples) peak = std::max(peak, std::abs(static_cast<int32_t>(v)));
  return peak < 10;
}

namespace {
std::mutex g_dictionary_mu;
DictionaryTermsReader g_dictionary_reader;
}  // namespace

void set_dictionary_terms_reader(DictionaryTermsReader reader) {
  std::lock_guard lock(g_dictionary_mu);
  g_dictionary_reader = std::move(reader);
}

std::vector<std::string> load_dictionary_terms() {
  DictionaryTermsReader reader;
  {
    std::lock_guard lock(g_dictionary_mu);
    // The reader is copied under the lock and called after its release, so a slow reader does not
    // hold up set_dictionary_terms_reader, and one that calls it does not deadlock.
    reader = g_dictionary_reader;
  }
  if (!reader) return {};
  auto terms = reader();
  if (!terms) return {};
  return std::move(*terms);
}

}  // namespace dovize::asr
