#include "agent/tool_schema.hpp"

namespace dovize::agent {

ToolParameterSchema ToolParameterSchema::number(std::string description) {
  ToolParameterSchema s;
  s.type = "number";
  s.description = std::move(description);
  return s;
}

ToolParameterSchema ToolParameterSchema::integer(std::string description) {
  ToolParameterSchema s;
  s.type = "integer";
  s.description = std::move(description);
  return s;
}

nlohmann::json tool_definition_json(const ToolParameterSchema& schema) {
  nlohmann::json out = {{"type", schema.type}};
  if (schema.description) out["description"] = *schema.description;
  if (schema.properties) {
    nlohmann::json properties = nlohmann::json::object();
    for (const auto& [name, property] : *schema.properties) properties[name] = tool_definition_json(property);
    out["properties"] = std::move(properties);
  }
  if (schema.required) out["required"] = *schema.required;
  if (schema.enum_values) out["enum"] = *schema.enum_values;
  if (schema.default_value) out["default"] = *schema.default_value;
  if (schema.items) out["items"] = tool_definition_json(*schema.items);
  return out;
}

}  // namespace dovize::agent
