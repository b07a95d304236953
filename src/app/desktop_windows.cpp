/*
 * Places, shows and hides the small windows, and keeps one running instance for each data folder.
 * The overlay and the agent log are placed on the pointer's monitor, while the notification card
 * follows the overlay. A second start sends its arguments to the first over a socket named after
 * the data folder; the first then handles them on the UI thread, passing on links and raising the
 * main window. A start that becomes primary may also have to claim the data folder's session
 * before it goes on. Window functions report failures as text, which the commands return to their
 * caller.
 */
#include "app/desktop_windows.hpp"
#include "app/inline_commands.hpp"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <thread>

#include "config/app_state.hpp"
#include "app/window_geometry.hpp"
#include "core/log.hpp"
#include "platform/desktop_files.hpp"
#include "platform/single_instance.hpp"
#include "core/data_folder_lock.hpp"
#include "webui/manifest.hpp"

namespace dovize::app {

using commands::ArgType;
using commands::CommandContext;
using commands::RunMode;
namespace arg = commands::arg;

namespace {

// Gives the first monitor whose bounds hold the point, or nothing when the point lies in a gap or
// no monitor is listed.
std::optional<platform::MonitorInfo> monitor_at(const platform::Shell& shell, platform::Point p) {
  for (const auto& m : shell.monitors())
    if (m.bounds.contains(p)) return m;
  return std::nullopt;
}

// The monitor nearest to a point (a parked window is outside every monitor).
std::optional<platform::MonitorInfo> nearest_monitor(const platform::Shell& shell, platform::Point p) {
  std::optional<platform::MonitorInfo> best;
  double best_distance = std::numeric_limits<double>::infinity();
  for (const auto& m : shell.monitors()) {
    // The distance on each axis is zero inside the monitor's span. For a monitor at x 0 with width
    // 1920, a point at x -100 gives 100, x 500 gives 0 and x 2000 gives 80.
    double dx = std::max({0.0, double(m.bounds.x) - p.x, double(p.x) - (m.bounds.x + m.bounds.width)});
    double dy = std::max({0.0, double(m.bounds.y) - p.y, double(p.y) - (m.bounds.y + m.bounds.height)});
    double d = dx * dx + dy * dy;
    // Squared distances order the same way as real ones, so no root is needed. With a strict
    // comparison the first monitor listed wins a tie, and an empty list leaves the result empty.
    if (d < best_distance) {
      best_distance = d;
      best = m;
    }
  }
  return best;
}

// The monitor under the pointer, else the primary one (with `warn` saying why).
Result<platform::MonitorInfo> pointer_monitor(const platform::AppHandle& app, const char* no_monitor_warning) {
  auto& shell = app.shell();
  if (auto m = monitor_at(shell, shell.cursor_position())) return *m;
  log::warn("{}", no_monitor_warning);
  auto primary = shell.primary_monitor();
  if (!primary) return err("No primary monitor available");
  return *primary;
}

// The kernel's link names the running file whatever the working directory or the name it was
// started by. If it cannot be read, the bare program name is used, which then has to be found
// through the search path.
std::string program_path() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("dovize") : exe.string();
}

}  // namespace

// Moves the window away without hiding it. A failed move is only logged, so callers carry on.
void park_overlay_offscreen(platform::Window& window) {
  if (auto st = window.set_position(kParkedPosition); !st)
    log::warn("[Overlay] Failed to move overlay off-screen: {}", st.error());
}

// Best effort: a refusal to keep the window on top is ignored and does not fail the caller.
void raise_window_topmost(platform::Window& window) { (void)window.set_always_on_top(true); }

Status position_overlay(const platform::AppHandle& app) {
  auto overlay = app.window("overlay");
  if (!overlay) return err("Overlay window not found");
  DOVIZE_TRY_ASSIGN(auto monitor, pointer_monitor(app, "No monitor found at cursor position, falling back to primary"));
  // The work area is used here, not the full bounds, together with that monitor's scale, so the
  // result suits the monitor chosen above and no other.
  auto p = overlay_position(monitor.work_area, monitor.scale);
  log::info("[Overlay] Positioned at ({}, {}) on {}x{} (scale={:.1f})", p.x, p.y, monitor.work_area.width,
            monitor.work_area.height, monitor.scale);
  if (auto st = overlay->set_position(p); !st) return err("Failed to set overlay position: " + st.error());
  return {};
}

// Sizes the card, places it by the overlay, shows it and only then sends its event. Each failure
// before the event returns at once, so an early error can leave the card resized or moved but not
// shown. The calling thread sleeps for a moment on the way.
Status show_notification(const platform::AppHandle& app, const std::string& kind,
                         const std::optional<std::string>& detail) {
  log::info("[Notification] Showing notification: {}, device: {}", kind, detail.value_or("<none>"));
  auto overlay = app.window("overlay");
  if (!overlay) return err("Overlay window not found");
  platform::Point o = overlay->position();
  // The nearest monitor is taken, not the one under the point, because a parked overlay lies on
  // none and the card still needs a work area and a scale.
  auto monitor = nearest_monitor(app.shell(), o);
  if (!monitor) return err("No monitor found");
  auto window = app.window("notification");
  if (!window) return err("Notification window not found");
  const double s = monitor->scale;
  const std::string_view shown = detail ? std::string_view(*detail) : std::string_view();
  auto logical = notification_size(kind, shown);
  if (auto st = window->set_size(logical); !st) return err("Failed to set notification size: " + st.error());
  // A coordinate below -5000 on either axis counts as parked. An overlay at x -6000 is replaced by
  // the place it would take on the chosen monitor, while one at x -1200, on a monitor to the left,
  // is used as it is. Without this the card would be placed beside the parked window, out of
  // sight.
  if (o.x < -5000 || o.y < -5000) {
    log::warn("[Notification] Overlay is off-screen, computing from work_area");
    o = overlay_position(monitor->work_area, s);
  }
  auto placement = notification_placement(o, kind, s, shown);
  log::info("[Notification] Calculated position: x={}, y={}, size={}x{}, scale_factor={}", placement.position.x,
            placement.position.y, placement.size.width, placement.size.height, s);
  if (auto st = window->set_position(placement.position); !st)
    return err("Failed to set notification position: " + st.error());
  if (auto st = window->show(); !st) return err("Failed to show notification: " + st.error());
  // Comes after show(), so the card is raised once it is on screen.
  raise_window_topmost(*window);
  log::info("[Notification] Window shown successfully");
  // Leaves 50 ms between showing the window and sending its event, and blocks the calling thread
  // for that time.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto [event, carries_detail] = notification_event_name(kind);
  // Kinds that carry a detail get a string, empty when none was given; the others get null, even
  // if the caller passed a detail.
  app.emit_to("notification", event, carries_detail ? platform::Json(detail.value_or("")) : platform::Json(nullptr));
  log::info("[Notification] Sent {} event", event);
  return {};
}

Status hide_notification(const platform::AppHandle& app) {
  auto window = app.window("notification");
  if (!window) return err("Notification window not found");
  if (auto st = window->hide(); !st) return err("Failed to hide notification: " + st.error());
  return {};
}

Status show_agent_log_window(const platform::AppHandle& app) {
  auto window = app.window("agent-log");
  if (!window) return err("Agent log window not found");
  DOVIZE_TRY_ASSIGN(auto monitor, pointer_monitor(app, "[AgentLog] No monitor at cursor, falling back to primary"));
  auto p = agent_log_position(monitor.work_area, monitor.scale);
  if (auto st = window->set_position(p); !st) return err("Failed to set agent log position: " + st.error());
  log::info("[AgentLog] Positioned at ({}, {}) on {}x{} (scale={:.1f})", p.x, p.y, monitor.work_area.width,
            monitor.work_area.height, monitor.scale);
  if (auto st = window->show(); !st) return err("Failed to show agent log: " + st.error());
  return {};
}

// Parks the window and leaves it shown, unlike hide_notification. The result of the move is
// dropped, so the only error is a missing window.
Status hide_agent_log(const platform::AppHandle& app) {
  auto window = app.window("agent-log");
  if (!window) return err("Agent log window not found");
  (void)window->set_position(kParkedPosition);
  log::info("[AgentLog] Window hidden");
  return {};
}

// Expects settings shaped like {"desktop": {"schemes": ["one", "two"]}}. A missing or differently
// shaped level gives an empty list, and entries that are not strings are skipped, so a manifest
// without links is no error.
std::vector<std::string> deep_link_schemes() {
  std::vector<std::string> out;
  auto settings = webui::manifest().plugin_config("deep-link");
  if (settings.is_object() && settings.contains("desktop") && settings["desktop"].is_object()) {
    const auto& desktop = settings["desktop"];
    if (auto it = desktop.find("schemes"); it != desktop.end() && it->is_array())
      for (const auto& s : *it)
        if (s.is_string()) out.push_back(s.get<std::string>());
  }
  return out;
}

std::vector<std::string> collect_auth_callback_links(const std::vector<std::string>& args) {
  const std::string prefix = std::string(kAppIdentifier) + "://auth/callback";
  std::vector<std::string> links;
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. It is case-sensitive, and whatever follows the prefix, such as a query, is kept in the
  // link.
  for (const auto& a : args)
    if (a.rfind(prefix, 0) == 0) links.push_back(a);
  return links;
}

void handle_second_instance(const platform::AppHandle& app, const std::vector<std::string>& args, bool silent_start) {
  // The deep-link hand-over of a lone URL argument.
  accept_handed_over_link(app, args);
  log::info("[Single Instance] Another instance attempted to start");
  auto links = collect_auth_callback_links(args);
  if (!links.empty()) {
    log::info("[DeepLink] Forwarding {} OAuth callback URL(s) from single-instance args", links.size());
    app.emit(kDeepLinkEvent, platform::Json(links));
  }
  // Both conditions are needed to stay hidden: an autostart without the silent setting, or a start
  // by hand with it, still raises the window. The test comes after the links are sent, so a link
  // is delivered even when the window stays hidden.
  bool autostart = std::find(args.begin(), args.end(), "--autostart") != args.end();
  if (autostart && silent_start) {
    log::info("[Single Instance] Autostart + silent_start, keeping window hidden");
    return;
  }
  auto main = app.window("main");
  // Without a main window there is nothing to raise, but the links above have already gone out.
  if (!main) return;
  (void)main->show();
  (void)main->unminimize();
  (void)main->set_focus();
  log::info("[Single Instance] Main window focused");
}

std::string data_folder_in_use_text(const std::string& data_dir, const std::string& holder) {
  // What the holder wrote: its machine's name, then its process id.
  const std::string host = holder.substr(0, holder.find(' '));
  // The zeroed array and the byte held back keep the name terminated even if the call fails or
  // cuts a long name short.
  char own[256] = {};
  (void)::gethostname(own, sizeof own - 1);
  std::string where;
  // The same machine name means another login here, a different one means another computer. With
  // no name the sentence leaves the place out.
  if (!host.empty()) where = host == own ? " in another login on this computer" : " on the computer " + host;
  return "The data folder " + data_dir + " is in use by another Dovize session" + where +
         ". Quit Dovize there (or sign out of that session), then start Dovize here again.";
}

std::string instance_socket_name(const std::string& data_dir) {
  // FNV-1a of the data folder: one running instance per settings folder.
  uint64_t h = 1469598103934665603ull;
  // The bytes are read as unsigned: a signed char above 127 would be sign-extended and change the
  // upper bits of the result. The path is hashed as written, so two spellings of one folder give
  // two names.
  for (unsigned char c : data_dir) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char buf[40];
  // Padding to 16 hex digits gives every name 30 characters, which fits the buffer and keeps the
  // socket name short however long the folder's path is.
  std::snprintf(buf, sizeof buf, "instance-%016llx.sock", static_cast<unsigned long long>(h));
  return buf;
}

void register_window_commands(commands::CommandTable& t) {
  // A command that cannot be registered stops the process at once, with the reason on standard
  // error, so the program never runs with part of this table.
  auto must = [](Status st) {
    if (!st) {
      std::fprintf(stderr, "%s\n", st.error().c_str());
      std::abort();
    }
  };
  must(t.add("show_notification_window", RunMode::task,
             {arg::required("notificationType", ArgType::string), arg::optional("deviceName", ArgType::string)},
             [](CommandContext& c) -> Result<platform::Json> {
               DOVIZE_TRY(show_notification(c.app(), c.str("notificationType"), c.opt_str("deviceName")));
               return platform::Json(nullptr);
             }));
  must(t.add("hide_notification_window", RunMode::task, {}, [](CommandContext& c) -> Result<platform::Json> {
    DOVIZE_TRY(hide_notification(c.app()));
    return platform::Json(nullptr);
  }));
  must(t.add("hide_agent_log_window", RunMode::task, {}, [](CommandContext& c) -> Result<platform::Json> {
    DOVIZE_TRY(hide_agent_log(c.app()));
    return platform::Json(nullptr);
  }));
  // This command and the next declare a required argument but change nothing here; they answer
  // null, as the other window commands do on success.
  must(t.add("set_window_chrome_dim", RunMode::task, {arg::required("dim", ArgType::boolean)},
             [](CommandContext&) -> Result<platform::Json> { return platform::Json(nullptr); }));
  must(t.add("set_dock_visibility", RunMode::task, {arg::required("show", ArgType::boolean)},
             [](CommandContext&) -> Result<platform::Json> { return platform::Json(nullptr); }));
}

void register_desktop_startup_steps(StartupHook& hook) {
  hook.add(
      StartupSlot::single_instance, "single instance",
      [](StartupContext& ctx) -> Status {
        platform::SecondInstance self;
        // The program path goes first, so a lone link sits at index 1 of two arguments, the shape
        // accept_handed_over_link tests for.
        self.args.push_back(program_path());
        self.args.insert(self.args.end(), ctx.args.begin(), ctx.args.end());
        std::error_code ec;
        self.cwd = std::filesystem::current_path(ec).string();
        std::string key = ctx.data_dir ? ctx.data_dir->string() : std::string();
        auto app = ctx.app;
        std::unique_ptr<platform::SingleInstance> instance;
        auto started = platform::SingleInstance::start(
            platform::SingleInstance::default_dir(), self,
            [app](const platform::SecondInstance& second) {
              // The arguments are copied because the work runs later on the UI thread, when the
              // referenced hand-over may be gone.
              auto args = second.args;
              app.run_on_ui([app, args] {
                // The setting is read at each hand-over, so a change made during the run counts.
                // Without a state the start is treated as not silent.
                auto state = app.state<config::AppState>();
                handle_second_instance(app, args, state && state->silent_start());
              });
            },
            instance, ::geteuid(), instance_socket_name(key));
        if (!started) {
          // The start ends here; a sign-in link it carried would be lost
          // without a word, and the browser's sign-in would seem to hang.
          const auto links = collect_auth_callback_links(self.args);
          if (!links.empty()) {
            log::warn("[DeepLink] {} OAuth callback URL(s) not handed over: {}", links.size(), started.error());
            app.shell().show_notice(kLinkNotHandedOverTitle, kLinkNotHandedOverText);
          }
          return err(started.error());
        }
        // A forwarded start skips the claim, since the instance it reached is the one using the
        // folder.
        if (*started == platform::SingleInstance::Role::primary && ctx.data_dir &&
            ctx.data_folder_use == DataFolderUse::only_session) {
          // The hand-over reaches the sessions of this runtime folder only:
          // one on another machine or in another login that uses the same
          // data folder holds its session lock (or, through a mount that
          // lock does not reach, keeps its line beating there), and this
          // start does not run beside it.
          auto session = DataFolderSession::claim(*ctx.data_dir);
          if (session.outcome() == DataFolderSession::Claim::in_use) {
            const std::string text = data_folder_in_use_text(ctx.data_dir->string(), session.holder());
            log::warn("[Single Instance] {}", text);
            app.shell().show_notice(kDataFolderInUseTitle, text);
            return err(text);
          }
          // The application keeps the claimed session from here on; left as a local, it would be
          // destroyed at the end of this block.
          app.manage(std::make_shared<DataFolderSession>(std::move(session)));
        }
        if (*started == platform::SingleInstance::Role::forwarded) {
          log::info("[Single Instance] Handed the start over to the running instance");
          // _Exit runs no destructors or exit handlers and does not flush the output streams, so
          // the log and both streams must be written out first or their last lines could be lost.
          log::logger()->flush();
          // The output streams only: flushing every stream would wait on
          // the lock of standard input, which a thread reading commands
          // holds until its next line comes.
          std::fflush(stdout);
          std::fflush(stderr);
          std::_Exit(0);
        }
        // Kept by the application so that it outlives this step and later starts can still reach
        // it.
        app.manage(std::shared_ptr<platform::SingleInstance>(std::move(instance)));
        return {};
      },
      OnFailure::fatal);
  hook.add(StartupSlot::deep_link_schemes, "deep-link schemes", [](StartupContext& ctx) -> Status {
    if (!ctx.register_link_handler) return {};
    auto target = platform::UrlSchemeTarget::for_user();
    for (const auto& scheme : deep_link_schemes()) {
      // A target that could not be found becomes the error of each scheme in turn. Failures are
      // only logged, so the start goes on without the link handler.
      Status st =
          target.ok() ? platform::register_url_scheme(*target, scheme, program_path()) : Status(err(target.error()));
      if (!st) log::warn("[DeepLink] Failed to register Dovize OAuth scheme: {}", st.error());
    }
    return {};
  });
  hook.add(StartupSlot::autostart_repair, "autostart repair", [](StartupContext&) -> Status {
    auto entry = platform::AutostartEntry::for_user();
    if (!entry.ok()) {
      log::warn("[Setup] Failed to fix autostart registry: {}", entry.error());
      return {};
    }
    // Three outcomes: an error, true when the entry was changed, and false when there was nothing
    // to change. None of them stops the start.
    auto fixed = platform::fix_autostart_entry(*entry);
    if (!fixed.ok())
      log::warn("[Setup] Failed to fix autostart registry: {}", fixed.error());
    else if (*fixed)
      log::info("[Setup] Fixed autostart registry args");
    else
      log::debug("[Setup] Autostart registry args OK or not enabled");
    return {};
  });
}

}  // namespace dovize::app
