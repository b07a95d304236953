// Commands of the shell's own plugins ("plugin:<plugin>|<command>"). They
// are answered by the shell before the dispatcher, after the access check
// (which also applies the opener's address scope).
#pragma once

#include "platform/shell.hpp"

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovize::plugins {

// True when the call was taken (and answered); false for a plugin command
// this shell does not provide.
bool handle_plugin_call(const platform::AppHandle& app, platform::PageCall& call);

// The system command that serves a plugin command, for the plugin commands
// the application's own commands back ("plugin:updater|check" is
// "check_for_update"); nothing for the others.
std::optional<std::string> plugin_system_command(std::string_view cmd);

// The window operations ("plugin:window|…"); same contract.
bool handle_window_plugin_call(const platform::AppHandle& app, platform::PageCall& call);

// Set by "plugin:process|restart": once the event loop has ended and the
// exit steps have run, the run function starts the program again in place.
struct RestartRequest {
  std::atomic<bool> requested{false};
};

// The program and its arguments as this process was started ("--autostart"
// left out: a restart asked for from a window shows the window).
std::vector<std::string> restart_command_line();

// The argument-error text of the plugin commands: a missing key or one of
// the wrong type.
std::string plugin_arg_error(const platform::PageCall& call, const std::string& key, const char* expected);

}  // namespace dovize::plugins
