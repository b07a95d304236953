// A send under a caller's guards: every address a connection is about to be
// opened to is shown to a check first, every redirect target too (redirects
// are then followed one by one), and names can be pinned to addresses.
// A refusal fails the send with exactly the check's text, before the
// connection is opened or the redirect followed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "net/http_client.hpp"

struct sockaddr;

namespace dovize::net {

struct SendGuards {
  // Sees the proxy's address when a proxy is used.
  std::function<std::optional<std::string>(const struct sockaddr* address)> check_address;
  std::function<std::optional<std::string>(const std::string& url)> check_redirect;
  std::vector<std::string> resolve;  // "host:port:address" pins (tests)
};

Result<HttpResponse> send_guarded(const HttpClient& client, const HttpRequest& request, const SendGuards& guards);

}  // namespace dovize::net
