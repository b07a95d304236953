/*
 * Builds the user-facing error texts for recognition. Provider and serialisation failures put
 * their detail into a pair of templates, while structured errors pass a fixed English text through
 * localisation with a fallback and add a category. failure_reason rewords an error that already
 * exists, and leaves an expired sign-in alone.
 */
#include "asr/front/error_texts.hpp"

#include "core/error_text.hpp"
#include "net/transport_errors.hpp"

namespace dovize::asr::asr_error_message {

namespace {
constexpr std::string_view kConfigFallback = "ASR configuration is invalid";

AsrUserError structured(std::string text, std::string_view fallback, uint8_t category) {
  return AsrUserError{dovize::localize_error_message_of(std::move(text), fallback), "asr-error", category};
}
}  // namespace

std::string provider_failure_text(const TextPair& pair, std::string_view detail) {
  return dovize::error_to_string(pair.zh, pair.en, dovize::localize_if_cjk(detail));
}

AsrUserError alibaba_key_missing_error() {
  return structured("Alibaba Cloud API Key is not configured", kConfigFallback, 3);
}

AsrUserError custom_asr_provider_missing_error() {
  return structured("Custom speech recognition provider does not exist", kConfigFallback, 3);
}

AsrUserError volcengine_credentials_missing_error() {
  return structured("Please configure Volcengine API Key or App ID + Access Token", kConfigFallback, 3);
}

// Category 5, a failed recognition, and not 3 as for the missing settings above; the fallback text
// differs to match. The detail is joined on before localisation, so the whole sentence is what
// gets localised.
AsrUserError resample_failed_error(std::string_view detail) {
  return structured("Failed to resample: " + std::string(detail), dovize::kAsrFallback, 5);
}

Error serialization_error(const TextPair& pair, std::string_view json_error) {
  return err(dovize::error_to_string(pair.zh, pair.en, json_error));
}

// The order matters: the sign-in prefix is tested first so that neither later step can reword it,
// and general localisation is left for what is not a failed send.
std::string failure_reason(std::string_view error, std::string_view fallback) {
  if (error.starts_with(dovize::kAuthExpiredPrefix)) return std::string(error);
  if (auto said = net::failed_send_text(error)) return std::move(*said);
  return dovize::localize_error_message(error, fallback);
}

}  // namespace dovize::asr::asr_error_message
