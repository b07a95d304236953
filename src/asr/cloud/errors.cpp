/*
 * Words the failures of the cloud recognisers for the user. Chinese and English pairs go through
 * the localiser, failed sends are sorted by transport kind, and HTTP refusals are combined with
 * whatever message service_error_message finds in the reply body. The functions hold no state of
 * their own.
 */
#include "asr/cloud/errors.hpp"

#include <nlohmann/json.hpp>

#include "ai/common/provider_errors.hpp"
#include "core/error_text.hpp"
#include "core/json/message.hpp"
#include "core/known_secrets.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "net/http_client.hpp"
#include "net/transport_errors.hpp"

namespace dovize::asr::cloud {

Error bilingual_error(std::string_view chinese, std::string_view english) {
  return err(dovize::localize_error_message(chinese, english));
}

Error bilingual_error_with_detail(std::string_view chinese, std::string_view english) {
  return bilingual_error(chinese, english);
}

namespace {
constexpr std::size_t kServiceMessageBytes = 300;

std::string text_member(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return {};
  return it->get<std::string>();
}
}  // namespace

// The sources are tried in order. JSON without a usable message yields an empty text, so raw JSON
// is not shown; the plain text branch is reached only when the body does not parse.
std::string service_error_message(std::string_view body) {
  std::string message;
  if (auto m = ai::extract_error_message(body)) {
    message = std::move(*m);
  } else if (auto doc = dovize::json::parse_outside(body, false); !doc.is_discarded()) {
    if (doc.is_object()) {
      message = text_member(doc, "error");
      if (message.empty()) message = text_member(doc, "detail");
    }
  } else {
    // A plain text answer, unless it is a page.
    const std::string plain(unicode::trim(body));
    if (plain.find('\n') == std::string::npos && plain.find('<') == std::string::npos) message = plain;
  }
  // A refusal may repeat the key it was sent: the message goes out masked.
  message = secrets::mask_known_secrets(unicode::trim(message));
  // Masking comes before the cut, since a key cut in half might no longer be recognised. The
  // prefix ends on a whole character, and the dots come on top of the 300 bytes.
  if (message.size() > kServiceMessageBytes)
    message = std::string(unicode::utf8_prefix(message, kServiceMessageBytes)) + "...";
  return message;
}

std::optional<std::string> unreachable_send_text(std::string_view client_error) {
  const auto kind = net::classify_transport_error(client_error);
  // An empty result tells the caller to report the error in its own way.
  if (kind != net::TransportFailure::connect && kind != net::TransportFailure::timeout) return std::nullopt;
  // The user reads the sentence; the HTTP client's own text stays in the log.
  log::warn("[CloudASR] Send failed: {}", client_error);
  return net::failed_send_text(client_error);
}

Error http_status_error(std::string_view failed, long status, std::string_view body) {
  const std::string message = service_error_message(body);
  if (status == 401 || status == 403) return err(dovize::api_key_refused_text(message));
  std::string text = std::string(failed) + ": HTTP " + std::to_string(status);
  // With a body message "slow down" and status 429 the text reads "<failed>: HTTP 429 (slow
  // down)".
  if (!message.empty()) text += " (" + message + ")";
  return err(std::move(text));
}

}  // namespace dovize::asr::cloud
