// The time limits and test seams of the coding-agent bridge, as one value.
// The application uses the defaults; tests pass shortened limits.
#pragma once

#include <chrono>
#include <string>

#include "config/codex_network.hpp"

namespace dovize::agent::codex {

using std::chrono::milliseconds;

struct CodexTimeouts {
  milliseconds request{60'000};         // one request's response, per line read
  milliseconds message{180'000};        // the next message of a turn, a sign-in or a model test
  milliseconds tool_call{120'000};      // one dynamic tool call
  milliseconds check{60'000};           // "--version" and "app-server --help"
  milliseconds sign_in_total{900'000};  // a whole sign-in, however chatty the program is
  milliseconds shutdown_wait{5'000};    // the exit after the kill at shutdown
};

struct CodexBridgeOptions {
  CodexTimeouts timeouts;
  // The local proxy addresses tried in "auto" mode; only tests change them.
  config::AutoProxyCandidates proxy_candidates;
};

inline const CodexBridgeOptions& default_bridge_options() {
  static const CodexBridgeOptions options;
  return options;
}

}  // namespace dovize::agent::codex
