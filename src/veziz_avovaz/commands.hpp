// The activity page's commands: statistics, the timeline, deleting a
// segment, clearing everything, a stored picture, and opening the folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/command_table.hpp"
#include "core/read_budget.hpp"
#include "core/result.hpp"

namespace dovize::veziz_avovaz {

struct VezizAvovazStats {
  uint64_t total_events = 0;
  uint64_t today_events = 0;
  uint64_t total_bytes = 0;
  uint64_t learning_input_tokens = 0;
  uint64_t learning_output_tokens = 0;
  uint64_t learning_total_tokens = 0;
};

// The statistics; a day file that cannot be read is the error.
Result<VezizAvovazStats> read_veziz_avovaz_stats(const std::filesystem::path& data_dir, ReadBudget* budget);
// The same for the events that carry them, which never fail: an unreadable
// log is logged and counts as empty.
VezizAvovazStats compute_veziz_avovaz_stats(const std::filesystem::path& data_dir);
std::string stats_json(const VezizAvovazStats& stats);

// The folder the memory-folder command opens: "root", "memory" or nothing
// for the memory folder, "topics" or "knowledge" for the knowledge notes;
// created when missing.
Result<std::filesystem::path> open_memory_dir_target(const std::filesystem::path& data_dir,
                                                     const std::optional<std::string>& target);

// Called after the whole activity folder was cleared without error (the
// automatic learning's reset); nothing until set.
void set_events_cleared_hook(void (*hook)());

void register_commands(commands::CommandTable& table);

}  // namespace dovize::veziz_avovaz
