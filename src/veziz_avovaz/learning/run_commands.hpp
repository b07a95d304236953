// The learning runs in the running application: the services a run gets
// there (the live settings' model, the real agent run, the shell's events),
// the episode learning flow, the learning and episode commands, and the
// start-up steps (stale runs repaired, automatic learning wired, its timer).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "commands/command_table.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "platform/shell.hpp"
#include "veziz_avovaz/learning/run.hpp"

namespace dovize::veziz_avovaz {

LearningRunServices app_learning_run_services(const platform::AppHandle& app);

// Closes the episode ("manual_learning"), marks it learning, learns it and
// records the outcome on it, sending a snapshot after each change.
Task<Result<VezizAvovazLearningDetail>> run_episode_learning(const LearningRunServices& services,
                                                             std::string episode_id, bool retry);

void register_learning_commands(commands::CommandTable& table);

// Marks runs a previous process left "learning" as failed.
Status cleanup_learning_runs_at_startup(const std::filesystem::path& data_dir);
// The learning work of a run: automatic learning handed its services in the
// running application, the segment timer, automatic learning's worker as
// segments close, and, while the episodes of older data are not yet stored
// and there are captures, their migration on a thread of its own right after
// start, so that the first episode list (run on the window's thread) does not
// build them. Dropping what it returns ends that work and waits for it: the
// timer and the worker are aborted, the migration stops before it writes
// (the next launch does it whole) or is waited for while it writes.
[[nodiscard]] std::shared_ptr<void> start_learning_work(const platform::AppHandle& app,
                                                        const std::optional<std::filesystem::path>& data_dir);

}  // namespace dovize::veziz_avovaz
