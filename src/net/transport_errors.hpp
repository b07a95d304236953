// What the callers make of a failed send: the user texts of transport
// failures, the tests behind the single retry with fresh clients, the rule
// that keeps addresses out of error texts and log lines, and the warning a
// request to the maker's service writes before it is sent a second time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dovize::net {

// Texts of HTTP client errors (see classify_transport_error).
std::string network_error_message(std::string_view client_error);

// A failed send (the text of the HTTP client's error, anywhere in
// `error_text`) in the user's words: the host it went to (and its port when
// the address gives one), the proxy when the proxy was what failed, and
// what to do; a refusal or a time limit in the sentences of
// could_not_connect_text and no_answer_in_time_text (core/error_text.hpp). None for a text that holds no
// failed send, or one that was cancelled. The library's own text is for the
// log.
std::optional<std::string> failed_send_text(std::string_view error_text);
bool looks_like_transport_error(std::string_view lower_text);
bool is_transport_error(std::string_view client_error);

// Masks the known secrets, drops the client's "for url (...)" suffix and
// replaces every http, https, ws and wss address by "***".
std::string sanitize_error_text(std::string_view text);

// "[<tag>] transport_retry provider=darovorurevu_api proxy_mode=... http_route=...
// refreshed_client=... error=..." with the error text sanitised; names the
// proxy mode, never its URL.
void log_transport_retry(std::string_view tag, std::string_view error_text, bool refreshed_client);

}  // namespace dovize::net
