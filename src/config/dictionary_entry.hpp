// One entry of the user's dictionary (the legacy `dictionary.json` file, the
// dictionary commands): a term with an optional replacement and note.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json/record.hpp"

namespace dovize::config {

struct DictionaryEntry {
  std::string id;
  std::string term;
  std::optional<std::string> replacement;
  std::optional<std::string> note;
  bool operator==(const DictionaryEntry&) const = default;
};

const json::Record<DictionaryEntry>& describe_json(json::Tag<DictionaryEntry>);

// A list is a JSON array of entries; the first faulty entry fails the list.
Result<std::vector<DictionaryEntry>> dictionary_entries_from_text(std::string_view text);
Result<std::vector<DictionaryEntry>> dictionary_entries_from_value(const json::Value& v);
std::string dictionary_entries_to_text(const std::vector<DictionaryEntry>& entries,
                                       json::Style style = json::Style::kPretty);

}  // namespace dovize::config
