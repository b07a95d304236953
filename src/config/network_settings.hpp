// Section `network`: how outgoing HTTP and WebSocket connections reach the
// network. The values are stored as given; the HTTP client pool interprets
// them ("auto", "system", "manual" with `proxy_url`, "none").
#pragma once

#include <optional>
#include <string>

#include "core/json/record.hpp"

namespace dovize::config {

struct NetworkSettings {
  std::optional<std::string> proxy_mode;
  std::optional<std::string> proxy_url;
  bool operator==(const NetworkSettings&) const = default;
};

const json::Record<NetworkSettings>& describe_json(json::Tag<NetworkSettings>);

}  // namespace dovize::config
