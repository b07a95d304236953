#include "veziz_avovaz/learning/dictionary.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include "core/paths.hpp"
#include "core/atomic_file.hpp"
#include "core/local_date.hpp"
#include "core/unicode.hpp"
#include "memory/learning_lock.hpp"
#include "memory/learning_writes.hpp"
#include "veziz_avovaz/learning/dictionary_rules.hpp"

namespace dovize::veziz_avovaz {

namespace fs = std::filesystem;

namespace {

std::string os_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

bool is_draft(VezizAvovazTrigger t) {
  return t == VezizAvovazTrigger::voice_input_paste || t == VezizAvovazTrigger::voice_assistant_paste;
}
bool is_final(VezizAvovazTrigger t) {
  return t == VezizAvovazTrigger::typing_pause || t == VezizAvovazTrigger::enter_send;
}

bool same_context(const VezizAvovazEvent& draft, const VezizAvovazEvent& final_event) {
  if (draft.conversation_key && final_event.conversation_key)
    return *draft.conversation_key == *final_event.conversation_key;
  return final_event.app == draft.app && final_event.window == draft.window;
}

// The number of a backup name "dictionary.<n>.backup.md" ("+" allowed before n).
std::optional<uint64_t> backup_number(std::string_view name) {
  constexpr std::string_view kPrefix = "dictionary.", kSuffix = ".backup.md";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix) || name.size() <= kPrefix.size() + kSuffix.size())
    return std::nullopt;
  std::string_view digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

std::set<std::string> keys_of(const std::vector<DatedDictionaryItem>& items) {
  std::set<std::string> keys;
  for (const auto& i : items) keys.insert(dictionary_item_key(i.item));
  return keys;
}

// The status of an added rule that fails, else none.
std::optional<std::string> check_rule(const DictionaryItem& rule, std::string_view claim,
                                      const std::optional<std::string>& reason) {
  if (rule.text == rule.to) return "rejected_not_correction_rule";
  const std::string context = normalize_alnum_lower(std::string(claim) + " " + reason.value_or(""));
  if (is_short_han(rule.text) && is_short_han(rule.to) && !contains_rule_category_word(context))
    return "rejected_not_dictionary_target";
  if (!is_dictionary_term(rule.text) || !accept_dictionary_term(rule.to, claim, reason))
    return "rejected_not_dictionary_target";
  const std::string to = normalize_alnum_lower(rule.to);
  const bool supported = looks_like_correction_text(claim) || (reason && looks_like_correction_text(*reason)) ||
                         (!to.empty() && normalize_alnum_lower(claim).find(to) != std::string::npos) ||
                         (!to.empty() && reason && normalize_alnum_lower(*reason).find(to) != std::string::npos) ||
                         has_term_characters(rule.to);
  if (!supported) return "rejected_not_dictionary_target";
  return std::nullopt;
}

}  // namespace

fs::path core_backup_dir(const fs::path& data_dir) {
  return data_dir / "memory" / ".veziz-avovaz" / "agent" / "backups" / "core";
}

std::optional<std::string> check_dictionary_evidence(const std::vector<VezizAvovazEvent>& events,
                                                     const std::vector<std::string>& evidence_ids) {
  const std::set<std::string_view> ids(evidence_ids.begin(), evidence_ids.end());
  std::vector<const VezizAvovazEvent*> drafts, finals;
  for (const auto& e : events) {
    if (!ids.contains(e.id)) continue;
    if (is_draft(e.trigger)) drafts.push_back(&e);
    if (is_final(e.trigger)) finals.push_back(&e);
  }
  if (drafts.empty()) return "rejected_no_voice_draft";
  if (finals.empty()) return "rejected_no_final_evidence";
  for (const auto* d : drafts)
    for (const auto* f : finals)
      if (f->timestamp_ms >= d->timestamp_ms && same_context(*d, *f)) return std::nullopt;
  return "rejected_unrelated_edit";
}

void prune_dictionary_backups(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<std::pair<uint64_t, fs::path>> backups;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (auto n = backup_number(it->path().filename().string())) backups.emplace_back(*n, it->path());
  }
  std::sort(backups.begin(), backups.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = 5; i < backups.size(); ++i) fs::remove(backups[i].second, ec);
}

Result<std::vector<VezizAvovazLearningMemoryWrite>> learn_dictionary_apply(
    const fs::path& data_dir, std::vector<VezizAvovazLearningCandidate>& candidates, const Clock& clock) {
  // The evidence first, so that the data folder is held only across the
  // dictionary's own read and writes.
  auto events = list_recent_events(data_dir, 0, kUnlimitedRead);
  if (!events) return err(events.error());
  DOVIZE_TRY_ASSIGN(auto hold, memory::hold_learning_memory_write(data_dir));
  const fs::path path = data_dir / "memory" / "dictionary.md";
  std::string current;
  std::error_code ec;
  if (fs::exists(path, ec)) {
    auto text = read_file(path);
    if (!text) return err("Failed to read dictionary.md: " + text.error());
    current = std::move(*text);
  }
  const std::set<std::string> initial_keys = keys_of(parse_dictionary_body(current, false).items);
  uint64_t added_count = 0;

  for (auto& c : candidates) {
    if (c.type != "dictionary") {
      c.status = "rejected";
      continue;
    }
    c.target_document = std::string(kDictionaryTarget);
    const int64_t now_ms = clock.unix_millis();
    const std::string today = local_date_text(now_ms, clock);
    if (!c.new_content || unicode::is_blank(*c.new_content)) {
      c.status = "rejected_missing_new_content";
      continue;
    }
    const std::string claim = c.claim.value_or("");
    const std::string_view proposed = unicode::trim(*c.new_content);
    if (memory::contains_sensitive_words(claim) || memory::contains_sensitive_words(proposed) ||
        (c.reason && memory::contains_sensitive_words(*c.reason))) {
      c.status = "rejected";
      continue;
    }
    const ParsedDictionary now = parse_dictionary_body(current, false);
    ParsedDictionary fresh = parse_dictionary_body(proposed, true);
    if (fresh.rejection) {
      c.status = *fresh.rejection;
      continue;
    }
    if (fresh.items.empty()) {
      c.status = "rejected_missing_new_content";
      continue;
    }
    std::set<std::string> seen = keys_of(now.items);
    std::vector<DictionaryItem> added, rules, terms;
    for (auto& item : fresh.items)
      if (seen.insert(dictionary_item_key(item.item)).second) added.push_back(item.item);
    for (const auto& item : added) (item.is_replacement() ? rules : terms).push_back(item);

    std::optional<std::string> outcome;
    if (!rules.empty()) {
      outcome = check_dictionary_evidence(*events, c.evidence_ids);
      for (std::size_t i = 0; !outcome && i < rules.size(); ++i) outcome = check_rule(rules[i], claim, c.reason);
    }
    if (!outcome && !terms.empty()) {
      if (c.evidence_ids.empty())
        outcome = "rejected_missing_evidence";
      else
        outcome = check_dictionary_evidence(*events, c.evidence_ids);
      for (std::size_t i = 0; !outcome && i < terms.size(); ++i)
        if (!accept_dictionary_term(terms[i].text, claim, c.reason)) outcome = "rejected_not_dictionary_target";
    }
    if (outcome) {
      c.status = *outcome;
      continue;
    }
    if (added.empty()) {
      c.status = "duplicate";
      c.new_content = current;
      continue;
    }

    std::vector<DictionaryItem> order;
    for (const auto& i : now.items)
      if (!initial_keys.contains(dictionary_item_key(i.item))) order.push_back(i.item);
    order.insert(order.end(), added.begin(), added.end());
    for (const auto& i : now.items)
      if (initial_keys.contains(dictionary_item_key(i.item))) order.push_back(i.item);
    std::string rendered = render_dictionary_document(order, now.items, today, now.unread);

    if (!unicode::is_blank(current)) {
      const fs::path folder = core_backup_dir(data_dir);
      create_private_dir(folder, ec);
      if (ec) return err("Failed to ensure core backup dir: " + os_text(ec));
      // One backup per applied candidate, even within one millisecond.
      uint64_t stamp = now_ms < 0 ? 0 : static_cast<uint64_t>(now_ms);
      std::string name = "dictionary." + std::to_string(stamp) + ".backup.md";
      while (fs::exists(folder / name, ec)) name = "dictionary." + std::to_string(++stamp) + ".backup.md";
      if (auto st = write_file_atomic(folder / name, current); !st)
        return err("Failed to write dictionary.md backup: " + st.error());
      prune_dictionary_backups(folder);
      c.backup_path = "memory://.veziz-avovaz/agent/backups/core/" + name;
    }
    current = std::move(rendered);
    c.normalized_value = summarize_dictionary_items(added);
    c.status = "applied";
    added_count += added.size();
    c.new_content = current;
  }

  if (added_count == 0) return std::vector<VezizAvovazLearningMemoryWrite>();
  create_private_dir(path.parent_path(), ec);
  if (ec) return err("Failed to create memory directory: " + os_text(ec));
  if (auto st = write_file_atomic(path, current); !st) return err("Failed to write dictionary.md: " + st.error());
  return std::vector<VezizAvovazLearningMemoryWrite>{{std::string(kDictionaryTarget), added_count}};
}

}  // namespace dovize::veziz_avovaz
