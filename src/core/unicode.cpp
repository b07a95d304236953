#include "core/unicode.hpp"
#include "core/code_points.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <optional>

namespace dovize::unicode {
namespace {

// Decodes the code point at `i` (advancing it); negative for an ill-formed
// sequence. Offsets are full-width: texts past 2 GiB decode like any other.
UChar32 next(std::string_view s, std::size_t& i) {
  UChar32 c;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const std::size_t size = s.size();
  U8_NEXT(p, i, size, c);
  return c;
}

// ICU's own calls take 32-bit lengths: longer texts go through them in
// pieces of at most this many bytes (or UTF-16 units), cut between characters.
constexpr std::size_t kIcuPiece = std::size_t{1} << 30;

// The length of the first piece of `s`: all of it when short, else at most
// kIcuPiece bytes ending before a lead byte.
std::size_t utf8_piece(std::string_view s) {
  if (s.size() <= kIcuPiece) return s.size();
  std::size_t n = kIcuPiece;
  for (int back = 0; back < 3 && (static_cast<uint8_t>(s[n]) & 0xC0) == 0x80; ++back) --n;
  return n;
}

std::size_t utf16_piece(std::u16string_view s) {
  if (s.size() <= kIcuPiece) return s.size();
  return U16_IS_LEAD(s[kIcuPiece - 1]) ? kIcuPiece - 1 : kIcuPiece;
}

enum class Mapping { lower, upper, fold };

std::string map_case(std::string_view s, Mapping m) {
  std::string out;
  out.reserve(s.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  for (std::string_view rest = s; !rest.empty() && U_SUCCESS(status);) {
    const std::size_t n = utf8_piece(rest);
    icu::StringPiece piece(rest.data(), static_cast<int32_t>(n));
    switch (m) {
      case Mapping::lower:
        icu::CaseMap::utf8ToLower("", 0, piece, sink, nullptr, status);
        break;
      case Mapping::upper:
        icu::CaseMap::utf8ToUpper("", 0, piece, sink, nullptr, status);
        break;
      case Mapping::fold:
        icu::CaseMap::utf8Fold(0, piece, sink, nullptr, status);
        break;
    }
    rest.remove_prefix(n);
  }
  if (U_FAILURE(status)) return std::string(s);
  return out;
}

// Lower case without ICU's string machinery, for the common text: a code
// point's full lowercase mapping is its simple one except for U+0130 (which
// becomes two) and U+03A3 (whose form depends on its neighbours, the only
// context rule of the root locale). Nothing when the text has either, or an
// ill-formed sequence (false): ICU takes it then.
bool simple_lower(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const std::size_t size = s.size();
  std::size_t kept = 0;  // bytes before this are in `out`
  for (std::size_t i = 0; i < size;) {
    const uint8_t b = p[i];
    if (b < 0x80) {
      if (b >= 'A' && b <= 'Z') {
        out.append(s.data() + kept, i - kept);
        out += static_cast<char>(b + ('a' - 'A'));
        kept = i + 1;
      }
      ++i;
      continue;
    }
    // U+3000 to U+9FFF (CJK symbols, kana, the CJK ideographs and their
    // neighbours) have no case: kept as they are, once well-formed.
    if (b >= 0xE3 && b <= 0xE9 && i + 2 < size && (p[i + 1] & 0xC0) == 0x80 && (p[i + 2] & 0xC0) == 0x80) {
      i += 3;
      continue;
    }
    const std::size_t start = i;
    UChar32 c;
    U8_NEXT(p, i, size, c);
    if (c < 0 || c == 0x130 || c == 0x3A3) return false;
    const UChar32 lower = u_tolower(c);
    if (lower == c) continue;
    uint8_t buf[U8_MAX_LENGTH];
    int32_t n = 0;
    UBool failed = false;
    U8_APPEND(buf, n, U8_MAX_LENGTH, lower, failed);
    if (failed) return false;
    out.append(s.data() + kept, start - kept);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    kept = i;
  }
  out.append(s.data() + kept, size - kept);
  return true;
}

}  // namespace

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

bool is_alphanumeric(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(u);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::u32string to_code_points(std::string_view s) {
  std::u32string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const UChar32 c = next(s, i);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    UChar32 c = next(s, i);
    if (c < 0 || !u_isUWhiteSpace(c)) return s.substr(start);
  }
  return s.substr(s.size());
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    // A character is at most four bytes: the step back looks at those only,
    // so the offsets ICU's macro takes stay small whatever the text's size.
    const std::size_t window = end < 4 ? end : 4;
    const auto* p = reinterpret_cast<const uint8_t*>(s.data() + (end - window));
    int32_t i = static_cast<int32_t>(window);
    UChar32 c;
    U8_PREV(p, 0, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end -= window - static_cast<std::size_t>(i);
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string to_lower(std::string_view s) {
  std::string out;
  to_lower_into(s, out);
  return out;
}

void to_lower_into(std::string_view s, std::string& out) {
  if (!simple_lower(s, out)) out = map_case(s, Mapping::lower);
}
std::string to_upper(std::string_view s) { return map_case(s, Mapping::upper); }
std::string fold_case(std::string_view s) { return map_case(s, Mapping::fold); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = ascii_lower_char(ch);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
  return true;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t size = s.size();
  while (i < size) {
    if (i + 8 <= size && eight_ascii_bytes(s.data() + i)) {
      i += 8;
      continue;
    }
    if (next(s, i) < 0) return false;
  }
  return true;
}

std::string to_well_formed_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    if (next(s, i) < 0)
      out += "\xEF\xBF\xBD";
    else
      out.append(s.data() + start, i - start);
  }
  return out;
}

std::size_t code_point_count(std::string_view s) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    next(s, i);
    ++n;
  }
  return n;
}

std::size_t utf16_length(std::string_view s) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    UChar32 c = next(s, i);
    n += (c > 0xFFFF) ? 2 : 1;
  }
  return n;
}

std::string_view take_code_points(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) next(s, i);
  return s.substr(0, i);
}

std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::u16string to_utf16(std::string_view s) {
  std::u16string out;
  for (std::string_view rest = s; !rest.empty();) {
    const std::size_t n = utf8_piece(rest);
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(rest.data(), static_cast<int32_t>(n)));
    out.append(reinterpret_cast<const char16_t*>(u.getBuffer()), static_cast<std::size_t>(u.length()));
    rest.remove_prefix(n);
  }
  return out;
}

std::string from_utf16(std::u16string_view s) {
  std::string out;
  for (std::u16string_view rest = s; !rest.empty();) {
    const std::size_t n = utf16_piece(rest);
    icu::UnicodeString u(reinterpret_cast<const UChar*>(rest.data()), static_cast<int32_t>(n));
    u.toUTF8String(out);
    rest.remove_prefix(n);
  }
  return out;
}

std::string from_code_point(char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  std::string out;
  icu::UnicodeString(static_cast<UChar32>(c)).toUTF8String(out);
  return out;
}

}  // namespace dovize::unicode
