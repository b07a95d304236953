// The episode logs as the store's readers keep them: each day log as read,
// through the kept day logs (kept_day_logs.hpp) with the episode as the kind
// of line (its time the end, no size), and the index of the episode folder.
// Every read holds the store's lock (episode_store_read_lock); a read given
// a budget (core/read_budget.hpp) answers only from what is at hand or
// refuses, and none (null) is an unlimited read.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "core/read_budget.hpp"
#include "core/result.hpp"
#include "veziz_avovaz/day_log_index.hpp"
#include "veziz_avovaz/episodes/stored_episode.hpp"

namespace dovize::veziz_avovaz {

// <data>/memory/.veziz-avovaz/episodes
std::filesystem::path episodes_dir(const std::filesystem::path& data_dir);

// The lock every writer of the episode folder holds (recursive: a writer may
// call another).
std::unique_lock<std::recursive_mutex> episode_store_lock();
// The same lock for a reader: only tried by a read given a budget
// (core/read_budget.hpp), which a lock not taken refuses.
std::unique_lock<std::recursive_mutex> episode_store_read_lock(ReadBudget* budget);

// Every episode as the day logs hold them, log by log in listing order: the
// kept logs are shared, never copied.
using EpisodeParts = std::vector<std::shared_ptr<const std::vector<StoredEpisode>>>;
Result<EpisodeParts> load_episode_log_parts(const std::filesystem::path& data_dir, ReadBudget* budget);
// The `limit` (0: all) episodes with the latest ends, in the order a stable
// sort of every log's episodes (listing, then line order) by end, latest
// first, gives them. A log the index describes has only the chosen lines
// read, and one whose latest end cannot be among them is passed over.
Result<std::vector<StoredEpisode>> latest_stored_episodes(const std::filesystem::path& data_dir, size_t limit,
                                                          ReadBudget* budget);
// The first episode with that id (listing, then line order), none when no
// log holds one; a log the index describes has only that line read.
Result<std::optional<StoredEpisode>> first_stored_episode(const std::filesystem::path& data_dir, std::string_view id,
                                                          ReadBudget* budget);
// Brings the index of the episode logs (day_log_index.hpp) up to date; a
// start runs it on a thread of its own, and the run's end once more (the
// episodes its lists built from older captures are indexed then).
Status refresh_episode_index(const std::filesystem::path& data_dir,
                             UnsettledLogs unsettled = UnsettledLogs::left_for_later);
// Forgets every episode log kept and the index opened, as a new launch
// starts.
void forget_kept_episode_logs();

}  // namespace dovize::veziz_avovaz
