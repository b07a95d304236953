// The round-trip property of the JSON reader and writers: whatever the
// reader accepts, every writer's output is well-formed UTF-8 and reads back
// to an equal value. Checked for raw value trees and for the settings
// document (as read, where keys left out may come back as their defaults,
// and exactly as start-up writes it after migration). Shared by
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

// Whether `later` holds every key and value of `earlier` (objects compared
// key by key, arrays element by element) and differs only by added keys.
inline bool only_adds_keys(const nlohmann::ordered_json& earlier, const nlohmann::ordered_json& later) {
  if (earlier.is_object() && later.is_object()) {
    for (const auto& [key, value] : earlier.items())
      if (!later.contains(key) || !only_adds_keys(value, later.at(key))) return false;
    return true;
  }
  if (earlier.is_array() && later.is_array()) {
    if (earlier.size() != later.size()) return false;
    for (std::size_t i = 0; i < earlier.size(); ++i)
      if (!only_adds_keys(earlier[i], later[i])) return false;
    return true;
  }
  return earlier == later;
}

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
    const bool as_read = &c == &forms[0];
    const std::string pretty = config::app_config_to_pretty_json(c);
    const std::string compact = config::app_config_to_json(c);
    for (const std::string* out : {&pretty, &compact}) {
      if (!unicode::is_valid_utf8(*out)) return "the settings were written as ill-formed UTF-8: " + *out;
      auto back = config::app_config_from_str(*out);
      if (!back.ok()) return "the written settings do not read back: " + back.error() + "\n" + *out;
      const std::string again = config::app_config_to_json(*back);
      if (again == compact) continue;
      // As read, a switch given as null is kept unset, the writer leaves an
      // unset switch out, and a key left out reads as the field's default
      // (start-up's migration sets those switches): the written settings may
      // read back with such keys added and nothing else changed, and what
      // that writes reads back exactly.
      if (!as_read || !only_adds_keys(nlohmann::ordered_json::parse(compact), nlohmann::ordered_json::parse(again)))
        return "the written settings read back as other settings:\n" + *out + "\n" + again;
      auto third = config::app_config_from_str(again);
      if (!third.ok() || config::app_config_to_json(*third) != again)
        return "the settings read back with defaults do not read back again:\n" + again;
    }
    auto from_tree = config::app_config_from_value(config::app_config_to_value(c));
    if (!from_tree.ok()) return "the settings' value tree does not read back: " + from_tree.error();
    // A value tree holds keys sorted; compare the documents as sorted trees
    // (as read, with the defaults of keys left out allowed to come back).
    const std::string tree_back = config::app_config_to_json(*from_tree);
    if (nlohmann::json::parse(tree_back) != nlohmann::json::parse(compact) &&
        (!as_read || !only_adds_keys(nlohmann::ordered_json::parse(compact), nlohmann::ordered_json::parse(tree_back))))
      return "the settings' value tree reads back as other settings: " + compact;
  }
  return std::nullopt;
}

}  // namespace dovize::testing
