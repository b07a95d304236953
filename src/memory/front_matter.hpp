// The front matter of notes and skill files: the block between the "---"
// lines, read as one YAML document with libyaml's event parser.
//
// Only the keys a caller asks for are kept: the value of the first of equal
// keys, as text, null or the kind of collection it is. Everything else in
// the document (nested lists and maps under other keys, tags, anchors, flow
// collections, block scalars) is parsed and passed over. Aliases read as what
// their anchor holds. A tag never changes a value's text; a value is null
// only when it is plain and untagged ("", "~", "null", "Null", "NULL"), and
// "<<" is a key like any other. DEL, NEL, U+2028 and U+2029, which earlier
// versions wrote into values unescaped, are characters of the text there,
// as those versions read them (never a line break or an error).
//
// The input is bounded, so that what a file holds cannot make reading cost
// more than its length: blocks over kMaxFrontMatterBytes, documents of more
// than kMaxFrontMatterEvents events and collections nested deeper than
// kMaxFrontMatterDepth are errors, found before more is read.
#pragma once

#include "core/result.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dovize::memory {

inline constexpr std::size_t kMaxFrontMatterBytes = 1024 * 1024;
inline constexpr std::size_t kMaxFrontMatterEvents = 100000;
inline constexpr std::size_t kMaxFrontMatterDepth = 64;

struct FrontMatterValue {
  enum class Kind { text, null, sequence, mapping };
  Kind kind = Kind::null;
  std::string text;  // for `text`
};

// How many documents the block may hold: notes read a block of exactly one;
// skill files read the first and stop there.
enum class FrontMatterDocuments { exactly_one, first };

struct FrontMatter {
  // What the document is; a block without any document reads as null.
  FrontMatterValue::Kind kind = FrontMatterValue::Kind::null;
  // One per key asked for, in that order; none where the mapping has no
  // such key (always none when the document is not a mapping).
  std::vector<std::optional<FrontMatterValue>> values;
};

// The block's document, or the YAML reader's message ("{problem} at line L,
// column C", lines counted from the block's start) or which bound it broke.
Result<FrontMatter> read_front_matter(std::string_view block, std::span<const std::string_view> keys,
                                      FrontMatterDocuments documents);

// A text as a front matter value reads it back: plain where plain text reads
// back as itself in YAML, else double-quoted with escapes.
std::string front_matter_text(std::string_view text);

}  // namespace dovize::memory
