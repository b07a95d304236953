// FocusInfo as JSON. An object whose keys are the seven snake_case field
// names, in field order, written in two forms:
//   * stored records (`focus_info_to_json`): all seven keys, absent values
//     as null;
//   * the activity context (`focus_info_compact_json`, `..._pretty_json`):
//     absent fields left out.
// One reader takes both: keys in any order, unknown keys ignored, every key
// but "app_name" may be missing or null (none), "app_pid" and "window_id"
// unsigned 32-bit, and a seven-element array in field order is the same
// record. A key given twice in text is refused ("duplicate field `key`"),
// like every other fault, with the JSON reader's error naming the key.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "platform/focus_info.hpp"

namespace dovize {
namespace json {
class TextReader;
struct Token;
}  // namespace json

nlohmann::ordered_json focus_info_to_json(const FocusInfo& info);
std::string focus_info_compact_json(const FocusInfo& info);
std::string focus_info_pretty_json(const FocusInfo& info);

Result<FocusInfo> focus_info_from_text(std::string_view text);
Result<FocusInfo> focus_info_from_json(const nlohmann::json& value);
Result<FocusInfo> focus_info_from_json(const nlohmann::ordered_json& value);
// The same reader inside a larger document (the records that store one).
Status read_focus_info(json::TextReader& reader, const json::Token& first, FocusInfo& out);

}  // namespace dovize
