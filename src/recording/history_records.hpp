// The session's record writes through the transcription history.
#pragma once

#include "recording/services.hpp"

namespace dovize::recording {

std::shared_ptr<SessionHistory> make_history_records();

}  // namespace dovize::recording
