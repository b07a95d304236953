// What the context tools (knowledge notes and images, transcription search,
// captured activity, the learning tools) share: the two ways they wrap a
// reply into a ToolResult, the builders of their parameter schemas and the
// ASCII case-insensitive match of the activity filters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/tool_result.hpp"
#include "agent/tool_schema.hpp"

namespace dovize::agent {

// The key under which the knowledge-note read reports its attachment count.
inline constexpr std::string_view kAttachmentCountKey = "attachment_count";

// Title and output unchanged; the preview is the first 12 lines of the
// output (split at line feeds, a carriage return before one dropped).
ToolResult text_tool_result(std::string title, std::string output);
// The value pretty-printed with a two-space indent (the writer's error text
// when it cannot be written); the preview is its `status` when that is a
// text, "result" otherwise.
ToolResult json_tool_result(std::string title, const nlohmann::json& value);

ToolParameterSchema json_schema_string_type(std::string description);
ToolParameterSchema json_schema_string_enum_type(std::string description, std::vector<std::string> values);
ToolParameterSchema json_schema_integer_type(std::string description, std::uint64_t default_value);
ToolParameterSchema json_schema_array_type(std::string description, ToolParameterSchema items);
ToolParameterSchema object_schema(std::vector<std::pair<std::string, ToolParameterSchema>> properties,
                                  std::vector<std::string> required);

// Whether `needle` occurs in `haystack` with A-Z of both taken as a-z; every
// other byte must match exactly. An empty needle occurs everywhere.
bool contains_ignore_ascii_case(std::string_view haystack, std::string_view needle);

}  // namespace dovize::agent
