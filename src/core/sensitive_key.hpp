// Whether a key name designates a credential; writers of run records and
// logged key-value pairs redact such values.
#pragma once

#include <string_view>

namespace dovize {

// Trims, lower-cases ASCII and maps "-" to "_", then compares with the
// fixed credential names. A name that only contains one is not sensitive.
bool is_sensitive_key(std::string_view key);

}  // namespace dovize
