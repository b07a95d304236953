// Records other subsystems keep as JSON text with the agent's codecs: the
// stored activity episode and the capture trigger.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/record.hpp"
#include "veziz_avovaz/vocabulary.hpp"

namespace dovize::agent {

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

// The capture trigger is activity capture's own vocabulary.
using veziz_avovaz::VezizAvovazTrigger;

}  // namespace dovize::agent
