// One name or value in application/x-www-form-urlencoded form.
#pragma once

#include <string>
#include <string_view>

namespace dovize {

// A-Z a-z 0-9 * - . _ kept, space as "+", every other byte as %XX; and the
// reverse.
std::string form_urlencode(std::string_view text);
std::string form_urldecode(std::string_view text);

// Every "%" followed by two hex digits (either case) becomes that byte;
// anything else, "+" and a broken escape ("%zz", a "%4" at the end) included,
// is kept as it stands. No check that the result is UTF-8.
std::string percent_decode(std::string_view text);

}  // namespace dovize
