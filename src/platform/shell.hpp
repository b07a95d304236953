// The application shell: windows with web views, events to pages, monitors,
// the cursor, the UI thread and the managed state shared by every command.
//
// Two implementations: the GTK 3 + WebKitGTK shell (platform/linux/gtk_shell)
// and the headless shell (platform/fake/headless_shell), which records window
// state and events and is driven by tests and by `dovize-headless`.
//
// Window operations may be called from any thread; implementations carry them
// out on the UI thread.
#pragma once

#include "core/result.hpp"
#include "platform/tray.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace dovize::platform {

using Json = nlohmann::ordered_json;

struct Point {
  int x = 0;
  int y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect&) const = default;
  bool contains(Point p) const { return p.x >= x && p.y >= y && p.x < x + width && p.y < y + height; }
};

struct MonitorInfo {
  std::string name;
  Rect bounds;     // physical pixels
  Rect work_area;  // bounds without panels and docks
  double scale = 1.0;
  bool primary = false;
};

// The native look of a window (what the system and the window manager draw
// for it).
enum class WindowTheme { light, dark };

struct Rgba {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 255;
  bool operator==(const Rgba&) const = default;
};

// What a window asks of the window manager. Windows that float over other
// applications keep above the others, stay out of the taskbar and the
// workspace pager, and never take the keyboard focus.
struct WindowHints {
  bool keep_above = false;
  bool skip_taskbar = false;
  bool skip_pager = false;
  bool accept_focus = true;   // a click may give it the keyboard focus
  bool focus_on_show = true;  // showing it gives it the keyboard focus
  bool operator==(const WindowHints&) const = default;
};

// A window as the application declares it. `url` is a path of the
// application's own scheme ("/", "/overlay", ...).
struct WindowSpec {
  std::string label;
  std::string title;
  std::string url = "/";
  Size size{800, 600};
  std::optional<Point> position;
  bool visible = false;
  bool resizable = true;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool skip_pager = false;
  bool focusable = true;
  bool focus_on_show = true;
  bool transparent = false;
  // Pointer events pass through to whatever lies below the window.
  bool ignore_cursor_events = false;
  // The smallest size the user or the window manager may give the window
  // (logical pixels), declared to the window manager.
  std::optional<Size> min_size;
  // The colour behind the page before it paints.
  std::optional<Rgba> background;
  // The window icon: `icon_size` x `icon_size` pixels of 4 bytes (RGBA).
  std::vector<std::uint8_t> icon_rgba;
  int icon_size = 0;
  // The window is put out of sight by moving it off every monitor while it
  // stays shown (its page keeps running). Window managers keep ordinary
  // windows partly on-screen, so such a window is declared to them as a
  // splash screen, which they leave where the application puts it.
  bool parks_off_screen = false;

  WindowHints hints() const { return {always_on_top, skip_taskbar, skip_pager, focusable, focus_on_show}; }
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual bool is_visible() const = 0;
  virtual Status set_focus() = 0;
  virtual Status set_position(Point p) = 0;
  virtual Status set_size(Size s) = 0;
  virtual Point position() const = 0;
  virtual Size size() const = 0;
  virtual bool is_maximized() const = 0;
  virtual Status maximize() = 0;
  virtual Status unmaximize() = 0;
  virtual bool is_focused() const = 0;
  virtual bool is_resizable() const = 0;
  virtual std::string title() const = 0;
  // Starts a window-manager move with the pointer, as pressing the primary
  // button on a title bar does (a frameless window's page calls it on a
  // press in its own title bar).
  virtual Status start_dragging() = 0;
  // Asks to close the window as its close button does: the request goes to
  // the window-event handler, which may keep the window.
  virtual Status close() = 0;
  // Iconifies the window (it stays "visible" in the sense of is_visible) and
  // undoes that; the state survives hide and show.
  virtual Status minimize() = 0;
  virtual Status unminimize() = 0;
  virtual bool is_minimized() const = 0;
  virtual Status set_always_on_top(bool on) = 0;
  // The window-manager hints as the window carries them now, and a change of
  // all of them at once (keep_above is the same switch as set_always_on_top).
  virtual Result<WindowHints> hints() const = 0;
  virtual Status set_hints(const WindowHints& hints) = 0;
  // When on, pointer events pass through the window to the windows below
  // (an empty input shape); off gives the window its whole area back.
  virtual Status set_ignore_cursor_events(bool ignore) = 0;
  virtual Status set_title(const std::string& title) = 0;
  // Loads a path of the application's own scheme.
  virtual Status navigate(const std::string& path) = 0;
  // Destroys the window without a close request.
  virtual Status destroy() = 0;

  // Sizes: size() and set_size() are logical pixels; inner_size() is the
  // content area in physical pixels, scale_factor() maps one to the other.
  virtual Result<Size> inner_size() const = 0;
  virtual Result<double> scale_factor() const = 0;
  virtual bool is_fullscreen() const = 0;
  virtual bool is_decorated() const = 0;

  // A fixed native theme, or none to follow the system's.
  virtual Status set_theme(std::optional<WindowTheme> theme) = 0;
  // The theme the window shows now: the fixed one, else the system's.
  virtual Result<WindowTheme> theme() const = 0;
  // The colour behind the page: shown before it paints and where it leaves
  // the background transparent.
  virtual Status set_background_color(Rgba color) = 0;

  // Keeps the keys that would open the window's own menu (a lone Alt, Alt
  // with a letter, F10) away from the window's native handling; the page
  // still receives them. Stays for the window's life.
  virtual Status suppress_window_menu_keys() = 0;
};

// One page's call of a named command. `reply` takes exactly one answer and
// may be called from any thread.
struct PageCall {
  std::string window_label;  // taken from the web view that sent the call
  std::string cmd;
  Json payload = Json::object();
  bool bytes_payload = false;  // a raw byte payload (no keyed argument accepts it)
  std::function<void(bool ok, Json value)> reply;
  // Set by shells that can send an answer given as compact JSON text as it
  // is: a command with a text body answers a successful call through it
  // (instead of `reply`, never both).
  std::function<void(const std::string& value_text)> reply_json_text;
};

// Answers a call that no handler took.
inline std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

enum class WindowEventKind { close_requested, focused, unfocused, moved, resized, destroyed };

struct WindowEvent {
  std::string label;
  WindowEventKind kind = WindowEventKind::close_requested;
  // Set by the handler on close_requested to keep the window.
  bool prevent_close = false;
};

// One file of the embedded pages, already decoded.
struct Asset {
  std::string bytes;
  std::string mime_type;
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. Content-Security-Policy
};

// Where the pages come from; the web interface's embedded asset table
// implements it. `path` is the URI path, e.g. "/" or "/assets/main.js".
class AssetSource {
 public:
  virtual ~AssetSource() = default;
  virtual std::optional<Asset> find(std::string_view path) const = 0;
};

// Type-indexed shared objects (AppState, the pending-update slot, ...).
// Managing a type that is already managed keeps the old value.
class ManagedState {
 public:
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return slots_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
  }
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(std::type_index(typeid(T)));
    if (it == slots_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }
  // Drops the value of a type (the last holder ends it).
  template <class T>
  void release() {
    std::shared_ptr<void> dropped;
    {
      std::lock_guard lock(mutex_);
      auto it = slots_.find(std::type_index(typeid(T)));
      if (it == slots_.end()) return;
      dropped = std::move(it->second);
      slots_.erase(it);
    }
  }
  bool has(std::type_index type) const {
    std::lock_guard lock(mutex_);
    return slots_.count(type) != 0;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> slots_;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Windows.
  virtual Result<std::shared_ptr<Window>> create_window(const WindowSpec& spec) = 0;
  virtual std::shared_ptr<Window> window(const std::string& label) const = 0;
  virtual std::vector<std::string> window_labels() const = 0;

  // Events to pages: to every window, or to the window with `label`.
  virtual void emit(const std::string& event, const Json& payload) = 0;
  virtual void emit_to(const std::string& label, const std::string& event, const Json& payload) = 0;

  // Screens and pointer.
  virtual std::vector<MonitorInfo> monitors() const = 0;
  virtual std::optional<MonitorInfo> primary_monitor() const = 0;
  virtual Point cursor_position() const = 0;

  // Opens an outside address with the system's default handler.
  virtual Status open_external(const std::string& url) = 0;
  // Opens a local folder or file with the system's file manager.
  virtual Status open_path(const std::string& path) = 0;
  // Shows a local file selected in its folder in the system's file manager.
  virtual Status reveal_path(const std::string& path) = 0;

  // Runs `fn` on the UI thread (after the current UI work).
  virtual void run_on_ui(std::function<void()> fn) = 0;

  // Tells the user what no page can, such as why a start ends before any
  // page is up: a message dialog on the desktop. Called on the UI thread,
  // it returns once the user has closed it; from another thread it only
  // puts the dialog up. The headless shell records it.
  virtual void show_notice(const std::string& title, const std::string& message) = 0;

  // Page calls go to `handler`; when it returns false the shell answers the
  // call with command_not_found_text.
  virtual void set_command_handler(std::function<bool(PageCall&)> handler) = 0;
  virtual void set_window_event_handler(std::function<void(WindowEvent&)> handler) = 0;

  // Runs the event loop on the calling thread. `on_ready` runs once on the UI
  // thread when the loop starts. Returns the exit code given to exit().
  virtual int run(std::function<void()> on_ready) = 0;
  // Ends the event loop; callable from any thread.
  virtual void exit(int code) = 0;

  ManagedState& managed() { return managed_; }

  // The notification-area facility; null when the shell has none.
  std::shared_ptr<Tray> tray() const {
    std::lock_guard lock(tray_mutex_);
    return tray_;
  }
  void set_tray(std::shared_ptr<Tray> tray) {
    std::lock_guard lock(tray_mutex_);
    tray_ = std::move(tray);
  }

 private:
  ManagedState managed_;
  mutable std::mutex tray_mutex_;
  std::shared_ptr<Tray> tray_;
};

// `payload` with every secret the application holds masked in its texts, or
// nothing when it holds none; every event to the pages passes through it.
std::optional<Json> mask_known_secrets_in_payload(const Json& payload);

// The handle through which commands and tasks reach the shell and the
// managed state. Cheap to copy.
class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<Shell> shell) : shell_(std::move(shell)) {}

  bool valid() const { return shell_ != nullptr; }
  Shell& shell() const { return *shell_; }
  const std::shared_ptr<Shell>& shell_ptr() const { return shell_; }

  void emit(const std::string& event, const Json& payload = nullptr) const {
    const auto masked = mask_known_secrets_in_payload(payload);
    shell_->emit(event, masked ? *masked : payload);
  }
  void emit_to(const std::string& label, const std::string& event, const Json& payload = nullptr) const {
    const auto masked = mask_known_secrets_in_payload(payload);
    shell_->emit_to(label, event, masked ? *masked : payload);
  }
  std::shared_ptr<Window> window(const std::string& label) const { return shell_->window(label); }
  void run_on_ui(std::function<void()> fn) const { shell_->run_on_ui(std::move(fn)); }
  void exit(int code) const { shell_->exit(code); }

  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return shell_->managed().manage<T>(std::move(value));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return shell_->managed().get<T>();
  }

 private:
  std::shared_ptr<Shell> shell_;
};

}  // namespace dovize::platform
