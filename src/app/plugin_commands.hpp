// Commands of the shell's own plugins ("plugin:<plugin>|<command>"). They
// are answered by the shell before the dispatcher, after the access check.
#pragma once

#include "platform/shell.hpp"

namespace dovize::app {

// True when the call was taken (and answered); false for a plugin command
// this shell does not provide.
bool handle_plugin_call(const platform::AppHandle& app, platform::PageCall& call);

}  // namespace dovize::app
