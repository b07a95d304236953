// When activity capture takes a picture: a task that wakes every 500 ms,
// reads the capture settings, drains the key and pointer activity the hooks
// report and the capture requests other parts queue, classifies what the
// user does in the watched window (switching to it, a click, a pause in
// typing, the end of scrolling) and hands each capture to the capture step.
//
// The hooks and the requesting tasks reach the observer through two
// process-wide buffers that never wait: a push or a drain that finds the
// buffer's lock taken does nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/memory_learning.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "platform/focus_info.hpp"
#include "veziz_avovaz/capture_step.hpp"
#include "veziz_avovaz/skip_stats.hpp"
#include "veziz_avovaz/vocabulary.hpp"

namespace dovize::veziz_avovaz {

// Codes the hooks push: 0 typing, 2 a button press, 3 a wheel turn.
inline constexpr uint8_t kActivityTyping = 0;
inline constexpr uint8_t kActivityClick = 2;
inline constexpr uint8_t kActivityScroll = 3;
inline constexpr size_t kMaxActivityCodes = 4096;
inline constexpr size_t kMaxCaptureRequests = 512;

struct CaptureRequest {
  std::optional<FocusInfo> focus;
  VezizAvovazTrigger trigger = VezizAvovazTrigger::manual;
};

// What the observer reads of the settings at each tick.
struct CaptureSettings {
  std::vector<std::string> enabled_apps;
  std::vector<config::MemoryLearningCustomApp> custom_apps;
  bool enabled = false;
};
// From the settings' learning section (none: the section is absent).
CaptureSettings capture_settings_from(const config::MemoryLearningSettings* section);

// ------------------------------------------------------- process-wide buffers

void record_input_activity(uint8_t code);
std::vector<uint8_t> drain_input_activity();
// Queues a request; the legacy fallback triggers are refused. When the queue
// is busy the request is lost and counted straight into the day's skip file.
void enqueue_capture_request(VezizAvovazTrigger trigger, std::optional<FocusInfo> focus,
                             const DataDirResolver& data_dir, const Clock& clock = SystemClock::instance());
std::vector<CaptureRequest> drain_capture_requests();
// Empties both buffers (tests).
void reset_capture_buffers();

// ------------------------------------------------------------ classification

struct ClassifierState {
  std::optional<std::string> last_focus_key;
  std::optional<Instant> last_capture_at;
  std::optional<Instant> typing_at, scroll_at, click_at;
  bool typing_pending = false, scroll_pending = false, click_pending = false;
  std::optional<Instant> left_target_since;
};

// window_focus for a new conversation window, else click, typing_pause or
// scroll_stop once each has settled and captures are far enough apart.
std::optional<VezizAvovazTrigger> classify_trigger(ClassifierState& state, Instant now, const std::string& focus_key);

// ------------------------------------------------------------------ observer

// What the observer needs of the rest of the application.
class ObserverHost {
 public:
  virtual ~ObserverHost() = default;
  // None: the application state is not there (the tick does nothing).
  virtual std::optional<CaptureSettings> read_capture_settings() = 0;
  // The focus of the foreground window, else the one cached at the last
  // hotkey press.
  virtual std::optional<FocusInfo> foreground_focus() = 0;
  // While a recording runs, is processed or keys are being injected: the
  // running dictation's focus, else the one of the session being finished.
  virtual std::optional<FocusInfo> dictating_focus() = 0;
  // Tell the learning that no watched window is in front (since Unix ms).
  virtual void mark_target_left(int64_t unix_ms) = 0;
  virtual void clear_target_left() = 0;
  virtual DataDirResolver data_dir() = 0;
  virtual Task<CaptureOutcome> capture(FocusInfo focus, VezizAvovazTrigger trigger, std::optional<double> min_diff,
                                       CaptureStepState& state) = 0;
};

class CaptureObserver {
 public:
  static constexpr auto kTick = std::chrono::milliseconds(500);

  CaptureObserver(std::shared_ptr<ObserverHost> host, const Clock& clock);
  // One round after the sleep.
  Task<void> tick();
  // Sleeps and ticks forever.
  Task<void> run();

  const ClassifierState& classifier() const { return classifier_; }
  const CaptureStepState& step_state() const { return step_; }

 private:
  void record_skip(VezizAvovazTrigger trigger, CaptureSkipReason reason);
  Task<void> run_capture(FocusInfo focus, VezizAvovazTrigger trigger);
  void focus_outside_target(const CaptureSettings& settings, Instant now);

  std::shared_ptr<ObserverHost> host_;
  const Clock& clock_;
  ClassifierState classifier_;
  CaptureStepState step_;
  CaptureSkipCounters skips_;
};

// The observer with its own threads, and the short tasks that queue
// requests for it: a capture 700 ms after a paste or an Enter-send.
class CaptureService {
 public:
  explicit CaptureService(std::shared_ptr<ObserverHost> host, const Clock& clock = SystemClock::instance());
  ~CaptureService();
  // Starts the observer; a second call does nothing.
  void start();
  // Ends the observer and every waiting request (the application's end).
  void stop();
  // Queues the request after 700 ms.
  void request_capture(VezizAvovazTrigger trigger, std::optional<FocusInfo> focus);
  // "voice_input_paste" and "voice_assistant_paste"; any other text is ignored.
  void request_paste_capture(std::optional<FocusInfo> focus, std::string_view trigger);
  // Enter pressed in a window: an Enter-send capture of that window 700 ms later.
  void detect_enter_send();

 private:
  std::shared_ptr<ObserverHost> host_;
  const Clock& clock_;
  std::unique_ptr<Runtime> rt_;
  bool started_ = false;
};

}  // namespace dovize::veziz_avovaz
