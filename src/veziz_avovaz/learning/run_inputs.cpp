#include "veziz_avovaz/learning/run_inputs.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "core/atomic_file.hpp"
#include "core/base64.hpp"
#include "core/log.hpp"
#include "core/unicode.hpp"
#include "history/store.hpp"
#include "veziz_avovaz/episodes/episode_queries.hpp"

namespace dovize::veziz_avovaz {
namespace fs = std::filesystem;
namespace {

constexpr int64_t kDraftWindowMs = 30000;
constexpr size_t kDraftChars = 800;

bool is_preferred(VezizAvovazTrigger t) {
  switch (t) {
    case VezizAvovazTrigger::app_switch:
    case VezizAvovazTrigger::window_focus:
    case VezizAvovazTrigger::enter_send:
    case VezizAvovazTrigger::voice_input_paste:
    case VezizAvovazTrigger::voice_assistant_paste:
    case VezizAvovazTrigger::manual:
      return true;
    default:
      return false;
  }
}

// The reference time of a record in ms, none when it overflows.
std::optional<int64_t> record_time_ms(const config::TranscriptionRecord& r, bool assistant) {
  int64_t ms = 0;
  if (__builtin_mul_overflow(r.timestamp, int64_t{1000}, &ms)) return std::nullopt;
  if (assistant && r.ai_duration_ms) {
    if (*r.ai_duration_ms > uint64_t(INT64_MAX)) return std::nullopt;
    if (__builtin_add_overflow(ms, int64_t(*r.ai_duration_ms), &ms)) return std::nullopt;
  }
  return ms;
}

std::optional<uint64_t> distance(int64_t a, int64_t b) {
  int64_t d = 0;
  if (__builtin_sub_overflow(a, b, &d)) return std::nullopt;
  return d < 0 ? uint64_t(0) - uint64_t(d) : uint64_t(d);
}

}  // namespace

Result<std::vector<VezizAvovazEvent>> learning_input_events(const fs::path& data_dir, const LearningSegment& segment,
                                                            ReadBudget* budget) {
  std::vector<VezizAvovazEvent> out;
  if (!segment.event_ids.empty()) {
    auto named = events_with_ids(data_dir, segment.event_ids, budget);
    if (!named) return std::move(named).take_error();
    out = std::move(*named);
  } else {
    auto between = list_events_in_range(data_dir, segment.start_ms, segment.end_ms, 0, budget);
    if (!between) return std::move(between).take_error();
    out = std::move(*between);
  }
  std::stable_sort(out.begin(), out.end(), [](const VezizAvovazEvent& a, const VezizAvovazEvent& b) {
    return a.timestamp_ms < b.timestamp_ms;
  });
  return out;
}

VezizAvovazLearningInputStats learning_input_stats(const std::vector<VezizAvovazEvent>& events) {
  VezizAvovazLearningInputStats s;
  s.frames_total = s.events_total = events.size();
  std::unordered_set<uint64_t> hashes;
  for (const auto& e : events)
    if (!e.frame_hash || hashes.insert(*e.frame_hash).second) ++s.frames_used;
  return s;
}

std::vector<VezizAvovazEvent> select_learning_frames(const std::vector<VezizAvovazEvent>& events) {
  std::vector<const VezizAvovazEvent*> unique;
  std::unordered_set<std::string> keys;
  for (const auto& e : events) {
    std::string key = e.frame_hash ? "hash:" + std::to_string(*e.frame_hash) : "path:" + e.screenshot_path;
    if (keys.insert(std::move(key)).second) unique.push_back(&e);
  }
  const size_t n = unique.size();
  std::set<size_t> chosen;
  if (n <= kMaxLearningFrames) {
    for (size_t i = 0; i < n; ++i) chosen.insert(i);
  } else {
    for (size_t i = 0; i < n; ++i)
      if (is_preferred(unique[i]->trigger)) chosen.insert(i);
    chosen.insert(n - 1);
    if (chosen.size() <= kMaxLearningFrames) {
      for (size_t k = 0; k < kMaxLearningFrames && chosen.size() < kMaxLearningFrames; ++k)
        chosen.insert((n - 1) * k / (kMaxLearningFrames - 1));
      for (size_t i = 0; chosen.size() < kMaxLearningFrames; ++i) chosen.insert(i);
    } else {
      const std::vector<size_t> list(chosen.begin(), chosen.end());
      const size_t m = list.size();
      chosen.clear();
      for (size_t k = 0; k < kMaxLearningFrames; ++k) chosen.insert(list[(m - 1) * k / (kMaxLearningFrames - 1)]);
    }
  }
  std::vector<VezizAvovazEvent> out;
  for (size_t i : chosen) out.push_back(*unique[i]);
  return out;
}

std::string indent_lines(std::string_view text, size_t spaces) {
  std::string out;
  const std::string pad(spaces, ' ');
  bool first = true;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!first) out += '\n';
    first = false;
    if (!line.empty()) {
      out += pad;
      out += line;
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<VoiceDraftEvidence> load_voice_draft_evidence(const fs::path& data_dir,
                                                          const std::vector<VezizAvovazEvent>& events) {
  const fs::path path = history::transcriptions_path(data_dir);
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  auto text = read_file(path);
  if (!text) {
    log::warn("[VezizAvovaz] Failed to read transcription store for voice draft evidence: {}", text.error());
    return {};
  }
  auto store = history::parse_transcription_store(*text);
  if (!store) {
    log::warn("[VezizAvovaz] Failed to parse transcription store for voice draft evidence: {}", store.error());
    return {};
  }
  std::vector<VoiceDraftEvidence> out;
  std::unordered_set<std::string> used;
  for (const auto& e : events) {
    std::string_view wanted;
    if (e.trigger == VezizAvovazTrigger::voice_input_paste)
      wanted = "voice_input";
    else if (e.trigger == VezizAvovazTrigger::voice_assistant_paste)
      wanted = "voice_assistant";
    else
      continue;
    const config::TranscriptionRecord* best = nullptr;
    uint64_t best_distance = 0;
    bool tie = false;
    for (const auto& r : store->records) {
      if (used.count(r.id) || r.status != "success" || r.record_type != wanted || unicode::is_blank(r.text)) continue;
      auto at = record_time_ms(r, wanted == "voice_assistant");
      if (!at) continue;
      auto d = distance(*at, e.timestamp_ms);
      if (!d || *d > uint64_t(kDraftWindowMs)) continue;
      if (!best || *d < best_distance) {
        best = &r;
        best_distance = *d;
        tie = false;
      } else if (*d == best_distance) {
        tie = true;
      }
    }
    if (!best || tie) continue;
    const std::string_view trimmed = unicode::trim(best->text);
    const std::string_view cut = unicode::take_code_points(trimmed, kDraftChars);
    out.push_back({e.id, best->id, std::string(cut), cut.size() < trimmed.size()});
    used.insert(best->id);
  }
  return out;
}

nlohmann::json voice_drafts_value(const std::vector<VoiceDraftEvidence>& drafts) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& d : drafts)
    out.push_back({{"draft_text", d.draft_text},
                   {"event_id", d.event_id},
                   {"record_id", d.record_id},
                   {"truncated", d.truncated}});
  return out;
}

Result<std::string> read_event_screenshot(const fs::path& data_dir, std::string_view screenshot_path) {
  auto path = resolve_veziz_avovaz_path(data_dir, screenshot_path);
  if (!path) return std::move(path).take_error();
  return read_file(*path);
}

std::vector<LearningImage> read_learning_images(const fs::path& data_dir, const std::vector<VezizAvovazEvent>& chosen) {
  std::vector<LearningImage> out;
  for (const auto& e : chosen) {
    auto bytes = read_event_screenshot(data_dir, e.screenshot_path);
    if (!bytes) continue;
    out.push_back({e, base64_encode(std::string_view(*bytes))});
  }
  return out;
}

std::vector<LearningAttachment> learning_image_attachments(const std::vector<LearningImage>& images) {
  std::vector<LearningAttachment> out;
  for (const auto& img : images) {
    const auto& e = img.event;
    out.push_back({img.base64, e.screenshot_path,
                   "Veziz Avovaz evidence: event_id=" + e.id + " trigger=" + std::string(log_form(e.trigger)) +
                       " time_ms=" + std::to_string(e.timestamp_ms) + " role=" + e.capture_role});
  }
  return out;
}

nlohmann::json learning_episode_value(std::string_view segment_id, int64_t start_ms, int64_t end_ms,
                                      const std::vector<VezizAvovazEvent>& events,
                                      const std::vector<VezizAvovazEvent>& image_events,
                                      const std::vector<VoiceDraftEvidence>& drafts) {
  nlohmann::json images = nlohmann::json::array();
  for (size_t i = 0; i < image_events.size(); ++i)
    images.push_back({{"event_id", image_events[i].id},
                      {"image_index", i + 1},
                      {"trigger", std::string(log_form(image_events[i].trigger))}});
  nlohmann::json out;
  out["events"] = learning_event_values(events);
  out["events_total"] = events.size();
  out["image_evidence"] = std::move(images);
  out["segment_id"] = std::string(segment_id);
  out["time_range"] = {{"end_ms", end_ms}, {"start_ms", start_ms}};
  out["voice_drafts"] = voice_drafts_value(drafts);
  return out;
}

std::string learning_input_message(const fs::path& data_dir, const LearningSegment& segment,
                                   const std::vector<VezizAvovazEvent>& events,
                                   const std::vector<LearningImage>& images, std::string_view run_id, bool retry) {
  std::vector<VezizAvovazEvent> image_events;
  for (const auto& img : images) image_events.push_back(img.event);
  const auto episode = learning_episode_value(segment.segment_id, segment.start_ms, segment.end_ms, events,
                                              image_events, load_voice_draft_evidence(data_dir, events));
  std::string episode_text;
  try {
    episode_text = episode.dump(2);
  } catch (const nlohmann::json::exception&) {
    episode_text = "{}";
  }
  std::string out;
  out += "Learning mode: ";
  out += retry ? "retry learning" : "direct learning";
  out += "\nrun_id: " + std::string(run_id);
  out += "\nsegment_id: " + segment.segment_id;
  out += "\ntime range: " + std::to_string(segment.start_ms) + " - " + std::to_string(segment.end_ms);
  out += "\nevent count: " + std::to_string(events.size());
  out += "\nimage count: " + std::to_string(images.size());
  out +=
      "\n\nPlease distill memory from the episode data below. Screenshots are attached to this turn as multimodal "
      "evidence. Image order matches image_evidence.image_index below.";
  out +=
      "\n\nFollow the system prompt execution rules: write_episode_summary is required. Call learn_dictionary / "
      "update_knowledge_note only when there are qualified candidates. For dictionary candidates, call "
      "read_memory_document before learn_dictionary. For knowledge candidates, call read_knowledge_note before "
      "update_knowledge_note, then end this turn.";
  out += "\n\n# Episode\n\n" + episode_text + "\n";
  return out;
}

}  // namespace dovize::veziz_avovaz
