// Episodes: stretches of activity in one application or conversation, built
// from the stored captures. One JSON line per episode in a log per local
// start day, `memory/.veziz-avovaz/episodes/<day>.jsonl`, and the open
// episode mirrored in "current.json".
//
// Every operation that changes the episode folder holds one process-wide lock
// (`episode_store_lock`, episode_logs.hpp) for its whole read-modify-write,
// so concurrent writers never lose an update; files are replaced through the
// atomic writer, so a torn write never leaves a log that fails to parse.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.hpp"
#include "core/read_budget.hpp"
#include "core/result.hpp"
#include "veziz_avovaz/episodes/episode_logs.hpp"
#include "veziz_avovaz/episodes/stored_episode.hpp"
#include "veziz_avovaz/event_log.hpp"

namespace dovize::veziz_avovaz {

struct ClosedEpisode {
  std::string id;
  std::string status;
  std::optional<std::string> closed_reason;
  int64_t end_ms = 0;
  bool operator==(const ClosedEpisode&) const = default;
};

struct RecordedEpisodeEvent {
  VezizAvovazEvent event;
  StoredEpisode episode;
  std::optional<ClosedEpisode> closed_episode;
};

// Adds a stored capture to the open episode, closing it first ("boundary")
// when the activity changed or paused.
Result<RecordedEpisodeEvent> record_episode_event(const std::filesystem::path& data_dir, const VezizAvovazEvent& event);
// Sets `closed_reason` (and "closed" when the episode is open); an unknown id
// changes nothing.
Status close_episode(const std::filesystem::path& data_dir, std::string_view episode_id, std::string_view reason);
// Sets `status`, and `run_id` / `summary_uri` when given.
Status set_episode_learning_state(const std::filesystem::path& data_dir, std::string_view episode_id,
                                  std::string_view status, const std::optional<std::string>& run_id,
                                  const std::optional<std::string>& summary_uri);

// ---- store primitives ----------------------------------------------------------------
// The reads through the kept logs are in episode_logs.hpp.
Result<std::vector<StoredEpisode>> load_episode_logs(const std::filesystem::path& data_dir);
Result<std::vector<StoredEpisode>> read_episode_log_file(const std::filesystem::path& path);
Status upsert_episode(const std::filesystem::path& data_dir, const StoredEpisode& episode);
Status write_current_episode(const std::filesystem::path& data_dir, const StoredEpisode& episode);
Status clear_current_episode(const std::filesystem::path& data_dir);
Status sync_current_episode(const std::filesystem::path& data_dir, const std::vector<StoredEpisode>& episodes);
// Replaces the day logs by the given full list, then syncs current.json:
// only the days whose episodes change are written, each whole and flushed
// before it takes its log's place, and a log the list no longer needs goes
// only once every replacement is in place. A failure or a crash at any step
// leaves every episode in a log, the old one or the new. A log that held
// lines that are no episode is kept aside (its name and ".broken-" and the
// time) before it is replaced or removed. A `stop` asked for while the new
// logs are written ends it with kChangeStopped, what is written kept for the
// next rewrite (see stage).
Status rewrite_episode_logs(const std::filesystem::path& data_dir, const std::vector<StoredEpisode>& episodes,
                            const CancelToken* stop = nullptr);

// rewrite_episode_logs in two steps, for a caller with other work between
// them: stage writes each changed day's new log beside the store (nothing a
// reader takes for a day log), commit puts them in place, removes the logs no
// longer needed and syncs current.json. A change neither committed nor
// discarded is discarded when it ends; the caller holds episode_store_lock
// from stage to commit. A `stop` asked for while stage writes ends it with
// kChangeStopped and leaves what it staged in place: a later stage takes a
// day's staged log as it is where it would write the same bytes (so a
// change cut short by an exit goes on from there), and removes any other.
class EpisodeLogsChange {
 public:
  static Result<EpisodeLogsChange> stage(const std::filesystem::path& data_dir,
                                         const std::vector<StoredEpisode>& episodes, const CancelToken* stop = nullptr);
  Status commit();
  void discard();

  EpisodeLogsChange(EpisodeLogsChange&&) = default;
  EpisodeLogsChange& operator=(EpisodeLogsChange&&) = delete;
  ~EpisodeLogsChange();

 private:
  EpisodeLogsChange() = default;
  struct Staged {
    std::filesystem::path staged, target;
  };
  std::filesystem::path data_dir_;
  std::vector<StoredEpisode> episodes_;
  std::vector<Staged> staged_;
  std::vector<std::filesystem::path> obsolete_;
};
// The end of a staged day log's name (".<day>.jsonl" before it).
inline constexpr std::string_view kStagedSuffix = ".staged";
// The failure of a change stopped before it was staged whole.
inline constexpr std::string_view kChangeStopped = "the change of the episode logs was stopped";
std::string local_day_of_ms(int64_t ms);

// The "event" form of "veziz-avovaz-episode-updated", compact JSON text.
std::string episode_event_update_json(const RecordedEpisodeEvent& recorded);

}  // namespace dovize::veziz_avovaz
