/*
 * Loads and saves config.json, and remembers in one process-wide cell how the last contact with
 * the file went. A load that can't read or parse the file leaves that cell invalid, and
 * persist_config consults it before a save goes through. A save runs in a fixed order: state
 * check, backup of a newer file, atomic write, state update, audit. update_config replaces the
 * live settings only after all of these, and it shares the store lock with load_config, so a load
 * can't slip between its copy and its swap.
 */
#include "config/config_store.hpp"

#include "config/config_audit.hpp"
#include "config/config_migration.hpp"
#include "core/atomic_file.hpp"
#include "core/data_folder_lock.hpp"
#include "core/log.hpp"
#include "core/os_error.hpp"
#include "core/paths.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace dovize::config {

namespace {

// The mutex guards only `state`; code that reaches the cell through file_state_cell() must lock it
// before reading or changing that member.
struct FileStateCell {
  std::mutex mutex;
  ConfigFileState state;
};

// The function-local static is built on first use, and the language makes that construction
// thread-safe, so no start-up order is needed.
FileStateCell& file_state_cell() {
  static FileStateCell cell;
  return cell;
}

// Kind and reason change together under the lock. The empty default also clears the reason of an
// earlier failure, so a valid state never carries a stale "invalid_json".
void set_file_state(ConfigFileState::Kind kind, std::string reason = {}) {
  auto& c = file_state_cell();
  std::lock_guard lock(c.mutex);
  c.state = ConfigFileState{kind, std::move(reason)};
}

// Only the format number of a settings document; everything else is skipped.
struct VersionProbe {
  std::uint32_t config_version = 0;
};
const json::Record<VersionProbe>& describe_json(json::Tag<VersionProbe>) {
  static const json::Record<VersionProbe> record{
      "VersionProbe", json::field("config_version", &VersionProbe::config_version, json::kOrDefault)};
  return record;
}

// A settings file written by a newer release holds settings this release
// does not know, which a save drops: it is replaced only once a byte-equal
// copy of it exists in the backups. Looked up on disk at every save, so a
// file placed or changed while the application runs is covered too.
Status back_up_newer_release_file(std::string_view source) {
  auto dir = config_dir();
  if (!dir) return {};  // the write reports it
  auto text = read_file(*dir / kConfigFileName);
  if (!text) return {};  // missing or unreadable: nothing to keep
  auto probe = json::from_text<VersionProbe>(*text);
  // Versions 0 to 3 need no copy and let the save continue; a stored 4 goes on to the backup.
  if (!probe || probe->config_version <= kCurrentConfigVersion) return {};
  // The backup receives the text as read, not a re-serialised form, because parsing into this
  // release's types would lose the fields it doesn't know.
  auto backup = backup_config(*text, probe->config_version);
  if (backup) return {};
  log::warn("[ConfigFile] source={} file=config.json action=write_blocked reason=newer_release_backup_failed",
            log_token(source));
  return err("The settings file was written by a newer release (config_version " +
             std::to_string(probe->config_version) +
             ") and could not be backed up; it is not overwritten until a backup succeeds: " + backup.error());
}

}  // namespace

ConfigFileState config_file_state() {
  auto& c = file_state_cell();
  std::lock_guard lock(c.mutex);
  return c.state;
}

void reset_config_file_state() { set_file_state(ConfigFileState::Kind::unchecked); }

std::mutex& config_store_lock() {
  static std::mutex lock;
  return lock;
}

void log_config_missing(std::string_view source, std::string_view action) {
  set_file_state(ConfigFileState::Kind::missing);
  log::info("[ConfigFile] source={} file=config.json exists=false action={}", log_token(source), log_token(action));
}

void log_config_parse_failed(std::string_view source, std::string_view reason) {
  // The reason is stored after passing through log_token, which is why persist_config can put it
  // into its log line as it stands.
  set_file_state(ConfigFileState::Kind::invalid, log_token(reason));
  log::warn("[ConfigFile] source={} file=config.json action=parse_failed error={}", log_token(source),
            log_token(reason));
}

void log_config_read_ok(std::string_view source) {
  bool was_invalid;
  {
    // The old kind is read and replaced under one lock, so a recovery from invalid is noticed by
    // exactly one caller. Calling set_file_state inside this block would lock the same
    // non-recursive mutex twice.
    auto& c = file_state_cell();
    std::lock_guard lock(c.mutex);
    was_invalid = c.state.kind == ConfigFileState::Kind::invalid;
    c.state = ConfigFileState{ConfigFileState::Kind::valid, {}};
  }
  if (was_invalid)
    log::info("[ConfigFile] source={} file=config.json action=read_ok previous=invalid", log_token(source));
}

void mark_config_file_valid() { set_file_state(ConfigFileState::Kind::valid); }

void log_config_file_state(std::string_view source, const std::filesystem::path& path, const AppConfig& settings) {
  mark_config_file_valid();
  std::uint64_t size = 0;
  std::int64_t modified = 0;
  struct stat st {};
  // If stat fails, the line is still logged with size 0 and time 0; a modification time before
  // 1970 is also reported as 0.
  if (::stat(path.c_str(), &st) == 0) {
    size = static_cast<std::uint64_t>(st.st_size);
    modified = st.st_mtim.tv_sec > 0 ? static_cast<std::int64_t>(st.st_mtim.tv_sec) : 0;
  }
  auto src = log_token(source);
  log::info("[ConfigFile] source={} file=config.json exists=true size={} modified_unix={}", src, size, modified);
  log::info("[ConfigSummary] source={} {}", src, config_summary(settings));
}

Status write_config_file(const AppConfig& settings) {
  DOVIZE_TRY_ASSIGN(auto dir, config_dir());
  auto target = dir / kConfigFileName;
  std::string text;
  // Serialising comes before any file is touched, so an exception here becomes an error result and
  // the existing file stays as it was.
  try {
    text = app_config_to_pretty_json(settings);
  } catch (const std::exception& e) {
    return err(std::string("Failed to serialize config: ") + e.what());
  }
  AtomicWriteOptions options;
  options.mode = 0600;
  options.temp_prefix = ".config.";
  options.temp_suffix = ".tmp";
  // Held in a named local so that it lives until the function returns, which covers the whole
  // replacement below.
  DOVIZE_TRY_ASSIGN(auto folder, hold_data_folder(dir));
  auto failure = replace_file_atomic(target, text, options);
  // An empty result means success; otherwise it names the step that failed, and the switch turns
  // that step into its own message.
  if (!failure) return {};
  switch (failure->step) {
    case AtomicWriteStep::no_parent:
      return err("Config path has no parent directory");
    case AtomicWriteStep::create_temp:
      return err("Failed to create temporary config file: " + failure->detail);
    case AtomicWriteStep::write:
      return err("Failed to write temporary config file: " + failure->detail);
    case AtomicWriteStep::sync:
      return err("Failed to sync temporary config file: " + failure->detail);
    case AtomicWriteStep::rename:
      return err("Failed to replace config file atomically: " + failure->detail);
  }
  return err(failure->text());
}

Status persist_config(std::string_view source, const AppConfig* old, const AppConfig& next) {
  auto state = config_file_state();
  // Only invalid blocks a save. Unchecked and missing pass, so the first save can create the file.
  // The block lasts until something sets another state, such as a later load that succeeds.
  if (state.kind == ConfigFileState::Kind::invalid) {
    log::warn("[ConfigFile] source={} file=config.json action=write_blocked reason={}", log_token(source),
              state.reason);
    return err("Configuration file is invalid, blocked overwrite of existing settings: " + state.reason);
  }
  DOVIZE_TRY(back_up_newer_release_file(source));
  DOVIZE_TRY(write_config_file(next));
  mark_config_file_valid();
  // The audit comes last, so it describes only changes that have reached the disk.
  log_config_audit(source, old, next);
  return {};
}

Result<AppConfig> load_config(const AppState& state) {
  std::lock_guard store(config_store_lock());
  DOVIZE_TRY_ASSIGN(auto dir, config_dir());
  auto path = dir / kConfigFileName;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    log_config_missing("get_config", "return_memory_defaults");
    // With no file, the live settings themselves are migrated and put back, so the caller and the
    // rest of the process see the same version-3 values.
    AppConfig settings = migrate_config(state.config_copy());
    state.replace_config(settings);
    return settings;
  }
  auto text = read_utf8_file(path);
  if (!text) {
    // Both failure paths return before replace_config, so the live settings keep their previous
    // values. The recorded state then makes the next update_config fail instead of writing those
    // values over the user's damaged file.
    log_config_parse_failed("get_config", "read_failed");
    return err("Failed to read config file: " + text.error());
  }
  auto parsed = app_config_from_str(*text);
  if (!parsed) {
    log_config_parse_failed("get_config", "invalid_json");
    return err("Failed to parse config: " + parsed.error());
  }
  AppConfig settings = migrate_config(std::move(*parsed));
  log_config_read_ok("get_config");
  state.replace_config(settings);
  return settings;
}

Result<AppConfig> update_config(const AppState& state, std::string_view source,
                                const std::function<void(AppConfig&)>& change) {
  // The lock is held while `change` runs, so the callback must not call load_config or
  // update_config itself.
  std::lock_guard store(config_store_lock());
  AppConfig old = state.config_copy();
  // `old` stays untouched because the audit needs the values from before and after the change.
  AppConfig next = old;
  change(next);
  // A refused or failed save returns here, leaving the live settings as they were.
  DOVIZE_TRY(persist_config(source, &old, next));
  state.replace_config(next);
  return next;
}

}  // namespace dovize::config
