// The round-trip property of the JSON reader and writers: whatever the
// reader accepts, every writer's output is well-formed UTF-8 and reads back
// to an equal value. Checked for raw value trees and for the settings
// document (as read, and as start-up writes it after migration). Shared by
// the bounded mutation test and the fuzz target.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/app_config.hpp"
#include "config/config_migration.hpp"
#include "core/json/record.hpp"
#include "core/unicode.hpp"

namespace dovize::testing {

// Nothing when the property holds for `text`; else what broke.
inline std::optional<std::string> round_trip_fault(std::string_view text) {
  using Tree = nlohmann::ordered_json;
  if (auto raw = json::from_text<Tree>(text); raw.ok()) {
    for (auto style : {json::Style::kCompact, json::Style::kPretty}) {
      const std::string out = json::to_text(*raw, style);
      if (!unicode::is_valid_utf8(out)) return "a value tree was written as ill-formed UTF-8: " + out;
      auto back = json::from_text<Tree>(out);
      if (!back.ok()) return "a written value tree does not read back: " + back.error() + "\n" + out;
      if (*back != *raw) return "a written value tree reads back as another value: " + out;
    }
  }

  auto doc = config::app_config_from_str(text);
  if (!doc.ok()) return std::nullopt;
  const config::AppConfig forms[] = {*doc, config::migrate_config(*doc)};
  for (const config::AppConfig& c : forms) {
    const std::string pretty = config::app_config_to_pretty_json(c);
    const std::string compact = config::app_config_to_json(c);
    for (const std::string* out : {&pretty, &compact}) {
      if (!unicode::is_valid_utf8(*out)) return "the settings were written as ill-formed UTF-8: " + *out;
      auto back = config::app_config_from_str(*out);
      if (!back.ok()) return "the written settings do not read back: " + back.error() + "\n" + *out;
      if (config::app_config_to_json(*back) != compact)
        return "the written settings read back as other settings:\n" + *out + "\n" + config::app_config_to_json(*back);
    }
    auto from_tree = config::app_config_from_value(config::app_config_to_value(c));
    if (!from_tree.ok()) return "the settings' value tree does not read back: " + from_tree.error();
    // A value tree holds keys sorted; compare the documents as sorted trees.
    if (nlohmann::json::parse(config::app_config_to_json(*from_tree)) != nlohmann::json::parse(compact))
      return "the settings' value tree reads back as other settings: " + compact;
  }
  return std::nullopt;
}

}  // namespace dovize::testing
