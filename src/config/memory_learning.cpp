#include "config/memory_learning.hpp"

namespace dovize::config {

const json::Record<MemoryLearningCustomApp>& describe_json(json::Tag<MemoryLearningCustomApp>) {
  using S = MemoryLearningCustomApp;
  static const json::Record<S> record{
      "MemoryLearningCustomApp",
      json::field("id", &S::id),
      json::field("label", &S::label),
      json::field("app_name", &S::app_name, json::kOrDefault, json::kWriteIfPresent),
      json::field("bundle_id", &S::bundle_id, json::kOrDefault, json::kWriteIfPresent),
      json::field("executable_path", &S::executable_path, json::kOrDefault, json::kWriteIfPresent),
      json::field("executable_basename", &S::executable_basename, json::kOrDefault, json::kWriteIfPresent),
      json::field("app_user_model_id", &S::app_user_model_id, json::kOrDefault, json::kWriteIfPresent),
      json::field("package_family_name", &S::package_family_name, json::kOrDefault, json::kWriteIfPresent),
      json::field("package_full_name", &S::package_full_name, json::kOrDefault, json::kWriteIfPresent),
      json::field("install_location", &S::install_location, json::kOrDefault, json::kWriteIfPresent)};
  return record;
}

const json::Record<MemoryLearningSettings>& describe_json(json::Tag<MemoryLearningSettings>) {
  using S = MemoryLearningSettings;
  static const json::Record<S> record{
      "MemoryLearningSettings", json::kSectionDefault,
      json::field("veziz_avovaz_enabled", &S::veziz_avovaz_enabled),
      json::field("veziz_avovaz_confirmed", &S::veziz_avovaz_confirmed, json::kWriteIfPresent),
      json::field("capture_scope", &S::capture_scope),
      json::field("enabled_apps", &S::enabled_apps, json::kWriteIfPresent),
      json::field("custom_apps", &S::custom_apps, json::kWriteIfPresent),
      json::position_only(),
      json::position_only(),
      json::position_only(),
      json::position_only(),
      json::field("recall_homepage_visible", &S::recall_homepage_visible, json::kWriteIfPresent)};
  return record;
}

MemoryLearningSettings default_memory_learning_settings() {
  MemoryLearningSettings s;
  s.veziz_avovaz_enabled = false;
  s.veziz_avovaz_confirmed = false;
  s.capture_scope = "wechat";
  s.enabled_apps = std::vector<std::string>{"wechat"};
  s.custom_apps = std::vector<MemoryLearningCustomApp>{};
  return s;
}

MemoryLearningSettings default_learning_app_lists(MemoryLearningSettings s) {
  if (!s.enabled_apps) {
    const std::string scope = s.capture_scope.value_or("");
    if (scope == "all_apps")
      s.enabled_apps = std::vector<std::string>{"wechat", "wecom", "feishu", "dingtalk"};
    else if (scope == "communication_apps")
      s.enabled_apps = std::vector<std::string>{"wechat", "wecom", "feishu"};
    else
      s.enabled_apps = std::vector<std::string>{"wechat"};
  }
  if (!s.veziz_avovaz_enabled) s.veziz_avovaz_enabled = false;
  if (!s.veziz_avovaz_confirmed) s.veziz_avovaz_confirmed = false;
  if (!s.capture_scope) s.capture_scope = "wechat";
  if (!s.custom_apps) s.custom_apps = std::vector<MemoryLearningCustomApp>{};
  return s;
}

}  // namespace dovize::config
