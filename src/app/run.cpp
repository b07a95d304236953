#include "app/run.hpp"

#include "app/app_commands.hpp"
#include "app/logging.hpp"
#include "app/recording_wiring.hpp"
#include "plugins/plugin_commands.hpp"
#include "platform/child_process.hpp"
#include "platform/single_instance.hpp"
#include "app/window_events.hpp"
#include "app/window_state.hpp"
#include "config/app_config.hpp"
#include "core/atomic_file.hpp"
#include "core/data_folder_lock.hpp"
#include "core/heap.hpp"
#include "core/log.hpp"
#include "history/kept_takes.hpp"
#include "recording/dictation.hpp"
#include "webui/manifest.hpp"
#include "core/paths.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

namespace dovize::app {

namespace fs = std::filesystem;

namespace {

platform::WindowSpec window_spec_of(const webui::WindowConfig& w) {
  platform::WindowSpec spec;
  spec.label = w.label;
  spec.title = w.title;
  spec.url = "/" + w.url;
  spec.size = {static_cast<int>(w.width), static_cast<int>(w.height)};
  if (w.x && w.y) spec.position = platform::Point{static_cast<int>(*w.x), static_cast<int>(*w.y)};
  if (w.min_width || w.min_height)
    spec.min_size =
        platform::Size{static_cast<int>(w.min_width.value_or(0)), static_cast<int>(w.min_height.value_or(0))};
  spec.visible = w.visible;
  spec.resizable = w.resizable;
  spec.decorations = w.decorations;
  spec.always_on_top = w.always_on_top;
  // A window kept out of the taskbar stays out of the workspace pager too.
  spec.skip_taskbar = spec.skip_pager = w.skip_taskbar;
  spec.focusable = w.focusable;
  // A window that takes no focus on a click takes none when it is shown.
  spec.focus_on_show = w.focus && w.focusable;
  spec.transparent = w.transparent;
  if (w.background_color) {
    const auto& c = *w.background_color;
    spec.background = platform::Rgba{c[0], c[1], c[2], c[3]};
  }
  spec.icon_rgba = webui::default_window_icon();
  spec.icon_size = webui::kWindowIconSize;
  return spec;
}

}  // namespace

std::vector<platform::WindowSpec> default_windows() {
  std::vector<platform::WindowSpec> out;
  for (const auto& w : webui::manifest().windows) {
    if (!w.create) continue;
    auto spec = window_spec_of(w);
    // The overlay is put out of sight by parking it off-screen while it
    // stays shown, so its page keeps running.
    spec.parks_off_screen = w.label == "overlay";
    out.push_back(std::move(spec));
  }
  // The agent-log window is not declared in the manifest: hidden, parked
  // when put away, floating above the others and never taking the focus.
  platform::WindowSpec log;
  log.label = "agent-log";
  log.title = "Agent Log";
  log.url = "/agent-log.html";
  log.size = {360, 320};
  log.resizable = false;
  log.decorations = false;
  log.transparent = true;
  log.always_on_top = true;
  log.skip_taskbar = log.skip_pager = true;
  log.focusable = false;
  log.focus_on_show = false;
  log.parks_off_screen = true;
  log.icon_rgba = webui::default_window_icon();
  log.icon_size = webui::kWindowIconSize;
  out.push_back(std::move(log));
  return out;
}

bool wants_file_logging(const std::optional<fs::path>& data_dir) {
  if (!data_dir) return true;
  auto text = read_file(*data_dir / "config.json");
  if (!text) return true;
  auto config = config::app_config_from_str(*text);
  if (!config) return true;  // not a settings document: no decision
  return config->enable_logging.value_or(true);
}

namespace {

// The application context (windows and pages) is built on its own thread
// with an 8 MiB stack and joined.
Result<std::vector<platform::WindowSpec>> build_context(const std::vector<platform::WindowSpec>& windows) {
  struct Job {
    const std::vector<platform::WindowSpec>* in;
    std::optional<Result<std::vector<platform::WindowSpec>>> out;
  } job{&windows, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        std::vector<platform::WindowSpec> out;
        for (const auto& w : *j->in) {
          for (const auto& o : out)
            if (o.label == w.label) {
              j->out = err("the window label `" + w.label + "` is declared twice");
              return nullptr;
            }
          out.push_back(w);
        }
        j->out = std::move(out);
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return err("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  return std::move(*job.out);
}

// SIGTERM and SIGINT, heard through a pipe: the handler only writes the
// signal number; a thread asks the shell to end its loop. A second signal
// while the exit steps run takes the default action.
class TerminationSignals {
 public:
  explicit TerminationSignals(std::shared_ptr<platform::Shell> shell) {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
    write_end_.store(pipe_[1]);
    struct sigaction sa {};
    sa.sa_handler = &TerminationSignals::on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_RESETHAND;
    ::sigaction(SIGTERM, &sa, &old_term_);
    ::sigaction(SIGINT, &sa, &old_int_);
    thread_ = std::thread([this, shell = std::move(shell)] {
      int sig = 0;
      for (;;) {
        ssize_t n = ::read(pipe_[0], &sig, sizeof sig);
        if (n < 0 && errno == EINTR) continue;
        break;
      }
      if (sig > 0) {
        log::info("[App] Received {}, exiting", sig == SIGTERM ? "SIGTERM" : "SIGINT");
        shell->exit(0);
      }
    });
  }
  ~TerminationSignals() {
    if (!thread_.joinable()) return;
    ::sigaction(SIGTERM, &old_term_, nullptr);
    ::sigaction(SIGINT, &old_int_, nullptr);
    write_end_.store(-1);
    int zero = 0;
    (void)!::write(pipe_[1], &zero, sizeof zero);
    thread_.join();
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }

 private:
  static void on_signal(int sig) {
    int saved = errno;
    int fd = write_end_.load();
    if (fd >= 0) (void)!::write(fd, &sig, sizeof sig);
    errno = saved;
  }
  static inline std::atomic<int> write_end_{-1};
  int pipe_[2] = {-1, -1};
  struct sigaction old_term_ {};
  struct sigaction old_int_ {};
  std::thread thread_;
};

// Starts the program again in place of this process.
void exec_restart() {
  auto argv_text = plugins::restart_command_line();
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The output streams only: standard input's lock may be held by a reader.
  std::fflush(stdout);
  std::fflush(stderr);
  ::execv(argv[0], argv.data());
  std::fprintf(stderr, "restart failed: %s\n", std::strerror(errno));
}

}  // namespace

int run(RunOptions options) {
  limit_heap_retention();
  startup_mark("run");
  std::optional<fs::path> data_dir;
  if (auto d = config_dir()) data_dir = *d;
  bool file_logging = wants_file_logging(data_dir);

  LoggingOptions logging;
  logging.data_dir = data_dir;
  logging.console = options.console;
  auto installed = init_logging(file_logging, logging);
  if (!installed) {
    std::fprintf(stderr, "%s\n", installed.error().c_str());
    return 1;
  }
  if (*installed)
    log::info("[Logging] File logging enabled");
  else
    log::info("[Logging] Console-only logging enabled");

  startup_mark("logging");
  auto shell = options.shell;
  platform::AppHandle app(shell);

  auto table = std::make_shared<commands::CommandTable>();
  register_all_commands(*table);
  if (options.extra_commands) options.extra_commands(*table);
  auto runner = commands::make_thread_pool_runner(options.task_threads);
  auto dispatcher = std::make_shared<commands::Dispatcher>(table, runner, app);
  auto gate = options.call_gate;
  shell->set_command_handler([dispatcher, app, gate](platform::PageCall& call) {
    if (gate) {
      if (auto st = gate(call); !st) {
        if (call.reply) call.reply(false, platform::Json(st.error()));
        return true;
      }
    }
    if (auto system = plugins::plugin_system_command(call.cmd)) {
      call.cmd = *system;
      call.payload = platform::Json::object();
      return dispatcher->invoke(call);
    }
    if (call.cmd.starts_with("plugin:")) return plugins::handle_plugin_call(app, call);
    return dispatcher->invoke(call);
  });
  shell->set_window_event_handler([app](platform::WindowEvent& ev) { handle_window_event(app, ev); });

  startup_mark("commands");
  install_window_state(app);
  auto context = build_context(options.windows);
  if (!context) {
    std::fprintf(stderr, "error while building the application context: %s\n", context.error().c_str());
    shutdown_logging();
    return 101;
  }
  for (const auto& spec : *context) {
    if (auto w = shell->create_window(spec); !w) {
      log::error("[App] error while building the application: {}", w.error());
      std::fprintf(stderr, "error while building the application: %s\n", w.error().c_str());
      shutdown_logging();
      return 1;
    }
  }

  startup_mark("windows");
  StartupHook hook;
  register_startup_steps(hook);
  if (options.extra_steps) options.extra_steps(hook);
  StartupContext ctx;
  ctx.app = app;
  ctx.args = options.args;
  ctx.data_dir = data_dir;
  ctx.register_link_handler = options.register_link_handler;
  ctx.data_folder_use = options.data_folder_use;
  // The steps' writes (migrations, repairs, defaults) never hold up the
  // start while another program holds the data folder: each is tried once,
  // and what is refused is done again by a later start or save.
  std::optional<DataFolderNoWait> steps_do_not_wait(std::in_place);
  if (auto st = hook.run(ctx); !st) {
    log::error("[App] error while building the application: {}", st.error());
    std::fprintf(stderr, "error while building the application: %s\n", st.error().c_str());
    shutdown_logging();
    return 1;
  }

  steps_do_not_wait.reset();
  startup_mark("steps");
  auto args = options.args;
  std::optional<TerminationSignals> signals;
  if (options.handle_termination_signals) signals.emplace(shell);
  int code = shell->run([app, args] { finish_startup_windows(app, args); });
  signals.reset();
  // A take stopped right before the end (a logout's SIGTERM) is in the
  // history before the process ends.
  if (auto dictation = app.state<recording::Dictation>()) {
    if (!dictation->wait_for_kept_takes(std::chrono::seconds(5)))
      log::warn("[App] A stopped recording was still being kept at exit");
    // A take is on disk from its stop, in the history or beside its
    // recording: the exit waits a moment for the history, never for longer.
    if (!dictation->finish_kept_takes(std::chrono::seconds(1)))
      log::info("[App] Takes stay kept beside their recordings for the next start");
  }
  // The history's own folding thread ends with the run, in a start without
  // a dictation too (removals and repairs that wait for the data folder):
  // what is left waits on disk for the next start.
  (void)history::kept_takes().finish(std::chrono::seconds(1));
  if (auto store = window_state(app)) store->record_all_and_save(app);
  // The windows' size guard and delayed saves end with the run (the state
  // was just saved).
  window_tasks().stop();
  shell->set_command_handler(nullptr);
  // Commands waiting on a child program end once it is gone, and those
  // waiting on a recognition once it stopped.
  platform::quit_children();
  end_recognitions(app);
  runner.reset();  // waits for running tasks
  // The instance socket goes with the run: a later start (or the restarted
  // program) becomes the running instance.
  shell->managed().release<platform::SingleInstance>();
  // The data folder's session lock too, its line cleared: a start through
  // another mount of the folder finds no session there.
  shell->managed().release<DataFolderSession>();
  auto restart = app.state<plugins::RestartRequest>();
  if (restart && restart->requested.load()) {
    log::info("[App] Restarting");
    shutdown_logging();
    exec_restart();
    return 1;
  }
  shutdown_logging();
  return code;
}

}  // namespace dovize::app
