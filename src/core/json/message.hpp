// Messages from outside the process (a command line on standard input, a
// page's call through the web view bridge) read into an ordered value tree
// with the strict reader: its positioned errors, its refusal of lone
// surrogate escapes and its nesting limit, so a message nested a hundred
// thousand levels deep is an error answer, not a crash.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace dovize::json {

// One JSON value and nothing but white space after it. The error is the
// reader's text, e.g. "recursion limit exceeded at line 1 column 128".
Result<nlohmann::ordered_json> parse_message(std::string_view text);

}  // namespace dovize::json
