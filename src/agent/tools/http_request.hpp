// The agent's web access: the URL check shared by http_request, open_url
// and the reading of web pages, the address check applied to every
// connection a fetch opens, and the http_request tool.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "net/http_client.hpp"

struct sockaddr;

namespace dovize::agent {

class Tool;

inline constexpr std::size_t kHttpRequestBodyLimit = 102400;
inline constexpr std::size_t kHttpResponseTextLimit = 512000;

// The URL unchanged, or the refusal: https only (http for the local host),
// no user information, no private, reserved or internal host.
Result<std::string> validate_agent_url(std::string_view url);
// The host of the text after "://": user information and port dropped, an
// IPv6 literal without its brackets.
std::string url_host_of(std::string_view rest);
// "Access to private/reserved IP address '{}' is blocked" for an address
// no agent fetch may reach (private, shared, link-local, multicast,
// reserved, unspecified; IPv4-mapped forms too); loopback passes.
std::optional<std::string> blocked_address(const struct sockaddr* address);
std::optional<std::string> blocked_address_text(std::string_view ip);

// How the agent's fetches reach the network.
struct AgentFetchSettings {
  // The client to use; empty: the application's shared client at each call.
  std::function<net::HttpClient()> client;
  std::vector<std::string> resolve;  // "host:port:address" pins (tests)
  std::string ca_file;               // a further trust anchor (tests)
  std::chrono::milliseconds timeout{30000};
};

struct AgentFetch {
  std::string url;
  std::string method = "GET";
  net::HeaderList headers;  // checked and sent after the User-Agent
  std::optional<std::string> body;
  std::size_t max_bytes = 0;  // the transfer stops once more than this arrived
};

struct AgentFetchResult {
  long status = 0;
  std::string content_type;
  std::string body;  // at most max_bytes + 1 bytes
  bool over_limit = false;
};

// One fetch under the agent's rules: each redirect hop checked (at most 10),
// the model's Authorization and Cookie headers kept to their origin, every
// connected address checked. Failures: the check's own text, or
// "HTTP request failed: ..." for a header or transport failure.
Result<AgentFetchResult> agent_fetch(const AgentFetch& fetch, const AgentFetchSettings& settings);

std::shared_ptr<const Tool> make_http_request_tool(AgentFetchSettings settings = {});

}  // namespace dovize::agent
