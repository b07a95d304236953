// "plugin:window|…": the window operations and queries that pages call on
// their own window (the frameless main window's title bar: dragging,
// minimising, maximising, closing; the small windows: showing, hiding,
// placing).
#include "plugins/plugin_commands.hpp"

#include "core/log.hpp"
#include "webui/manifest.hpp"

#include <cmath>

namespace dovize::plugins {

using platform::Json;
using platform::PageCall;

namespace {

Json point_json(platform::Point p) { return Json{{"x", p.x}, {"y", p.y}}; }
Json size_json(platform::Size s) { return Json{{"width", s.width}, {"height", s.height}}; }

// `size` and `position` describe the whole monitor, while `workArea` nests the same pair for the
// usable part. Pages read these key names, so renaming one breaks them.
Json monitor_json(const platform::MonitorInfo& m) {
  Json j = Json::object();
  j["name"] = m.name;
  j["size"] = size_json({m.bounds.width, m.bounds.height});
  j["position"] = point_json({m.bounds.x, m.bounds.y});
  Json work = Json::object();
  work["position"] = point_json({m.work_area.x, m.work_area.y});
  work["size"] = size_json({m.work_area.width, m.work_area.height});
  j["workArea"] = std::move(work);
  j["scaleFactor"] = m.scale;
  return j;
}

// The first monitor whose bounds hold the point wins, which decides between mirrored screens. A
// point outside all of them gives nothing.
std::optional<platform::MonitorInfo> monitor_at(const platform::Shell& shell, platform::Point p) {
  for (const auto& m : shell.monitors())
    if (m.bounds.contains(p)) return m;
  return std::nullopt;
}

// The monitor under the window's centre, else the primary one.
std::optional<platform::MonitorInfo> monitor_of(const platform::Shell& shell, const platform::Window& w) {
  auto pos = w.position();
  auto size = w.size();
  if (auto m = monitor_at(shell, {pos.x + size.width / 2, pos.y + size.height / 2})) return m;
  return shell.primary_monitor();
}

// Flags of the window record in the manifest; windows it does not declare
// have the defaults.
const webui::WindowConfig& declared(const std::string& label) {
  static const webui::WindowConfig defaults;
  const auto* w = webui::manifest().window(label);
  return w ? *w : defaults;
}

// Missing, not a number and out of range all give nothing, so callers answer them with the same
// error. Fractions are accepted and cut towards zero: 10.7 becomes 10 and -10.7 becomes -10.
std::optional<int> int_arg(const PageCall& call, const char* key) {
  if (!call.payload.is_object()) return std::nullopt;
  auto it = call.payload.find(key);
  if (it == call.payload.end() || !it->is_number()) return std::nullopt;
  double v = it->get<double>();
  // Has to come before the cast, which is undefined for values that do not fit an int.
  if (!std::isfinite(v) || v < -2147483648.0 || v > 2147483647.0) return std::nullopt;
  return static_cast<int>(v);
}

}  // namespace

// Works in three stages: queries about the shell as a whole, then the check of the label and the
// lookup of the window, then the operations on that window. An operation placed before the lookup
// runs without the label check.
bool handle_window_plugin_call(const platform::AppHandle& app, PageCall& call) {
  // Gives true even when the call has no reply callback, so `return answer(...)` marks the call as
  // taken in either case.
  auto answer = [&](bool ok, Json v) {
    if (call.reply) call.reply(ok, std::move(v));
    return true;
  };
  // Turns the Status of a window operation into the answer: null on success, the error text
  // otherwise.
  auto done = [&](const Status& st) { return st ? answer(true, nullptr) : answer(false, st.error()); };
  // Relies on the caller having matched the prefix; substr throws when the command is shorter than
  // it.
  const std::string op = call.cmd.substr(std::string_view("plugin:window|").size());
  auto& shell = app.shell();

  // Queries that need no window.
  if (op == "get_all_windows") return answer(true, Json(shell.window_labels()));
  if (op == "available_monitors") {
    Json list = Json::array();
    for (const auto& m : shell.monitors()) list.push_back(monitor_json(m));
    return answer(true, list);
  }
  if (op == "primary_monitor") {
    auto m = shell.primary_monitor();
    // Having no primary monitor is a normal answer, null, and not an error.
    return answer(true, m ? monitor_json(*m) : Json(nullptr));
  }
  if (op == "cursor_position") return answer(true, point_json(shell.cursor_position()));
  if (op == "monitor_from_point") {
    auto x = int_arg(call, "x"), y = int_arg(call, "y");
    if (!x) return answer(false, plugin_arg_error(call, "x", "a number"));
    if (!y) return answer(false, plugin_arg_error(call, "y", "a number"));
    auto m = monitor_at(shell, {*x, *y});
    return answer(true, m ? monitor_json(*m) : Json(nullptr));
  }

  // A page acts on its own window only: a `label` naming another window is
  // refused, whatever the command.
  std::string label = call.window_label;
  // A `label` equal to the caller's own is accepted, and one that is present but null is an
  // argument error. This comes before the operation is looked at, so an unknown operation with a
  // foreign label is answered with the refusal.
  if (call.payload.is_object() && call.payload.contains("label")) {
    const auto& v = call.payload["label"];
    if (!v.is_string()) return answer(false, plugin_arg_error(call, "label", "a string"));
    if (v.get<std::string>() != call.window_label)
      return answer(false, "window " + call.window_label + " may not act on window " + v.get<std::string>());
  }
  auto window = app.window(label);
  if (!window) return answer(false, "window not found");
  auto& w = *window;
  // What the manifest declares for this label. The maximizable, minimizable and closable queries
  // below answer from it and not from the live window.
  const auto& decl = declared(label);

  if (op == "show") return done(w.show());
  if (op == "hide") return done(w.hide());
  if (op == "close") return done(w.close());
  if (op == "minimize") return done(w.minimize());
  if (op == "unminimize") return done(w.unminimize());
  if (op == "maximize") return done(w.maximize());
  if (op == "unmaximize") return done(w.unmaximize());
  if (op == "set_focus") return done(w.set_focus());
  if (op == "start_dragging") return done(w.start_dragging());
  if (op == "internal_toggle_maximize" || op == "toggle_maximize") {
    // The title bar's double click; a window that cannot be resized or
    // maximised stays as it is.
    if (!w.is_resizable() || !decl.maximizable) return answer(true, nullptr);
    // The direction comes from the window's state at this moment, not from anything the page
    // remembers.
    return done(w.is_maximized() ? w.unmaximize() : w.maximize());
  }
  if (op == "set_position") {
    auto x = int_arg(call, "x"), y = int_arg(call, "y");
    if (!x) return answer(false, plugin_arg_error(call, "x", "a number"));
    if (!y) return answer(false, plugin_arg_error(call, "y", "a number"));
    return done(w.set_position({*x, *y}));
  }
  // The window's size is multiplied by the monitor's scale before it is set against the work area.
  // With a work area of 1920 by 1040 at (0, 0), scale 2 and a size of 400 by 300, it counts as 800
  // by 600 and goes to (560, 220). Adding the work area's origin keeps the window on its own
  // monitor when that one does not start at 0.
  if (op == "center") {
    auto m = monitor_of(shell, w);
    if (!m) return answer(false, "No monitor found");
    auto size = w.size();
    // A scale of 0 or less counts as 1, so the size does not collapse to nothing.
    const double s = m->scale > 0 ? m->scale : 1.0;
    const int width = static_cast<int>(size.width * s), height = static_cast<int>(size.height * s);
    return done(w.set_position(
        {m->work_area.x + (m->work_area.width - width) / 2, m->work_area.y + (m->work_area.height - height) / 2}));
  }

  if (op == "is_visible") return answer(true, w.is_visible());
  if (op == "is_maximized") return answer(true, w.is_maximized());
  if (op == "is_minimized") return answer(true, w.is_minimized());
  if (op == "is_fullscreen") return answer(true, w.is_fullscreen());
  if (op == "is_focused") return answer(true, w.is_focused());
  if (op == "is_decorated") return answer(true, w.is_decorated());
  if (op == "is_resizable") return answer(true, w.is_resizable());
  if (op == "is_maximizable") return answer(true, decl.maximizable);
  if (op == "is_minimizable") return answer(true, decl.minimizable);
  if (op == "is_closable") return answer(true, decl.closable);
  // A constant answer; no enabled state is kept for windows here.
  if (op == "is_enabled") return answer(true, true);
  // Read from the window's hints, which can fail, so unlike the plain flags above this query can
  // answer with an error.
  if (op == "is_always_on_top") {
    auto hints = w.hints();
    if (!hints) return answer(false, hints.error());
    return answer(true, hints->keep_above);
  }
  if (op == "title") return answer(true, w.title());
  if (op == "theme") {
    auto theme = w.theme();
    if (!theme) return answer(false, theme.error());
    return answer(true, *theme == platform::WindowTheme::dark ? "dark" : "light");
  }
  if (op == "scale_factor") {
    auto s = w.scale_factor();
    if (!s) return answer(false, s.error());
    return answer(true, *s);
  }
  // Positions and sizes in physical pixels; the frameless windows have no
  // border, so the outer and the inner rectangle are the same.
  if (op == "inner_position" || op == "outer_position") return answer(true, point_json(w.position()));
  // Both names are served by the inner size, and a failure to read it is passed on to the page.
  if (op == "inner_size" || op == "outer_size") {
    auto inner = w.inner_size();
    if (!inner) return answer(false, inner.error());
    return answer(true, size_json(*inner));
  }
  if (op == "current_monitor") {
    auto m = monitor_of(shell, w);
    return answer(true, m ? monitor_json(*m) : Json(nullptr));
  }
  // Not one of the operations above: the call is left unanswered and the caller learns from false
  // that it was not taken.
  return false;
}

}  // namespace dovize::plugins
