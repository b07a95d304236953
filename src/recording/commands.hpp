// The recording commands of the pages: start_recording, toggle_recording,
// start_test_recording, toggle_test_recording, stop_recording and
// finish_recording. They reach the session managed as `Dictation`.
#pragma once

#include "commands/command_table.hpp"

namespace dovize::recording {

void register_commands(commands::CommandTable& table);

}  // namespace dovize::recording
