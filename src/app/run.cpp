#include "app/run.hpp"

#include "app/app_commands.hpp"
#include "app/data_dir.hpp"
#include "app/logging.hpp"
#include "app/plugin_commands.hpp"
#include "app/window_events.hpp"
#include "app/window_state.hpp"
#include "config/app_config.hpp"
#include "core/log.hpp"

#include <fstream>
#include <pthread.h>
#include <sstream>

namespace dovize::app {

namespace fs = std::filesystem;

std::vector<platform::WindowSpec> default_windows() {
  std::vector<platform::WindowSpec> w(4);
  w[0].label = "main";
  w[0].title = "Dovize";
  w[0].url = "/index.html";
  w[0].size = {1200, 780};
  w[0].decorations = false;
  w[1].label = "overlay";
  w[1].title = "Recording";
  w[1].url = "/overlay.html";
  w[1].size = {160, 70};
  w[2].label = "tray-menu";
  w[2].title = "Tray Menu";
  w[2].url = "/tray-menu.html";
  w[2].size = {160, 88};
  w[3].label = "notification";
  w[3].title = "Notification";
  w[3].url = "/notification.html";
  w[3].size = {420, 200};
  for (size_t i = 1; i < w.size(); ++i) {
    w[i].decorations = false;
    w[i].resizable = false;
    w[i].transparent = true;
    w[i].always_on_top = true;
    w[i].skip_taskbar = true;
    w[i].skip_pager = true;
  }
  // The overlay and the notification never take the focus from the
  // application the user is typing into.
  for (auto* spec : {&w[1], &w[3]}) {
    spec->focusable = false;
    spec->focus_on_show = false;
  }
  w[1].parks_off_screen = true;
  return w;
}

bool wants_file_logging(const std::optional<fs::path>& data_dir) {
  if (!data_dir) return true;
  std::ifstream in(*data_dir / "config.json", std::ios::binary);
  if (!in) return true;
  std::stringstream ss;
  ss << in.rdbuf();
  auto config = config::app_config_from_str(ss.str());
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

}  // namespace

int run(RunOptions options) {
  std::optional<fs::path> data_dir;
  if (auto d = resolve_data_dir()) data_dir = *d;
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
    if (call.cmd.starts_with("plugin:")) return handle_plugin_call(app, call);
    return dispatcher->invoke(call);
  });
  shell->set_window_event_handler([app](platform::WindowEvent& ev) { handle_window_event(app, ev); });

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

  StartupHook hook;
  register_startup_steps(hook);
  if (options.extra_steps) options.extra_steps(hook);
  StartupContext ctx;
  ctx.app = app;
  ctx.args = options.args;
  ctx.data_dir = data_dir;
  if (auto st = hook.run(ctx); !st) {
    log::error("[App] error while building the application: {}", st.error());
    std::fprintf(stderr, "error while building the application: %s\n", st.error().c_str());
    shutdown_logging();
    return 1;
  }

  auto args = options.args;
  int code = shell->run([app, args] { finish_startup_windows(app, args); });
  if (auto store = window_state(app)) store->record_all_and_save(app);
  shell->set_command_handler(nullptr);
  runner.reset();  // waits for running tasks
  shutdown_logging();
  return code;
}

}  // namespace dovize::app
