// Numbers in the form nlohmann::json writes them, for answers written as text
// that must match what a value tree of the same text writes (this engine's
// writer differs for some magnitudes, e.g. "0.00005" against "5e-05").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dovize::json {

std::string tree_number_text(double v);
// In compact text, the number that is the value of the member `key` (met
// after a comma, where only a key can stand) put in tree_number_text form;
// the first such member from `from` on; the position after it, or npos.
std::size_t retext_number_member(std::string& text, std::string_view key, double v, std::size_t from = 0);

}  // namespace dovize::json
