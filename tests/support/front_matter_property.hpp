// A property of the front-matter reader (libyaml's events) and the writers
// of notes and skill files (see support/outside_decoders.hpp): whatever the
// text, reading it gives no more than it holds, a block read as exactly one
// document reads the same as its first, and what the writers make of what
// was read, or of any description and body, reads back as the same.
#pragma once

#include "support/outside_decoders.hpp"
#include "core/unicode.hpp"
#include "memory/document.hpp"
#include "memory/front_matter.hpp"
#include "memory/skills/skill_file.hpp"

namespace dovize::testing {

// YAML's indicators, quotes, escapes, blocks and line ends, the keys read
// and the delimiters: the dictionary of the bounded runs (the first six go
// inside quotes).
inline constexpr const char* kFrontMatterDictionary[] = {"\\x41",
                                                         "\\u2028",
                                                         "\\\"",
                                                         "\\\n",
                                                         "''",
                                                         "\\U0001F600",
                                                         "---\n",
                                                         "\n---",
                                                         "\n---\n",
                                                         "description: ",
                                                         "name: ",
                                                         "\nname: A\ndescription: ",
                                                         "|",
                                                         "|-",
                                                         ">+",
                                                         "|2",
                                                         "\n  ",
                                                         "\n\n",
                                                         "\r\n",
                                                         "\t",
                                                         "'",
                                                         "\"",
                                                         "# ",
                                                         " #",
                                                         ": ",
                                                         ":",
                                                         "- ",
                                                         "? ",
                                                         "[",
                                                         "]",
                                                         "{",
                                                         "}",
                                                         ",",
                                                         "&a ",
                                                         "*a",
                                                         "!!str ",
                                                         "~",
                                                         "null",
                                                         "...",
                                                         "%YAML 1.2\n",
                                                         "\xC2\xA0",
                                                         "\xE2\x80\xA8",
                                                         "\xEF\xBB\xBF",
                                                         "\xFF",
                                                         "\xC3\xA9",
                                                         "tags: [a, b]\n",
                                                         "learning_enabled: true\n",
                                                         "\n- ",
                                                         "\n  - ",
                                                         "metadata:\n  k: v\n",
                                                         "<<: ",
                                                         "...\n"};

inline std::string shown(std::string_view s) { return "\"" + std::string(s.substr(0, 400)) + "\""; }

inline std::optional<std::string> front_matter_fault(std::string_view input) {
  // The reader itself, on the whole input as a block: each value no longer
  // than the block, and a block of one document reads as its first does.
  static constexpr std::string_view kKeys[] = {"description", "name"};
  const auto one = memory::read_front_matter(input, kKeys, memory::FrontMatterDocuments::exactly_one);
  const auto first = memory::read_front_matter(input, kKeys, memory::FrontMatterDocuments::first);
  for (const auto* read : {&one, &first})
    if (read->ok())
      for (const auto& v : (*read)->values)
        if (v && v->text.size() > input.size()) return std::string("a front matter value longer than its block");
  if (one.ok()) {
    if (!first.ok() || first->kind != one->kind || first->values.size() != one->values.size())
      return "a block of one document does not read as its first: " + shown(input);
    for (std::size_t i = 0; i < one->values.size(); ++i) {
      const auto &a = one->values[i], &b = first->values[i];
      if (a.has_value() != b.has_value() || (a && (a->kind != b->kind || a->text != b->text)))
        return "a block of one document does not read as its first: " + shown(input);
    }
  }

  // A note's text: no more comes out than went in, and what the writer makes
  // of what was read reads back as it.
  const auto split = memory::split_note_front_matter(input);
  if (split.body.size() > input.size() || (split.description && split.description->size() > input.size()))
    return std::string("reading a note gave more than its text");
  const std::string written = memory::render_note_front_matter(split.description, split.body);
  const auto again = memory::split_note_front_matter(written);
  if (again.description != split.description || again.body != split.body)
    return "a note read and written again reads back as another: " + shown(written);

  // The text cut in two, as a description (text from the pages: UTF-8) and a
  // body: what the writer makes of them reads back, the description trimmed
  // and the body without the line feeds that follow a written front matter.
  const auto cuts = input_cuts(input);
  const std::string_view description = input.substr(0, cuts[0]);
  const std::string_view body = input.substr(cuts[0]);
  if (unicode::is_valid_utf8(description)) {
    const std::string text = memory::render_note_front_matter(std::string(description), body);
    const auto back = memory::split_note_front_matter(text);
    const std::string_view trimmed = unicode::trim(description);
    const std::optional<std::string> want_description =
        trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
    std::string_view want_body = body;
    if (text != body) want_body.remove_prefix(std::min(body.find_first_not_of('\n'), body.size()));
    if (back.description != want_description || back.body != want_body)
      return "a note's description and body do not read back: " + shown(text);
  }

  // A skill file: what parses, written again, parses back the same.
  if (auto parsed = memory::parse_skill_file(input); parsed.ok() && memory::validate_skill_name(parsed->meta.name)) {
    auto text = memory::render_skill_file(parsed->meta.name, parsed->meta.description, parsed->body);
    if (!text.ok()) return "a skill read from a file cannot be written: " + text.error();
    auto back = memory::parse_skill_file(*text);
    if (!back.ok() || back->meta.name != parsed->meta.name || back->meta.description != parsed->meta.description ||
        back->body != unicode::trim(parsed->body))
      return "a skill read and written again reads back as another: " + shown(*text);
  }
  // A name that passes the rules with any description and content is written
  // (the writer checks the round trip itself) and reads back.
  std::string_view name = input.substr(0, cuts[0]);
  if (!memory::validate_skill_name(name)) name = "sd0";
  const std::string_view skill_description = input.substr(cuts[0], cuts[1] - cuts[0]);
  // (YAML holds Unicode text only: a name or description that is not UTF-8
  // is refused, never written.)
  if (!unicode::is_valid_utf8(name) || !unicode::is_valid_utf8(skill_description)) {
    if (memory::render_skill_file(name, skill_description, input.substr(cuts[1])).ok())
      return "a skill of text that is not UTF-8 was written: " + shown(input);
  } else {
    auto text = memory::render_skill_file(name, skill_description, input.substr(cuts[1]));
    if (!text.ok()) return "a skill cannot be written: " + text.error();
    auto back = memory::parse_skill_file(*text);
    if (!back.ok() || back->meta.name != name || back->meta.description != skill_description)
      return "a written skill reads back as another: " + shown(*text);
  }
  return std::nullopt;
}

}  // namespace dovize::testing
