// Blanks and places in a JSON text, for the reader and its fault texts
// (private to core/json).
#pragma once

#include <cstdint>
#include <string_view>

#include "core/json/text_reader.hpp"

namespace dovize::json::detail {

inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns the mark of byte index `index`, counting lines from `from`
// (which must not lie after `index`).
inline Mark mark_at(std::string_view text, const Mark& from, std::size_t index) {
  Mark m = from;
  for (std::size_t i = from.offset; i < index && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++m.line;
      m.line_start = static_cast<std::uint32_t>(i + 1);
    }
  }
  m.offset = static_cast<std::uint32_t>(index);
  return m;
}

}  // namespace dovize::json::detail
