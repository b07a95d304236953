// The last steps a recognised text takes before it is delivered or stored:
// trailing full stops removed, and Simplified Chinese turned into
// Traditional script for a Traditional-script language.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dovize::history {

// Removes "." and "。" from the end while the text ends with one (white space
// is not trimmed first).
std::string strip_trailing_periods(std::string_view text);

// True for "zh-tw", "zh-hk", "zh-mo" and "zh-hant" (trimmed, "_" read as
// "-", ASCII letters lowered).
bool is_traditional_script_language(const std::optional<std::string>& language);

// The text in Traditional script for such a language (one OpenCC converter,
// built on first use), else unchanged; also unchanged when the converter
// cannot be built.
std::string convert_script_for_language(std::string_view text, const std::optional<std::string>& language);

}  // namespace dovize::history
