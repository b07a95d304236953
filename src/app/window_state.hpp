// Window-state persistence: the size, position and state flags of the
// application's windows, kept in ".window-state.json" in the shell's own
// configuration folder ($XDG_CONFIG_HOME/<application identifier>, not the
// data folder). Only windows that are not excluded are recorded; the main
// window's entry is applied by the main-window code when it shows the window.
//
// The store follows the windows through their move and resize events and
// writes the file shortly after a change settles, when a recorded window is
// closed, and when the application exits.
#pragma once

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/task_set.hpp"
#include "platform/shell.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace dovize::app {

inline constexpr const char* kWindowStateFile = ".window-state.json";

// What a saved entry holds; restore() applies the size and position parts.
namespace window_state_flags {
inline constexpr std::uint32_t size = 1;
inline constexpr std::uint32_t position = 2;
inline constexpr std::uint32_t maximized = 4;
inline constexpr std::uint32_t visible = 8;
inline constexpr std::uint32_t decorations = 16;
inline constexpr std::uint32_t fullscreen = 32;
inline constexpr std::uint32_t all = 63;
}  // namespace window_state_flags

struct SavedWindowState {
  int width = 0;  // logical pixels
  int height = 0;
  int x = 0;  // as Window::position() reports it
  int y = 0;
  bool maximized = false;
  bool visible = false;
  bool decorated = true;
  bool fullscreen = false;
  bool operator==(const SavedWindowState&) const = default;
};

// The windows that are never recorded nor restored.
std::vector<std::string> window_state_excluded_labels();

// $XDG_CONFIG_HOME/<identifier>/.window-state.json (else under $HOME/.config).
Result<std::filesystem::path> default_window_state_path();

class WindowStateStore : public std::enable_shared_from_this<WindowStateStore> {
 public:
  WindowStateStore(std::filesystem::path file, std::vector<std::string> excluded,
                   std::chrono::milliseconds save_delay = std::chrono::milliseconds(500));

  const std::filesystem::path& path() const { return file_; }
  bool tracks(const std::string& label) const;

  // Reads the file. A missing file is an empty store; an unreadable or
  // malformed one is logged and the store starts empty; a malformed entry is
  // left out.
  void load();

  // Takes the window's current state. While the window is maximised, full
  // screen or minimised its size and position stay as they were, so that
  // the window comes back at its normal geometry. True when the entry changed.
  bool record(const platform::Window& window);

  // Writes every entry (atomically, 0600, the folder created 0700).
  Status save() const;
  // Saves after the delay, once for any number of changes within it.
  void save_soon();

  std::optional<SavedWindowState> saved(const std::string& label) const;

  // Applies the saved size and/or position (`flags`). A position is applied
  // only when the saved frame still overlaps one of `monitors` (a monitor
  // that is gone must not take the window with it); with no monitor known
  // it is applied. No entry: nothing happens.
  Status restore(platform::Window& window, std::uint32_t flags,
                 const std::vector<platform::MonitorInfo>& monitors) const;

  // The window-event side: moves and size changes of tracked windows are
  // recorded and saved soon; a close request records and saves at once.
  void on_window_event(const platform::AppHandle& app, const platform::WindowEvent& event);
  // Records every tracked window that exists and saves (at exit).
  void record_all_and_save(const platform::AppHandle& app);

 private:
  std::filesystem::path file_;
  std::vector<std::string> excluded_;
  std::chrono::milliseconds save_delay_;
  mutable std::mutex mutex_;
  mutable std::mutex save_mutex_;  // one writer at a time
  std::map<std::string, SavedWindowState> entries_;
  std::atomic<bool> save_pending_{false};
};

// The windows' background tasks (the main window's size guard, delayed
// state saves), on one thread kept for the process's life. A run stops them
// before it returns.
TaskSet& window_tasks();

// The store of the running application (managed state), created and loaded
// by install_window_state(); none when the configuration folder is unknown.
void install_window_state(const platform::AppHandle& app);
std::shared_ptr<WindowStateStore> window_state(const platform::AppHandle& app);

}  // namespace dovize::app
