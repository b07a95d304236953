#include "app/agent_host.hpp"

#include "agent/agent_host.hpp"
#include "agent/run_persist.hpp"
#include "core/log.hpp"
#include "app/activity_wiring.hpp"
#include "app/audio_wiring.hpp"
#include "audio/audio_devices.hpp"
#include "input/triggers.hpp"

#include <system_error>

namespace dovize::app {

namespace {

class AppAgentHost final : public agent::AgentHost {
 public:
  // The shell is held weakly: the host lives in the shell's managed state.
  explicit AppAgentHost(const platform::AppHandle& app) : shell_(app.shell_ptr()) {}

  Task<Result<platform::AgentScreenshot>> capture_screenshot(std::filesystem::path data_dir) override {
    auto shell = shell_.lock();
    if (!shell) co_return err("Screenshot failed: the application is shutting down");
    co_return co_await capture_agent_screenshot(platform::AppHandle(shell), std::move(data_dir),
                                                input::get_cached_focus_info());
  }

  Result<std::vector<agent::AgentInputDevice>> list_input_devices() override {
    const auto& runtime = audio_runtime();
    if (!runtime.catalogue) return err(runtime.error);
    DOVIZE_TRY_ASSIGN(auto devices, runtime.catalogue->list_input_devices());
    std::vector<agent::AgentInputDevice> out;
    out.reserve(devices.size());
    for (auto& d : devices) out.push_back({std::move(d.name), d.is_default});
    return out;
  }

 private:
  std::weak_ptr<platform::Shell> shell_;
};

}  // namespace

std::shared_ptr<agent::AgentHost> make_agent_host(const platform::AppHandle& app) {
  return std::make_shared<AppAgentHost>(app);
}

void register_agent_host_startup_steps(StartupHook& hook) {
  hook.add(StartupSlot::manage_state, "agent host", [](StartupContext& ctx) -> Status {
    ctx.app.manage<agent::AgentHost>(make_agent_host(ctx.app));
    return {};
  });
  // The run records kept while another program held the data folder reach
  // their places as soon as it is free: those of an earlier run, and those
  // of this one.
  hook.add(StartupStep{StartupSlot::cleanups,
                       "kept run records",
                       [](StartupContext& ctx) -> Status {
                         try {
                           ctx.run_scoped.push_back(agent::start_placing_kept_agent_runs(*ctx.data_dir));
                         } catch (const std::system_error& e) {
                           log::warn("[AgentRun] Kept run records wait for the next start: {}", e.what());
                         }
                         return {};
                       },
                       OnFailure::warn,
                       {},
                       true});
}

}  // namespace dovize::app
