// The standard reason phrases of the HTTP status codes, one table for every
// text that names a status.
#pragma once

#include <string_view>

namespace dovize::net {

// "OK" for 200, "Bad Gateway" for 502; "<unknown status code>" for a code
// without a standard phrase.
std::string_view reason_phrase(long status);

}  // namespace dovize::net
