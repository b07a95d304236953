// Small UTF-8 helpers of the local engines (white space and numeric
// characters as Unicode defines them).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dovize::asr::text {

// Decodes UTF-8 into scalar values; invalid bytes become U+FFFD.
std::vector<char32_t> decode(std::string_view s);
std::string encode(const std::u32string_view s);
bool is_whitespace(char32_t c);
// ASCII digits and every character Unicode counts as numeric.
bool is_numeric(char32_t c);
std::string trim(std::string_view s);
// Trims and replaces every run of white space inside by one space.
std::string collapse_whitespace(std::string_view s);
void replace_all(std::string& s, std::string_view from, std::string_view to);
// Debug form of a path or text: between double quotes, with backslashes,
// quotes and control characters escaped.
std::string quoted(std::string_view s);

}  // namespace dovize::asr::text
