#include "core/unicode.hpp"
#include "core/code_points.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace dovize::unicode {
namespace {

// Decodes the code point at `i` (advancing it); negative for an ill-formed sequence.
UChar32 next(std::string_view s, int32_t& i) {
  UChar32 c;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  U8_NEXT(p, i, static_cast<int32_t>(s.size()), c);
  return c;
}

enum class Mapping { lower, upper, fold };

std::string map_case(std::string_view s, Mapping m) {
  std::string out;
  out.reserve(s.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  icu::StringPiece piece(s.data(), static_cast<int32_t>(s.size()));
  switch (m) {
    case Mapping::lower: icu::CaseMap::utf8ToLower("", 0, piece, sink, nullptr, status); break;
    case Mapping::upper: icu::CaseMap::utf8ToUpper("", 0, piece, sink, nullptr, status); break;
    case Mapping::fold: icu::CaseMap::utf8Fold(0, piece, sink, nullptr, status); break;
  }
  if (U_FAILURE(status)) return std::string(s);
  return out;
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
  int32_t i = 0;
  while (i < static_cast<int32_t>(s.size())) {
    const UChar32 c = next(s, i);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

std::string_view trim_start(std::string_view s) {
  int32_t i = 0;
  while (i < static_cast<int32_t>(s.size())) {
    int32_t start = i;
    UChar32 c = next(s, i);
    if (c < 0 || !u_isUWhiteSpace(c)) return s.substr(static_cast<std::size_t>(start));
  }
  return s.substr(s.size());
}

std::string_view trim_end(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t end = static_cast<int32_t>(s.size());
  while (end > 0) {
    int32_t i = end;
    UChar32 c;
    U8_PREV(p, 0, i, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = i;
  }
  return s.substr(0, static_cast<std::size_t>(end));
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::string to_lower(std::string_view s) { return map_case(s, Mapping::lower); }
std::string to_upper(std::string_view s) { return map_case(s, Mapping::upper); }
std::string fold_case(std::string_view s) { return map_case(s, Mapping::fold); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

bool is_valid_utf8(std::string_view s) {
  int32_t i = 0;
  const auto size = static_cast<int32_t>(s.size());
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
  int32_t i = 0;
  while (i < static_cast<int32_t>(s.size())) {
    const int32_t start = i;
    if (next(s, i) < 0)
      out += "\xEF\xBF\xBD";
    else
      out.append(s.data() + start, static_cast<std::size_t>(i - start));
  }
  return out;
}

std::size_t code_point_count(std::string_view s) {
  std::size_t n = 0;
  int32_t i = 0;
  while (i < static_cast<int32_t>(s.size())) {
    next(s, i);
    ++n;
  }
  return n;
}

std::size_t utf16_length(std::string_view s) {
  std::size_t n = 0;
  int32_t i = 0;
  while (i < static_cast<int32_t>(s.size())) {
    UChar32 c = next(s, i);
    n += (c > 0xFFFF) ? 2 : 1;
  }
  return n;
}

std::string_view take_code_points(std::string_view s, std::size_t n) {
  int32_t i = 0;
  for (std::size_t k = 0; k < n && i < static_cast<int32_t>(s.size()); ++k) next(s, i);
  return s.substr(0, static_cast<std::size_t>(i));
}

std::u16string to_utf16(std::string_view s) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  return std::u16string(reinterpret_cast<const char16_t*>(u.getBuffer()), static_cast<std::size_t>(u.length()));
}

std::string from_utf16(std::u16string_view s) {
  icu::UnicodeString u(reinterpret_cast<const UChar*>(s.data()), static_cast<int32_t>(s.size()));
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string from_code_point(char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  std::string out;
  icu::UnicodeString(static_cast<UChar32>(c)).toUTF8String(out);
  return out;
}

}  // namespace dovize::unicode
