// The learning runs in the running application: the services a run gets
// there (the live settings' model, the real agent run, the shell's events),
// the episode learning flow, the learning and episode commands, and the
// start-up steps (stale runs repaired, automatic learning wired, its timer).
#pragma once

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
// While the episodes of older data are not yet stored and there are
// captures, stores them as a task of its own right after start, so that the
// first episode list (run on the window's thread) does not build them.
void start_episode_migration(const std::filesystem::path& data_dir);
// Hands automatic learning its services in the running application.
void install_auto_learning(const platform::AppHandle& app);

}  // namespace dovize::veziz_avovaz
