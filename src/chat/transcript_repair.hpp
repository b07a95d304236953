// Making a stored conversation consistent before it goes to a model:
// missing image files become placeholder texts, results that answer no
// known call are dropped, empty messages removed, and calls without a
// result get a placeholder result. Logs what it changed; running it on its
// own output changes nothing.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "chat/session.hpp"
#include "core/clock.hpp"

namespace dovize::chat {

// A tool result standing in for one that never arrived.
ContentBlock placeholder_result(const std::string& tool_use_id, std::string_view text);

void repair_transcript(std::vector<ChatMessage>& messages, const std::filesystem::path& data_dir,
                       const Clock& clock = SystemClock::instance());

}  // namespace dovize::chat
