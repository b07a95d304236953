// Proxy modes of the shared HTTP clients and the rules for the proxy
// address the user types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace dovize::net {

struct ProxyMode {
  enum class Kind { Auto, System, Manual, None };
  Kind kind = Kind::Auto;
  std::string url;  // Manual only: the address as entered, trimmed

  static ProxyMode auto_mode() { return {}; }
  static ProxyMode system() { return {Kind::System, {}}; }
  static ProxyMode none() { return {Kind::None, {}}; }
  static ProxyMode manual(std::string url) { return {Kind::Manual, std::move(url)}; }

  // "auto", "system", "manual", "none"
  const char* text() const;
  // "auto_system", "system", "manual", "direct"
  const char* route_label() const;
  bool operator==(const ProxyMode&) const = default;
};

// The `network` settings section as the proxy rules see it.
struct ProxySettings {
  std::optional<std::string> proxy_mode;
  std::optional<std::string> proxy_url;
};

struct ParsedProxyUrl {
  std::string scheme;  // "http", "https", "socks5" or "socks5h"
  std::string host;
  std::string username;  // empty when absent; percent-encoding kept
  std::optional<std::string> password;
  uint16_t port = 0;
};

Result<ParsedProxyUrl> parse_proxy_url(const std::string& text);
// An absent section is automatic mode.
Result<ProxyMode> proxy_from_settings(const std::optional<ProxySettings>& network);

}  // namespace dovize::net
