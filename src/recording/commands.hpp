// The recording commands of the pages: start_recording, toggle_recording,
// start_test_recording, toggle_test_recording, stop_recording and
// finish_recording; cancel_recording and undo_cancel_task; and the state
// reads get_recording_status and get_current_recording_mode. They reach the
// session managed as `Dictation`.
#pragma once

#include "commands/command_table.hpp"

namespace dovize::recording {

void register_commands(commands::CommandTable& table);

}  // namespace dovize::recording
