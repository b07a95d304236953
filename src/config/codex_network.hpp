// How the external coding-agent program reaches the network: the proxy
// variables of its environment, from the `codex_network` settings.
//
//   "disabled"  removes the eight proxy variables;
//   "manual"    sets the three proxy variables of each case to the trimmed
//               proxy URL and the two no-proxy variables to the bypass list
//               (with an empty or unset URL it is "disabled");
//   "auto"      tries the local proxy addresses in turn, each with a short
//               connection attempt, and sets the variables as "manual" does
//               to the first that accepts; when none does, the inherited
//               environment stays as it is.
// The bypass list is the trimmed `no_proxy`; empty or unset it is
// "127.0.0.1,localhost". The mode is resolved with normalize_codex_proxy_mode.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/ai_feature_sections.hpp"

namespace dovize::config {

inline constexpr std::array<std::string_view, 8> kProxyVariables = {
    "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "http_proxy", "https_proxy", "all_proxy", "no_proxy"};

// Whether something accepts a TCP connection at host:port within `limit`.
using ConnectProbe = std::function<bool(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit)>;

// The real probe: a non-blocking connect to a numeric address, abandoned at
// the limit.
bool tcp_connect_probe(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit);

struct AutoProxyCandidates {
  std::vector<std::string> urls = {"http://127.0.0.1:7897", "http://127.0.0.1:7890"};
  std::chrono::milliseconds limit{120};
};

// A program's environment, name to value.
using Environment = std::map<std::string, std::string>;

// The proxy the settings give the program, if any: the URL it sets, or
// nothing where the variables are removed or left alone.
struct CodexProxyChoice {
  std::string mode;                // "auto", "manual" or "disabled"
  std::optional<std::string> url;  // set in the variables
  bool removed = false;            // the variables were removed
};

// Edits `env` (the inherited environment) for the coding-agent program.
CodexProxyChoice apply_codex_network(const CodexNetworkSettings& settings, Environment& env,
                                     const ConnectProbe& probe = tcp_connect_probe,
                                     const AutoProxyCandidates& candidates = {});

}  // namespace dovize::config
