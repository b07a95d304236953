/*
 * Maps an agent run id to one JSON file under `agent_runs` and reads, searches or removes that
 * file. Loading and deleting both take their path from agent_run_path(), which puts the id into
 * the name unchecked, so is_valid_agent_run_id() has to pass first. A loaded record is only known
 * to be a JSON object; the image search therefore tests the shape of each level itself.
 */
#include "history/agent_run_files.hpp"

#include "core/atomic_file.hpp"
#include "core/json/codec.hpp"
#include "core/json/record.hpp"
#include "core/log.hpp"
#include "core/os_error.hpp"

#include <system_error>

namespace dovize::history {

namespace fs = std::filesystem;

bool is_valid_agent_run_id(std::string_view run_id) {
  // "run_" alone passes: the prefix is the only required part.
  if (run_id.size() < 4 || !run_id.starts_with("run_")) return false;
  for (char c : run_id) {
    // Neither "/" nor "." is accepted, so the id stays one name inside `agent_runs`: "run_a-1"
    // passes, "run_../x" fails at the first dot.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

fs::path agent_run_path(const fs::path& data_dir, std::string_view run_id) {
  return data_dir / "agent_runs" / (std::string(run_id) + ".json");
}

Result<nlohmann::ordered_json> load_agent_run(const fs::path& data_dir, std::string_view run_id) {
  const fs::path path = agent_run_path(data_dir, run_id);
  auto text = read_file(path);
  if (!text.ok()) {
    log::warn("[AgentRun] Failed to read run sidecar {}: {}", path.string(), text.error());
    return err("无法读取 Agent 链路记录: " + text.error());
  }
  auto run = json::from_text<nlohmann::ordered_json>(*text);
  std::string problem;
  // The parse result is tested first, as only a successful one may be dereferenced; valid JSON
  // such as `[]` then fails as a format error too.
  if (!run.ok())
    problem = run.error();
  else if (!run->is_object())
    problem = "invalid type: expected struct AgentRunDetail";
  if (!problem.empty()) {
    log::warn("[AgentRun] Failed to parse run sidecar {}: {}", path.string(), problem);
    return err("Agent 链路记录格式错误: " + problem);
  }
  return std::move(*run);
}

std::vector<std::string> agent_run_image_paths(const nlohmann::ordered_json& run) {
  std::vector<std::string> out;
  // find() gives end() on a value that is not an object, so such a run yields an empty list.
  // Repeated paths are kept.
  auto messages = run.find("messages");
  if (messages == run.end() || !messages->is_array()) return out;
  for (const auto& message : *messages) {
    if (!message.is_object()) continue;
    auto images = message.find("images");
    if (images == message.end() || !images->is_array()) continue;
    for (const auto& image : *images)
      if (image.is_string()) out.push_back(image.get<std::string>());
  }
  return out;
}

void delete_agent_run_record(const fs::path& data_dir, std::string_view run_id) {
  const fs::path path = agent_run_path(data_dir, run_id);
  std::error_code ec;
  // symlink_status() looks at the entry itself, so a link whose target is gone still counts as
  // there and is removed.
  if (!fs::exists(fs::symlink_status(path, ec))) return;
  // remove() also returns false, with `ec` clear, when the file vanished since the test; that is
  // no failure and is not logged.
  if (!fs::remove(path, ec) && ec)
    log::warn("[AgentRun] Failed to delete run sidecar {}: {}", path.string(), os_error_text(ec));
}

}  // namespace dovize::history
