// The HTTP request that carries one JSON body to a model provider, before
// its body is attached: a POST with the JSON content type, 30 seconds for
// the whole exchange, and the credential header the provider's kind takes.
// The caller attaches the body and sends it on the shared client.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"

namespace dovize::ai {

net::HttpRequest build_provider_request(std::string_view provider_id, std::string url,
                                        const std::optional<std::string>& api_key);

}  // namespace dovize::ai
