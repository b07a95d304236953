// The learning agent's reading of one segment: its events, which screenshot
// each chosen image shows, and the voice drafts found among them, as one
// compact JSON text (keys in ascending order). Changes nothing on disk.
#pragma once

#include <filesystem>
#include <string>

#include "core/result.hpp"
#include "veziz_avovaz/learning/records.hpp"

namespace dovize::veziz_avovaz {

Result<std::string> read_episode_for_learning(const std::filesystem::path& data_dir, const LearningSegment& segment);

}  // namespace dovize::veziz_avovaz
