// UTF-8 decoding into scalar values and UTF-16 cuts for the platform and
// input layers; white space comes from the core Unicode helpers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/unicode.hpp"
#include "core/utf8_lead.hpp"

namespace dovize::utf {

// Decodes UTF-8 into scalar values; every invalid sequence becomes U+FFFD.
inline std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    const int len = static_cast<int>(unicode::utf8_lead_length(c));
    if (len == 1) {
      out.push_back(c);
      ++i;
      continue;
    }
    if (len == 0) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    char32_t cp = c & (0xFF >> (len + 1));
    if (i + len > s.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    bool good = true;
    for (int k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) {
        good = false;
        break;
      }
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (!good || cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

inline void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

inline std::string encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : s) append(out, cp);
  return out;
}

inline bool is_white_space(char32_t c) { return unicode::is_white_space(c); }
inline bool is_blank(std::string_view s) { return unicode::is_blank(s); }

// Keeps at most `max_units` UTF-16 code units of `s`, as a fixed-size UTF-16
// buffer would: a character whose second unit does not fit leaves its first
// unit alone, which decodes to U+FFFD.
inline std::string cut_to_utf16_units(std::string_view s, size_t max_units) {
  std::u32string cps = decode(s);
  std::u32string kept;
  size_t units = 0;
  for (char32_t c : cps) {
    size_t n = c >= 0x10000 ? 2 : 1;
    if (units + n > max_units) {
      if (units < max_units) kept.push_back(0xFFFD);
      break;
    }
    units += n;
    kept.push_back(c);
  }
  return encode(kept);
}

}  // namespace dovize::utf
