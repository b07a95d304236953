// The front matter of notes and skill files: the block between the "---"
// lines, read as a flat mapping of keys to single values without a general
// YAML parser, so that reading costs time and memory linear in the block's
// length whatever it holds.
//
// The form read: "key: value" lines at the start of a line, blank lines and
// "#" comments. A value is plain text (continued on indented lines), a
// single- or double-quoted text (with YAML's escapes, folded across lines),
// a literal or folded block ("|", ">", with chomping and indentation
// indicators), nothing (null), or a flow sequence or mapping ("[...]",
// "{...}", checked for balance only, for keys whose value is not read). This
// covers what YAML writers put down for a mapping of texts, wrapped lines
// included. Anything else (nested block collections, anchors, aliases, tags,
// directives, complex keys, a key given twice) is not of the form and reads
// as an error.
#pragma once

#include "core/result.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace dovize::memory {

struct FrontMatterValue {
  enum class Kind { text, null, sequence, mapping };
  Kind kind = Kind::null;
  std::string text;  // for `text`
};

struct FrontMatterEntry {
  std::string key;
  FrontMatterValue value;
};

using FrontMatterEntries = std::vector<FrontMatterEntry>;

// The entries of a front matter block in their order, or which line is not
// of the form. Lines end with "\n"; a "\r" before it is dropped.
Result<FrontMatterEntries> read_front_matter(std::string_view block);

// The entry's value, or nullptr when the key is absent.
const FrontMatterValue* front_matter_value(const FrontMatterEntries& entries, std::string_view key);

// A text as a front matter value reads it back: plain where plain text reads
// back as itself in YAML, else double-quoted with escapes.
std::string front_matter_text(std::string_view text);

}  // namespace dovize::memory
