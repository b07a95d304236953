// The agent run records in the data folder's `agent_runs`, as far as the
// history needs them: the run id check, reading a record as JSON, the image
// paths of its messages, and removal.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace dovize::history {

// "run_" and at least 4 characters in all, only ASCII letters, digits, "_"
// and "-". Only such an id ever becomes a file name.
bool is_valid_agent_run_id(std::string_view run_id);

// agent_runs/<run id>.json. The caller has checked the id.
std::filesystem::path agent_run_path(const std::filesystem::path& data_dir, std::string_view run_id);

// The whole run record. Errors (each also logged as a warning):
//   "无法读取 Agent 链路记录: " + system error   (unreadable, missing included)
//   "Agent 链路记录格式错误: " + parse error
Result<nlohmann::ordered_json> load_agent_run(const std::filesystem::path& data_dir, std::string_view run_id);

// The `images` of every message of a run record, in order (entries that are
// not strings are passed over).
std::vector<std::string> agent_run_image_paths(const nlohmann::ordered_json& run);

// Removes the run's file when something is there; failures are only logged.
void delete_agent_run_record(const std::filesystem::path& data_dir, std::string_view run_id);

}  // namespace dovize::history
