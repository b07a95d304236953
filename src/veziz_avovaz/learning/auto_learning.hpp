// Automatic learning: a tracker of the one open activity segment, fed by
// every stored capture, closed on an activity boundary, 10 s after the user
// left the capture targets or 90 s after its last capture; closed segments
// wait in a queue of at most 256; one worker learns them one at a time.
//
// The state has one lock, held only for each brief update, never across file
// access or a learning run. One instance serves the process
// (`auto_learning()`); tests make their own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_config.hpp"
#include "core/clock.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "veziz_avovaz/event_log.hpp"
#include "veziz_avovaz/learning/detail.hpp"
#include "veziz_avovaz/learning/records.hpp"

namespace dovize::veziz_avovaz {

struct PendingSegment {
  std::string activity_key;
  std::string id;
  std::vector<std::string> event_ids;
  int64_t start_ms = 0;
  int64_t last_event_ms = 0;
  bool operator==(const PendingSegment&) const = default;
};

struct QueuedSegment {
  PendingSegment segment;
  std::string reason;  // "closure", "app_leave_timeout", "quiet_timeout"
  bool operator==(const QueuedSegment&) const = default;
};

inline constexpr size_t kAutoLearningQueueLimit = 256;
inline constexpr std::chrono::seconds kSegmentTimerPeriod{10};

// What the worker reaches outside the tracker.
struct AutoLearningServices {
  // A copy of the live settings; none when the application state is gone.
  std::function<std::optional<config::AppConfig>()> settings;
  std::function<Result<std::filesystem::path>()> data_dir;
  // The learning run over one segment, not as a retry.
  std::function<Task<Result<VezizAvovazLearningDetail>>(LearningSegment)> learn;
  std::function<void(std::string_view event, std::string payload_json)> emit;
  // Starts the worker task; by default on the learning runtime.
  std::function<void(Task<void>)> spawn;
  const Clock* clock = &SystemClock::instance();
};

class AutoLearning {
 public:
  void set_services(AutoLearningServices services);

  // Tracks a stored capture; the pushes of a segment it closed.
  void on_capture(const VezizAvovazEvent& event);
  // The open segment with its reason when a timeout has run out.
  std::optional<QueuedSegment> segment_tick(int64_t now_ms);
  // Queues the segment (dropped when its id is queued or learning) and makes
  // sure a worker runs.
  void push_segment(QueuedSegment segment);
  void release_segment(const std::string& id);
  void reset();
  void mark_left(int64_t now_ms);
  void mark_returned();

  // The worker: takes the queue's segments one by one until it is empty.
  Task<void> worker();
  // Ends the worker the learning runtime runs: aborts it and waits for it.
  // No worker starts after it until the services are set again (by the
  // next run); queued segments stay queued.
  void stop_worker();

  // For tests and logs.
  std::optional<PendingSegment> current() const;
  std::vector<QueuedSegment> queued() const;
  std::set<std::string> in_flight() const;
  bool app_left() const;
  bool worker_running() const { return worker_running_.load(); }

 private:
  std::optional<QueuedSegment> take_next();
  // The checks and episode steps before a segment is learned; its data
  // folder when it is to be learned.
  std::optional<std::filesystem::path> prepare(const AutoLearningServices* services, const QueuedSegment& next);
  Task<void> learn_one(QueuedSegment next);
  void emit_snapshot(const std::filesystem::path& data_dir, const std::string& id);

  mutable std::mutex mutex_;
  bool app_left_ = false;
  int64_t left_at_ms_ = 0;
  std::deque<QueuedSegment> queue_;
  std::optional<PendingSegment> current_;
  std::set<std::string> in_flight_;
  std::atomic<bool> worker_running_{false};
  // Held while a worker is started or stopped.
  std::mutex worker_mutex_;
  TaskHandle<void> worker_task_;
  bool worker_stopped_ = false;
  std::mutex services_mutex_;
  std::shared_ptr<const AutoLearningServices> services_;
};

AutoLearning& auto_learning();
// The runtime of learning tasks (the worker, the segment timer).
Runtime& learning_tasks();

// The process-wide tracker's entries, as the capture side calls them.
void auto_learning_on_capture(const VezizAvovazEvent& event);
void auto_learning_mark_left(int64_t now_ms);
void auto_learning_mark_returned();
void auto_learning_reset();

// The stored run's status of a segment; none without a readable record.
std::optional<std::string> stored_run_status(const std::filesystem::path& data_dir, std::string_view segment_id);
// Observation is on: the activity-capture switch on and the page not hidden.
bool veziz_avovaz_observation_active(const config::AppConfig& settings);

// The timer: every period, the open segment checked against the wall clock
// and pushed when it timed out. `sleep` waits one period (tests pass one that
// moves a test clock). Runs until aborted.
Task<void> segment_timer_loop(AutoLearning& tracker, const Clock& clock,
                              std::function<Task<void>(std::chrono::milliseconds)> sleep);
// Starts the process's timer on the learning runtime; it runs until the
// handle is aborted.
TaskHandle<void> start_segment_timer();

}  // namespace dovize::veziz_avovaz
