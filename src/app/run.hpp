// The application's run function: decides the logging mode, installs
// logging, builds the command table and the dispatcher, creates the windows,
// runs the start-up hook and hands the thread to the shell's event loop.
#pragma once

#include "app/startup.hpp"
#include "commands/command_table.hpp"
#include "platform/shell.hpp"

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dovize::app {

// The windows the shell creates at start, all hidden: those of the embedded
// manifest whose `create` is set, in its order, then the agent-log window.
std::vector<platform::WindowSpec> default_windows();

// File logging unless config.json in the data folder is a readable settings
// document whose `enable_logging` is false. Leaves no trace.
bool wants_file_logging(const std::optional<std::filesystem::path>& data_dir);

struct RunOptions {
  std::vector<std::string> args;  // the process's arguments after the program name
  std::shared_ptr<platform::Shell> shell;
  std::vector<platform::WindowSpec> windows = default_windows();
  FILE* console = stdout;
  unsigned task_threads = 4;
  // Checks every page call before it is served (the web interface's access
  // table); a failure answers the call with its text.
  std::function<Status(const platform::PageCall&)> call_gate;
  // Extra registrations (test targets use these to add their own commands).
  std::function<void(commands::CommandTable&)> extra_commands;
  std::function<void(StartupHook&)> extra_steps;
  // The desktop application registers itself as the sign-in link handler.
  bool register_link_handler = true;
  DataFolderUse data_folder_use = DataFolderUse::only_session;
  // SIGTERM and SIGINT end the event loop, so the process ends through the
  // exit steps (window state saved, tasks waited for, log drained).
  bool handle_termination_signals = true;
};

// Returns the process exit code.
int run(RunOptions options);

}  // namespace dovize::app
