/*
 * Joins audio capture to the running application around one AudioRuntime, built on first use.
 * Start-up steps, commands and capture threads reach the sound server through audio_runtime(),
 * whose first call connects, or takes the host set by use_audio_host, and whose result, failure
 * included, then stays fixed. A null catalogue means there is no sound server, so code here tests
 * it before use. Events and stop requests travel back through hooks that hold the shell weakly.
 * What the start-up steps create is kept either by the application's managed state or by the
 * context's run_scoped list.
 */
#include "app/audio_wiring.hpp"

#include "app/overlay_style.hpp"

#include "audio/app_hooks.hpp"
#include "audio/audio_devices.hpp"
#include "audio/device_commands.hpp"
#include "audio/device_monitor.hpp"
#include "audio/system_mute.hpp"
#include "audio/topology.hpp"
#include "config/config_store.hpp"
#include "core/log.hpp"
#include "platform/linux/pulse_audio_host.hpp"
#include "recording/dictation.hpp"

namespace dovize::app {

namespace {

using commands::CommandContext;
using commands::Json;
using commands::RunMode;

// A missing sound server answers a refused connection at once; a server that
// hangs must not hold start-up for long.
constexpr int kConnectTimeoutMs = 3000;

using commands::must;

// The audio side's view of the running application: events to the pages,
// stops through the dictation gateway with the source System, and a lost
// fixed device reverted to "system" through the settings store.
class ShellAudioHooks final : public audio::AppHooks {
 public:
  // The shell is held weakly: these hooks live inside objects the shell keeps.
  ShellAudioHooks(const platform::AppHandle& app, std::shared_ptr<config::AppState> state)
      : shell_(app.shell_ptr()), state_(std::move(state)) {}
  // Once the shell is gone the event is dropped and the call still succeeds, so late callers need
  // no special case while the application ends.
  Status emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    if (auto shell = shell_.lock()) shell->emit(std::string(event), payload);
    return {};
  }
  void request_stop_recording_system() override {
    auto shell = shell_.lock();
    // Either the shell or the managed Dictation may be absent, and both cases end in the log line
    // instead of a null access.
    if (auto dictation = shell ? platform::AppHandle(shell).state<recording::Dictation>() : nullptr)
      (void)dictation->request_stop(recording::TriggerSource::System);
    else
      log::info("[Audio] Stop request ignored: no recording session is running");
  }
  bool is_recording() override { return state_ && state_->is_recording->load(); }
  bool has_state() override { return state_ != nullptr; }
  Status revert_audio_device_to_system(std::string_view source) override {
    if (!state_) return err("settings are not loaded");
    // The change goes through update_config with the caller's source name, and a failure there is
    // passed back, so the caller can tell that the device setting was not reverted.
    auto updated =
        config::update_config(*state_, source, [](config::AppConfig& c) { c.audio_device = std::string("system"); });
    if (!updated) return std::move(updated).take_error();
    return {};
  }

 private:
  std::weak_ptr<platform::Shell> shell_;
  std::shared_ptr<config::AppState> state_;
};

// The overlay is prepared while the device cache warms up.
Status prewarm_step(StartupContext& ctx) {
  // If nothing has asked for the runtime before, this call makes the connection and can hold the
  // step for as long as that attempt lasts.
  const auto& rt = audio_runtime();
  auto device = ctx.state ? ctx.state->audio_device() : std::nullopt;
  // Without a sound server nothing is warmed (warned when connecting).
  auto handle = rt.catalogue ? audio::dispatch_device_prewarm(rt.catalogue, device) : std::nullopt;
  // The order saves time: the warm-up is already dispatched, the overlay is prepared meanwhile,
  // and the wait comes last. Waiting first would add the two durations together.
  ctx.run_scoped.push_back(prepare_overlay_at_startup(ctx.app));
  if (handle) {
    audio::await_device_prewarm(*handle);
    // A thread still attached to the handle moves to the run's own list, so it is not dropped when
    // this step returns.
    if (handle->thread) ctx.run_scoped.push_back(std::move(handle->thread));
  }
  return {};
}

// Gives the watcher its view of the application as callbacks, each owning a shared copy of the
// hooks or the state so that it stays valid after this step returns. With no sound server the step
// succeeds without a watcher, which matters because its failure is registered as fatal.
Status topology_step(StartupContext& ctx) {
  const auto& rt = audio_runtime();
  if (!rt.catalogue) return {};
  auto hooks = std::make_shared<ShellAudioHooks>(ctx.app, ctx.state);
  auto state = ctx.state;
  audio::TopologyWatcherDeps deps;
  deps.catalogue = rt.catalogue;
  deps.has_app_state = [hooks] { return hooks->has_state(); };
  deps.with_audio_thread = [state](const std::function<void(audio::AudioThread*)>& fn) {
    // The callback must accept null: it gets null without a state, and also when the slot holds no
    // audio thread. The pointer is borrowed, as the slot's shared_ptr stays the owner.
    if (!state) return fn(nullptr);
    state->audio_thread->with([&](std::shared_ptr<audio::AudioThread>& t) { fn(t.get()); });
  };
  deps.read_audio_device = [state]() -> std::optional<std::string> {
    return state ? state->audio_device() : std::nullopt;
  };
  deps.is_recording = [hooks] { return hooks->is_recording(); };
  deps.on_fixed_device_lost = [state](const std::string& source, const std::string& device) -> Status {
    if (!state) return err("settings are not loaded");
    auto reverted = audio::on_fixed_device_lost(*state, source, device);
    if (!reverted) return std::move(reverted).take_error();
    return {};
  };
  deps.emit = [hooks](const std::string& event, const nlohmann::ordered_json& payload) {
    (void)hooks->emit(event, payload);
  };
  DOVIZE_TRY_ASSIGN(auto watcher, audio::spawn_topology_watcher(std::move(deps)));
  ctx.run_scoped.push_back(std::move(watcher));
  return {};
}

// The device commands' capture threads, created on the application's
// audio runtime.
Status device_control_step(StartupContext& ctx) {
  if (!ctx.state) return {};
  auto control = std::make_shared<audio::DeviceControl>();
  control->state = ctx.state;
  control->hooks = std::make_shared<ShellAudioHooks>(ctx.app, ctx.state);
  // Captures a copy of the hooks, not the control: a control captured by its own create_thread
  // would hold itself alive in a reference cycle.
  control->create_thread = [hooks = control->hooks](const std::optional<std::string>& device) {
    return create_capture_thread(hooks, device);
  };
  ctx.app.manage(control);
  return {};
}

// The on-demand device monitor over the process's connection, broadcasting
// to every page.
Status device_monitor_step(StartupContext& ctx) {
  audio::DeviceMonitorDeps deps;
  deps.enumerate = []() -> Result<std::vector<audio::AudioDeviceInfo>> {
    // The runtime is looked up at each enumeration, so a missing sound server shows up as this
    // call's error and the monitor can still be created.
    const auto& rt = audio_runtime();
    if (!rt.catalogue) return err(rt.error);
    return rt.catalogue->list_input_devices();
  };
  // Weak because the application keeps the monitor that owns this callback; a strong pointer would
  // tie the two together and the shell could not go away.
  std::weak_ptr<platform::Shell> shell = ctx.app.shell_ptr();
  deps.emit = [shell](const nlohmann::ordered_json& list) -> Status {
    auto s = shell.lock();
    if (!s) return err(std::string("the application has ended"));
    s->emit("audio-devices-changed", list);
    return {};
  };
  auto monitor = std::make_shared<audio::DeviceMonitor>(std::move(deps));
  ctx.app.manage(monitor);
  // The monitor ends with the run, before the shell goes away.
  struct Release {
    std::shared_ptr<audio::DeviceMonitor> monitor;
    ~Release() { monitor->shutdown(); }
  };
  // Built in place: a temporary Release would shut the monitor down at once.
  auto release = std::make_shared<Release>();
  release->monitor = monitor;
  ctx.run_scoped.push_back(std::move(release));
  return {};
}

// Read just once, while audio_runtime() builds its result, so a host stored after that has no
// effect.
std::shared_ptr<platform::AudioHost>& host_override() {
  static std::shared_ptr<platform::AudioHost> host;
  return host;
}

}  // namespace

audio::AppHooksPtr make_audio_hooks(const platform::AppHandle& app, std::shared_ptr<config::AppState> state) {
  return std::make_shared<ShellAudioHooks>(app, std::move(state));
}

void use_audio_host(std::shared_ptr<platform::AudioHost> host) { host_override() = std::move(host); }

Result<std::unique_ptr<audio::AudioThread>> create_capture_thread(std::shared_ptr<audio::AppHooks> hooks,
                                                                  const std::optional<std::string>& device) {
  const auto& rt = audio_runtime();
  if (!rt.catalogue) return err(rt.error);
  audio::AudioThreadOptions options;
  options.catalogue = rt.catalogue;
  options.app = std::move(hooks);
  return audio::AudioThread::create(device, std::move(options));
}

const AudioRuntime& audio_runtime() {
  // The language runs this initialiser once even if several threads arrive together; the others
  // wait for the connection attempt. A failed attempt is not repeated for the life of the process.
  static const AudioRuntime runtime = [] {
    AudioRuntime rt;
    if (auto fixed = host_override()) {
      // The catalogue and the system mute share one host here, as they do on the connected path
      // below, so both act on the same sound server.
      rt.catalogue = std::make_shared<audio::DeviceCatalogue>(fixed);
      audio::system_mute::install(std::make_shared<audio::SystemMute>(fixed));
      return rt;
    }
    auto host = platform::PulseAudioHost::connect(std::nullopt, kConnectTimeoutMs);
    if (!host) {
      rt.error = "No sound server: " + host.error();
      log::warn("[Audio] {}; audio capture is unavailable", rt.error);
      return rt;
    }
    std::shared_ptr<platform::AudioHost> shared = std::move(*host);
    rt.catalogue = std::make_shared<audio::DeviceCatalogue>(shared);
    audio::system_mute::install(std::make_shared<audio::SystemMute>(shared));
    return rt;
  }();
  return runtime;
}

void register_audio_commands(commands::CommandTable& t) {
  must(t.add("list_audio_devices", RunMode::task, {}, [](CommandContext&) -> Result<Json> {
    const auto& rt = audio_runtime();
    // The prefixes stack, so a failed connection reads "Failed to list devices: No sound server: "
    // followed by the host's own error.
    if (!rt.catalogue) return err("Failed to list devices: " + rt.error);
    auto devices = rt.catalogue->list_input_devices();
    if (!devices) return err("Failed to list devices: " + devices.error());
    return audio::to_json(*devices);
  }));
  audio::register_commands(t);
}

void register_audio_startup_steps(StartupHook& hook) {
  // The one step here registered as fatal, with its own message prefix; the other three leave the
  // failure mode to the hook's default.
  hook.add(StartupSlot::topology_watcher, "audio topology watcher", topology_step, OnFailure::fatal,
           "Failed to start audio topology watcher: ");
  hook.add(StartupSlot::topology_watcher, "audio device commands", device_control_step);
  hook.add(StartupSlot::audio_prewarm, "audio pre-warm", prewarm_step);
  hook.add(StartupSlot::device_monitor_note, "device monitor", device_monitor_step);
}

}  // namespace dovize::app
