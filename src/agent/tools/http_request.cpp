/*
 * Sends HTTP requests for the agent, keeps them away from private and reserved addresses, and
 * turns the reply into text for the model. HttpRequestTool::run checks the arguments and fills an
 * AgentFetch; agent_fetch validates the URL, sets up the guards and sends. A host is checked as
 * text first, then by address: on the sockets being opened, or through a lookup here when a proxy
 * is in between. The guards share one `refusal` text, which wins over the transport's own error.
 * The body is kept up to one byte past its cap, by which run recognizes a truncated reply.
 */
#include "agent/tools/http_request.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "agent/tool_api.hpp"
#include "agent/tools/plan.hpp"
#include "core/blocking_pool.hpp"
#include "core/json/message.hpp"
#include "core/unicode.hpp"
#include "net/guarded_send.hpp"
#include "net/reason_phrase.hpp"
#include "net/shared_clients.hpp"

namespace dovize::agent {
namespace {

using nlohmann::json;

std::string blocked_text(std::string_view ip) {
  return "Access to private/reserved IP address '" + std::string(ip) + "' is blocked";
}

bool in_v4(std::uint32_t a, std::uint32_t net, int bits) {
  std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a & mask) == (net & mask);
}

// Ranges no agent fetch may reach; loopback (127/8, ::1) stays open.
bool v4_blocked(std::uint32_t a) {
  static constexpr std::array<std::pair<std::uint32_t, int>, 7> kNets = {{
      {0x00000000, 8},   // "this" network
      {0x0A000000, 8},   // private
      {0x64400000, 10},  // shared address space
      {0xA9FE0000, 16},  // link-local (instance metadata)
      {0xAC100000, 12},  // private
      {0xC0A80000, 16},  // private
      {0xE0000000, 3},   // multicast and reserved, broadcast included
  }};
  return std::any_of(kNets.begin(), kNets.end(), [&](const auto& n) { return in_v4(a, n.first, n.second); });
}

// Reads the address bytes in network order, first byte first. The loopback ::1 meets none of the
// tests and so stays open, in line with 127/8.
bool v6_blocked(const in6_addr& a) {
  const std::uint8_t* b = a.s6_addr;
  static const in6_addr kAny = IN6ADDR_ANY_INIT;
  if (std::memcmp(&a, &kAny, sizeof a) == 0) return true;
  if ((b[0] & 0xFE) == 0xFC) return true;                  // unique local fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // link-local fe80::/10
  if (b[0] == 0xFF) return true;                           // multicast ff00::/8
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    std::uint32_t v4 =
        (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) | (std::uint32_t{b[14]} << 8) | b[15];
    return v4_blocked(v4);
  }
  return false;
}

using unicode::ascii_lower;

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::optional<std::string> header_fault(const std::string& name, const std::string& value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char))
    return "HTTP request failed: invalid header name: " +
           json(name).dump(-1, ' ', false, json::error_handler_t::replace);
  // A line break would end the header and let the value start another one. The length 3 is needed
  // because a view built from the literal alone would stop at its NUL.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    return "HTTP request failed: invalid header value for " + name;
  return std::nullopt;
}

bool printable_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

// The standard phrase of the status, "Unknown" for a code without one.
std::string status_phrase(long status) {
  std::string_view phrase = net::reason_phrase(status);
  return phrase.starts_with('<') ? "Unknown" : std::string(phrase);
}

// Whether the client hands this URL to a proxy (then the sockets it opens
// lead to the proxy, and the target's name is checked here instead).
bool routes_through_proxy(const net::HttpClient& client, std::string_view url) {
  if (client.proxy_rule() == net::ProxyRule::custom) return true;
  if (client.proxy_rule() != net::ProxyRule::system) return false;
  const bool https = ascii_lower(url).starts_with("https://");
  for (const char* name :
       {https ? "https_proxy" : "http_proxy", https ? "HTTPS_PROXY" : "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
    if (const char* v = std::getenv(name); v && *v) return true;
  return false;
}

// Every address the name resolves to here, checked.
std::optional<std::string> check_resolved_name(const std::string& host) {
  if (auto blocked = blocked_address_text(host)) return blocked;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;  // the proxy resolves it
  std::optional<std::string> blocked;
  // Stops at the first blocked address, so one private address among several public ones refuses
  // the name. The text is a string of its own and outlives the list freed below.
  for (addrinfo* a = found; a && !blocked; a = a->ai_next) blocked = blocked_address(a->ai_addr);
  ::freeaddrinfo(found);
  return blocked;
}

}  // namespace

std::string url_host_of(std::string_view rest) {
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (auto at = authority.find('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close != std::string_view::npos) return std::string(authority.substr(1, close - 1));
  }
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) authority = authority.substr(0, colon);
  return std::string(authority);
}

// nullopt means either an address that may be reached or text that is no IP address at all; a host
// name therefore passes here and is judged later by what it resolves to.
std::optional<std::string> blocked_address_text(std::string_view ip) {
  std::string text(ip);
  in_addr v4{};
  in6_addr v6{};
  char shown[INET6_ADDRSTRLEN] = {0};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    if (!v4_blocked(ntohl(v4.s_addr))) return std::nullopt;
    ::inet_ntop(AF_INET, &v4, shown, sizeof shown);
    return blocked_text(shown);
  }
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (!v6_blocked(v6)) return std::nullopt;
    ::inet_ntop(AF_INET6, &v6, shown, sizeof shown);
    return blocked_text(shown);
  }
  return std::nullopt;
}

// Applies the same tables to a socket address. A family other than IPv4 and IPv6 is refused. The
// pointer must not be null, and the structure behind it must fit its sa_family.
std::optional<std::string> blocked_address(const struct sockaddr* address) {
  char shown[INET6_ADDRSTRLEN] = {0};
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    if (!v4_blocked(ntohl(in->sin_addr.s_addr))) return std::nullopt;
    ::inet_ntop(AF_INET, &in->sin_addr, shown, sizeof shown);
    return blocked_text(shown);
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (!v6_blocked(in6->sin6_addr)) return std::nullopt;
    ::inet_ntop(AF_INET6, &in6->sin6_addr, shown, sizeof shown);
    return blocked_text(shown);
  }
  return "Access to non-IP address is blocked";
}

// Works on the text alone, without a lookup, and returns the URL unchanged. Redirect targets pass
// through it as well as the first URL.
Result<std::string> validate_agent_url(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return err("Invalid URL (missing scheme): " + std::string(url));
  const std::string scheme = ascii_lower(url.substr(0, sep));
  const std::string_view rest = url.substr(sep + 3);
  if (scheme == "http") {
    std::string host = ascii_lower(url_host_of(rest));
    if (host != "localhost" && host != "127.0.0.1" && host != "::1")
      return err("Only HTTPS URLs are allowed (HTTP is only permitted for localhost)");
  } else if (scheme != "https") {
    return err("URL scheme '" + std::string(url.substr(0, sep)) + "' not allowed. Only https:// is supported.");
  }
  if (rest.substr(0, rest.find('/')).find('@') != std::string_view::npos)
    return err("URLs with embedded credentials (user:pass@host) are not allowed");
  const std::string host = url_host_of(rest);
  if (host.empty()) return err("URL has no host");
  if (auto blocked = blocked_address_text(host)) return err(std::move(*blocked));
  const std::string lower = ascii_lower(host);
  // Refused by name, before a lookup: "db.internal" falls under the suffix, "internal.example.com"
  // does not.
  if (lower == "169.254.169.254" || lower == "metadata.google.internal" || lower.ends_with(".internal"))
    return err("Access to internal hostname '" + host + "' is blocked");
  return std::string(url);
}

// Succeeds whenever the exchange itself did, so a 404 is a result with its status, not an error.
// The URL is checked here again, so a caller other than run gets the same rules.
Result<AgentFetchResult> agent_fetch(const AgentFetch& fetch, const AgentFetchSettings& settings) {
  if (auto checked = validate_agent_url(fetch.url); !checked) return err(checked.error());
  net::HttpRequest request;
  request.method = fetch.method;
  request.url = fetch.url;
  request.timeout = settings.timeout;
  request.headers.emplace_back("User-Agent", "Dovize-Agent/1.0");
  for (const auto& [name, value] : fetch.headers) {
    if (auto fault = header_fault(name, value)) return err(std::move(*fault));
    request.headers.emplace_back(name, value);
  }
  if (fetch.body) request.body = *fetch.body;
  request.ca_file = settings.ca_file;
  net::SendGuards guards;
  guards.resolve = settings.resolve;
  request.credential_headers = {"Authorization", "Cookie", "Proxy-Authorization"};
  // The checks' own texts are the answer, not a transport failure.
  std::optional<std::string> refusal;
  guards.check_redirect = [&](const std::string& url) -> std::optional<std::string> {
    auto checked = validate_agent_url(url);
    if (!checked) refusal = checked.error();
    return refusal;
  };
  net::HttpClient client = settings.client ? settings.client() : net::http_clients().shared_http_client();
  const bool proxied = routes_through_proxy(client, fetch.url);
  if (proxied) {
    // Takes the place of the guard above and adds the lookup of the redirect's host. The first URL
    // gets the same lookup below, before sending.
    guards.check_redirect = [&](const std::string& url) -> std::optional<std::string> {
      auto checked = validate_agent_url(url);
      if (!checked)
        refusal = checked.error();
      else
        refusal = check_resolved_name(url_host_of(url.substr(url.find("://") + 3)));
      return refusal;
    };
    auto sep = fetch.url.find("://");
    if (auto blocked = check_resolved_name(url_host_of(std::string_view(fetch.url).substr(sep + 3))))
      return err(std::move(*blocked));
  } else {
    guards.check_address = [&](const struct sockaddr* address) {
      if (auto blocked = blocked_address(address)) refusal = std::move(blocked);
      return refusal;
    };
  }

  AgentFetchResult result;
  // Stores at most one byte more than max_bytes, which proves that the body is too long while
  // memory stays bounded. With max_bytes 10 and 8 bytes stored, a chunk of 5 gets room for 3; the
  // body reaches 11 and the return value asks for a stop.
  request.on_body_chunk = [&](std::string_view chunk) {
    std::size_t room = fetch.max_bytes + 1 - result.body.size();
    result.body.append(chunk.substr(0, std::min(room, chunk.size())));
    if (result.body.size() > fetch.max_bytes) {
      result.over_limit = true;
      return false;
    }
    return true;
  };
  auto sent = net::send_guarded(client, request, guards);
  // Tested before `sent`, because a refused send may also come back as a failure, and the generic
  // text would then hide the reason.
  if (refusal) return err(std::move(*refusal));
  if (!sent) return err("HTTP request failed: " + sent.error());
  result.status = sent->status;
  std::string type = sent->header("content-type");
  result.content_type = printable_ascii(type) ? type : std::string();
  return result;
}

namespace {

// Whether the two-space indented form of `value` (at `depth`) would grow
// the compact text by more than `budget` bytes: each member's line break and
// indentation, each object member's space after the colon. The tree is at
// most the reader's nesting limit deep, so the walk's recursion is bounded.
bool pretty_growth_exceeds(const json& value, std::size_t depth, std::int64_t& budget) {
  if (!value.is_structured() || value.empty()) return budget < 0;
  const auto line = static_cast<std::int64_t>(1 + 2 * (depth + 1));
  for (auto it = value.begin(); it != value.end(); ++it) {
    budget -= line + (value.is_object() ? 1 : 0);
    if (budget < 0 || pretty_growth_exceeds(*it, depth + 1, budget)) return true;
  }
  budget -= static_cast<std::int64_t>(1 + 2 * depth);  // the closing bracket's line
  return budget < 0;
}

// A JSON reply indented for reading when that stays within the response
// cap; otherwise (or when it is not JSON, or nests too deep) as it came.
std::string readable_json_reply(std::string text) {
  json parsed = dovize::json::parse_outside(text, false);
  if (parsed.is_discarded()) return text;
  // The growth is counted from the text as it came, so a reply that is already indented is
  // overestimated and may stay as it is. Growing exactly to the cap is still allowed.
  std::int64_t budget = static_cast<std::int64_t>(kHttpResponseTextLimit) - static_cast<std::int64_t>(text.size());
  if (pretty_growth_exceeds(parsed, 0, budget)) return text;
  return parsed.dump(2, ' ', false, json::error_handler_t::replace);
}

class HttpRequestTool final : public Tool {
 public:
  explicit HttpRequestTool(AgentFetchSettings settings) : settings_(std::move(settings)) {}

  std::string name() const override { return "http_request"; }

  ToolDefinition definition() const override {
    json parameters = {
        {"type", "object"},
        {"required", {"url"}},
        {"properties",
         {{"url", {{"type", "string"}, {"description", "The URL to send the request to"}}},
          {"method",
           {{"type", "string"},
            {"enum", {"GET", "POST", "PUT", "DELETE"}},
            {"default", "GET"},
            {"description", "HTTP method"}}},
          {"headers",
           {{"type", "object"},
            {"description", "Custom HTTP headers as key-value pairs (e.g. {\"Authorization\": \"Bearer ...\"})"}}},
          {"body", {{"type", "string"}, {"description", "Request body (for POST/PUT). JSON string recommended."}}}}},
    };
    return {name(),
            "Make an HTTP request to an external API. Supports GET/POST/PUT/DELETE with custom headers and body. JSON "
            "responses are automatically pretty-printed. HTTPS required (HTTP only for localhost). 30-second timeout.",
            std::move(parameters)};
  }

  Task<Result<ToolResult>> execute(json arguments, std::shared_ptr<ToolContext>) const override {
    // Named first: a temporary lambda inside a co_await is mis-destroyed by GCC 12.
    auto job = [arguments = std::move(arguments), settings = settings_] { return run(arguments, settings); };
    co_return co_await run_blocking(std::move(job));
  }

  // The argument checks run before the network is touched. An optional argument of the wrong type
  // is treated as absent, so a numeric `method` means GET.
  static Result<ToolResult> run(const json& args, const AgentFetchSettings& settings) {
    if (!args.is_object() || !args.contains("url") || !args["url"].is_string())
      return err("Missing required parameter: url");
    const std::string url = args["url"];
    std::string method =
        args.contains("method") && args["method"].is_string() ? args["method"].get<std::string>() : "GET";
    method = unicode::to_upper(method);
    const json* headers = args.contains("headers") && args["headers"].is_object() ? &args["headers"] : nullptr;
    std::optional<std::string> body;
    if (args.contains("body") && args["body"].is_string()) body = args["body"].get<std::string>();

    if (auto checked = validate_agent_url(url); !checked) return err(checked.error());
    if (body && body->size() > kHttpRequestBodyLimit)
      return err("Request body too large: " + std::to_string(body->size()) + " bytes (max " +
                 std::to_string(kHttpRequestBodyLimit) + " bytes)");
    if (method != "GET" && method != "POST" && method != "PUT" && method != "DELETE")
      return err("Unsupported HTTP method: " + method);

    AgentFetch fetch;
    fetch.url = url;
    fetch.method = method;
    fetch.max_bytes = kHttpResponseTextLimit;
    bool has_type = false;
    if (headers)
      for (const auto& [name, value] : headers->items()) {  // object keys come in alphabetical order
        // Header names are case-insensitive, so "content-type" also stops the default below. A
        // value that is not a string is left out.
        if (unicode::ascii_lower(name) == "content-type") has_type = true;
        if (value.is_string()) fetch.headers.emplace_back(name, value.get<std::string>());
      }
    // A body given with GET or DELETE is dropped without an error.
    if ((method == "POST" || method == "PUT") && body) {
      if (!has_type) fetch.headers.emplace_back("Content-Type", "application/json");
      fetch.body = body;
    }
    auto fetched = agent_fetch(fetch, settings);
    if (!fetched) return err(fetched.error());

    std::string text;
    // agent_fetch keeps one byte past this same limit, so the size tells a complete reply from a
    // cut one.
    const bool truncated = fetched->body.size() > kHttpResponseTextLimit;
    if (truncated) {
      // The cut may fall inside a multi-byte character, so to_well_formed_utf8 has to come after
      // it.
      text = unicode::to_well_formed_utf8(std::string_view(fetched->body).substr(0, kHttpResponseTextLimit)) +
             "\n\n(Response truncated at 512000 bytes)";
    } else {
      text = unicode::to_well_formed_utf8(fetched->body);
    }
    // Matches "application/problem+json" too. A truncated reply ends in prose, is no longer JSON
    // and so stays unindented.
    if (fetched->content_type.find("json") != std::string::npos) text = readable_json_reply(std::move(text));
    ToolResult result;
    const std::string status = std::to_string(fetched->status);
    result.output =
        "HTTP " + method + " " + url + "\nStatus: " + status + " " + status_phrase(fetched->status) + "\n\n" + text;
    result.title = method + " " + truncate_str(url, 40) + " → " + status;
    result.preview = first_lines(result.output, 15);
    result.extra = json{{"status", fetched->status}};
    result.truncated = truncated;
    return result;
  }

 private:
  AgentFetchSettings settings_;
};

}  // namespace

std::shared_ptr<const Tool> make_http_request_tool(AgentFetchSettings settings) {
  return std::make_shared<const HttpRequestTool>(std::move(settings));
}

}  // namespace dovize::agent
