// The text rules of the user dictionary as learning reads and writes it:
// dated sections ("# YYYY-MM-DD", newest first, "# Undated" last) of terms
// and correction rules ("wrong → right"), how a rule is recognised in free
// text, which texts are terms, the dictionary-target heuristics, the key that
// finds duplicates, and the rendering. Pure functions; nothing touches a file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovize::veziz_avovaz {

struct DictionaryItem {
  enum class Kind { term, replacement };
  Kind kind = Kind::term;
  std::string text;  // the term, or the wrong form of a replacement
  std::string to;    // the right form of a replacement

  static DictionaryItem term(std::string text) { return {Kind::term, std::move(text), {}}; }
  static DictionaryItem replacement(std::string from, std::string to) {
    return {Kind::replacement, std::move(from), std::move(to)};
  }
  bool is_replacement() const { return kind == Kind::replacement; }
  // "term", or "from → to".
  std::string line() const;
  bool operator==(const DictionaryItem&) const = default;
};

struct DatedDictionaryItem {
  DictionaryItem item;
  std::optional<std::string> date;  // absent: before any date heading, or undated
  bool operator==(const DatedDictionaryItem&) const = default;
};

// A line lenient parsing could not read, kept as it stands in its section.
struct KeptDictionaryLine {
  std::string line;
  std::optional<std::string> date;
  bool operator==(const KeptDictionaryLine&) const = default;
};

struct ParsedDictionary {
  std::vector<DatedDictionaryItem> items;
  // Strict parsing: the status that ended it ("rejected_invalid_dictionary_body",
  // "rejected_not_correction_rule").
  std::optional<std::string> rejection;
  // Lenient parsing: non-blank lines that are neither items nor date or
  // undated headings, in file order.
  std::vector<KeptDictionaryLine> unread;
};

bool is_dictionary_term(std::string_view text);
std::optional<std::string> clean_dictionary_term(std::string_view text);
struct CorrectionRule {
  std::string from, to;
};
std::optional<CorrectionRule> parse_correction_rule(std::string_view text);
ParsedDictionary parse_dictionary_body(std::string_view text, bool strict);
std::string dictionary_item_key(const DictionaryItem& item);
// `unread` lines follow the items of their section (a section of them alone
// is written too); without them the text is the plain rendering.
std::string render_dictionary_document(const std::vector<DictionaryItem>& items,
                                       const std::vector<DatedDictionaryItem>& existing, std::string_view default_date,
                                       const std::vector<KeptDictionaryLine>& unread = {});
std::optional<std::string> summarize_dictionary_items(const std::vector<DictionaryItem>& items);
bool looks_like_correction_text(std::string_view text);
bool has_term_characters(std::string_view text);
bool looks_like_sentence(std::string_view text);
bool accept_dictionary_term(std::string_view term, std::string_view claim, const std::optional<std::string>& reason);
bool is_short_han(std::string_view text);
// Letters and digits only, lower-cased.
std::string normalize_alnum_lower(std::string_view text);
// One of the rule category words.
bool contains_rule_category_word(std::string_view normalized);
// A calendar date written YYYY-MM-DD.
bool is_calendar_date(std::string_view text);

}  // namespace dovize::veziz_avovaz
