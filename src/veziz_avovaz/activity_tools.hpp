// The agents' tools over captured activity: `veziz_avovaz_context` for the
// chat (episodes searched by local date, application and keyword; one
// episode read with its summary, events and screenshots) and
// `load_latest_veziz_avovaz_segment_context` for the voice assistant (the
// screenshots of the latest relevant segment before the run, a page at a
// time). Both only read; activity capture registers them in the agent's
// tool catalogue at start-up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "agent/tool_result.hpp"
#include "core/result.hpp"

namespace dovize::agent {
class Tool;
}  // namespace dovize::agent

namespace dovize::veziz_avovaz {

struct VezizAvovazContextArgs {
  std::string mode;
  std::optional<std::string> date;
  std::optional<std::string> app;
  std::optional<std::string> query;
  std::optional<std::uint64_t> limit;
  std::optional<std::string> episode_id;
  std::optional<bool> include_summary;
  std::optional<bool> include_events;
  std::optional<std::uint64_t> max_events;
  std::optional<bool> include_images;
  std::optional<std::uint64_t> max_images;
};

struct LoadArgs {
  std::optional<std::string> reason;
  std::optional<std::uint64_t> max_images;
  std::optional<std::uint64_t> cursor;
};

Result<VezizAvovazContextArgs> decode_veziz_avovaz_context_args(const nlohmann::json& arguments);
Result<LoadArgs> decode_load_args(const nlohmann::json& arguments);

// The summary text of a "recall://summary/<id>[.md]" address, none when the
// address or its file is not there, or the read error.
Result<std::optional<std::string>> read_episode_summary(const std::filesystem::path& data_dir,
                                                        const std::optional<std::string>& uri);
// The "read" mode.
Result<agent::ToolResult> read_context_episode(const std::filesystem::path& data_dir,
                                               const VezizAvovazContextArgs& args);
// The "search" mode.
Result<agent::ToolResult> search_context_episodes(const std::filesystem::path& data_dir,
                                                  const VezizAvovazContextArgs& args);

std::shared_ptr<const agent::Tool> make_veziz_avovaz_context_tool();
std::shared_ptr<const agent::Tool> make_recent_segment_context_tool();

// Puts both tools into the tool catalogue (idempotent).
void register_activity_tools();

}  // namespace dovize::veziz_avovaz
