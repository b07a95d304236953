// The parameter schema a tool declares (a JSON Schema subset) with its JSON
// value.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/record.hpp"

namespace dovize::agent {

struct ToolParameterSchema {
  std::string type;
  std::optional<std::string> description;
  std::optional<std::map<std::string, ToolParameterSchema>> properties;
  std::optional<std::vector<std::string>> required;
  std::optional<std::vector<std::string>> enum_values;  // "enum"
  std::optional<nlohmann::json> default_value;          // "default"
  std::shared_ptr<const ToolParameterSchema> items;     // the element schema of an array

  static ToolParameterSchema number(std::string description);
  static ToolParameterSchema integer(std::string description);
};

// The schema's JSON value; absent fields are left out, keys in ascending order.
nlohmann::json tool_definition_json(const ToolParameterSchema& schema);

}  // namespace dovize::agent
