// The warning a request to the maker's service writes before it is sent a
// second time after a transport failure (see is_transport_error).
#pragma once

#include <string_view>

namespace dovize::ai {

// "[<tag>] transport_retry provider=darovorurevu_api proxy_mode=... http_route=...
// refreshed_client=... error=..." with the error text sanitised; names the
// proxy mode, never its URL.
void log_transport_retry(std::string_view tag, std::string_view error_text, bool refreshed_client);

}  // namespace dovize::ai
