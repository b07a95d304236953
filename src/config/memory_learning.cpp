#include "config/memory_learning.hpp"

#include "core/unicode.hpp"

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
      "MemoryLearningSettings",
      json::kSectionDefault,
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

const MemoryLearningCustomApp* resolve_custom_app(const MemoryLearningSettings& settings, std::string_view reference) {
  constexpr std::string_view kPrefix = "custom:";
  if (!reference.starts_with(kPrefix) || !settings.custom_apps) return nullptr;
  const std::string_view id = reference.substr(kPrefix.size());
  for (const auto& app : *settings.custom_apps)
    if (app.id == id) return &app;
  return nullptr;
}

namespace {

std::string converted(std::string_view s) { return unicode::to_lower(unicode::trim(s)); }

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

bool custom_app_matches(const MemoryLearningCustomApp& app, const FocusInfo& foreground) {
  const std::string name = unicode::to_lower(foreground.app_name);
  const std::string bundle = unicode::to_lower(foreground.app_bundle_id.value_or(""));
  const std::string exe = unicode::to_lower(foreground.app_executable.value_or(""));
  if (!bundle.empty() && app.bundle_id && converted(*app.bundle_id) == bundle) return true;
  if (!exe.empty()) {
    if (app.executable_path && converted(*app.executable_path) == exe) return true;
    if (app.executable_basename) {
      std::size_t cut = exe.find_last_of("/\\");
      std::string_view base = cut == std::string::npos ? std::string_view(exe) : std::string_view(exe).substr(cut + 1);
      if (converted(*app.executable_basename) == base) return true;
    }
    if (app.install_location) {
      std::string folder = converted(*app.install_location);
      std::string_view f = unicode::trim(folder);
      while (!f.empty() && is_separator(f.back())) f.remove_suffix(1);
      std::string_view path = unicode::trim(exe);
      if (!f.empty() && path.starts_with(f) && (path.size() == f.size() || is_separator(path[f.size()]))) return true;
    }
    for (const auto* package : {&app.package_full_name, &app.package_family_name}) {
      if (!*package) continue;
      std::string p = converted(**package);
      if (!p.empty() && exe.find(p) != std::string::npos) return true;
    }
  }
  return !name.empty() && app.app_name && converted(*app.app_name) == name;
}

bool is_capture_active(const MemoryLearningSettings* settings) {
  return settings && settings->veziz_avovaz_enabled.value_or(false) &&
         settings->veziz_avovaz_confirmed.value_or(false) && settings->recall_homepage_visible.value_or(true);
}

}  // namespace dovize::config
