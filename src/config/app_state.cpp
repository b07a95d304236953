/*
 * Builds the shared application state and answers a few questions about it. AppState::create reads
 * the dictionary first, then allocates every cell, so no handle in the finished record is null.
 * The settings and the session token sit in watched cells whose watchers pass their secrets to the
 * known-secrets store, once at construction and again after each change.
 */
#include "config/app_state.hpp"

#include "config/config_audit.hpp"
#include "config/config_migration.hpp"
#include "core/known_secrets.hpp"
#include "core/log.hpp"

namespace dovize::config {

namespace {
template <class T>
Cell<T> cell(T value = T{}) {
  return std::make_shared<Locked<T>>(std::move(value));
}
Flag flag() { return std::make_shared<std::atomic<bool>>(false); }
TaskSlot task_slot() { return cell<std::optional<TaskHandle<void>>>(); }

// Runs with the settings cell's lock held, so it must work from its argument; reading the same
// cell here would lock a non-recursive mutex twice.
void remember_settings_secrets(const AppConfig& config) {
  secrets::set_known_secrets(secrets::SecretSource::settings, secret_values(config));
}
// Having no token still makes the call, with an empty list, so that signing out is reported like
// any other change.
void remember_session_token(const std::optional<std::string>& token) {
  secrets::set_known_secrets(secrets::SecretSource::session,
                             token ? std::vector<std::string>{*token} : std::vector<std::string>{});
}
}  // namespace

std::shared_ptr<AppState> AppState::create(AppStateInit init) {
  auto read = init.read_dictionary ? init.read_dictionary : [] { return read_legacy_dictionary(); };
  std::vector<DictionaryEntry> dictionary;
  // A failed read is not fatal: the list stays empty and start-up goes on.
  if (auto r = read()) {
    dictionary = std::move(*r);
  } else {
    log::warn("Failed to load dictionary from disk: {}", r.error());
  }

  // A field added to AppState needs a line below, since its handle would otherwise be null and the
  // accessors dereference handles unchecked.
  auto s = std::make_shared<AppState>();
  s->config = std::make_shared<Watched<AppConfig>>(default_app_config(), remember_settings_secrets);
  // With a default AppStateInit the record exists but its manager and engine pointers are both
  // null.
  s->local_models = std::make_shared<const LocalModelsState>(std::move(init.local_models));
  s->session_token = std::make_shared<Watched<std::optional<std::string>>>(std::nullopt, remember_session_token);
  s->session_dictionary = cell(std::move(dictionary));
  s->skills = cell(std::move(init.skills));
  s->audio_thread = cell<std::shared_ptr<audio::AudioThread>>();
  s->is_recording = flag();
  s->is_processing = flag();
  s->is_streaming_asr = flag();
  s->is_injecting = flag();
  // The cell starts with a real flag inside; a plain default cell would hold a null pointer, and a
  // cancel arriving before the first run would have nothing to set.
  s->agent_cancel_requested = cell(flag());
  s->asr_task = task_slot();
  s->recording_mode = cell(input::RecordingMode{});
  s->recording_started_at = cell<std::optional<Instant>>();
  s->recording_limit_handle = task_slot();
  s->processing_timeout = task_slot();
  s->current_session = cell<std::shared_ptr<recording::DictationSession>>();
  s->session_focus = cell<std::optional<FocusInfo>>();
  s->last_start_attempt = cell<std::optional<Instant>>();
  s->last_stop_attempt = cell<std::optional<Instant>>();
  s->last_trigger_source = cell(std::string("unknown"));
  s->stop_tx = cell<std::shared_ptr<recording::StopSender>>();
  s->pending_assistant_record_id = cell<std::optional<std::string>>();
  s->protected_record_id = cell<std::optional<std::string>>();
  s->screenshot_prefetch = task_slot();
  s->audio_tap = cell<std::vector<std::int16_t>>();
  s->processing_trigger_source = cell<std::optional<std::string>>();
  s->pending_cancel = cell<std::shared_ptr<recording::PendingCancel>>();
  s->undo_expiry_task = task_slot();
  s->keyboard_hook = cell<std::shared_ptr<platform::KeyboardHookSession>>();
  s->mouse_monitor_running = flag();
  s->agent_running = flag();
  return s;
}

std::optional<std::string> AppState::audio_device() const {
  // The const parameter selects the read-only path of Watched::with; taking AppConfig& would run
  // the secrets watcher on every read. An empty device name counts as unset, so both give nullopt.
  return config->with([](const AppConfig& c) -> std::optional<std::string> {
    if (c.audio_device && !c.audio_device->empty()) return c.audio_device;
    return std::nullopt;
  });
}

bool AppState::silent_start() const {
  return config->with([](const AppConfig& c) { return c.silent_start.value_or(false); });
}

void release_keyboard_hook(const AppState& state) {
  // Drops only this cell's reference, so another holder keeps the session alive. If it was the
  // last one, the session is destroyed under the lock, unlike with set(), and its destructor must
  // not touch this cell.
  state.keyboard_hook->with([](std::shared_ptr<platform::KeyboardHookSession>& hook) { hook.reset(); });
}

}  // namespace dovize::config
