// The read side of the episode store: every episode (rebuilding, once, the
// episodes of older data from learning summaries and uncovered captures), the
// listing the interface shows, one episode with its events, deletion, and the
// compact event objects a learning model reads. A read given a budget
// (core/read_budget.hpp) answers only from what is at hand or refuses; the
// one-time rebuild is never at hand.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/cancel.hpp"
#include "core/read_budget.hpp"
#include "core/result.hpp"
#include "veziz_avovaz/episodes/episode_store.hpp"

namespace dovize::veziz_avovaz {

struct EpisodeView {
  std::string id;
  std::string activity_key;
  std::string app;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  std::vector<std::string> event_ids;
  std::vector<VezizAvovazEvent> events;  // time order
  std::string status;
  std::optional<std::string> closed_reason;
  std::optional<std::string> run_id;
  std::optional<std::string> summary_uri;
};

using EventIndex = std::unordered_map<std::string, VezizAvovazEvent>;

// Every stored episode (the list other subsystems read as their stored
// episodes); migrates older data the first time.
Result<std::vector<StoredEpisode>> load_episodes(const std::filesystem::path& data_dir);
// The migration of older data on its own: stored, or nothing to store. A
// `stop` asked for while it reads the captures or writes the logs ends it
// soon (an error); the next load goes on from there, taking the logs it
// staged as they are (EpisodeLogsChange::stage).
Status migrate_older_episodes(const std::filesystem::path& data_dir, const CancelToken& stop);
// Whether the episodes of older data are stored (the migration's marker is
// there).
bool episode_migration_done(const std::filesystem::path& data_dir);
// Latest end first; limit 0 keeps all.
Result<std::vector<EpisodeView>> list_episodes(const std::filesystem::path& data_dir, size_t limit, ReadBudget* budget);
// The listing's answer: the JSON array of episode_view_json of each view,
// written from the kept event texts.
Result<std::string> list_episodes_answer_text(const std::filesystem::path& data_dir, size_t limit, ReadBudget* budget);
Result<std::optional<EpisodeView>> find_recall_episode(const std::filesystem::path& data_dir,
                                                       std::string_view episode_id, ReadBudget* budget);
// One episode with the events the index holds (the activity context's
// segment of an episode is this view).
EpisodeView episode_view(const StoredEpisode& episode, const EventIndex& events);
// The removed episode, none when no episode has that id.
Result<std::optional<StoredEpisode>> delete_episode(const std::filesystem::path& data_dir, std::string_view episode_id);
// Deletes an episode with its captures: the events its view lists (with
// their pictures, and the learning files kept under the episode's id), then
// the episode itself, all under the episode store's lock. An unknown id
// changes nothing and succeeds. When the events are gone but the episode
// cannot be removed, the episode stays.
Status delete_episode_with_events(const std::filesystem::path& data_dir, std::string_view episode_id);
// The episodes of older data for the captures not in `known_event_ids`:
// one per learning summary whose episode is not among `stored_ids`, then
// the segments of the captures left.
Result<std::vector<StoredEpisode>> build_legacy_episodes(const std::filesystem::path& data_dir,
                                                         std::set<std::string> known_event_ids,
                                                         const std::set<std::string>& stored_ids);

// The events of a view's JSON, each in its day-log form; compact text.
std::string episode_view_json(const EpisodeView& view);
// The "snapshot" form of "veziz-avovaz-episode-updated".
std::string episode_snapshot_update_json(const EpisodeView& view);
// The learning event objects, one per event, in list order (keys in
// ascending order, the trigger by its display name).
nlohmann::json learning_event_values(const std::vector<VezizAvovazEvent>& events);

}  // namespace dovize::veziz_avovaz
