// What a learning run shows its model: the segment's events, the usable
// screenshot count, the at most 16 screenshots chosen, read and captioned as
// attachments, the voice drafts matched in the transcription history, the
// episode object and the user message.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/read_budget.hpp"
#include "core/result.hpp"
#include "veziz_avovaz/event_log.hpp"
#include "veziz_avovaz/learning/records.hpp"

namespace dovize::veziz_avovaz {

inline constexpr size_t kMaxLearningFrames = 16;

// The segment's events in time order: those listed by id when there are ids,
// else those of its time range.
Result<std::vector<VezizAvovazEvent>> learning_input_events(const std::filesystem::path& data_dir,
                                                            const LearningSegment& segment, ReadBudget* budget);
VezizAvovazLearningInputStats learning_input_stats(const std::vector<VezizAvovazEvent>& events);
// Repeated screenshots removed, then at most 16 kept (preferred triggers and
// the last frame first, then evenly spread), in time order.
std::vector<VezizAvovazEvent> select_learning_frames(const std::vector<VezizAvovazEvent>& events);
// Every non-empty line prefixed by `spaces` blanks; lines joined with "\n".
std::string indent_lines(std::string_view text, size_t spaces);

struct VoiceDraftEvidence {
  std::string event_id;
  std::string record_id;
  std::string draft_text;
  bool truncated = false;
  bool operator==(const VoiceDraftEvidence&) const = default;
};
// Each voice paste event matched to the nearest successful transcription of
// its kind within 30 s (none on a tie; a record serves one event). Problems
// reading the history are logged and give no drafts.
std::vector<VoiceDraftEvidence> load_voice_draft_evidence(const std::filesystem::path& data_dir,
                                                          const std::vector<VezizAvovazEvent>& events);
nlohmann::json voice_drafts_value(const std::vector<VoiceDraftEvidence>& drafts);

// The stored screenshot bytes, from inside the activity folder only.
Result<std::string> read_event_screenshot(const std::filesystem::path& data_dir, std::string_view screenshot_path);

struct LearningImage {
  VezizAvovazEvent event;
  std::string base64;
};
// The chosen events whose screenshot can be read, in order.
std::vector<LearningImage> read_learning_images(const std::filesystem::path& data_dir,
                                                const std::vector<VezizAvovazEvent>& chosen);

struct LearningAttachment {
  std::string data;  // Base64
  std::string path;  // as stored
  std::string caption;
  bool operator==(const LearningAttachment&) const = default;
};
std::vector<LearningAttachment> learning_image_attachments(const std::vector<LearningImage>& images);

// The episode object (keys in ascending order); `image_events` are the
// events of the images in their order.
nlohmann::json learning_episode_value(std::string_view segment_id, int64_t start_ms, int64_t end_ms,
                                      const std::vector<VezizAvovazEvent>& events,
                                      const std::vector<VezizAvovazEvent>& image_events,
                                      const std::vector<VoiceDraftEvidence>& drafts);

std::string learning_input_message(const std::filesystem::path& data_dir, const LearningSegment& segment,
                                   const std::vector<VezizAvovazEvent>& events,
                                   const std::vector<LearningImage>& images, std::string_view run_id, bool retry);

}  // namespace dovize::veziz_avovaz
