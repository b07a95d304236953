// Counts of capture attempts that stored nothing, by trigger and reason: a
// summary line in the debug log now and then, and per-day totals in
// `memory/.veziz-avovaz/skip-stats/<day>.json`.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "veziz_avovaz/vocabulary.hpp"

namespace dovize::veziz_avovaz {

struct VezizAvovazSkipStatEntry {
  VezizAvovazTrigger trigger = VezizAvovazTrigger::app_switch;
  std::string reason;
  uint64_t count = 0;
  bool operator==(const VezizAvovazSkipStatEntry&) const = default;
};
const json::Record<VezizAvovazSkipStatEntry>& describe_json(json::Tag<VezizAvovazSkipStatEntry>);

struct VezizAvovazSkipStats {
  std::string date;
  std::vector<VezizAvovazSkipStatEntry> entries;
};
const json::Record<VezizAvovazSkipStats>& describe_json(json::Tag<VezizAvovazSkipStats>);

// Owned by the observer task alone.
struct CaptureSkipCounters {
  using Key = std::pair<VezizAvovazTrigger, CaptureSkipReason>;
  std::map<Key, uint64_t> summary;
  std::map<Key, uint64_t> pending;
  uint64_t summary_count = 0;
  uint64_t pending_count = 0;
  std::optional<std::chrono::steady_clock::time_point> summary_logged_at;
  std::optional<std::chrono::steady_clock::time_point> pending_since;
};

// Where the data folder is; resolved at each flush.
using DataDirResolver = std::function<Result<std::filesystem::path>()>;

// Records one skip; logs the summary and flushes to the day file when due.
void flush_skip_stats(CaptureSkipCounters& counters, VezizAvovazTrigger trigger, CaptureSkipReason reason,
                      const DataDirResolver& data_dir, const Clock& clock = SystemClock::instance());
Status write_skip_stats(const std::filesystem::path& data_dir, int64_t timestamp_ms,
                        const std::vector<VezizAvovazSkipStatEntry>& entries);
Result<VezizAvovazSkipStats> read_skip_stats(const std::filesystem::path& data_dir, const std::string& day);
void requeue_skip_entries(CaptureSkipCounters& counters, const std::vector<VezizAvovazSkipStatEntry>& entries);

}  // namespace dovize::veziz_avovaz
