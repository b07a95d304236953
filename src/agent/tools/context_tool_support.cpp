#include "agent/tools/context_tool_support.hpp"

#include <nlohmann/json.hpp>

#include "agent/tools/plan.hpp"
#include "core/unicode.hpp"

namespace dovize::agent {

namespace {
constexpr std::size_t kPreviewLines = 12;
}

ToolResult text_tool_result(std::string title, std::string output) {
  ToolResult result;
  result.preview = first_lines(output, kPreviewLines);
  result.title = std::move(title);
  result.output = std::move(output);
  return result;
}

ToolResult json_tool_result(std::string title, const nlohmann::json& value) {
  ToolResult result;
  result.title = std::move(title);
  try {
    result.output = value.dump(2);
  } catch (const nlohmann::json::exception& e) {
    result.output = e.what();
  }
  const auto status = value.is_object() ? value.find("status") : value.end();
  result.preview = status != value.end() && status->is_string() ? status->get<std::string>() : "result";
  return result;
}

ToolParameterSchema json_schema_string_type(std::string description) {
  ToolParameterSchema s;
  s.type = "string";
  s.description = std::move(description);
  return s;
}

ToolParameterSchema json_schema_string_enum_type(std::string description, std::vector<std::string> values) {
  ToolParameterSchema s = json_schema_string_type(std::move(description));
  s.enum_values = std::move(values);
  return s;
}

ToolParameterSchema json_schema_integer_type(std::string description, std::uint64_t default_value) {
  ToolParameterSchema s = ToolParameterSchema::integer(std::move(description));
  s.default_value = default_value;
  return s;
}

ToolParameterSchema json_schema_array_type(std::string description, ToolParameterSchema items) {
  ToolParameterSchema s;
  s.type = "array";
  s.description = std::move(description);
  s.items = std::make_shared<const ToolParameterSchema>(std::move(items));
  return s;
}

ToolParameterSchema object_schema(std::vector<std::pair<std::string, ToolParameterSchema>> properties,
                                  std::vector<std::string> required) {
  ToolParameterSchema s;
  s.type = "object";
  s.properties.emplace();
  for (auto& [name, property] : properties) s.properties->insert_or_assign(std::move(name), std::move(property));
  s.required = std::move(required);
  return s;
}

bool contains_ignore_ascii_case(std::string_view haystack, std::string_view needle) {
  return unicode::ascii_lower(haystack).find(unicode::ascii_lower(needle)) != std::string::npos;
}

}  // namespace dovize::agent
