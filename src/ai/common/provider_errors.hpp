// User texts for failed provider calls, the retry rule of a failed
// correction, and the rules that keep inline images out of log lines (the
// transport-failure texts and tests are net/transport_errors.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace dovize::ai {

// The server's own message: a top-level "message", else "error"."message";
// only a non-empty string counts.
std::optional<std::string> extract_error_message(std::string_view body);
// The server's message unless it holds CJK characters, else a fixed text
// by status.
std::string friendly_http_error(std::uint16_t status, std::string_view body);

// The read, JSON and time-out texts of a provider call, naming the provider
// by its display word: "Failed to read Kimi response: <error>", "Failed to
// parse Kimi response JSON: <error>", "Kimi API timeout after 10s".
std::string vendor_read_error(std::string_view word, std::string_view client_error);
std::string vendor_json_error(std::string_view word, std::string_view json_error);
std::string vendor_timeout_error(std::string_view word, std::uint64_t timeout_secs);
// The same time-out text after a full API name ("Custom API").
std::string api_timeout_error(std::string_view api_name, std::uint64_t timeout_secs);
// "Failed to serialize request body: <error>".
std::string request_serialize_error(std::string_view json_error);
// "Failed to parse response JSON: <error>", without a provider word.
std::string response_json_error(std::string_view client_error);

// A failed correction is tried again when the send failed below HTTP (see
// net::is_transport_error).
bool is_retryable_correction_error(std::string_view error_text);

// One DEBUG line "[AI][<tag>] Request payload:\n<pretty JSON>" of a copy
// with long inline images and base64 blobs shortened.
void log_request_payload(std::string_view tag, const nlohmann::json& body);
void sanitize_payload_for_log(nlohmann::json& value);

// Replaces inline base64 data URLs of at least 200 characters by
// "[base64 data removed]".
std::string strip_base64_data_urls(std::string_view text);

}  // namespace dovize::ai
