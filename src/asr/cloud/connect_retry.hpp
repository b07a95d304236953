// Whether a failed WebSocket connection attempt may be repeated, for any
// service: an upgrade refusal by its status (408, 429, 5xx); any other
// failure by markers in its text, URLs masked first, a refusing marker
// winning over a transient one.
#pragma once

#include <string_view>

#include "asr/cloud/ws_connection.hpp"

namespace dovize::asr::cloud {

bool is_retryable_connect_error(const WsConnectResult& failure);
bool is_retryable_connect_error_text(std::string_view error);

}  // namespace dovize::asr::cloud
