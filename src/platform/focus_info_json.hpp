// JSON form of FocusInfo: an object with the seven snake_case keys in field
// order, absent values as null. Reading accepts any key order, ignores other
// keys, treats missing keys as absent (all but "app_name"), and also accepts a
// seven-element array in field order.
#pragma once

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "platform/focus_info.hpp"

namespace dovize {

nlohmann::ordered_json focus_info_to_json(const FocusInfo& info);
Result<FocusInfo> focus_info_from_json(const nlohmann::json& value);
Result<FocusInfo> focus_info_from_json(const nlohmann::ordered_json& value);

}  // namespace dovize
