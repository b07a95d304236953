/*
 * Cuts a log's text into lines and sorts out those not worth parsing; the lines are views, valid
 * only while the text lives.
 */
#include "core/json_lines.hpp"

#include "core/unicode.hpp"

namespace dovize {

std::vector<std::string_view> json_lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // "a\n" gives one line, with no empty one after it; empty text gives none.
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::optional<std::string_view> unparsed_line_fault(std::string_view line) {
  if (unicode::is_blank(line)) return kBlankLine;
  // Tested before the encoding, so an overlong line is not validated.
  if (line.size() > kLongestJsonLine) return kOverlongLine;
  if (!unicode::is_valid_utf8(line)) return kNotUtf8Line;
  return std::nullopt;
}

}  // namespace dovize
