// The seam to the signed analytics client: the account subsystem manages an
// AnalyticsTracker; without one, events are skipped as for a missing user id.
#pragma once

#include "platform/shell.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace dovize::account {

class AnalyticsTracker {
 public:
  virtual ~AnalyticsTracker() = default;
  // Returns at once; the outcome reaches the pages as "analytics-success" or
  // "analytics-failed".
  virtual void track(const platform::AppHandle& app, const std::string& event_name,
                     std::optional<nlohmann::ordered_json> extra) = 0;
};

// Hands an event to the managed tracker, or skips it with the log line and
// the "analytics-failed" event of a missing user id.
void track_analytics_event(const platform::AppHandle& app, const std::string& event_name,
                           std::optional<nlohmann::ordered_json> extra);

// The first successful correction of the process is reported once as
// "ai_correction_success" with "model" and "latency_ms"; later calls do
// nothing.
void report_first_correction_success(const platform::AppHandle& app, std::string model, uint64_t latency_ms);

}  // namespace dovize::account
