/*
 * Turns failed provider calls into user texts and prepares request payloads for the log. For an
 * HTTP error the server's own message is looked up first, checked for CJK characters, and only
 * when there is none does the status decide the text. The payload path works on a copy of the
 * body, shortens its long strings recursively and then writes it out. Apart from the patterns and
 * logger it uses, nothing is shared between calls.
 */
#include "ai/common/provider_errors.hpp"

#include <nlohmann/json.hpp>

#include "core/json/message.hpp"
#include "core/log.hpp"
#include "core/pattern.hpp"
#include "core/unicode.hpp"
#include "core/utf8_lead.hpp"
#include "net/transport_errors.hpp"

namespace dovize::ai {
namespace {

using nlohmann::json;

// Compiled on first use and then shared. Payloads under 200 characters do not match and stay in
// the text.
const Pattern& base64_data_url_regex() {
  static const Pattern p("data:[^;]+;base64,[A-Za-z0-9+/=]{200,}");
  return p;
}

bool has_cjk(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    const std::size_t lead = unicode::utf8_lead_length(b);
    // A byte that begins no character, or a character cut short by the end, counts as one byte of no script.
    const std::size_t len = lead > 1 && i + lead <= text.size() ? lead : 1;
    // The mask keeps the payload bits of the lead byte, and each following byte adds six. For E4
    // B8 AD the value goes 0x4, 0x138, 0x4E2D, which falls in the second range below.
    char32_t cp = len > 1 ? b & (0xFF >> (len + 1)) : b < 0x80 ? b : 0;
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    // Only these ideograph blocks count; kana and hangul do not.
    if ((cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xF900 && cp <= 0xFAFF)) return true;
    i += len;
  }
  return false;
}

}  // namespace

std::optional<std::string> extract_error_message(std::string_view body) {
  json parsed = dovize::json::parse_outside(body, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  const json* value = nullptr;
  // A top-level "message" settles the choice whatever its type. If it is not a non-empty string,
  // the result is absent and "error" is not consulted.
  if (auto it = parsed.find("message"); it != parsed.end()) {
    value = &*it;
  } else if (auto e = parsed.find("error"); e != parsed.end() && e->is_object()) {
    if (auto m = e->find("message"); m != e->end()) value = &*m;
  }
  if (!value || !value->is_string() || value->get_ref<const std::string&>().empty()) return std::nullopt;
  return value->get<std::string>();
}

std::string friendly_http_error(std::uint16_t status, std::string_view body) {
  // A server message overrides the status texts for every status. One with CJK characters is
  // replaced by a general sentence, not by the text for its status.
  if (auto message = extract_error_message(body)) {
    if (has_cjk(*message)) return "Request failed; please try again later";
    return *message;
  }
  switch (status) {
    case 401:
      return "Authentication failed; check your API key";
    case 403:
      return "Model service access denied; check your API key, model permissions, service activation, or account "
             "status";
    case 404:
      return "Endpoint not found; check your configuration";
    case 429:
      return "Too many requests; try again later";
    default:
      break;
  }
  // Other server errors share one text; any remaining status is shown by number, so 418 gives
  // "Request failed (418)".
  if (status >= 500 && status <= 599) return "Server error; try again later";
  return "Request failed (" + std::to_string(status) + ")";
}

std::string vendor_read_error(std::string_view word, std::string_view client_error) {
  return "Failed to read " + std::string(word) + " response: " + std::string(client_error);
}

std::string vendor_json_error(std::string_view word, std::string_view json_error) {
  return "Failed to parse " + std::string(word) + " response JSON: " + std::string(json_error);
}

std::string api_timeout_error(std::string_view api_name, std::uint64_t timeout_secs) {
  return std::string(api_name) + " timeout after " + std::to_string(timeout_secs) + "s";
}

std::string vendor_timeout_error(std::string_view word, std::uint64_t timeout_secs) {
  return api_timeout_error(std::string(word) + " API", timeout_secs);
}

std::string request_serialize_error(std::string_view json_error) {
  return "Failed to serialize request body: " + std::string(json_error);
}

std::string response_json_error(std::string_view client_error) {
  return "Failed to parse response JSON: " + std::string(client_error);
}

bool is_retryable_correction_error(std::string_view error_text) { return net::is_transport_error(error_text); }

std::string strip_base64_data_urls(std::string_view text) {
  return base64_data_url_regex().replace_all(text, "[base64 data removed]");
}

void sanitize_payload_for_log(json& value) {
  if (value.is_array() || value.is_object()) {
    // Visits the values of arrays and objects at any depth; object keys are left alone.
    for (auto& element : value) sanitize_payload_for_log(element);
    return;
  }
  if (!value.is_string()) return;
  const std::string& s = value.get_ref<const std::string&>();
  if (s.size() <= 500) return;
  const bool image = s.starts_with("data:image/") || s.starts_with("/9j/") || s.starts_with("iVBOR");
  // Long strings without a known image prefix are cut only above 10000 bytes and without a
  // newline, so a long multi-line prompt stays readable in the log. A one-line string of 12000
  // bytes becomes its first 100 code points and "...(truncated, 12000 bytes)".
  const bool blob = s.size() > 10000 && s.find('\n') == std::string::npos;
  if (!image && !blob) return;
  // s refers to the string inside value, so everything needed from it is read before value is
  // overwritten.
  std::string shortened(unicode::take_code_points(s, 100));
  shortened += "...(truncated, " + std::to_string(s.size()) + " bytes)";
  value = std::move(shortened);
}

void log_request_payload(std::string_view tag, const json& body) {
  // Checked first, because copying and printing a large body is wasted work when debug lines are
  // off.
  if (!log::logger()->should_log(spdlog::level::debug)) return;
  // The shortening must not touch the caller's body, so it runs on a copy.
  json copy = body;
  sanitize_payload_for_log(copy);
  std::string text;
  try {
    // dump throws on strings that are not valid UTF-8; the log line is then dropped and the caller
    // is not disturbed.
    text = copy.dump(2);
  } catch (...) {
    return;
  }
  log::debug("[AI][{}] Request payload:\n{}", tag, text);
}

}  // namespace dovize::ai
