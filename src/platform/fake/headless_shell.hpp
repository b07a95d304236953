// A shell without a display: windows are records, events are kept in order
// and handed to an optional listener, page calls come from deliver(). The UI
// thread is the thread that calls run().
#pragma once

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
  Status open_path(const std::string& path) override;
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
  std::optional<HeadlessWindowState> window_state(const std::string& label) const;
  std::vector<std::string> opened_urls() const;
  std::vector<std::string> opened_paths() const;
  void set_monitors(std::vector<MonitorInfo> monitors);
  void set_cursor_position(Point p);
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
  std::vector<RecordedEvent> events_;
  std::map<std::string, HeadlessWindowState> windows_;
  std::map<std::string, std::shared_ptr<HeadlessWindow>> handles_;
  std::vector<std::string> opened_urls_;
  std::vector<std::string> opened_paths_;
  std::vector<MonitorInfo> monitors_;
  Point cursor_;
};

}  // namespace dovize::platform
