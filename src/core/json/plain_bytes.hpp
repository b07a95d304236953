// The word-at-a-time scans of the JSON reader and writer over string bytes
// and blanks (private to core/json).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace dovize::json::detail {

// The first byte from `p` that a JSON string cannot hold as it stands: a
// quote, a backslash, a control character, or a byte of a character beyond
// ASCII; `end` when there is none. Eight bytes are tested at once: each of
// the four tests below is exact about whether a word holds such a byte.
inline const char* first_special_byte(const char* p, const char* end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t backslash = w ^ (kOnes * '\\');
    const std::uint64_t special =
        ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | ((w - kOnes * 0x20) & ~w) | w;
    if ((special & kHighs) != 0) break;
    p += 8;
  }
  for (; p < end; ++p) {
    const auto b = static_cast<unsigned char>(*p);
    if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') return p;
  }
  return end;
}

// The first byte at or after `p` that is not a space, or `end`.
inline const char* past_spaces(const char* p, const char* end) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kSpaces = 0x2020202020202020ULL;
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      const std::uint64_t other = w ^ kSpaces;
      if (other != 0) return p + (std::countr_zero(other) >> 3);
      p += 8;
    }
  }
  while (p < end && *p == ' ') ++p;
  return p;
}

}  // namespace dovize::json::detail
