// One name or value in application/x-www-form-urlencoded form.
#pragma once

#include <string>
#include <string_view>

namespace dovize {

// A-Z a-z 0-9 * - . _ kept, space as "+", every other byte as %XX; and the
// reverse.
std::string form_urlencode(std::string_view text);
std::string form_urldecode(std::string_view text);

}  // namespace dovize
