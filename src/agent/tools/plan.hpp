// The plan tool (the model's declared steps, checked and handed back for the
// progress event) and the two text shorteners the tools share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dovize::agent {

inline constexpr std::string_view kPlanToolName = "plan";

// The text when it has at most `max_bytes` bytes; otherwise its longest
// beginning of at most that many bytes ending on a character boundary, and "...".
std::string truncate_str(std::string_view text, std::size_t max_bytes);
// The text when it has at most `max_chars` characters; otherwise its first
// that many characters and "...".
std::string truncate_chars(std::string_view text, std::size_t max_chars);
// The longest beginning of at most `max_bytes` bytes that ends on a character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);
// The first `n` lines (a line ends at a line feed; a carriage return before
// it is dropped) joined with line feeds.
std::string first_lines(std::string_view text, std::size_t n);

}  // namespace dovize::agent
