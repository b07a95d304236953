// Failures stated as a Chinese and an English text. The error carries the
// user text the localiser picks: the English text of the pair, or the fixed
// text of the keyword class the Chinese text (with its detail) falls in.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace dovize::asr::cloud {

// For a Chinese text composed at run time ("连接失败: " + detail).
Error bilingual_error(std::string_view chinese, std::string_view english);
// For two fixed texts.
Error bilingual_error_with_detail(std::string_view chinese, std::string_view english);

// A send that found nobody at the service's address, or that the service
// (or a proxy on the way) did not answer within the limit, in the user's
// words naming its host (net::failed_send_text); none for any other
// failure. The client's own text is logged.
std::optional<std::string> unreachable_send_text(std::string_view client_error);

// A recogniser's answer outside 2xx: for 401 and 403 the refused key in the
// user's words (api_key_refused_text), else "<failed>: HTTP <status>"; with
// the service's own message in parentheses when its body carries one.
Error http_status_error(std::string_view failed, long status, std::string_view body);
// The service's own message in an error body: "message", "error"."message",
// a text "error" or "detail", else a short one-line text body; the known
// secrets in it masked, cut to 300 bytes. Empty when there is none.
std::string service_error_message(std::string_view body);

}  // namespace dovize::asr::cloud
