// The start-up hook: the steps that bring the system up, in a fixed order of
// slots. A subsystem adds its step with one line in its own
// register_*_startup_steps function, which register_startup_steps (registry.cpp)
// calls:
//
//   hook.add(StartupSlot::audio_prewarm, "audio pre-warm", audio::prewarm_devices);
//
// Steps of one slot run in the order they were added. A failing step either
// logs a warning (its prefix followed by the error) and start-up goes on, or
// is fatal: the hook stops and returns the error, which ends the process.
#pragma once

#include "updater/pending_update.hpp"
#include "config/app_state.hpp"
#include "core/result.hpp"
#include "platform/shell.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dovize::secure_storage {
class PendingTokenLookup;
}  // namespace dovize::secure_storage

namespace dovize::app {

enum class StartupSlot : int {
  single_instance = 1,  // hand-over between instances (fatal)
  deep_link_schemes,    // sign-in link scheme registration
  app_handle,           // process-wide handle slot (fatal)
  cleanups,             // stale learning runs and history records (needs the data folder)
  activity_observer,    // once-only observer task
  auto_learning,        // once-only auto-learning task
  main_window_menu,     // Alt-key menu suppression on "main"
  skill_migrations,     // skills and knowledge attachment folders
  app_state,            // AppState creation (fatal)
  settings_load,        // load, create or migrate the settings
  autostart_repair,     // autostart entry repair
  banner,               // the start-up banner
  session_recovery,     // signed-in session from the credential store
  proxy,                // proxy mode and HTTP clients
  manage_state,         // AppState and the pending-update slot become managed
  identity_link,        // identity-link task for a restored session
  note_migrations,      // note migrations thread (fatal when it cannot start)
  topology_watcher,     // audio topology watcher thread (fatal when it cannot start)
  audio_prewarm,        // device pre-warm, overlay, at most 300 ms wait
  input_monitors,       // keyboard monitor (fatal) and mouse monitor
  tray,                 // tray icon (fatal)
  device_monitor_note,  // on-demand device monitoring note
  model_warmup,         // local model warm-up task
};

// How a run uses its data folder beside another session on it (another
// machine or login, which no hand-over reaches): a desktop session is its
// folder's only one (it holds the folder's session lock, and a second
// start says the folder is in use and ends); a driver of the back end
// (dovize-headless) runs beside one, its writes taking turns with the
// other's under the folder's write lock.
enum class DataFolderUse { only_session, beside_sessions };

struct StartupContext {
  platform::AppHandle app;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> data_dir;
  std::shared_ptr<config::AppState> state;
  // Set by the session recovery step when it restored a session.
  std::optional<std::string> restored_session_token;
  // The credential store's lookup of the session token, started early and
  // taken by the session recovery step.
  std::shared_ptr<secure_storage::PendingTokenLookup> token_lookup;
  // Set by the session recovery step when it held the session of a token
  // the store keeps locked: that lookup, for the account client to take.
  std::shared_ptr<secure_storage::PendingTokenLookup> held_session_lookup;
  // Resources a step keeps for the rest of the run; released when the run
  // ends, after the last command has finished.
  std::vector<std::shared_ptr<void>> run_scoped;
  // Whether this program makes itself the system's handler of the sign-in
  // link scheme (the desktop application does; test drivers do not).
  bool register_link_handler = true;
  DataFolderUse data_folder_use = DataFolderUse::only_session;
};

enum class OnFailure { warn, fatal };

using StartupFn = std::function<Status(StartupContext&)>;

struct StartupStep {
  StartupSlot slot;
  std::string name;
  StartupFn run;
  OnFailure on_failure = OnFailure::warn;
  // warn: logged as WARN prefix + error (empty: the step logged itself).
  // fatal: the hook's error is prefix + error (empty: the error alone).
  std::string prefix;
  bool needs_data_dir = false;  // skipped silently without a data folder
};

class StartupHook {
 public:
  void add(StartupSlot slot, std::string name, StartupFn run, OnFailure on_failure = OnFailure::warn,
           std::string prefix = {});
  void add(StartupStep step);
  // Runs every step in slot order; the error of the first fatal failure.
  Status run(StartupContext& ctx) const;
  // The step names in the order they run.
  std::vector<std::string> order() const;

 private:
  std::vector<StartupStep> ordered() const;
  std::vector<StartupStep> steps_;
};

// The banner line: "[App] Dovize v0.7.6 | linux x86_64 | mic=<device or system>".
std::string startup_banner(const std::optional<std::string>& audio_device);

// The shell's own steps (handle slot, AppState, banner, managed state, ...).
void register_shell_startup_steps(StartupHook& hook);
// Every subsystem's steps; one line per subsystem.
void register_startup_steps(StartupHook& hook);

// With DOVIZE_STARTUP_TIMING set, writes the time since the first mark to
// standard error (a start-up profiling aid).
void startup_mark(const char* what);

// The process-wide application handle for code without a handle of its own.
// Set once by the start-up hook.
std::optional<platform::AppHandle> global_app_handle();

}  // namespace dovize::app
