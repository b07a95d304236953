/*
 * Maps dictionary entries to and from JSON. The three conversion functions go through one shared
 * record description, so a list parsed from text, read from a parsed value or written back uses
 * the same keys.
 */
#include "config/dictionary_entry.hpp"

namespace dovize::config {

const json::Record<DictionaryEntry>& describe_json(json::Tag<DictionaryEntry>) {
  // Built once on first use. An unset replacement or note is left out when writing.
  static const json::Record<DictionaryEntry> record{
      "DictionaryEntry", json::field("id", &DictionaryEntry::id), json::field("term", &DictionaryEntry::term),
      json::field("replacement", &DictionaryEntry::replacement, json::kWriteIfPresent),
      json::field("note", &DictionaryEntry::note, json::kWriteIfPresent)};
  return record;
}

Result<std::vector<DictionaryEntry>> dictionary_entries_from_text(std::string_view text) {
  return json::from_text<std::vector<DictionaryEntry>>(text);
}

Result<std::vector<DictionaryEntry>> dictionary_entries_from_value(const json::Value& v) {
  return json::from_value<std::vector<DictionaryEntry>>(v);
}

std::string dictionary_entries_to_text(const std::vector<DictionaryEntry>& entries, json::Style style) {
  return json::to_text(entries, style);
}

}  // namespace dovize::config
