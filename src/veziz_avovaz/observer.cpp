#include "veziz_avovaz/observer.hpp"

#include <deque>
#include <mutex>

#include "core/log.hpp"
#include "veziz_avovaz/keys.hpp"
#include "veziz_avovaz/targets.hpp"

namespace dovize::veziz_avovaz {

namespace {

constexpr auto kMinSpacing = std::chrono::milliseconds(700);
constexpr auto kTypingPause = std::chrono::milliseconds(700);
constexpr auto kScrollStop = std::chrono::milliseconds(350);
constexpr auto kClickSettle = std::chrono::milliseconds(200);
constexpr auto kForgetAfter = std::chrono::seconds(3);
constexpr auto kRequestDelay = std::chrono::milliseconds(700);

struct ActivityBuffer {
  std::mutex mu;
  std::deque<uint8_t> codes;
};
struct RequestQueue {
  std::mutex mu;
  std::deque<CaptureRequest> requests;
};

// Both live for the whole process, before the observer's first tick.
ActivityBuffer& activity_buffer() {
  static ActivityBuffer b;
  return b;
}
RequestQueue& request_queue() {
  static RequestQueue q;
  return q;
}

bool reached(std::optional<Instant> since, Instant now, std::chrono::nanoseconds delay) {
  return since && now - *since >= delay;
}

bool is_paste_trigger(VezizAvovazTrigger t) {
  return t == VezizAvovazTrigger::voice_input_paste || t == VezizAvovazTrigger::voice_assistant_paste;
}

}  // namespace

CaptureSettings capture_settings_from(const config::MemoryLearningSettings* section) {
  CaptureSettings s;
  s.enabled_apps = section && section->enabled_apps ? *section->enabled_apps : std::vector<std::string>{"wechat"};
  if (section && section->custom_apps) s.custom_apps = *section->custom_apps;
  s.enabled = config::is_capture_active(section);
  return s;
}

// ------------------------------------------------------- process-wide buffers

void record_input_activity(uint8_t code) {
  auto& b = activity_buffer();
  std::unique_lock lock(b.mu, std::try_to_lock);
  if (!lock) return;  // a hook thread never waits for the observer
  if (b.codes.size() >= kMaxActivityCodes) b.codes.pop_front();
  b.codes.push_back(code);
}

std::vector<uint8_t> drain_input_activity() {
  auto& b = activity_buffer();
  std::unique_lock lock(b.mu, std::try_to_lock);
  if (!lock) return {};
  std::vector<uint8_t> out(b.codes.begin(), b.codes.end());
  b.codes.clear();
  return out;
}

void enqueue_capture_request(VezizAvovazTrigger trigger, std::optional<FocusInfo> focus,
                             const DataDirResolver& data_dir, const Clock& clock) {
  if (trigger == VezizAvovazTrigger::visual_change || trigger == VezizAvovazTrigger::idle) {
    log::warn("[VezizAvovaz] ignored legacy fallback capture trigger: {}", log_form(trigger));
    return;
  }
  auto& q = request_queue();
  {
    std::unique_lock lock(q.mu, std::try_to_lock);
    if (lock) {
      while (q.requests.size() >= kMaxCaptureRequests) q.requests.pop_front();
      q.requests.push_back(CaptureRequest{std::move(focus), trigger});
      return;
    }
  }
  log::warn("[VezizAvovaz] skipped capture request enqueue: {}", "queue_busy");
  if (!data_dir) return;
  if (auto dir = data_dir()) {
    std::vector<VezizAvovazSkipStatEntry> entry{{trigger, std::string(wire_name(CaptureSkipReason::queue_busy)), 1}};
    (void)write_skip_stats(*dir, clock.unix_millis(), entry);
  }
}

std::vector<CaptureRequest> drain_capture_requests() {
  auto& q = request_queue();
  std::unique_lock lock(q.mu, std::try_to_lock);
  if (!lock) return {};
  std::vector<CaptureRequest> out(std::make_move_iterator(q.requests.begin()),
                                  std::make_move_iterator(q.requests.end()));
  q.requests.clear();
  return out;
}

void reset_capture_buffers() {
  {
    std::lock_guard lock(activity_buffer().mu);
    activity_buffer().codes.clear();
  }
  std::lock_guard lock(request_queue().mu);
  request_queue().requests.clear();
}

// ------------------------------------------------------------ classification

std::optional<VezizAvovazTrigger> classify_trigger(ClassifierState& s, Instant now, const std::string& focus_key) {
  if (s.last_focus_key != focus_key) {
    s.last_focus_key = focus_key;
    return VezizAvovazTrigger::window_focus;
  }
  if (s.last_capture_at && now - *s.last_capture_at < kMinSpacing) return std::nullopt;
  if (s.click_pending && reached(s.click_at, now, kClickSettle)) {
    s.click_pending = false;
    return VezizAvovazTrigger::click;
  }
  if (s.typing_pending && reached(s.typing_at, now, kTypingPause)) {
    s.typing_pending = false;
    return VezizAvovazTrigger::typing_pause;
  }
  if (s.scroll_pending && reached(s.scroll_at, now, kScrollStop)) {
    s.scroll_pending = false;
    return VezizAvovazTrigger::scroll_stop;
  }
  return std::nullopt;
}

// ------------------------------------------------------------------ observer

CaptureObserver::CaptureObserver(std::shared_ptr<ObserverHost> host, const Clock& clock)
    : host_(std::move(host)), clock_(clock) {}

void CaptureObserver::record_skip(VezizAvovazTrigger trigger, CaptureSkipReason reason) {
  flush_skip_stats(skips_, trigger, reason, host_->data_dir(), clock_);
}

Task<void> CaptureObserver::run_capture(FocusInfo focus, VezizAvovazTrigger trigger) {
  std::optional<double> min_diff = min_frame_difference(trigger);
  CaptureOutcome outcome = co_await host_->capture(std::move(focus), trigger, min_diff, step_);
  if (outcome.skipped) record_skip(outcome.trigger, *outcome.skipped);
}

void CaptureObserver::focus_outside_target(const CaptureSettings& settings, Instant now) {
  // Dictating into a watched window while another one (the overlay, say)
  // is in front keeps everything as it is.
  if (auto dictating = host_->dictating_focus();
      dictating && is_capture_target(*dictating, settings.enabled_apps, settings.custom_apps)) {
    host_->clear_target_left();
    classifier_.left_target_since.reset();
    return;
  }
  host_->mark_target_left(clock_.unix_millis());
  if (!classifier_.left_target_since) {
    classifier_.left_target_since = now;
  } else if (now - *classifier_.left_target_since >= kForgetAfter) {
    classifier_.last_focus_key.reset();
    classifier_.typing_pending = classifier_.scroll_pending = classifier_.click_pending = false;
  }
}

Task<void> CaptureObserver::tick() {
  std::vector<CaptureRequest> requests = drain_capture_requests();
  std::optional<CaptureSettings> settings = host_->read_capture_settings();
  if (!settings) co_return;

  if (!settings->enabled) {
    for (const auto& r : requests) record_skip(r.trigger, CaptureSkipReason::disabled);
    (void)drain_input_activity();
    step_.comparers.clear();
    classifier_.last_focus_key.reset();
    classifier_.left_target_since.reset();
    classifier_.typing_pending = classifier_.scroll_pending = classifier_.click_pending = false;
    co_return;
  }

  // Every code of a tick carries the tick's time.
  const Instant now = clock_.now();
  for (uint8_t code : drain_input_activity()) {
    if (code == kActivityTyping) {
      classifier_.typing_at = now;
      classifier_.typing_pending = true;
    } else if (code == kActivityScroll) {
      classifier_.scroll_at = now;
      classifier_.scroll_pending = true;
    } else if (code != 1) {
      classifier_.click_at = now;
      classifier_.click_pending = true;
    }
  }

  for (auto& r : requests) {
    std::optional<FocusInfo> focus = std::move(r.focus);
    if (!focus && !is_paste_trigger(r.trigger)) focus = host_->foreground_focus();
    if (!focus)
      record_skip(r.trigger, CaptureSkipReason::focus_unavailable);
    else if (!is_capture_target(*focus, settings->enabled_apps, settings->custom_apps))
      record_skip(r.trigger, CaptureSkipReason::non_target_app);
    else
      co_await run_capture(std::move(*focus), r.trigger);
    classifier_.last_capture_at = now;
  }

  std::optional<FocusInfo> focus = host_->foreground_focus();
  if (!focus || !is_capture_target(*focus, settings->enabled_apps, settings->custom_apps)) {
    focus_outside_target(*settings, now);
    co_return;
  }
  host_->clear_target_left();
  classifier_.left_target_since.reset();
  const std::string key = chat_app_conversation_key(*focus);
  std::optional<VezizAvovazTrigger> trigger = classify_trigger(classifier_, now, key);
  if (!trigger) co_return;
  co_await run_capture(std::move(*focus), *trigger);
  classifier_.last_capture_at = now;
}

Task<void> CaptureObserver::run() {
  for (;;) {
    co_await sleep_for(kTick);
    co_await tick();
  }
}

CaptureService::CaptureService(std::shared_ptr<ObserverHost> host, const Clock& clock)
    : host_(std::move(host)), clock_(clock), rt_(std::make_unique<Runtime>(2)) {}

CaptureService::~CaptureService() { rt_->shutdown(std::chrono::seconds(2)); }

void CaptureService::stop() { rt_->shutdown(std::chrono::seconds(2)); }

void CaptureService::start() {
  if (started_) return;
  started_ = true;
  auto observer = std::make_shared<CaptureObserver>(host_, clock_);
  rt_->spawn([observer]() -> Task<void> { co_await observer->run(); });
  log::debug("[VezizAvovaz] capture observer started");
}

void CaptureService::request_capture(VezizAvovazTrigger trigger, std::optional<FocusInfo> focus) {
  rt_->spawn([host = host_, &clock = clock_, trigger, focus = std::move(focus)]() -> Task<void> {
    co_await sleep_for(kRequestDelay);
    enqueue_capture_request(trigger, focus, host->data_dir(), clock);
  });
}

void CaptureService::request_paste_capture(std::optional<FocusInfo> focus, std::string_view trigger) {
  if (trigger == "voice_input_paste")
    request_capture(VezizAvovazTrigger::voice_input_paste, std::move(focus));
  else if (trigger == "voice_assistant_paste")
    request_capture(VezizAvovazTrigger::voice_assistant_paste, std::move(focus));
}

void CaptureService::detect_enter_send() {
  // The hook thread only starts the task; the window is read on it.
  rt_->spawn([host = host_, &clock = clock_]() -> Task<void> {
    std::optional<FocusInfo> focus = host->foreground_focus();
    if (!focus) {
      log::warn("[VezizAvovaz] skipped Enter send detection: no focus info");
      co_return;
    }
    co_await sleep_for(kRequestDelay);
    enqueue_capture_request(VezizAvovazTrigger::enter_send, std::move(focus), host->data_dir(), clock);
  });
}

}  // namespace dovize::veziz_avovaz
