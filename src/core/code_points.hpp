// Character classes by code point (ICU), for text rules that look at single
// characters; the implementations live with the rest of core/unicode.
#pragma once

#include <string>
#include <string_view>

namespace dovize::unicode {

// The Alphabetic property (CJK ideographs included) or a numeric category (Nd, Nl, No).
bool is_alphanumeric(char32_t c);
// The code points of the text; an ill-formed sequence gives U+FFFD.
std::u32string to_code_points(std::string_view s);

}  // namespace dovize::unicode
