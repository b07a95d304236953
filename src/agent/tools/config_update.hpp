// One settings field changed by its dotted path (the agent's settings edit).
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "config/app_state.hpp"
#include "core/result.hpp"

namespace dovize::agent {

// Puts `value` at the dotted path, adding missing objects on the way.
Status set_json_field_by_path(nlohmann::json& tree, std::string_view path, const nlohmann::json& value);

// Under the settings lock: the live settings through their JSON form with
// the value at the path, read back, checked to hold it, saved under
// `source`, then made live. The live settings stay as they were on failure.
Result<config::AppConfig> update_config_field_path(const config::AppState& state, std::string_view source,
                                                   std::string_view path, const nlohmann::json& value);

}  // namespace dovize::agent
