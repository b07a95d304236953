// The settings side of application start-up: the permission walk over the
// data folder, the local speech model repair, and the once-per-process load
// that creates, reads or migrates config.json into the live settings.
#pragma once

#include "config/app_config.hpp"
#include "config/app_state.hpp"
#include "core/result.hpp"

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace dovize::config {

// Makes the data folder 0700 and config.json and the backups in ".backups"
// 0600 where their rights are wider. Symbolic links and other entries are
// left alone. Returns the first failure's text.
Status check_config_permissions(const std::filesystem::path& dir);

// Brings the local speech engine choice in line with the installed models;
// true when it changed the provider, either engine switch or parakeet_model.
bool normalize_local_asr_choice(AppConfig& config, bool sensevoice_present, bool parakeet_present);

// The three model texts the rewrite decision compares before and after
// migration (xai provider model, input-assistant and chat model with xai).
std::array<std::optional<std::string>, 3> startup_config_view(const AppConfig& config);

struct LocalModelFlags {
  bool sensevoice = false;
  bool parakeet = false;
};

struct StartupLoadHooks {
  // Moves local model folders of the earlier naming (runs after the rewrite
  // reasons are collected; never a reason itself).
  std::function<void()> migrate_legacy_model_dirs;
  // Which local model families are installed.
  std::function<LocalModelFlags()> local_models_present;
};

// Once per process, before commands can reach the state. Every failure is
// logged; the live settings end as the created defaults, the stored settings
// after migration, or stay the defaults when the file cannot be used.
void load_settings_at_startup(const AppState& state, const StartupLoadHooks& hooks = {});

}  // namespace dovize::config
