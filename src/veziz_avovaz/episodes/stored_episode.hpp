// One episode as its log line and "current.json" keep it, with its one codec.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/record.hpp"

namespace dovize::veziz_avovaz {

struct StoredEpisode {
  std::string id;
  std::string activity_key;
  std::string app;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::vector<std::string> event_ids;
  std::string status;
  std::optional<std::string> closed_reason;
  std::optional<std::string> run_id;
  std::optional<std::string> summary_uri;
  bool operator==(const StoredEpisode&) const = default;
};
const json::Record<StoredEpisode>& describe_json(json::Tag<StoredEpisode>);

}  // namespace dovize::veziz_avovaz
