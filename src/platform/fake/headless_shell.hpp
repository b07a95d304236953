// A shell without a display: windows are records, events are kept in order
// and handed to an optional listener, page calls come from deliver(). The UI
// thread is the thread that calls run(). A move or a size change of a window
// is reported to the window-event handler on the UI thread, as a window
// manager's notification would be.
#pragma once

#include "platform/menu.hpp"
#include "platform/shell.hpp"

#include <condition_variable>
#include <deque>
#include <map>

namespace dovize::platform {

struct RecordedEvent {
  std::string event;
  std::string to;  // a window label, or "*" for every window
  Json payload;
};

// A notice the application put up for the user.
struct HeadlessNotice {
  std::string title;
  std::string message;
  bool operator==(const HeadlessNotice&) const = default;
};

// A menu popped up over a window, open until a test chooses from it.
struct HeadlessPopup {
  std::string label;
  std::vector<MenuEntry> entries;
  std::optional<MenuPoint> at;
};

struct HeadlessWindowState {
  WindowSpec spec;
  bool visible = false;
  bool focused = false;
  bool minimized = false;
  Point position;
  Size size;
  bool always_on_top = false;
  std::string title;
  std::string url;
  bool destroyed = false;
  int show_count = 0;
  int hide_count = 0;
  bool fullscreen = false;
  double scale = 1.0;
  // The physical content size when a test set one; else size × scale.
  std::optional<Size> inner_physical;
  std::optional<WindowTheme> theme;  // the fixed theme; none follows the system
  std::optional<Rgba> background;
  bool menu_keys_suppressed = false;
  // keep_above follows always_on_top.
  WindowHints hints;
  int hint_writes = 0;
  bool ignore_cursor_events = false;
  bool maximized = false;
  int drag_count = 0;  // window-manager moves started by start_dragging()
};

// Faults a test can put into the window-manager hints of every window.
struct HeadlessHintFaults {
  std::optional<std::string> read_error;         // hints() fails with it
  std::optional<std::string> write_error;        // set_hints() fails with it
  bool writes_ignored = false;                   // set_hints() succeeds but nothing changes
  std::optional<std::string> passthrough_error;  // set_ignore_cursor_events() fails with it
};

class HeadlessShell final : public Shell, public std::enable_shared_from_this<HeadlessShell> {
 public:
  HeadlessShell();
  ~HeadlessShell() override;

  Result<std::shared_ptr<Window>> create_window(const WindowSpec& spec) override;
  std::shared_ptr<Window> window(const std::string& label) const override;
  std::vector<std::string> window_labels() const override;

  void emit(const std::string& event, const Json& payload) override;
  void emit_to(const std::string& label, const std::string& event, const Json& payload) override;

  std::vector<MonitorInfo> monitors() const override;
  std::optional<MonitorInfo> primary_monitor() const override;
  Point cursor_position() const override;
  Status open_external(const std::string& url) override;
  void show_notice(const std::string& title, const std::string& message) override;
  Status open_path(const std::string& path) override;
  Status reveal_path(const std::string& path) override;
  // Menus pop up as records (see open_popup); the shell's PopupMenuHost.
  Status popup_menu(const std::string& label, std::vector<MenuEntry> entries, std::optional<MenuPoint> at,
                    std::function<void(const std::string& id)> on_choose);
  void run_on_ui(std::function<void()> fn) override;
  void set_command_handler(std::function<bool(PageCall&)> handler) override;
  void set_window_event_handler(std::function<void(WindowEvent&)> handler) override;
  int run(std::function<void()> on_ready) override;
  void exit(int code) override;

  // --- driving and inspection ---
  // Hands a page call to the command handler on the UI thread.
  void deliver(PageCall call);
  // Presses the close button of a window (on the UI thread).
  void request_close(const std::string& label);
  // Called for every event, on the emitting thread, in emission order.
  void set_event_listener(std::function<void(const RecordedEvent&)> listener);
  std::vector<RecordedEvent> events() const;
  // Keeps at most the last `limit` events for events(); the listener still
  // hears every one. Zero keeps none (a long-running driver that only listens).
  void set_event_record_limit(std::size_t limit);
  std::optional<HeadlessWindowState> window_state(const std::string& label) const;
  std::vector<std::string> opened_urls() const;
  std::vector<std::string> opened_paths() const;
  // A set error makes every later open_path fail with it, as a desktop
  // without a file manager does, naming the path (none: succeed again).
  void fail_open(std::optional<std::string> error);
  // The notices shown, in order.
  std::vector<HeadlessNotice> notices() const;
  // Files shown selected in their folder, in call order; a set error makes
  // every later reveal fail with it (none: succeed again).
  std::vector<std::string> revealed_paths() const;
  void fail_reveal(std::optional<std::string> error);
  // The menu that is up (the last one popped up), and choosing its entry
  // `id` as the user would, on the UI thread (the calling thread while no
  // loop runs); false when no menu is up. A
  // new popup closes the one before it.
  std::optional<HeadlessPopup> open_popup() const;
  bool choose_from_popup(const std::string& id);
  void set_monitors(std::vector<MonitorInfo> monitors);
  void set_cursor_position(Point p);
  // The window's scale factor and a physical content size that need not be
  // a whole number of logical pixels (size() then reads it divided by the scale).
  void set_window_scale(const std::string& label, double scale);
  void set_inner_size(const std::string& label, Size physical);
  // The system's colour scheme, which windows without a fixed theme follow;
  // none makes the theme query fail.
  void set_system_theme(std::optional<WindowTheme> theme);
  // Makes set_theme() fail with `error` (none: succeed again).
  void fail_set_theme(std::optional<std::string> error);

  void set_hint_faults(HeadlessHintFaults faults);
  bool running() const;

 private:
  class HeadlessWindow;
  friend class HeadlessWindow;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool running_ = false;
  bool exit_requested_ = false;
  int exit_code_ = 0;
  std::function<bool(PageCall&)> command_handler_;
  std::function<void(WindowEvent&)> window_event_handler_;
  std::function<void(const RecordedEvent&)> listener_;
  std::mutex emit_mutex_;  // keeps listener calls in emission order
  std::deque<RecordedEvent> events_;
  std::size_t event_record_limit_ = static_cast<std::size_t>(-1);
  std::map<std::string, HeadlessWindowState> windows_;
  std::map<std::string, std::shared_ptr<HeadlessWindow>> handles_;
  std::vector<std::string> opened_urls_;
  std::vector<std::string> opened_paths_;
  std::vector<HeadlessNotice> notices_;
  std::vector<std::string> revealed_paths_;
  std::optional<std::string> reveal_error_;
  std::optional<std::string> open_error_;
  std::optional<HeadlessPopup> popup_;
  std::function<void(const std::string&)> popup_choose_;
  std::vector<MonitorInfo> monitors_;
  Point cursor_;
  std::optional<WindowTheme> system_theme_ = WindowTheme::light;
  std::optional<std::string> set_theme_error_;

  // Tells the window-event handler, on the UI thread, that a window moved or
  // changed size (as a window manager's configure notification does).
  void post_window_event(const std::string& label, WindowEventKind kind);
  HeadlessHintFaults hint_faults_;
};

}  // namespace dovize::platform
