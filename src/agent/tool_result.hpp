// What one completed tool call yields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace dovize::agent {

struct ToolResult {
  std::string title;    // short label for progress events and run records
  std::string output;   // the text handed to the model
  std::string preview;  // short summary for the user
  // Structured data: `images` ([{image_base64, mime}]), `image_base64`,
  // `mime`, `screenshot_path`, `screenshot_paths`, `attachment_count`, ...
  std::optional<nlohmann::json> extra;
  std::uint64_t duration_ms = 0;  // filled by execute_tool
  bool truncated = false;         // cut by the tool itself or by execute_tool
};

// A tool call of the model: its id, the tool's name and the arguments.
struct ToolCall {
  std::string id;
  std::string name;
  nlohmann::json arguments;
  std::optional<nlohmann::json> provider_metadata;
};

}  // namespace dovize::agent
