/*
 * Turns the error text of the HTTP client into sentences for the user, into a yes or no on whether
 * transport failed, and into log text without addresses. failed_send_text cuts the address and
 * libcurl's message out of the text, takes the kind of failure from classify_transport_error and
 * hands connection failures to connect_failure_text, which tells the server from the proxy. The
 * reason quoted in its last sentence and the error in the retry warning both pass through
 * sanitize_error_text.
 */
#include "net/transport_errors.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "core/error_text.hpp"
#include "core/known_secrets.hpp"
#include "core/log.hpp"
#include "core/pattern.hpp"
#include "core/unicode.hpp"
#include "net/http_client.hpp"
#include "net/shared_clients.hpp"

namespace dovize::net {
namespace {

const Pattern& url_in_log_regex() {
  // The match runs to the next white space, so punctuation right behind an address is swallowed
  // with it.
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

namespace {

constexpr std::string_view kFailedSend = "error sending request for url (";

// Where a send went: the host and port as the user would write them, and
// the host alone as libcurl names it (an IPv6 address without brackets).
struct Target {
  std::string shown;
  std::string name;
};

std::optional<Target> target_of(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->encoded_host().empty()) return std::nullopt;
  // Neither part includes user info, path or query, so these stay out of the sentences built from
  // them.
  return Target{std::string(parsed->encoded_host_and_port()), std::string(parsed->encoded_host_address())};
}

// The text between `from` and the next `to` after it, or none.
std::optional<std::string_view> between(std::string_view text, std::string_view from, std::string_view to) {
  auto start = text.find(from);
  if (start == std::string_view::npos) return std::nullopt;
  start += from.size();
  auto end = text.find(to, start);
  if (end == std::string_view::npos) return std::nullopt;
  return text.substr(start, end - start);
}

// A refused or unreachable connection, told by what libcurl said after the
// cause ("Failed to connect to <host> port <port> after <n> ms: ...",
// "Could not resolve host: <host>", "Could not resolve proxy: <proxy>").
std::string connect_failure_text(const Target& target, std::string_view said) {
  constexpr std::string_view kNoProxy = "Could not resolve proxy: ";
  if (said.starts_with(kNoProxy))
    return "Could not find the proxy " + std::string(said.substr(kNoProxy.size())) + ". Check the proxy settings";
  if (said.starts_with("Could not resolve host"))
    return "Could not find " + target.shown + ". Check the address and your network";
  // A connection to another host than the address's is the proxy's.
  if (auto to = between(said, "Failed to connect to ", " after ")) {
    // For "Failed to connect to gate port 3128 after 5 ms", `to` holds "gate port 3128"; skipping
    // the 6 characters of " port " gives gate:3128.
    const auto port = to->find(" port ");
    if (port != std::string_view::npos && to->substr(0, port) != target.name)
      return "Could not connect to the proxy " + std::string(to->substr(0, port)) + ":" +
             std::string(to->substr(port + 6)) + ". Check the proxy settings";
  }
  return could_not_connect_text(target.shown);
}

}  // namespace

std::optional<std::string> failed_send_text(std::string_view error_text) {
  const auto at = error_text.find(kFailedSend);
  if (at == std::string_view::npos) return std::nullopt;
  // Cutting and classifying start here, so words in front of the client's error have no influence
  // on the result.
  const std::string_view send = error_text.substr(at);
  auto url = between(send, kFailedSend, "): ");
  if (!url) return std::nullopt;
  auto target = target_of(*url);
  if (!target) return std::nullopt;
  // "<cause>: <libcurl's text>" after the address.
  const std::string_view rest = send.substr(kFailedSend.size() + url->size() + 3);
  const auto cause_end = rest.find(": ");
  const std::string_view said = cause_end == std::string_view::npos ? "" : rest.substr(cause_end + 2);
  switch (classify_transport_error(send)) {
    case TransportFailure::timeout:
      return no_answer_in_time_text(target->shown);
    case TransportFailure::connect:
      return connect_failure_text(*target, said);
    case TransportFailure::cancelled:
      return std::nullopt;
    case TransportFailure::other:
    case TransportFailure::none:
      break;
  }
  const std::string reason(unicode::trim(said));
  if (reason.empty()) return "The connection to " + target->shown + " failed. Check your network and try again";
  return "The connection to " + target->shown + " failed (" + sanitize_error_text(reason) +
         "). Check your network and try again";
}

// A case-sensitive search for lower-case words, so the caller has to lower the text first, as
// is_transport_error does.
bool looks_like_transport_error(std::string_view t) {
  for (std::string_view w : {"timeout", "connect", "dns", "tls handshake", "connection reset", "broken pipe",
                             "unexpected eof", "proxy connect", "tunnel"})
    if (t.find(w) != std::string_view::npos) return true;
  return false;
}

bool is_transport_error(std::string_view client_error) {
  auto kind = classify_transport_error(client_error);
  // These two kinds settle the answer; for the others, a cancelled send included, the words in the
  // text decide.
  if (kind == TransportFailure::timeout || kind == TransportFailure::connect) return true;
  return looks_like_transport_error(unicode::to_lower(client_error));
}

std::string sanitize_error_text(std::string_view text) {
  // The suffix has to go first: the address pattern would swallow the closing bracket and leave
  // "for url (***", which the suffix pattern can no longer match.
  std::string without_suffix = error_url_suffix_regex().replace_all(secrets::mask_known_secrets(text), "");
  return url_in_log_regex().replace_all(without_suffix, "***");
}

void log_transport_retry(std::string_view tag, std::string_view error_text, bool refreshed_client) {
  // Returns before http_clients() is called, which would create the pool on first use, and before
  // any sanitising work.
  if (!log::logger()->should_log(spdlog::level::warn)) return;
  // A copy, so both names below describe the same mode even if another thread applies a new one
  // meanwhile.
  auto mode = http_clients().current_proxy_mode();
  log::warn("[{}] transport_retry provider=darovorurevu_api proxy_mode={} http_route={} refreshed_client={} error={}",
            tag, mode.text(), mode.route_label(), refreshed_client ? "true" : "false", sanitize_error_text(error_text));
}

}  // namespace dovize::net
