// Small text helpers of the memory code.
#pragma once

#include <string>
#include <string_view>

#include "core/utf8_lead.hpp"

namespace dovize::memory {

// Calls fn(code point, its bytes) for each UTF-8 character; an ill-formed
// byte is passed alone with the code point U+FFFD.
template <class Fn>
void for_each_code_point(std::string_view s, Fn&& fn) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    const std::size_t len = unicode::utf8_lead_length(b);
    bool ok = len > 0 && i + len <= s.size();
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3f);
    }
    if (!ok) {
      fn(char32_t{0xFFFD}, s.substr(i, 1));
      ++i;
      continue;
    }
    fn(cp, s.substr(i, len));
    i += len;
  }
}

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

}  // namespace dovize::memory
