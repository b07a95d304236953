// The lines of an append-only log of JSON lines (one record a line), each
// read on its own: a line that holds no record costs that line only, never
// the records around it. A line cut short by a torn write, one cut inside a
// multi-byte character, zeros or random bytes in a line's place: each is
// passed over like any other line that is no record.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace dovize {

inline constexpr std::string_view kBlankLine = "blank";
inline constexpr std::string_view kNotUtf8Line = "stream did not contain valid UTF-8";
inline constexpr std::string_view kOverlongLine = "line longer than any record (16 MiB)";
// No record of these logs comes near it (an activity episode of a day's
// captures is a few hundred kilobytes); a longer line is damage, passed
// over without being read through.
inline constexpr std::size_t kLongestJsonLine = 16u << 20;

// The lines of a log's text, split at line feeds (one carriage return before
// a line feed dropped; a last line without one counts).
std::vector<std::string_view> json_lines_of(std::string_view text);

// Why a line holds no record before any parser sees it: kBlankLine for a
// line of white space only, kOverlongLine for one longer than
// kLongestJsonLine, kNotUtf8Line for one that is not UTF-8. None when the line is for the parser.
std::optional<std::string_view> unparsed_line_fault(std::string_view line);

// Each record of a log's text in line order: `parse(line)` (a Result of the
// record) on every line that is for the parser, `take(record)` with what it
// reads, and `skipped(line_number, why)` (from 1) for every line that is not
// blank and holds no record.
template <class Parse, class Take, class Skipped>
void read_json_lines(std::string_view text, Parse&& parse, Take&& take, Skipped&& skipped) {
  std::size_t number = 0;
  for (std::string_view line : json_lines_of(text)) {
    ++number;
    if (auto fault = unparsed_line_fault(line)) {
      if (*fault != kBlankLine) skipped(number, *fault);
      continue;
    }
    auto record = parse(line);
    if (!record) {
      skipped(number, std::string_view(record.error()));
      continue;
    }
    take(std::move(*record));
  }
}

}  // namespace dovize
