#include "net/transport_errors.hpp"

#include "core/known_secrets.hpp"
#include "core/log.hpp"
#include "core/pattern.hpp"
#include "core/unicode.hpp"
#include "net/http_client.hpp"
#include "net/shared_clients.hpp"

namespace dovize::net {
namespace {

const Pattern& url_in_log_regex() {
  static const Pattern p("https?://\\S+|wss?://\\S+");
  return p;
}
const Pattern& error_url_suffix_regex() {
  static const Pattern p("\\s*for url \\([^)]+\\)");
  return p;
}

}  // namespace

std::string network_error_message(std::string_view client_error) {
  switch (classify_transport_error(client_error)) {
    case TransportFailure::timeout:
      return "Connection timed out; check your network";
    case TransportFailure::connect:
      return "Unable to connect to the server; check your network";
    case TransportFailure::cancelled:
    case TransportFailure::other:
      return "Network request failed";
    case TransportFailure::none:
      break;
  }
  return "Network error";
}

bool looks_like_transport_error(std::string_view t) {
  for (std::string_view w : {"timeout", "connect", "dns", "tls handshake", "connection reset", "broken pipe",
                             "unexpected eof", "proxy connect", "tunnel"})
    if (t.find(w) != std::string_view::npos) return true;
  return false;
}

bool is_transport_error(std::string_view client_error) {
  auto kind = classify_transport_error(client_error);
  if (kind == TransportFailure::timeout || kind == TransportFailure::connect) return true;
  return looks_like_transport_error(unicode::to_lower(client_error));
}

std::string sanitize_error_text(std::string_view text) {
  std::string without_suffix = error_url_suffix_regex().replace_all(secrets::mask_known_secrets(text), "");
  return url_in_log_regex().replace_all(without_suffix, "***");
}

void log_transport_retry(std::string_view tag, std::string_view error_text, bool refreshed_client) {
  if (!log::logger()->should_log(spdlog::level::warn)) return;
  auto mode = http_clients().current_proxy_mode();
  log::warn("[{}] transport_retry provider=darovorurevu_api proxy_mode={} http_route={} refreshed_client={} error={}",
            tag, mode.text(), mode.route_label(), refreshed_client ? "true" : "false", sanitize_error_text(error_text));
}

}  // namespace dovize::net
