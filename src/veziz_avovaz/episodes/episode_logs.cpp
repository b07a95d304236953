/*
 * Serves reads of the episode folder from one set of kept day logs that the whole process shares
 * under one recursive mutex. A read takes the lock, refuses if it did not get it, and then runs
 * its steps inside retrying. EpisodeLines tells the kept logs how to parse an episode line and
 * which facts to rank it by.
 */
#include "veziz_avovaz/episodes/episode_logs.hpp"

#include <string>

#include "core/json/record.hpp"
#include "veziz_avovaz/activity_folder.hpp"
#include "veziz_avovaz/kept_day_logs.hpp"

namespace dovize::veziz_avovaz {
namespace fs = std::filesystem;
namespace {

// An episode line of a day log, for the kept day logs.
struct EpisodeLines {
  using Record = StoredEpisode;
  static constexpr std::string_view kIndexKind = "episodes.day-logs.index";
  static constexpr bool kCountsDays = false;
  // The form of the index: that of its index of a sample episode's log.
  static std::string sample_log() {
    // The values are fixed, so this text changes only when the way an episode is written changes.
    StoredEpisode sample;
    sample.id = "sample";
    sample.start_ms = 1;
    sample.end_ms = 2;
    return json::to_text(sample) + "\n";
  }
  static Result<StoredEpisode> parse(std::string_view line) { return json::from_text<StoredEpisode>(line); }
  // The end is the line's time, so an episode from 10 to 90 ranks before one from 50 to 60.
  static LineFacts facts(const StoredEpisode& e) { return {e.id, e.end_ms, 0, 0, 0, false}; }
  static bool line_is_answer(const StoredEpisode&, std::string_view) { return false; }
};
using EpisodeLogs = KeptDayLogs<EpisodeLines>;

// The logs kept; under the store's lock.
EpisodeLogs& kept_episode_logs() {
  // One instance serves every data_dir, since the folder is passed with each call.
  static EpisodeLogs logs;
  return logs;
}

// Reads nest too: load_episode_parts holds the lock while load_episode_log_parts takes it again.
std::recursive_mutex& episode_store_mutex() {
  static std::recursive_mutex mu;
  return mu;
}

}  // namespace

fs::path episodes_dir(const fs::path& data_dir) { return veziz_avovaz_dir(data_dir) / "episodes"; }

std::unique_lock<std::recursive_mutex> episode_store_lock() { return std::unique_lock(episode_store_mutex()); }

std::unique_lock<std::recursive_mutex> episode_store_read_lock(ReadBudget* budget) {
  return lock_unless_busy(episode_store_mutex(), budget);
}

Result<EpisodeParts> load_episode_log_parts(const fs::path& data_dir, ReadBudget* budget) {
  const auto guard = episode_store_read_lock(budget);
  if (!guard) return err(std::string(ReadBudget::kRefusal));
  return EpisodeLogs::retrying([&]() -> Result<EpisodeParts> {
    EpisodeLogs& kept = kept_episode_logs();
    DOVIZE_TRY_ASSIGN(auto logs, kept.all(episodes_dir(data_dir), LogLines::read, budget));
    // Built inside the lambda, so a repeated run starts from an empty list.
    EpisodeParts out;
    out.reserve(logs.size());
    for (auto* log : logs) {
      DOVIZE_TRY_ASSIGN(auto part, kept.every_record(*log, budget));
      out.push_back(std::move(part));
    }
    return out;
  });
}

Result<std::vector<StoredEpisode>> latest_stored_episodes(const fs::path& data_dir, size_t limit, ReadBudget* budget) {
  const auto guard = episode_store_read_lock(budget);
  if (!guard) return err(std::string(ReadBudget::kRefusal));
  return EpisodeLogs::retrying([&]() -> Result<std::vector<StoredEpisode>> {
    EpisodeLogs& kept = kept_episode_logs();
    // Episode logs are named by the start day: the name bounds no end.
    DOVIZE_TRY_ASSIGN(auto ranked, kept.newest(episodes_dir(data_dir), limit, nullptr, budget));
    // The ranking gives only a log and a line number; the records must be filled in before they
    // are dereferenced below.
    DOVIZE_TRY(kept.realise(ranked, LineParts::records, budget));
    std::vector<StoredEpisode> out;
    out.reserve(ranked.size());
    for (const auto& r : ranked) out.push_back(*r.log->records[r.line]);
    return out;
  });
}

Result<std::optional<StoredEpisode>> first_stored_episode(const fs::path& data_dir, std::string_view id,
                                                          ReadBudget* budget) {
  const auto guard = episode_store_read_lock(budget);
  if (!guard) return err(std::string(ReadBudget::kRefusal));
  return EpisodeLogs::retrying([&] { return kept_episode_logs().first_with_id(episodes_dir(data_dir), id, budget); });
}

// Works from the folder: neither the lock nor the kept logs are taken here, unlike in the reads
// above.
Status refresh_episode_index(const fs::path& data_dir, UnsettledLogs unsettled) {
  return EpisodeLogs::refresh_index(episodes_dir(data_dir), unsettled);
}

void forget_kept_episode_logs() {
  // Waits for the lock, so a read on another thread does not lose its logs midway.
  auto guard = episode_store_lock();
  kept_episode_logs().forget();
}

}  // namespace dovize::veziz_avovaz
