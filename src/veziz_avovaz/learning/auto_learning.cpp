#include "veziz_avovaz/learning/auto_learning.hpp"

#include "config/memory_learning.hpp"
#include "core/log.hpp"
#include "veziz_avovaz/episodes/episode_queries.hpp"
#include "veziz_avovaz/episodes/episode_store.hpp"
#include "veziz_avovaz/keys.hpp"
#include "veziz_avovaz/learning/store.hpp"

namespace dovize::veziz_avovaz {
namespace fs = std::filesystem;
namespace {

constexpr int64_t kBoundaryGapMs = 180000;
constexpr int64_t kFocusGapMs = 30000;
constexpr int64_t kLeaveTimeoutMs = 9999;
constexpr int64_t kQuietTimeoutMs = 89999;

int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? INT64_MAX : INT64_MIN;
}

}  // namespace

void AutoLearning::set_services(AutoLearningServices services) {
  {
    std::lock_guard lock(services_mutex_);
    services_ = std::make_shared<const AutoLearningServices>(std::move(services));
  }
  std::lock_guard lock(worker_mutex_);
  worker_stopped_ = false;
}

void AutoLearning::on_capture(const VezizAvovazEvent& event) {
  std::optional<PendingSegment> closed;
  {
    std::lock_guard lock(mutex_);
    const std::string key = activity_key_of_event(event);
    const int64_t ts = event.timestamp_ms;
    bool fresh = !current_ || key != current_->activity_key;
    if (!fresh) {
      const int64_t gap = saturating_sub(ts, current_->last_event_ms);
      fresh = gap > kBoundaryGapMs || (event.trigger == VezizAvovazTrigger::window_focus && gap >= kFocusGapMs);
    }
    if (!fresh) {
      current_->event_ids.push_back(event.id);
      current_->last_event_ms = ts;
      return;
    }
    closed = std::move(current_);
    current_ = PendingSegment{key, key + ":" + std::to_string(ts), {event.id}, ts, ts};
    if (closed && in_flight_.count(closed->id)) closed.reset();
  }
  if (closed) push_segment(QueuedSegment{std::move(*closed), "closure"});
}

std::optional<QueuedSegment> AutoLearning::segment_tick(int64_t now_ms) {
  std::lock_guard lock(mutex_);
  if (!current_) return std::nullopt;
  const bool learning = in_flight_.count(current_->id) > 0;
  if (app_left_ && saturating_sub(now_ms, left_at_ms_) > kLeaveTimeoutMs && !learning) {
    app_left_ = false;
    QueuedSegment out{std::move(*current_), "app_leave_timeout"};
    current_.reset();
    return out;
  }
  if (saturating_sub(now_ms, current_->last_event_ms) > kQuietTimeoutMs && !learning) {
    QueuedSegment out{std::move(*current_), "quiet_timeout"};
    current_.reset();
    return out;
  }
  return std::nullopt;
}

void AutoLearning::push_segment(QueuedSegment segment) {
  {
    std::lock_guard lock(mutex_);
    if (!in_flight_.insert(segment.segment.id).second) return;
    while (queue_.size() >= kAutoLearningQueueLimit) {
      const std::string dropped = queue_.front().segment.id;
      queue_.pop_front();
      in_flight_.erase(dropped);
      log::warn("[VezizAvovaz][AutoLearning] dropped pending segment {} because queue exceeded {}", dropped,
                kAutoLearningQueueLimit);
    }
    queue_.push_back(std::move(segment));
  }
  std::lock_guard start(worker_mutex_);
  if (worker_stopped_) return;
  bool expected = false;
  if (!worker_running_.compare_exchange_strong(expected, true)) return;
  std::shared_ptr<const AutoLearningServices> services;
  {
    std::lock_guard lock(services_mutex_);
    services = services_;
  }
  if (services && services->spawn)
    services->spawn(worker());
  else
    worker_task_ = learning_tasks().spawn(worker());
}

void AutoLearning::stop_worker() {
  TaskHandle<void> task;
  {
    std::lock_guard lock(worker_mutex_);
    worker_stopped_ = true;
    task = std::move(worker_task_);
  }
  task.abort();
  task.wait(std::chrono::steady_clock::duration::max());
  // An aborted worker never saw the queue empty.
  worker_running_.store(false);
}

std::optional<QueuedSegment> AutoLearning::take_next() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) {
    worker_running_.store(false);
    return std::nullopt;
  }
  QueuedSegment out = std::move(queue_.front());
  queue_.pop_front();
  return out;
}

void AutoLearning::release_segment(const std::string& id) {
  std::lock_guard lock(mutex_);
  in_flight_.erase(id);
}

void AutoLearning::reset() {
  std::lock_guard lock(mutex_);
  current_.reset();
  in_flight_.clear();
  queue_.clear();
  app_left_ = false;
}

void AutoLearning::mark_left(int64_t now_ms) {
  std::lock_guard lock(mutex_);
  if (app_left_ || !current_) return;
  app_left_ = true;
  left_at_ms_ = now_ms;
}

void AutoLearning::mark_returned() {
  std::lock_guard lock(mutex_);
  app_left_ = false;
}

std::optional<PendingSegment> AutoLearning::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

std::vector<QueuedSegment> AutoLearning::queued() const {
  std::lock_guard lock(mutex_);
  return {queue_.begin(), queue_.end()};
}

std::set<std::string> AutoLearning::in_flight() const {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

bool AutoLearning::app_left() const {
  std::lock_guard lock(mutex_);
  return app_left_;
}

void AutoLearning::emit_snapshot(const fs::path& data_dir, const std::string& id) {
  std::shared_ptr<const AutoLearningServices> services;
  {
    std::lock_guard lock(services_mutex_);
    services = services_;
  }
  if (!services || !services->emit) return;
  auto found = find_recall_episode(data_dir, id, kUnlimitedRead);
  if (found && *found) services->emit("veziz-avovaz-episode-updated", episode_snapshot_update_json(**found));
}

std::optional<fs::path> AutoLearning::prepare(const AutoLearningServices* s, const QueuedSegment& next) {
  const std::string& id = next.segment.id;
  std::optional<config::AppConfig> settings = s && s->settings ? s->settings() : std::nullopt;
  if (!settings) {
    log::warn("[VezizAvovaz][AutoLearning] segment {} skipped: AppState unavailable", id);
    return std::nullopt;
  }
  if (!veziz_avovaz_observation_active(*settings)) {
    log::debug("[VezizAvovaz][AutoLearning] segment {} skipped: veziz_avovaz disabled", id);
    return std::nullopt;
  }
  auto dir = s->data_dir ? s->data_dir() : Result<fs::path>(Error{"no data folder"});
  if (!dir) {
    log::warn("[VezizAvovaz][AutoLearning] segment {} skipped: cannot resolve config dir: {}", id, dir.error());
    return std::nullopt;
  }
  if (auto status = stored_run_status(*dir, id)) {
    (void)set_episode_learning_state(*dir, id, *status, std::nullopt, std::nullopt);
    emit_snapshot(*dir, id);
    log::debug("[VezizAvovaz][AutoLearning] segment {} skipped: existing run status={}", id, *status);
    return std::nullopt;
  }
  if (auto closed = close_episode(*dir, id, next.reason); !closed) {
    log::warn("[VezizAvovaz][AutoLearning] segment {} close episode failed: {}", id, closed.error());
    return std::nullopt;
  }
  (void)set_episode_learning_state(*dir, id, "learning", std::nullopt, std::nullopt);
  emit_snapshot(*dir, id);
  return *dir;
}

Task<void> AutoLearning::learn_one(QueuedSegment next) {
  std::shared_ptr<const AutoLearningServices> s;
  {
    std::lock_guard lock(services_mutex_);
    s = services_;
  }
  const std::string id = next.segment.id;
  const std::string reason = next.reason;
  const std::optional<fs::path> dir = prepare(s.get(), next);
  if (dir) {
    const Clock& clock = *s->clock;
    const auto started = clock.now();
    Result<VezizAvovazLearningDetail> detail = Error{"no learning run"};
    LearningSegment segment{id, next.segment.event_ids, next.segment.start_ms, next.segment.last_event_ms};
    if (s->learn) detail = co_await s->learn(std::move(segment));
    if (!detail) {
      (void)set_episode_learning_state(*dir, id, "failed", std::nullopt, std::nullopt);
      emit_snapshot(*dir, id);
      log::warn("[VezizAvovaz][AutoLearning] segment {} failed ({}): {}", id, reason, detail.error());
    } else {
      (void)set_episode_learning_state(*dir, id, detail->status, detail->run_id, detail->summary_uri);
      emit_snapshot(*dir, id);
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started).count();
      log::info("[VezizAvovaz][AutoLearning] segment {} learned ({}) status={} duration={}ms", id, reason,
                detail->status, ms);
    }
  }
  release_segment(id);
}

Task<void> AutoLearning::worker() {
  for (;;) {
    std::optional<QueuedSegment> next = take_next();
    if (!next) co_return;
    co_await learn_one(std::move(*next));
  }
}

AutoLearning& auto_learning() {
  static AutoLearning tracker;
  return tracker;
}

Runtime& learning_tasks() {
  static Runtime rt(2);
  return rt;
}

void auto_learning_on_capture(const VezizAvovazEvent& event) { auto_learning().on_capture(event); }
void auto_learning_mark_left(int64_t now_ms) { auto_learning().mark_left(now_ms); }
void auto_learning_mark_returned() { auto_learning().mark_returned(); }
void auto_learning_reset() { auto_learning().reset(); }

std::optional<std::string> stored_run_status(const fs::path& data_dir, std::string_view segment_id) {
  auto run = load_learning_run(data_dir, learning_file_id(segment_id));
  if (!run || !*run) return std::nullopt;
  return (*run)->status;
}

bool veziz_avovaz_observation_active(const config::AppConfig& settings) {
  return config::is_capture_active(settings.ai && settings.ai->memory_learning ? &*settings.ai->memory_learning
                                                                               : nullptr);
}

Task<void> segment_timer_loop(AutoLearning& tracker, const Clock& clock,
                              std::function<Task<void>(std::chrono::milliseconds)> sleep) {
  while (true) {
    co_await sleep(std::chrono::duration_cast<std::chrono::milliseconds>(kSegmentTimerPeriod));
    if (auto closed = tracker.segment_tick(clock.unix_millis())) tracker.push_segment(std::move(*closed));
  }
}

TaskHandle<void> start_segment_timer() {
  return learning_tasks().spawn(
      segment_timer_loop(auto_learning(), SystemClock::instance(),
                         [](std::chrono::milliseconds d) -> Task<void> { co_await sleep_for(d); }));
}

}  // namespace dovize::veziz_avovaz
