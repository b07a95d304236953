// AppState: the live state that command handlers, background tasks and hook
// threads share. It is handed around as std::shared_ptr<AppState>; every
// field is a shared handle to a cell of its own (a value behind its own lock,
// or an atomic flag), so a task can keep the one cell it needs. There is no
// lock over the record as a whole, and the record's handles never change
// after it is registered with the shell; only the cells' contents do.
//
// Cells whose content belongs to a later subsystem hold that subsystem's type
// through a pointer (null meaning none), so this header needs only forward
// declarations.
#pragma once

#include "config/app_config.hpp"
#include "config/dictionary_entry.hpp"
#include "config/skill_entry.hpp"
#include "platform/focus_info.hpp"
#include "core/async_mutex.hpp"
#include "core/runtime.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

namespace dovize::asr {
struct ModelManager;
struct LocalAsrEngine;
}  // namespace dovize::asr
namespace dovize::audio {
class AudioThread;
}
namespace dovize::platform {
class KeyboardHookSession;
}
namespace dovize::recording {
struct DictationSession;
struct PendingCancel;
class StopSender;
}  // namespace dovize::recording
namespace dovize::input {
// How the current recording was started (defined with the triggers).
enum class RecordingMode : std::uint8_t;
}  // namespace dovize::input

namespace dovize::config {

// A value behind its own lock. Readers copy it out; writers replace or edit
// it in place; no file or network work runs while the lock is held.
template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // The previous value is destroyed after the lock is released.
  void set(T value) { (void)exchange(std::move(value)); }
  // Replaces the value and returns the previous one.
  T exchange(T value) {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::move(value));
  }
  // Takes the value out, leaving a default value (none, empty).
  T take() { return exchange(T{}); }
  // Runs f on the value with the lock held and returns what f returns.
  template <class F>
  auto with(F&& f) -> decltype(f(std::declval<T&>())) {
    std::lock_guard lock(mutex_);
    return f(value_);
  }
  template <class F>
  auto with(F&& f) const -> decltype(f(std::declval<const T&>())) {
    std::lock_guard lock(mutex_);
    return f(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// A Locked value whose every change is handed, with the lock still held, to
// a watcher that keeps something derived from it current. A `with` whose
// function takes the value as const reads only and is not reported.
template <class T>
class Watched : public Locked<T> {
 public:
  using Watcher = void (*)(const T&);
  Watched(T value, Watcher watcher) : Locked<T>(std::move(value)), watcher_(watcher) {
    Locked<T>::with([this](const T& v) { watcher_(v); });
  }

  void set(T value) { (void)exchange(std::move(value)); }
  T exchange(T value) {
    return with([&](T& v) { return std::exchange(v, std::move(value)); });
  }
  T take() { return exchange(T{}); }
  template <class F>
  auto with(F&& f) -> decltype(f(std::declval<T&>())) {
    if constexpr (std::is_invocable_v<F&, const T&>) {
      return std::as_const(*this).with(std::forward<F>(f));
    } else {
      return Locked<T>::with([&](T& v) -> decltype(auto) {
        struct Report {
          Watcher watcher;
          const T& value;
          ~Report() { watcher(value); }
        } report{watcher_, v};
        return f(v);
      });
    }
  }
  template <class F>
  auto with(F&& f) const -> decltype(f(std::declval<const T&>())) {
    return Locked<T>::with(std::forward<F>(f));
  }

 private:
  Watcher watcher_;
};

template <class T>
using Cell = std::shared_ptr<Locked<T>>;
template <class T>
using WatchedCell = std::shared_ptr<Watched<T>>;
using Flag = std::shared_ptr<std::atomic<bool>>;
using Instant = std::chrono::steady_clock::time_point;
using TaskSlot = Cell<std::optional<TaskHandle<void>>>;

// The local speech recognition state: the model manager and the engine with
// its three model caches (each behind its own async-aware lock inside).
struct LocalModelsState {
  std::shared_ptr<asr::ModelManager> manager;
  std::shared_ptr<asr::LocalAsrEngine> engine;
};

// What AppState::create fills from outside the settings layer.
struct AppStateInit {
  LocalModelsState local_models;
  // The skills with their enabled states, as loaded by the skills store.
  std::vector<config::SkillEntry> skills;
  // Reads the user dictionary; by default the legacy dictionary file.
  std::function<Result<std::vector<DictionaryEntry>>()> read_dictionary;
};

struct AppState {
  // The live settings; start-up replaces them with what it read from disk.
  // Their secret values are kept in the process's known secrets.
  WatchedCell<AppConfig> config;
  // The local model store (model_manager) and engine.
  std::shared_ptr<const LocalModelsState> local_models;
  // Kept in the process's known secrets too.
  WatchedCell<std::optional<std::string>> session_token;
  Cell<std::vector<DictionaryEntry>> session_dictionary;
  Cell<std::vector<config::SkillEntry>> skills;

  // The dictation session. The flags are independent atomics; every other
  // cell has its own lock, held only to copy, take or store (the capture
  // thread's lock alone is held across its replies).
  Cell<std::shared_ptr<audio::AudioThread>> audio_thread;
  Flag is_recording;
  Flag is_processing;
  Flag is_streaming_asr;
  Flag is_injecting;
  // The cancel token of the voice-assistant run in progress: each run
  // installs a fresh flag here, and the stop button and ESC set the one
  // installed, so a cancel never reaches a later run.
  Cell<Flag> agent_cancel_requested;
  TaskSlot asr_task;
  Cell<input::RecordingMode> recording_mode;
  Cell<std::optional<Instant>> recording_started_at;
  TaskSlot recording_limit_handle;
  TaskSlot processing_timeout;
  Cell<std::shared_ptr<recording::DictationSession>> current_session;
  Cell<std::optional<FocusInfo>> session_focus;
  Cell<std::optional<Instant>> last_start_attempt;
  Cell<std::optional<Instant>> last_stop_attempt;
  Cell<std::string> last_trigger_source;
  // The stop signal of the running streaming recognition task.
  Cell<std::shared_ptr<recording::StopSender>> stop_tx;
  Cell<std::optional<std::string>> pending_assistant_record_id;
  Cell<std::optional<std::string>> protected_record_id;
  TaskSlot screenshot_prefetch;
  Cell<std::vector<std::int16_t>> audio_tap;
  Cell<std::optional<std::string>> processing_trigger_source;
  Cell<std::shared_ptr<recording::PendingCancel>> pending_cancel;
  TaskSlot undo_expiry_task;

  // The triggers.
  Cell<std::shared_ptr<platform::KeyboardHookSession>> keyboard_hook;
  Flag mouse_monitor_running;
  Flag agent_running;

  // A state with the default settings and every other cell at its initial
  // value. The dictionary is read through init.read_dictionary; a failure is
  // logged as "Failed to load dictionary from disk: {}" and the list starts
  // empty.
  static std::shared_ptr<AppState> create(AppStateInit init = {});

  // A copy of the live settings (the lock is held only for the copy).
  AppConfig config_copy() const { return config->get(); }
  // Replaces the live settings (the lock is held only for the swap).
  void replace_config(AppConfig next) const { config->set(std::move(next)); }
  // `audio_device` when set to a non-empty text.
  std::optional<std::string> audio_device() const;
  bool silent_start() const;
};

// Removes the installed keyboard hook, if any, with its cell locked; the
// hook session uninstalls itself when it is released.
void release_keyboard_hook(const AppState& state);

}  // namespace dovize::config
