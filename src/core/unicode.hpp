// Unicode helpers on UTF-8 text (ICU underneath).
//
// White space is the Unicode White_Space property (U+0009..U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000); U+200B and U+FEFF are not white space. Case mapping is the full,
// locale-independent mapping (one character may become several, final sigma
// is handled). Ill-formed byte sequences are never white space and are kept
// as they are by every function here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace dovize::unicode {

bool is_white_space(char32_t c);

// The text without leading and/or trailing White_Space characters.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);
// True when the text is empty or holds only White_Space characters.
inline bool is_blank(std::string_view s) { return trim_start(s).empty(); }

std::string to_lower(std::string_view s);
// to_lower into `out`, whose storage is reused (for many texts in a row).
void to_lower_into(std::string_view s, std::string& out);
std::string to_upper(std::string_view s);
// Full case folding, for case-insensitive comparison.
std::string fold_case(std::string_view s);
// Only A-Z lowered; every other byte unchanged.
std::string ascii_lower(std::string_view s);
inline char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Equal but for the letter case of A-Z.
bool ascii_iequals(std::string_view a, std::string_view b);

// Whether the eight bytes at `p` are all ASCII: scanners skip plain text a
// word at a time with it.
inline bool eight_ascii_bytes(const void* p) {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  return (word & 0x8080808080808080ULL) == 0;
}

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);
// The text with every ill-formed sequence (the maximal part ICU decodes as
// one fault) replaced by U+FFFD; well-formed text comes back unchanged.
std::string to_well_formed_utf8(std::string_view s);

// Number of code points; each ill-formed sequence counts as one.
std::size_t code_point_count(std::string_view s);
// Number of UTF-16 code units the text takes (ill-formed sequences count as one).
std::size_t utf16_length(std::string_view s);
// The longest prefix of at most `n` code points (never splits a character).
std::string_view take_code_points(std::string_view s, std::size_t n);
// The longest prefix of at most `max_bytes` bytes that does not end inside a character (it backs
// off over continuation bytes only, so ill-formed text is cut as it stands).
std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes);

// Lossy conversions: ill-formed input becomes U+FFFD.
std::u16string to_utf16(std::string_view s);
std::string from_utf16(std::u16string_view s);
std::string from_code_point(char32_t c);

}  // namespace dovize::unicode
