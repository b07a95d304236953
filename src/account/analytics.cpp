/*
 * Sends events by way of whichever tracker the application manages at that moment; a call that
 * finds none ends in a log line and an "analytics-failed" event.
 */
#include "account/analytics.hpp"

#include "core/log.hpp"

#include <atomic>

namespace dovize::account {

void track_analytics_event(const platform::AppHandle& app, const std::string& event_name,
                           std::optional<nlohmann::ordered_json> extra) {
  if (auto tracker = app.state<AnalyticsTracker>()) {
    tracker->track(app, event_name, std::move(extra));
    return;
  }
  log::info("Skip analytics event '{}' due to missing user_id", event_name);
  app.emit("analytics-failed", {{"event_name", event_name}, {"error", "missing_user_id"}});
}

void report_first_correction_success(const platform::AppHandle& app, std::string model, uint64_t latency_ms) {
  static std::atomic<bool> reported{false};
  // exchange gives back the old value, so of two threads arriving together just one sees false and
  // goes on. The flag stays set even if that event is then skipped or fails.
  if (reported.exchange(true)) return;
  track_analytics_event(app, "ai_correction_success",
                        nlohmann::ordered_json{{"model", std::move(model)}, {"latency_ms", latency_ms}});
}

}  // namespace dovize::account
