// The lengths a UTF-8 lead byte announces, for code that walks or decodes
// UTF-8 by hand; the rest of the Unicode helpers are in core/unicode.hpp.
#pragma once

#include <cstddef>

namespace dovize::unicode {

// The length in bytes of the UTF-8 character that `lead` begins, read from its high bits alone: 1 for
// 0xxxxxxx, 2 for 110xxxxx, 3 for 1110xxxx, 4 for 11110xxx, and 0 for a byte that begins none (a
// continuation byte 10xxxxxx, or 11111xxx). The bytes after the lead are not looked at: they may be
// missing or not continuation bytes, or spell an overlong form, a surrogate or a value past U+10FFFF.
constexpr std::size_t utf8_lead_length(unsigned char lead) {
  return lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
}
// As utf8_lead_length, but 0 also for the leads no well-formed character has (0xC0, 0xC1 and
// 0xF5..0xF7), so 2, 3 or 4 means the lead of a character that may be well-formed.
constexpr std::size_t utf8_well_formed_lead_length(unsigned char lead) {
  return lead == 0xC0 || lead == 0xC1 || lead > 0xF4 ? 0 : utf8_lead_length(lead);
}
// The step a walk over possibly ill-formed text takes at `lead`, never 0: 1 below 0xC0 (ASCII or a
// stray continuation byte), then 2, 3 and 4 by ranges, every byte from 0xF0 up counting as a lead
// of four.
constexpr std::size_t utf8_lead_step(unsigned char lead) {
  return lead >= 0xF0 ? 4 : lead < 0xC0 ? 1 : utf8_lead_length(lead);
}

}  // namespace dovize::unicode
