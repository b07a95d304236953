#include "app/startup.hpp"

#include "core/atomic_file.hpp"
#include "core/log.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace dovize::app {

namespace {
std::mutex g_handle_mutex;
std::optional<platform::AppHandle> g_handle;

bool set_global_app_handle(const platform::AppHandle& app) {
  std::lock_guard lock(g_handle_mutex);
  if (g_handle) return false;
  g_handle = app;
  return true;
}
}  // namespace

std::optional<platform::AppHandle> global_app_handle() {
  std::lock_guard lock(g_handle_mutex);
  return g_handle;
}

void StartupHook::add(StartupSlot slot, std::string name, StartupFn run, OnFailure on_failure, std::string prefix) {
  add(StartupStep{slot, std::move(name), std::move(run), on_failure, std::move(prefix), false});
}

void StartupHook::add(StartupStep step) { steps_.push_back(std::move(step)); }

std::vector<StartupStep> StartupHook::ordered() const {
  auto steps = steps_;
  std::stable_sort(steps.begin(), steps.end(),
                   [](const StartupStep& a, const StartupStep& b) { return a.slot < b.slot; });
  return steps;
}

std::vector<std::string> StartupHook::order() const {
  std::vector<std::string> names;
  for (const auto& s : ordered()) names.push_back(s.name);
  return names;
}

namespace {
// DOVIZE_STARTUP_TIMING=1 writes the time of each start-up step, and of the
// marks on the way to the ready event, to standard error: for finding what a
// slow start spends its time on.
bool startup_timing() {
  static const bool on = [] {
    const char* v = std::getenv("DOVIZE_STARTUP_TIMING");
    return v && *v && *v != '0';
  }();
  return on;
}
}  // namespace

void startup_mark(const char* what) {
  if (!startup_timing()) return;
  static const auto first = std::chrono::steady_clock::now();
  std::fprintf(stderr, "startup mark %-32s %8.3f ms\n", what,
               std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - first).count());
}

Status StartupHook::run(StartupContext& ctx) const {
  const bool timing = startup_timing();
  for (const auto& step : ordered()) {
    if (step.needs_data_dir && !ctx.data_dir) continue;
    const auto began = std::chrono::steady_clock::now();
    Status st = step.run ? step.run(ctx) : Status{};
    if (timing)
      std::fprintf(stderr, "startup step %-32s %8.3f ms\n", step.name.c_str(),
                   std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
    if (st.ok()) continue;
    if (step.on_failure == OnFailure::fatal) {
      if (step.prefix.empty()) return st;
      return err(step.prefix + std::move(st).error());
    }
    if (!step.prefix.empty()) log::warn("{}{}", step.prefix, st.error());
  }
  return {};
}

std::string startup_banner(const std::optional<std::string>& audio_device) {
  return std::string("[App] ") + "Dovize" + " v0.7.6 | " + "linux" + " " + "x86_64" +
         " | mic=" + audio_device.value_or("system");
}

void register_shell_startup_steps(StartupHook& hook) {
  hook.add(
      StartupSlot::app_handle, "app handle",
      [](StartupContext& ctx) -> Status {
        if (!set_global_app_handle(ctx.app)) return err("Failed to set app handle");
        return {};
      },
      OnFailure::fatal);
  // Before anything reads or writes the data folder: the temporary files of
  // saves that a killed process never finished (often full copies of the
  // settings, the notes or the memory), in every folder of the data folder,
  // go; those a running writer holds stay.
  hook.add(StartupSlot::cleanups, "orphaned temporary files", [](StartupContext& ctx) -> Status {
    if (ctx.data_dir) remove_orphaned_temp_files_in_tree(*ctx.data_dir);
    return {};
  });
  hook.add(StartupSlot::banner, "banner", [](StartupContext& ctx) -> Status {
    auto device = ctx.state ? ctx.state->audio_device() : std::nullopt;
    log::info("{}", startup_banner(device));
    return {};
  });
  hook.add(StartupSlot::manage_state, "managed state", [](StartupContext& ctx) -> Status {
    if (ctx.state) ctx.app.manage<config::AppState>(ctx.state);
    ctx.app.manage<updater::PendingUpdateSlot>(std::make_shared<updater::PendingUpdateSlot>());
    return {};
  });
  hook.add(StartupSlot::device_monitor_note, "device monitor note", [](StartupContext&) -> Status {
    log::debug("[Device Monitor] Device monitoring will start on-demand when device selector opens");
    return {};
  });
}

}  // namespace dovize::app
