/*
 * Text helpers that work on whole code points: decode turns UTF-8 into scalar values, the
 * trimming, collapsing and quoting functions work on those, and encode writes UTF-8 again. Bytes
 * that are not valid UTF-8 therefore leave trim, collapse_whitespace and quoted as U+FFFD.
 * replace_all is the exception and compares bytes directly. Nothing here keeps state between
 * calls.
 */
#include "asr/local/engine_text.hpp"

#include <unicode/uchar.h>

#include <cstdio>

#include "core/utf8_lead.hpp"

namespace dovize::asr::text {

std::vector<char32_t> decode(std::string_view in) {
  std::vector<char32_t> out;
  size_t i = 0;
  while (i < in.size()) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    const size_t len = unicode::utf8_lead_length(c);
    bool valid = len > 0 && i + len <= in.size();
    char32_t cp = 0;
    if (valid) {
      // The mask keeps the payload bits of the lead byte: for C3 A9 it is 0x1F, giving 3, and the
      // loop makes (3 << 6) | 0x29 = 0xE9, the letter é.
      cp = len == 1 ? c : (c & (0xFF >> (len + 1)));
      for (size_t k = 1; valid && k < len; ++k) {
        unsigned char cc = static_cast<unsigned char>(in[i + k]);
        valid = (cc >> 6) == 2;
        cp = (cp << 6) | (cc & 0x3F);
      }
      static const char32_t min_cp[] = {0, 0, 0x80, 0x800, 0x10000};
      // Rejects overlong forms by the smallest value each length may carry (E0 80 80 would yield
      // 0, below 0x800), surrogates, and values past the Unicode range.
      valid = valid && cp >= min_cp[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (valid) {
      out.push_back(cp);
      i += len;
    } else {
      // Only one byte is skipped, so C3 41 gives U+FFFD and then A instead of losing the letter.
      out.push_back(0xFFFD);
      ++i;
    }
  }
  return out;
}

std::string encode(const std::u32string_view s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

bool is_whitespace(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

bool is_numeric(char32_t c) {
  if (c >= '0' && c <= '9') return true;
  if (c < 0x80) return false;
  auto t = u_charType(static_cast<UChar32>(c));
  // The general category decides: ½ and Ⅷ count, while 三 is a letter and does not.
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

std::string trim(std::string_view s) {
  auto cps = decode(s);
  size_t b = 0, e = cps.size();
  while (b < e && is_whitespace(cps[b])) ++b;
  while (e > b && is_whitespace(cps[e - 1])) --e;
  return encode(std::u32string_view(cps.data() + b, e - b));
}

std::string collapse_whitespace(std::string_view s) {
  auto cps = decode(s);
  std::u32string out;
  bool pending_space = false;
  for (char32_t c : cps) {
    if (is_whitespace(c)) {
      // A space is owed only once there is text before it and written only when more text follows,
      // so both ends come out trimmed.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += U' ';
    pending_space = false;
    out += c;
  }
  return encode(out);
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // An empty pattern would match without advancing, and the loop would not end.
  if (from.empty()) return;
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    // Goes on behind the match in the source, so inserted text is not searched: replacing aa by a
    // in aaa gives aa.
    pos = hit + from.size();
  }
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char32_t c : decode(s)) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += encode(std::u32string_view(&c, 1));
        }
    }
  }
  return out + "\"";
}

}  // namespace dovize::asr::text
