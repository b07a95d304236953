/*
 * Keeps the geometry and flags of the tracked windows in memory and mirrors them to a JSON file.
 * load() fills the map at installation; afterwards window events go through record(), followed by
 * save() on a close request or save_soon() on another change, and restore() puts saved values back
 * on a window. mutex_ guards the map and save_mutex_ the file; save() lets go of the first before
 * taking the second, so a slow disk does not hold up record().
 */
#include "app/window_state.hpp"

#include "app/desktop_windows.hpp"
#include "core/atomic_file.hpp"
#include "core/json/message.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace dovize::app {

namespace fs = std::filesystem;

std::vector<std::string> window_state_excluded_labels() {
  return {"tray-menu", "overlay", "notification", "agent-log"};
}

Result<fs::path> default_window_state_path() {
  DOVIZE_TRY_ASSIGN(auto data_dir, config_dir_path());
  // The folder is a sibling of the data folder: the last part of that path is replaced by the
  // application identifier.
  return data_dir.parent_path() / std::string(kAppIdentifier) / kWindowStateFile;
}

TaskSet& window_tasks() {
  // Never destroyed: a task started after a run's end may still be sleeping
  // when the process ends.
  static Runtime* runtime = new Runtime(1);
  // The task set refers to the runtime, so it is created second.
  static TaskSet* tasks = new TaskSet(*runtime);
  return *tasks;
}

WindowStateStore::WindowStateStore(fs::path file, std::vector<std::string> excluded,
                                   std::chrono::milliseconds save_delay)
    : file_(std::move(file)), excluded_(std::move(excluded)), save_delay_(save_delay) {}

bool WindowStateStore::tracks(const std::string& label) const {
  return std::find(excluded_.begin(), excluded_.end(), label) == excluded_.end();
}

namespace {

// The four geometry numbers must be present, while the flags may be missing; a value of the wrong
// type in either group rejects the whole entry. Sizes of zero or less pass here and are caught by
// restore().
std::optional<SavedWindowState> entry_from_json(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  SavedWindowState s;
  auto get_int = [&](const char* key, int& out) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return false;
    // Read at 64 bits and then checked, so that 3000000000 is refused instead of being narrowed to
    // some other int.
    auto v = it->get<std::int64_t>();
    if (v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<int>(v);
    return true;
  };
  auto get_bool = [&](const char* key, bool& out) {
    auto it = j.find(key);
    if (it == j.end()) return true;  // a flag that is missing keeps its default
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
  };
  if (!get_int("width", s.width) || !get_int("height", s.height) || !get_int("x", s.x) || !get_int("y", s.y))
    return std::nullopt;
  if (!get_bool("maximized", s.maximized) || !get_bool("visible", s.visible) || !get_bool("decorated", s.decorated) ||
      !get_bool("fullscreen", s.fullscreen))
    return std::nullopt;
  return s;
}

nlohmann::ordered_json entry_to_json(const SavedWindowState& s) {
  nlohmann::ordered_json j;
  j["width"] = s.width;
  j["height"] = s.height;
  j["x"] = s.x;
  j["y"] = s.y;
  j["maximized"] = s.maximized;
  j["visible"] = s.visible;
  j["decorated"] = s.decorated;
  j["fullscreen"] = s.fullscreen;
  return j;
}

// The comparisons are strict, so rectangles that merely touch do not overlap: a frame starting at
// x = 1920 is off a monitor that spans 0 to 1920.
bool overlaps(const platform::Rect& a, const platform::Rect& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

}  // namespace

void WindowStateStore::load() {
  std::error_code ec;
  // With the error code passed in, a path that cannot be examined does not throw and is treated as
  // a missing file.
  if (!fs::exists(file_, ec)) return;
  auto text = read_file(file_);
  if (!text) {
    log::warn("[WindowState] Failed to read {}: {}", file_.string(), text.error());
    return;
  }
  auto doc = dovize::json::parse_outside(*text, false);
  if (doc.is_discarded() || !doc.is_object()) {
    log::warn("[WindowState] Ignoring {}: not a window-state document", file_.string());
    return;
  }
  std::lock_guard lock(mutex_);
  // The old entries go only once a valid document is in hand; the returns above leave the map as
  // it was.
  entries_.clear();
  for (const auto& [label, value] : doc.items()) {
    // An excluded label found in the file is dropped here and so disappears from it at the next
    // save.
    if (!tracks(label)) continue;
    if (auto entry = entry_from_json(value))
      entries_[label] = *entry;
    else
      log::warn("[WindowState] Ignoring the malformed entry of window {}", label);
  }
}

bool WindowStateStore::record(const platform::Window& window) {
  if (!tracks(window.label())) return false;
  const bool minimized = window.is_minimized();
  const bool maximized = window.is_maximized();
  const bool fullscreen = window.is_fullscreen();
  const bool visible = window.is_visible();
  const bool decorated = window.is_decorated();
  const auto position = window.position();
  const auto size = window.size();

  // The window has been queried by now, so no call into the shell runs while the lock is held.
  std::lock_guard lock(mutex_);
  auto it = entries_.find(window.label());
  const bool known = it != entries_.end();
  // Starting from the old entry keeps each value that the tests below decide not to update.
  SavedWindowState next = known ? it->second : SavedWindowState{};
  // A maximised window that is then minimised stays remembered as maximised.
  if (!minimized) {
    next.maximized = maximized;
    next.fullscreen = fullscreen;
  }
  next.visible = visible && !minimized;
  next.decorated = decorated;
  // Only the normal geometry is taken. A window of 1280x800 at (100, 50) that is maximised to
  // 1920x1080 keeps 1280x800 and (100, 50), with just the flag changed.
  if (!minimized && !maximized && !fullscreen && size.width > 0 && size.height > 0) {
    next.width = size.width;
    next.height = size.height;
    next.x = position.x;
    next.y = position.y;
  }
  if (!known && (next.width <= 0 || next.height <= 0)) return false;  // no normal geometry seen yet
  // An unchanged entry answers false, which spares on_window_event() a delayed save.
  if (known && it->second == next) return false;
  entries_[window.label()] = next;
  return true;
}

Status WindowStateStore::save() const {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  {
    std::lock_guard lock(mutex_);
    for (const auto& [label, entry] : entries_) doc[label] = entry_to_json(entry);
  }
  std::lock_guard writer(save_mutex_);
  if (auto made = create_private_dir(file_.parent_path()); !made) return made;
  return write_file_atomic(file_, doc.dump(2) + "\n");
}

void WindowStateStore::save_soon() {
  // The first caller finds false and schedules the save; callers during the delay find true and
  // leave, since that save will include their change.
  if (save_pending_.exchange(true)) return;
  // The waiting task does not keep the store alive, and writes nothing if the store is gone. This
  // needs a store owned by a shared_ptr: otherwise the weak pointer is empty and no delayed save
  // happens.
  std::weak_ptr<WindowStateStore> weak = weak_from_this();
  auto delay = save_delay_;
  window_tasks().spawn([weak, delay]() -> Task<void> {
    co_await sleep_for(delay);
    auto self = weak.lock();
    if (!self) co_return;
    // Cleared before the save, not after: a change that arrives during the write can then schedule
    // another one instead of being lost.
    self->save_pending_.store(false);
    if (auto st = self->save(); !st) log::warn("[WindowState] Failed to save window state: {}", st.error());
  });
}

std::optional<SavedWindowState> WindowStateStore::saved(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(label);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

Status WindowStateStore::restore(platform::Window& window, std::uint32_t flags,
                                 const std::vector<platform::MonitorInfo>& monitors) const {
  if (!tracks(window.label())) return {};
  auto entry = saved(window.label());
  if (!entry) return {};
  // A failing set_size returns its error at once, and the position is then not applied. Flags
  // other than size and position have no effect here.
  if ((flags & window_state_flags::size) && entry->width > 0 && entry->height > 0)
    DOVIZE_TRY(window.set_size({entry->width, entry->height}));
  if (flags & window_state_flags::position) {
    // At least one pixel each way, since a frame of zero width at a monitor's left edge would fail
    // the strict overlap test.
    platform::Rect frame{entry->x, entry->y, std::max(entry->width, 1), std::max(entry->height, 1)};
    bool on_screen = monitors.empty();
    for (const auto& m : monitors)
      if (overlaps(frame, m.bounds)) on_screen = true;
    if (on_screen)
      DOVIZE_TRY(window.set_position({entry->x, entry->y}));
    else
      log::info("[WindowState] Saved position of {} is off every monitor; not restored", window.label());
  }
  return {};
}

void WindowStateStore::on_window_event(const platform::AppHandle& app, const platform::WindowEvent& event) {
  using platform::WindowEventKind;
  if (!tracks(event.label)) return;
  if (event.kind != WindowEventKind::moved && event.kind != WindowEventKind::resized &&
      event.kind != WindowEventKind::close_requested)
    return;
  auto window = app.window(event.label);
  if (!window) return;
  bool changed = record(*window);
  if (event.kind == WindowEventKind::close_requested) {
    // Saved even when record() saw no change, because an earlier one may still be waiting out its
    // delay.
    if (auto st = save(); !st) log::warn("[WindowState] Failed to save window state: {}", st.error());
  } else if (changed) {
    save_soon();
  }
}

void WindowStateStore::record_all_and_save(const platform::AppHandle& app) {
  // A window may vanish between the listing and the lookup, hence the test of `w`.
  for (const auto& label : app.shell().window_labels())
    if (auto w = app.window(label); w && tracks(label)) (void)record(*w);
  if (auto st = save(); !st) log::warn("[WindowState] Failed to save window state: {}", st.error());
}

void install_window_state(const platform::AppHandle& app) {
  auto path = default_window_state_path();
  if (!path) {
    log::warn("[WindowState] Window state is not kept: {}", path.error());
    return;
  }
  auto store = std::make_shared<WindowStateStore>(*path, window_state_excluded_labels());
  // Loaded before it is managed, so whoever finds the store through window_state() sees the saved
  // entries.
  store->load();
  app.manage(store);
}

std::shared_ptr<WindowStateStore> window_state(const platform::AppHandle& app) { return app.state<WindowStateStore>(); }

}  // namespace dovize::app
