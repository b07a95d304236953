/*
 * Gathers the user's stored dictionary and style into one record and turns that record into JSON.
 * build_member_correction_context checks the route before it reads any memory document and passes
 * the dictionary through markdown_bullet_lines; member_correction_context_json then leaves out the
 * blank fields.
 */
#include "ai/correction/member_context.hpp"

#include <nlohmann/json.hpp>

#include "ai/correction/request.hpp"
#include "config/trigger_source.hpp"
#include "core/unicode.hpp"
#include "memory/core_memory.hpp"

namespace dovize::ai {

std::string markdown_bullet_lines(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  // Without a further line feed, end is text.size() and start moves one past it, which ends the
  // loop. An empty text gives one empty line, which is skipped.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = unicode::trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.starts_with('#')) continue;
    // "# Terms", "* alpha" and "--beta" on three lines give "- alpha" and "- beta". A line of
    // marks alone is handled apart because substr(npos) would throw; it yields an item without
    // text.
    const auto marks = line.find_first_not_of("-*");
    line = marks == std::string_view::npos ? std::string_view() : unicode::trim_start(line.substr(marks));
    if (!out.empty()) out += '\n';
    out += "- ";
    out += line;
  }
  return out;
}

std::optional<MemberCorrectionContext> build_member_correction_context(const config::AppConfig& settings,
                                                                       std::span<const SkillText>,
                                                                       std::string_view trigger) {
  if (!config::uses_member_correction(settings, trigger)) return std::nullopt;
  MemberCorrectionContext c;
  c.organize_level = organize_level_of(settings);
  if (auto dictionary = memory::get_core_memory_document(memory::MemoryType::dictionary))
    c.dictionary = markdown_bullet_lines(dictionary->content);
  if (auto style = memory::get_core_memory_document(memory::MemoryType::style)) {
    auto trimmed = unicode::trim(style->content);
    if (!trimmed.empty()) c.personal_preference = std::string(trimmed);
  }
  return c;
}

// ordered_json keeps insertion order, so the order of the put calls is the order of the keys.
// Values are tested for blankness but written untrimmed.
nlohmann::ordered_json member_correction_context_json(const MemberCorrectionContext& c) {
  nlohmann::ordered_json out = {{"revision", c.revision}, {"organize_level", organize_level_text(c.organize_level)}};
  auto put = [&](const char* key, std::string_view value) {
    if (!unicode::is_blank(value)) out[key] = std::string(value);
  };
  put("dictionary", c.dictionary);
  if (c.personal_preference) put("personal_preference", *c.personal_preference);
  if (c.personal_memory) put("personal_memory", *c.personal_memory);
  put("skills", c.skills);
  return out;
}

}  // namespace dovize::ai
