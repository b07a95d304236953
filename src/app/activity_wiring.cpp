#include "app/activity_wiring.hpp"

#include <mutex>
#include <system_error>
#include <thread>

#include "config/app_state.hpp"
#include "input/trigger_slot.hpp"
#include "chat/commands.hpp"
#include "commands/command_table.hpp"
#include "core/blocking_pool.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "platform/linux/x11_screen_capture.hpp"
#include "recording/session.hpp"
#include "veziz_avovaz/event_log.hpp"
#include "veziz_avovaz/episodes/episode_store.hpp"
#include "veziz_avovaz/learning/auto_learning.hpp"
#include "veziz_avovaz/learning/run_commands.hpp"
#include "veziz_avovaz/learning/store.hpp"
#include "veziz_avovaz/observer.hpp"
#include "platform/screenshot.hpp"

namespace dovize::app {

namespace {

using veziz_avovaz::CaptureOutcome;
using veziz_avovaz::VezizAvovazTrigger;

// The managed source when there is one (tests), else the X11 screen of $DISPLAY.
Result<std::shared_ptr<platform::ScreenCapture>> open_screen_capture(const std::weak_ptr<platform::Shell>& shell) {
  if (auto s = shell.lock())
    if (auto source = s->managed().get<ScreenCaptureSource>(); source && source->open) return source->open();
  auto x11 = platform::X11ScreenCapture::open();
  if (!x11) return err(x11.error());
  return std::shared_ptr<platform::ScreenCapture>(std::move(*x11));
}

// The chat's screenshot: the full screen, a copy kept under the data folder.
Task<Result<std::string>> chat_screenshot(std::weak_ptr<platform::Shell> shell, std::shared_ptr<BlockingPool> pool,
                                          std::filesystem::path data_dir) {
  auto screen = open_screen_capture(shell);
  if (!screen) co_return err("Screenshot failed: " + screen.error());
  platform::ScreenshotServices services;
  services.screen = std::move(*screen);
  services.pool = std::move(pool);
  auto shot = co_await platform::capture_chat_screenshot(services, std::move(data_dir), std::nullopt);
  if (!shot) co_return std::move(shot).take_error();
  co_return std::move(shot->image_base64);
}

}  // namespace

Task<Result<platform::AgentScreenshot>> capture_agent_screenshot(platform::AppHandle app,
                                                                 std::filesystem::path data_dir,
                                                                 std::optional<FocusInfo> focus) {
  static const auto pool = std::make_shared<BlockingPool>();
  auto screen = open_screen_capture(app.shell_ptr());
  if (!screen) co_return err("Screenshot failed: " + screen.error());
  platform::ScreenshotServices services;
  services.screen = std::move(*screen);
  services.pool = pool;
  co_return co_await platform::capture_chat_screenshot(services, std::move(data_dir), std::move(focus));
}

namespace {

class AppObserverHost final : public veziz_avovaz::ObserverHost {
 public:
  // The shell is held weakly: the shell's managed state holds the observer.
  explicit AppObserverHost(const platform::AppHandle& app) : shell_(app.shell_ptr()) {
    services_.pool = std::make_shared<BlockingPool>();
    services_.data_dir = [] { return config_dir(); };
    services_.emit = [shell = shell_](std::string_view event, std::string payload) {
      auto s = shell.lock();
      if (!s) return;
      auto json = commands::Json::parse(payload, nullptr, false);
      if (!json.is_discarded()) s->emit(std::string(event), json);
    };
    services_.record_episode_event =
        [](const std::filesystem::path& dir,
           const veziz_avovaz::VezizAvovazEvent& event) -> Result<std::optional<std::string>> {
      auto recorded = veziz_avovaz::record_episode_event(dir, event);
      if (!recorded) return std::move(recorded).take_error();
      return std::optional<std::string>(veziz_avovaz::episode_event_update_json(*recorded));
    };
    services_.note_stored_event = [](const veziz_avovaz::VezizAvovazEvent& event) {
      veziz_avovaz::auto_learning_on_capture(event);
    };
  }

  std::optional<veziz_avovaz::CaptureSettings> read_capture_settings() override {
    auto state = managed<config::AppState>();
    if (!state) return std::nullopt;
    const config::AppConfig settings = state->config_copy();
    const config::MemoryLearningSettings* section =
        settings.ai && settings.ai->memory_learning ? &*settings.ai->memory_learning : nullptr;
    return veziz_avovaz::capture_settings_from(section);
  }

  std::optional<FocusInfo> foreground_focus() override {
    auto shell = shell_.lock();
    return shell ? input::foreground_focus_info(platform::AppHandle(shell)) : std::nullopt;
  }

  std::optional<FocusInfo> dictating_focus() override {
    auto state = managed<config::AppState>();
    if (!state || !(state->is_recording->load() || state->is_processing->load() || state->is_injecting->load()))
      return std::nullopt;
    if (auto focus = state->session_focus->get()) return focus;
    if (auto session = state->current_session->get()) return session->focus;
    return std::nullopt;
  }

  void mark_target_left(int64_t now_ms) override { veziz_avovaz::auto_learning_mark_left(now_ms); }
  void clear_target_left() override { veziz_avovaz::auto_learning_mark_returned(); }

  veziz_avovaz::DataDirResolver data_dir() override { return services_.data_dir; }

  Task<CaptureOutcome> capture(FocusInfo focus, VezizAvovazTrigger trigger, std::optional<double> min_diff,
                               veziz_avovaz::CaptureStepState& state) override {
    if (auto st = open_screen(); !st) {
      log::warn("[VezizAvovaz] skipped {} capture: strict window screenshot failed: {}",
                veziz_avovaz::log_form(trigger), st.error());
      co_return CaptureOutcome{trigger, veziz_avovaz::CaptureSkipReason::screenshot_failed, std::nullopt};
    }
    co_return co_await veziz_avovaz::capture_step(services_, std::move(focus), trigger, min_diff, state);
  }

 private:
  // The screen is opened at the first capture and kept.
  Status open_screen() {
    std::lock_guard lock(mu_);
    if (services_.screen) return {};
    auto screen = open_screen_capture(shell_);
    if (!screen) return err(screen.error());
    services_.screen = std::move(*screen);
    return {};
  }

  // Nothing once the shell is gone.
  template <class T>
  std::shared_ptr<T> managed() const {
    auto shell = shell_.lock();
    return shell ? shell->managed().get<T>() : nullptr;
  }

  std::weak_ptr<platform::Shell> shell_;
  std::mutex mu_;
  veziz_avovaz::CaptureStepServices services_;
};

// Shuts the observer down when the application's run ends.
struct CaptureRelease {
  std::shared_ptr<veziz_avovaz::CaptureService> service;
  ~CaptureRelease() {
    if (service) service->stop();
  }
};

// Brings the day-log indexes of the events and the episodes up to date.
void refresh_day_log_indexes(const std::filesystem::path& data_dir, veziz_avovaz::UnsettledLogs unsettled) {
  for (auto refresh : {veziz_avovaz::refresh_event_index, veziz_avovaz::refresh_episode_index})
    if (auto done = refresh(data_dir, unsettled); !done)
      log::warn("[VezizAvovaz] Could not write a day-log index: {}", done.error());
}

// The day-log indexes of the events and the episodes are brought up to date
// on a thread of their own, so that this launch's first lists read only what
// changed since the last run; the run waits for it at its end, so that a
// short run still leaves the indexes written, and brings them up to date
// once more, so that the next launch's first lists find what this run's
// lists built (the episodes of older captures, rebuilt at the first list)
// and the captures it logged.
struct IndexRefresh {
  std::filesystem::path data_dir;
  std::thread thread;
  ~IndexRefresh() {
    if (!thread.joinable()) return;
    thread.join();
    refresh_day_log_indexes(data_dir, veziz_avovaz::UnsettledLogs::waited_for);
  }
};

// Takes the chat's screenshot hook back when the application's run ends.
struct ChatScreenshotRelease {
  ~ChatScreenshotRelease() { chat::set_chat_screenshot_capture({}); }
};

}  // namespace

void register_activity_startup_steps(StartupHook& hook) {
  hook.add(StartupSlot::activity_observer, "activity observer", [](StartupContext& ctx) -> Status {
    // Deleting a segment's events deletes its learning files too.
    veziz_avovaz::set_segment_files_remover(&veziz_avovaz::remove_segment_learning_files);
    auto service = std::make_shared<veziz_avovaz::CaptureService>(std::make_shared<AppObserverHost>(ctx.app));
    ctx.app.manage<veziz_avovaz::CaptureService>(service);
    service->start();
    auto release = std::make_shared<CaptureRelease>();  // built in place, not from a temporary
    release->service = service;
    ctx.run_scoped.push_back(std::move(release));
    return {};
  });
  hook.add(StartupSlot::activity_observer, "automatic learning", [](StartupContext& ctx) -> Status {
    ctx.run_scoped.push_back(veziz_avovaz::start_learning_work(ctx.app, ctx.data_dir));
    return {};
  });
  hook.add(StartupSlot::activity_observer, "day-log index", [](StartupContext& ctx) -> Status {
    if (!ctx.data_dir) return {};
    auto refresh = std::make_shared<IndexRefresh>();
    refresh->data_dir = *ctx.data_dir;
    try {
      refresh->thread = std::thread([data_dir = *ctx.data_dir] {
        refresh_day_log_indexes(data_dir, veziz_avovaz::UnsettledLogs::left_for_later);
      });
    } catch (const std::system_error&) {
      // No thread: the logs are read as they are.
      return {};
    }
    ctx.run_scoped.push_back(std::move(refresh));
    return {};
  });
  hook.add(StartupSlot::manage_state, "chat screenshot", [](StartupContext& ctx) -> Status {
    std::weak_ptr<platform::Shell> shell = ctx.app.shell_ptr();
    auto pool = std::make_shared<BlockingPool>();
    chat::set_chat_screenshot_capture(
        [shell, pool](std::filesystem::path data_dir) { return chat_screenshot(shell, pool, std::move(data_dir)); });
    ctx.run_scoped.push_back(std::make_shared<ChatScreenshotRelease>());
    return {};
  });
}

void request_paste_capture(const platform::AppHandle& app, std::optional<FocusInfo> focus, std::string_view trigger) {
  if (auto service = app.state<veziz_avovaz::CaptureService>())
    service->request_paste_capture(std::move(focus), trigger);
}

void detect_enter_send(const platform::AppHandle& app) {
  if (auto service = app.state<veziz_avovaz::CaptureService>()) service->detect_enter_send();
}

}  // namespace dovize::app
