/*
 * Ties the JSON keys of two small interface sections to their structs; each describe_json builds
 * its record once, on the first call, and returns a reference to that shared object.
 */
#include "config/interface_settings.hpp"

namespace dovize::config {

const json::Record<ChatSettings>& describe_json(json::Tag<ChatSettings>) {
  static const json::Record<ChatSettings> record{
      "ChatSettings", json::kSectionDefault,
      json::field("sidebar_visible", &ChatSettings::sidebar_visible, json::kWriteIfPresent)};
  return record;
}

const json::Record<UiState>& describe_json(json::Tag<UiState>) {
  static const json::Record<UiState> record{
      "UiState", json::kSectionDefault,
      json::field("demo_hint_dismissed", &UiState::demo_hint_dismissed, json::kWriteIfPresent)};
  return record;
}

}  // namespace dovize::config
