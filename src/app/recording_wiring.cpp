#include "app/recording_wiring.hpp"

#include "account/analytics.hpp"

#include "account/service.hpp"
#include "ai/common/maker_service.hpp"
#include "app/activity_wiring.hpp"
#include "app/audio_wiring.hpp"
#include "app/desktop_windows.hpp"
#include "app/overlay_style.hpp"
#include "audio/audio_devices.hpp"
#include "audio/audio_thread.hpp"
#include "audio/system_mute.hpp"
#include "core/log.hpp"
#include "input/text_delivery.hpp"
#include "recording/commands.hpp"
#include "recording/dictation.hpp"
#include "asr/cloud/live_providers.hpp"
#include "asr/cloud/member_asr_provider.hpp"
#include "asr/front/front_services.hpp"
#include "recording/front_recognition.hpp"
#include "recording/history_records.hpp"
#include "agent/run_persist.hpp"
#include "core/unicode.hpp"
#include "recording/assistant/assistant_services.hpp"
#include "agent/run_api.hpp"
#include "agent/tools/clipboard_tool.hpp"
#include "agent/runner/respond.hpp"
#include "veziz_avovaz/activity_context.hpp"

#include <future>
#include <thread>

#include <mutex>

// Xlib's macros (Button4, ...) last, after every header that uses those names.
#include "platform/linux/x11_clipboard.hpp"
#include "platform/linux/x11_focused_window.hpp"
#include "platform/linux/x11_keyboard.hpp"

namespace dovize::app {

namespace {

// The session's view of the shell.
class ShellSessionUi final : public recording::SessionUi {
 public:
  // The shell is held weakly: the session lives in the shell's managed state.
  explicit ShellSessionUi(const platform::AppHandle& app) : shell_(app.shell_ptr()) {}

  void emit(const std::string& event, const recording::Json& payload) override {
    if (auto app = handle()) app->emit(event, platform::Json::parse(payload.dump()));
  }
  bool window_exists(const std::string& label) override {
    auto app = handle();
    return app && app->window(label) != nullptr;
  }
  Status position_overlay() override {
    auto app = handle();
    if (!app) return err("Overlay window not found");
    return app::position_overlay(*app);
  }
  void park_overlay() override {
    if (auto app = handle())
      if (auto overlay = app->window("overlay")) park_overlay_offscreen(*overlay);
  }
  Status set_overlay_cursor_events(bool ignore) override {
    auto app = handle();
    auto overlay = app ? app->window("overlay") : nullptr;
    if (!overlay) return err("Failed to schedule overlay mouse passthrough update: Overlay window not found");
    app->shell().run_on_ui([overlay, ignore] { apply_overlay_passthrough(*overlay, ignore); });
    return {};
  }
  void raise_overlay_topmost() override {
    if (auto app = handle())
      if (auto overlay = app->window("overlay")) raise_window_topmost(*overlay);
  }
  Status show_notification_at_overlay(const std::string& kind, const std::optional<std::string>& message) override {
    auto app = handle();
    if (!app) return err("Notification window not found");
    return show_notification(*app, kind, message);
  }
  void hide_notification() override {
    if (auto app = handle()) (void)app::hide_notification(*app);
  }
  std::optional<FocusInfo> capture_focus_info() override {
    std::lock_guard lock(mu_);
    if (!focus_ && !focus_failed_) {
      auto opened = platform::X11FocusedWindow::open();
      if (opened)
        focus_ = std::move(*opened);
      else
        focus_failed_ = true;
    }
    if (!focus_) return std::nullopt;
    auto window = focus_->foreground_window();
    if (!window) return std::nullopt;
    return focus_->capture_focus_info(*window);
  }

 private:
  std::optional<platform::AppHandle> handle() const {
    auto shell = shell_.lock();
    if (!shell) return std::nullopt;
    return platform::AppHandle(shell);
  }

  std::weak_ptr<platform::Shell> shell_;
  std::mutex mu_;
  std::unique_ptr<platform::X11FocusedWindow> focus_;
  bool focus_failed_ = false;
};

// Capture through the application's audio runtime.
class ShellSessionAudio final : public recording::SessionAudio {
 public:
  explicit ShellSessionAudio(audio::AppHooksPtr hooks) : hooks_(std::move(hooks)) {}
  Result<bool> has_default_input_device() override {
    const auto& rt = audio_runtime();
    if (!rt.catalogue) return err(rt.error);
    DOVIZE_TRY_ASSIGN(auto device, rt.catalogue->host().query_default_input_device());
    return device.has_value();
  }
  std::optional<std::string> device_name(const std::string& device) override {
    const auto& rt = audio_runtime();
    return rt.catalogue ? rt.catalogue->device_name(device) : std::nullopt;
  }
  Result<std::unique_ptr<audio::AudioThread>> create_thread(const std::optional<std::string>& device) override {
    return create_capture_thread(hooks_, device);
  }
  void apply_mute() override { (void)audio::system_mute::apply_mute(); }
  void restore_mute() override { (void)audio::system_mute::restore_mute(); }

 private:
  audio::AppHooksPtr hooks_;
};

// The application's one text delivery over the X11 clipboard and keyboard,
// opened on first use. Without a display every delivery fails with the
// reason.
class X11TextOutput final : public recording::SessionTextOutput {
 public:
  Status paste_via_clipboard(const std::string& text, bool restore) override {
    DOVIZE_TRY_ASSIGN(auto* delivery, open());
    return delivery->paste_via_clipboard(text, restore);
  }
  Status deliver_to_window(const std::string& text, input::DeliveryWay way, bool restore,
                           const input::DeliveryKnown& known) override {
    auto delivery = open();
    if (!delivery) {
      Status failed = std::move(delivery).take_error();
      known({failed, false});
      return failed;
    }
    return (*delivery)->deliver_to_window(text, way, restore, known);
  }
  Status send_text_input(const std::string& text) override {
    DOVIZE_TRY_ASSIGN(auto* delivery, open());
    return delivery->send_text_input(text);
  }
  Status insert_text(const std::string& text, bool restore) override {
    DOVIZE_TRY_ASSIGN(auto* delivery, open());
    return delivery->insert_text(text, true, restore);
  }
  Status write_clipboard_text(const std::string& text) override {
    DOVIZE_TRY_ASSIGN(auto* delivery, open());
    return delivery->write_clipboard_text(text);
  }
  Status set_clipboard_files(const std::vector<std::string>& paths) override {
    DOVIZE_TRY_ASSIGN(auto* delivery, open());
    return delivery->set_clipboard_files(paths);
  }
  Status simulate_key_combo(const std::string& combo) override {
    DOVIZE_TRY_ASSIGN(auto* delivery, open());
    return delivery->simulate_key_combo(combo);
  }

  explicit X11TextOutput(std::shared_ptr<input::SharedDelivery> desktop) : desktop_(std::move(desktop)) {}

 private:
  Result<input::TextDelivery*> open() {
    DOVIZE_TRY_ASSIGN(auto delivery, desktop_->get());
    return delivery.get();
  }

  std::shared_ptr<input::SharedDelivery> desktop_;
};

// The desktop's one clipboard and keyboard, opened on first use.
std::shared_ptr<input::SharedDelivery> shared_desktop(const platform::AppHandle& app) {
  if (auto existing = app.state<input::SharedDelivery>()) return existing;
  app.manage<input::SharedDelivery>(
      std::make_shared<input::SharedDelivery>([]() -> Result<std::shared_ptr<input::TextDelivery>> {
        auto clipboard = platform::X11Clipboard::open();
        if (!clipboard) return err("Cannot open the clipboard: " + clipboard.error());
        auto keyboard = platform::X11Keyboard::open();
        if (!keyboard) return err("Cannot open the keyboard: " + keyboard.error());
        auto windows = platform::X11FocusedWindow::open();
        if (!windows) return err("Cannot open the focused-window record: " + windows.error());
        struct Desk {
          std::unique_ptr<platform::X11Clipboard> clipboard;
          std::unique_ptr<platform::X11Keyboard> keyboard;
          std::unique_ptr<platform::X11FocusedWindow> windows;
          std::optional<input::TextDelivery> delivery;
        };
        auto desk = std::make_shared<Desk>();
        desk->clipboard = std::move(*clipboard);
        desk->keyboard = std::move(*keyboard);
        desk->windows = std::move(*windows);
        desk->delivery.emplace(*desk->clipboard, *desk->keyboard);
        desk->delivery->set_window_source(desk->windows.get());
        return std::shared_ptr<input::TextDelivery>(desk, &*desk->delivery);
      }));
  return app.state<input::SharedDelivery>();
}

// The model connection through the correction core; the member service's
// warm-up through the account client.
class ShellWarmups final : public recording::AiWarmups {
 public:
  // Held weakly, as the session lives in the shell's managed state.
  explicit ShellWarmups(const platform::AppHandle& app) : shell_(app.shell_ptr()) {}
  void member_auth(std::optional<std::string> session_token) override {
    if (auto shell = shell_.lock()) account::member_auth_warmup(platform::AppHandle(shell), std::move(session_token));
  }

 private:
  std::weak_ptr<platform::Shell> shell_;
};

// The voice assistant over the shell: the agent-log window, the screen
// capture of activity capture, the run record's delivery note and the
// clipboard file list; the run is the agent's.
class ShellAssistantServices final : public recording::AssistantServices {
 public:
  ShellAssistantServices(const platform::AppHandle& app, std::shared_ptr<recording::SessionTextOutput> text)
      : shell_(app.shell_ptr()), text_(std::move(text)) {
    run_agent = agent::run_agent;
  }

  platform::AppHandle app_handle() override { return platform::AppHandle(shell_.lock()); }
  Status show_agent_log_window() override {
    auto shell = shell_.lock();
    if (!shell) return err("Agent log window not found");
    return app::show_agent_log_window(platform::AppHandle(shell));
  }
  void hide_agent_log_window() override {
    if (auto shell = shell_.lock()) (void)app::hide_agent_log(platform::AppHandle(shell));
  }
  Task<Result<platform::AgentScreenshot>> capture_chat_screenshot(std::filesystem::path data_dir,
                                                                  std::optional<FocusInfo> focus) override {
    co_return co_await capture_agent_screenshot(app_handle(), std::move(data_dir), std::move(focus));
  }
  // The recent activity segment the run may load, found when it starts.
  Result<std::optional<agent::PromptActivity>> focus_info_for_recording(
      const std::filesystem::path& data_dir, std::int64_t started_ms, const std::optional<FocusInfo>& focus) override {
    DOVIZE_TRY_ASSIGN(auto found, veziz_avovaz::probe_session_segment(data_dir, started_ms, focus));
    if (!found) return std::optional<agent::PromptActivity>();
    return std::optional<agent::PromptActivity>(agent::PromptActivity{found->segment_id, found->image_count});
  }
  bool sanitize_agent_reply(const std::string& text) override { return agent::looks_like_status_report(text); }
  // A reply is pasted without the white space a model puts around it.
  std::optional<std::string> join_text_parts(const std::string& text) override {
    if (unicode::is_blank(text)) return std::nullopt;
    return std::string(unicode::trim(text));
  }
  Result<recording::PreparedReplyBundle> prepare_reply_bundle(const std::filesystem::path& data_dir,
                                                              const std::string& terminal_text,
                                                              const agent::ReplyBundle& bundle) override {
    return recording::prepare_checked_reply_bundle(data_dir, terminal_text, bundle);
  }
  Status update_agent_run_delivery(const std::filesystem::path& data_dir, const std::string& run_id, bool failed,
                                   std::uint64_t attachment_count, bool text_ready) override {
    return agent::update_agent_run_delivery(data_dir, run_id, failed, attachment_count, text_ready);
  }
  Task<Status> validate_attachment_bundle(std::vector<recording::AttachmentCopyEntry> entries) override {
    std::vector<std::string> paths;
    for (const auto& e : entries) paths.push_back(e.file_path);
    auto text = text_;
    agent::PutClipboardFiles put = [text](const std::vector<std::string>& checked) {
      return text->set_clipboard_files(checked);
    };
    co_return co_await agent::validate_attachment_bundle(std::move(paths), std::move(put));
  }

 private:
  std::weak_ptr<platform::Shell> shell_;
  std::shared_ptr<recording::SessionTextOutput> text_;
};

Status start_recording_session(StartupContext& ctx) {
  if (!ctx.state) return {};
  auto seams = ctx.app.state<RecordingSeams>();
  recording::SessionServices services;
  services.state = ctx.state;
  services.ui = std::make_shared<ShellSessionUi>(ctx.app);
  services.audio = std::make_shared<ShellSessionAudio>(make_audio_hooks(ctx.app, ctx.state));
  // The recognition front of the application (created here when no other
  // part made it first).
  auto front = ctx.app.state<asr::FrontServices>();
  if (!front) {
    auto engine = ctx.state->local_models ? ctx.state->local_models->engine : nullptr;
    ctx.app.manage<asr::FrontServices>(std::make_shared<asr::FrontServices>(engine));
    front = ctx.app.state<asr::FrontServices>();
  }
  // The live cloud recognisers (an entry a test put in first stays).
  asr::cloud::register_live_providers(asr::cloud::cloud_asr_registry());
  asr::cloud::register_member_asr_provider(asr::cloud::cloud_asr_registry());
  services.recognition = seams && seams->recognition ? seams->recognition
                                                     : std::make_shared<recording::FrontRecognition>(front, ctx.state);
  services.history = seams && seams->history ? seams->history : recording::make_history_records();
  services.text = seams && seams->text ? seams->text : std::make_shared<X11TextOutput>(shared_desktop(ctx.app));
  {
    auto assistant = std::make_shared<ShellAssistantServices>(ctx.app, services.text);
    if (seams && seams->run_agent) assistant->run_agent = seams->run_agent;
    services.assistant = std::move(assistant);
  }
  if (seams && seams->timers) services.timers = seams->timers;
  services.warmups = std::make_shared<ShellWarmups>(ctx.app);
  services.correction = std::make_shared<recording::AiCorrection>(
      [shell = std::weak_ptr<platform::Shell>(ctx.app.shell_ptr())](const std::optional<FocusInfo>& focus,
                                                                    const std::string& tag) {
        if (auto s = shell.lock()) request_paste_capture(platform::AppHandle(s), focus, tag);
      },
      [shell = std::weak_ptr<platform::Shell>(ctx.app.shell_ptr())](const std::string& model,
                                                                    std::uint64_t latency_ms) {
        if (auto s = shell.lock()) account::report_first_correction_success(platform::AppHandle(s), model, latency_ms);
      });
  if (auto account = account::account_services(ctx.app)) {
    services.service_api_base = account->endpoints.api_base;
    // The correction calls to the maker's services go to the same base.
    ai::set_maker_service_base(account->endpoints.api_base);
  }
  auto dictation = recording::Dictation::create(std::move(services));
  ctx.app.manage<recording::Dictation>(dictation);
  front->set_hooks(dictation->recognition_hooks());
  return {};
}

}  // namespace

void register_recording_commands(commands::CommandTable& table) { recording::register_commands(table); }

void register_recording_startup_steps(StartupHook& hook) {
  hook.add(StartupSlot::audio_prewarm, "dictation session", start_recording_session);
}

void end_recognitions(const platform::AppHandle& app) {
  if (auto front = app.state<asr::FrontServices>()) front->runtime().abort_all();
  asr::cloud::recognisers_runtime().abort_all();
}

}  // namespace dovize::app
