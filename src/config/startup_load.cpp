#include "config/startup_load.hpp"

#include "config/config_migration.hpp"
#include "config/config_store.hpp"
#include "config/hotkey_migration.hpp"
#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/os_error.hpp"
#include "core/paths.hpp"
#include "core/unicode.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

namespace dovize::config {

using unicode::ascii_lower;
using unicode::trim;

namespace {

constexpr mode_t kPrivateFile = 0600;
constexpr mode_t kPrivateDir = 0700;

// Narrows the rights of `path` to `mode` when it grants more; a file we do
// not own is left as it is.
Status tighten(const std::filesystem::path& path, const struct stat& st, mode_t mode, const char* what) {
  if ((st.st_mode & 07777 & ~mode) == 0) return {};
  if (::chmod(path.c_str(), (st.st_mode & 07777) & mode) != 0)
    return err(std::string("Failed to restrict ") + what + " permissions: " + last_os_error_text());
  return {};
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

Status check_config_permissions(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) DOVIZE_TRY(tighten(dir, st, kPrivateDir, "data folder"));

  auto config = dir / kConfigFileName;
  if (::lstat(config.c_str(), &st) != 0) {
    if (errno != ENOENT) return err("Failed to inspect config file permissions: " + last_os_error_text());
  } else if (S_ISREG(st.st_mode)) {
    DOVIZE_TRY(tighten(config, st, kPrivateFile, "config file"));
  }

  auto backups = dir / ".backups";
  if (::lstat(backups.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  DOVIZE_TRY(tighten(backups, st, kPrivateDir, "config backups folder"));
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(backups.c_str()), ::closedir);
  if (!listing) return err("Failed to inspect config backups: " + last_os_error_text());
  while (true) {
    errno = 0;
    dirent* e = ::readdir(listing.get());
    if (!e) {
      if (errno != 0) return err("Failed to inspect config backup: " + last_os_error_text());
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || !ends_with(name, ".backup.json")) continue;
    auto path = backups / std::string(name);
    struct stat est {};
    if (::lstat(path.c_str(), &est) != 0) return err("Failed to inspect config backup: " + last_os_error_text());
    if (!S_ISREG(est.st_mode)) continue;
    DOVIZE_TRY(tighten(path, est, kPrivateFile, "config backup"));
  }
  return {};
}

namespace {

using J = nlohmann::ordered_json;

constexpr const char* kParakeetDefault = "parakeet-tdt-0.6b-v3-int8";

}  // namespace

bool normalize_local_asr_choice(AppConfig& config, bool sensevoice, bool parakeet) {
  if (!sensevoice && !parakeet) return false;
  AsrConfig& asr = config.asr;
  const AsrConfig before = asr;
  const bool local_was_enabled = asr.local_enabled.value_or(false);
  std::string p(trim(asr.provider));

  if (sensevoice) asr.local_enabled = true;
  if (parakeet) {
    asr.local_parakeet_enabled = true;
    if (!asr.parakeet_model || asr.parakeet_model->empty()) asr.parakeet_model = kParakeetDefault;
  }
  bool stands;
  if (p == "local_parakeet")
    stands = parakeet && asr.parakeet_model.value_or("") == kParakeetDefault;
  else if (p == "local")
    stands = sensevoice && (local_was_enabled || !parakeet);
  else
    stands = !p.empty();
  if (!stands) {
    std::string lang(trim(config.language.value_or("")));
    auto cut = lang.find_first_of("_-");
    std::string part = ascii_lower(lang.substr(0, cut));
    if (part == "zh" || part == "ja" || part == "ko")
      asr.provider = sensevoice ? "local" : "local_parakeet";
    else
      asr.provider = parakeet ? "local_parakeet" : "local";
  }
  return asr.provider != before.provider || asr.local_enabled != before.local_enabled ||
         asr.local_parakeet_enabled != before.local_parakeet_enabled || asr.parakeet_model != before.parakeet_model;
}

std::array<std::optional<std::string>, 3> startup_config_view(const AppConfig& config) {
  std::array<std::optional<std::string>, 3> view;
  if (!config.ai) return view;
  const AiConfig& ai = *config.ai;
  if (ai.providers && ai.providers->xai) view[0] = ai.providers->xai->model;
  if (ai.input_assistant && ai.input_assistant->provider == std::optional<std::string>("xai"))
    view[1] = ai.input_assistant->model;
  if (ai.chat && ai.chat->provider == std::optional<std::string>("xai")) view[2] = ai.chat->model;
  return view;
}

namespace {

std::string soniox_model(const AppConfig& c) { return c.asr.soniox.model; }

bool mouse_trigger_differs(const AppConfig& a, const AppConfig& b) {
  if (a.enable_mouse_trigger != b.enable_mouse_trigger) return true;
  return a.mouse_trigger != b.mouse_trigger;
}

}  // namespace

void load_settings_at_startup(const AppState& state, const StartupLoadHooks& hooks) {
  auto dir = config_dir();
  if (!dir) return;
  if (auto st = check_config_permissions(*dir); !st)
    log::warn("[Config] Failed to harden existing config permissions: {}", st.error());

  auto path = *dir / kConfigFileName;
  struct stat meta {};
  if (::stat(path.c_str(), &meta) != 0) {
    log::info("[Config] No config file found, creating default config");
    log_config_missing("startup.load", "create_default");
    AppConfig defaults = default_app_config();
    if (auto st = persist_config("startup.default_create", nullptr, defaults); st) {
      state.replace_config(std::move(defaults));
      log::info("[Config] Successfully created default config file");
    } else {
      log::error("[Config] Failed to create default config file: {}", st.error());
    }
    return;
  }

  auto text = read_utf8_file(path);
  if (!text) {
    log_config_parse_failed("startup.load", "read_failed");
    return;
  }
  auto parsed = app_config_from_str(*text);
  if (!parsed) {
    log::warn("[Config] Failed to parse config file: {}", parsed.error());
    log_config_parse_failed("startup.load", "invalid_json");
    return;
  }
  const AppConfig stored = *parsed;
  const std::uint32_t stored_version = stored.config_version;
  if (stored_version == 0)
    log::info("[Config] Loaded config from disk, version: v1 (no version field)");
  else
    log::info("[Config] Loaded config from disk, version: v{}", stored_version);

  AppConfig migrated = migrate_config(std::move(*parsed));
  log_config_file_state("startup.load", path, migrated);

  bool rewrite = stored_version != kCurrentConfigVersion || migrated.config_version != stored_version;
  rewrite = rewrite || mouse_trigger_differs(stored, migrated);
  rewrite = rewrite || soniox_model(stored) != soniox_model(migrated);
  rewrite = rewrite || startup_config_view(stored) != startup_config_view(migrated);
  rewrite = rewrite || is_single_hotkey_config(stored.hotkey);

  if (hooks.migrate_legacy_model_dirs) hooks.migrate_legacy_model_dirs();
  LocalModelFlags present = hooks.local_models_present ? hooks.local_models_present() : LocalModelFlags{};
  if (normalize_local_asr_choice(migrated, present.sensevoice, present.parakeet)) rewrite = true;

  if (rewrite) {
    std::uint32_t source_version = stored_version == 0 ? 1 : stored_version;
    // A newer release's document is backed up by the save itself, which is
    // refused while that backup fails; an older one is saved either way.
    if (stored_version <= kCurrentConfigVersion) {
      if (auto st = backup_config(*text, source_version); !st)
        log::warn("[Config] Failed to backup config before migration: {}", st.error());
    }
    log::info("[Config] Migrating config from v{} to v{}, persisting changes", source_version, migrated.config_version);
    if (auto st = persist_config("startup.migration", &stored, migrated); st)
      log::info("[Config] Successfully saved migrated config to disk");
    else
      log::error("[Config] Failed to save migrated config: {}", st.error());
  }
  state.replace_config(std::move(migrated));
}

}  // namespace dovize::config
