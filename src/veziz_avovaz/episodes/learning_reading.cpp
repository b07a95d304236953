#include "veziz_avovaz/episodes/learning_reading.hpp"

#include "veziz_avovaz/learning/run_inputs.hpp"

namespace dovize::veziz_avovaz {

Result<std::string> read_episode_for_learning(const std::filesystem::path& data_dir, const LearningSegment& segment) {
  auto events = learning_input_events(data_dir, segment, kUnlimitedRead);
  if (!events) return std::move(events).take_error();
  const auto frames = select_learning_frames(*events);
  const auto value = learning_episode_value(segment.segment_id, segment.start_ms, segment.end_ms, *events, frames,
                                            load_voice_draft_evidence(data_dir, *events));
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return err(std::string("Failed to serialize learning episode: ") + e.what());
  }
}

}  // namespace dovize::veziz_avovaz
