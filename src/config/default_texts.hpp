// Built-in texts of a new settings document.
#pragma once

#include <string_view>

namespace dovize::config {

// Two text rules with empty replacements: filler words with an optional
// following comma or full stop, and a full stop that ends the text.
inline constexpr std::string_view kDefaultTextRules = "(um|uh|ah)[,.]? => \n[.]$ =>";

}  // namespace dovize::config
