/*
 * Prepares text for the cloud recognition clients: line endings, model ids, a JSON fragment, a
 * handshake key and endpoint schemes. The functions share no state and can be called in any order.
 * Each returns a new value, except the options writer, which appends to the caller's string.
 */
#include "asr/cloud/recognition_helpers.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/error_text.hpp"
#include "core/unicode.hpp"

namespace dovize::asr::cloud {

std::string split_sse_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // The bounds test comes before the look-ahead, so a CR at the very end is copied. "\r\r\n"
    // gives "\r\n": only the second CR has an LF after it.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out.push_back('\n');
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool is_fun_asr_realtime_model(std::string_view model) {
  static constexpr std::string_view kId = "fun-asr-realtime";
  std::string trimmed = dovize::trim_unicode(model);
  std::string_view t(trimmed);
  // The length test guards the index: "fun-asr-realtime-x" matches, "fun-asr-realtimex" does not.
  return t == kId || (t.starts_with(kId) && t.size() > kId.size() && t[kId.size()] == '-');
}

std::string fun_asr_model_or_default(std::string_view model) {
  std::string trimmed = dovize::trim_unicode(model);
  return trimmed.empty() ? std::string("fun-asr-realtime") : trimmed;
}

void write_qwen_transcription_options(const QwenTranscriptionOptions& options, std::string& out) {
  out.push_back('{');
  bool first = true;
  if (options.language) {
    out += "\"language\":";
    // The replace handler turns invalid UTF-8 into U+FFFD, where the default one would throw.
    out += nlohmann::json(*options.language).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    first = false;
  }
  if (options.context) {
    // Context alone gives {"corpus":{"text":"x"}} without a leading comma; with neither member the
    // result is {}.
    if (!first) out.push_back(',');
    out += "\"corpus\":{\"text\":";
    out += nlohmann::json(*options.context).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    out.push_back('}');
  }
  out.push_back('}');
}

std::string generate_websocket_key() {
  std::array<uint8_t, 16> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) std::abort();  // no secure randomness
  return base64_encode(raw);
}

std::string websocket_scheme_endpoint(std::string_view endpoint) {
  auto replace_all = [](std::string s, std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text, so a replacement is not scanned again.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
      s.replace(at, from.size(), to);
    return s;
  };
  std::string text(unicode::trim(endpoint));
  while (!text.empty() && text.back() == '/') text.pop_back();
  return replace_all(replace_all(std::move(text), "https://", "wss://"), "http://", "ws://");
}

}  // namespace dovize::asr::cloud
