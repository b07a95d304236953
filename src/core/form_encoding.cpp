/*
 * Encodes and decodes text byte by byte, keeping no state between calls. Both decoders lean on
 * take_escape and copy just the current byte when it declines, so what follows a broken escape is
 * looked at afresh.
 */
#include "core/form_encoding.hpp"

namespace dovize {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "%XX" at text[i] into `out` and steps past it; false when there is none.
bool take_escape(std::string_view text, std::size_t& i, std::string& out) {
  if (text[i] != '%' || i + 2 >= text.size()) return false;
  const int hi = hex_digit(text[i + 1]);
  const int lo = hex_digit(text[i + 2]);
  if (hi < 0 || lo < 0) return false;
  // "%4A" gives 4 * 16 + 10 = 74, the letter J.
  out.push_back(static_cast<char>(hi * 16 + lo));
  // Stops on the second digit: the caller's loop steps once more.
  i += 2;
  return true;
}

}  // namespace

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes from 0x80 up.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string form_urldecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Tested on the source byte, so "%2B" still decodes to a plus.
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (!take_escape(text, i, out)) {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i)
    if (!take_escape(text, i, out)) out.push_back(text[i]);
  return out;
}

}  // namespace dovize
