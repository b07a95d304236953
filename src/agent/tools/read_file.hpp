// read_file's paging: a text returned one window of lines at a time under a
// character budget, with the continuation notice and its data.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/tool_result.hpp"

namespace dovize::agent {

inline constexpr std::size_t kReadDefaultLineLimit = 2000;
inline constexpr std::uint64_t kReadFileLimit = 5242880;

struct PageRequest {
  std::size_t offset = 0;
  std::size_t char_offset = 0;
  std::optional<std::size_t> limit;  // none: only the budget bounds the window
  std::size_t budget = 24000;        // characters
};

// Reads `offset`, `limit` and `char_offset` from a call's arguments.
PageRequest page_request_from(const nlohmann::json& arguments, std::size_t budget);

// The window as a result: title, output with any notice, preview, and the
// continuation data in `extra`.
ToolResult page_text_lines(std::string_view text, std::string_view title, const PageRequest& request);

// Credentials in the settings' JSON masked in place: every non-empty string
// under a sensitive key (objects and arrays under it included) becomes
// "****", and the password of any URL with user information too.
void redact_config_json(nlohmann::json& tree);

// "---\nname: {name}\ndescription: {description}\n---\n\n{content}" of the
// voice-assistant built-in of exactly that name, or nothing.
std::optional<std::string> builtin_skill_text(std::string_view name);

}  // namespace dovize::agent
