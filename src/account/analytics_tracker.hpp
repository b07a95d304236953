// Signed analytics events: one request per event, sent in the background
// with its own client (10 s, no proxy setting), the body signed with
// HMAC-SHA256 over the timestamp text followed by the body.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account/service.hpp"
#include "account/analytics.hpp"

namespace dovize::account {

// 64 lowercase hexadecimal digits.
std::string sign_analytics_payload(std::string_view key, std::string_view timestamp, std::string_view body);

// The user's locale from LC_ALL, LC_MESSAGES or LANG ("en_US.UTF-8" gives
// "en-US"); "unknown" for "C", "POSIX", nothing or text that is not UTF-8.
std::string system_locale_name();

// "2025-03-01T08:15:30.123Z"
std::string rfc3339_millis(std::chrono::system_clock::time_point t);

// The event body: compact, keys in ascending order, `extra` left out when
// none was given.
std::string analytics_event_body(const std::string& user_id, const std::string& event_name,
                                 const std::string& app_version, const std::optional<Json>& extra,
                                 const std::string& event_at, bool is_new_user, const std::string& locale);

class SignedAnalyticsTracker final : public AnalyticsTracker {
 public:
  SignedAnalyticsTracker(std::string endpoint, std::string key, const Clock& clock = SystemClock::instance());
  ~SignedAnalyticsTracker() override;
  void track(const platform::AppHandle& app, const std::string& event_name, std::optional<Json> extra) override;
  // Sends one event in the caller's thread.
  void send_now(const platform::AppHandle& app, const std::string& user_id, const std::string& event_name,
                const std::string& app_version, const std::optional<Json>& extra) const;
  void wait_idle() { tasks_.wait_all(); }

 private:
  std::string endpoint_;
  std::string key_;
  const Clock& clock_;
  DetachedTasks tasks_;
};

// The tracker of a build with an analytics key, or nothing.
std::shared_ptr<AnalyticsTracker> make_analytics_tracker(const ServiceEndpoints& endpoints,
                                                         const Clock& clock = SystemClock::instance());

}  // namespace dovize::account
