// Section `ai.memory_learning` (`MemoryLearningSettings`): the switches of
// activity capture and learning, the watched applications and the user's own
// applications (`MemoryLearningCustomApp`).
//
// Every field of the section is nullable and unset by default; the codec
// fills in nothing. In the array form `recall_homepage_visible` stands at
// position 10; positions 6 to 9 are read over and kept nowhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/record.hpp"
#include "platform/focus_info.hpp"

namespace dovize::config {

struct MemoryLearningCustomApp {
  std::string id;
  std::string label;
  std::optional<std::string> app_name;
  std::optional<std::string> bundle_id;
  std::optional<std::string> executable_path;
  std::optional<std::string> executable_basename;
  std::optional<std::string> app_user_model_id;
  std::optional<std::string> package_family_name;
  std::optional<std::string> package_full_name;
  std::optional<std::string> install_location;
  bool operator==(const MemoryLearningCustomApp&) const = default;
};
const json::Record<MemoryLearningCustomApp>& describe_json(json::Tag<MemoryLearningCustomApp>);

struct MemoryLearningSettings {
  std::optional<bool> veziz_avovaz_enabled;
  std::optional<bool> veziz_avovaz_confirmed;
  std::optional<std::string> capture_scope;
  // Built-in keys ("wechat", "wecom", "feishu", "dingtalk") or "custom:<id>".
  std::optional<std::vector<std::string>> enabled_apps;
  std::optional<std::vector<MemoryLearningCustomApp>> custom_apps;
  std::optional<bool> recall_homepage_visible;
  bool operator==(const MemoryLearningSettings&) const = default;
};
const json::Record<MemoryLearningSettings>& describe_json(json::Tag<MemoryLearningSettings>);

// Capture off and not confirmed, scope "wechat", watching "wechat", no
// custom applications, `recall_homepage_visible` unset.
MemoryLearningSettings default_memory_learning_settings();

// The completion every settings load applies: unset switches become false,
// an unset scope "wechat", an unset `enabled_apps` is derived from the scope
// ("all_apps": four apps, "communication_apps": three, else "wechat"), unset
// `custom_apps` the empty list; set values and `recall_homepage_visible` stay.
MemoryLearningSettings default_learning_app_lists(MemoryLearningSettings settings);

// The entry of `custom_apps` that an `enabled_apps` reference "custom:<id>"
// names: the first with that `id`, byte for byte; nullptr for any other
// reference or an id no entry has.
const MemoryLearningCustomApp* resolve_custom_app(const MemoryLearningSettings& settings, std::string_view reference);

// Whether a custom application is the foreground one. The foreground name,
// bundle id and executable path are compared lower-cased (a missing one is
// empty); the entry's identifiers trimmed and lower-cased (full Unicode).
// Matches on the bundle id; on the executable path, its last component, the
// install folder (the path inside it) or a package name it contains; or on
// the application name. `label` and `app_user_model_id` take no part.
bool custom_app_matches(const MemoryLearningCustomApp& app, const FocusInfo& foreground);

// Whether activity capture runs: the section exists, capture is switched on
// and confirmed, and the activity page is not hidden. The observer, the
// keyboard hook and the pointer monitor all ask this one rule.
bool is_capture_active(const MemoryLearningSettings* settings);

}  // namespace dovize::config
