#include "app/settings_startup.hpp"

#include "asr/local/model_catalog.hpp"
#include "asr/local/onnx_adapter.hpp"
#include "config/startup_load.hpp"
#include "core/log.hpp"
#include "memory/skills/store.hpp"

namespace dovize::app {

namespace {

Status create_app_state(StartupContext& ctx) {
  config::AppStateInit init;
  auto manager = asr::ModelManager::create(asr::make_download_state());
  init.local_models.manager = manager;
  init.local_models.engine = std::make_shared<asr::LocalAsrEngine>(manager);
  init.skills = memory::load_all_skills();
  ctx.state = config::AppState::create(std::move(init));
  return {};
}

Status load_settings(StartupContext& ctx) {
  if (!ctx.state) return {};
  config::StartupLoadHooks hooks;
  auto manager = ctx.state->local_models ? ctx.state->local_models->manager : nullptr;
  if (manager) {
    hooks.migrate_legacy_model_dirs = [manager] { asr::migrate_legacy_model_dirs(*manager); };
    hooks.local_models_present = [manager] {
      auto p = asr::local_model_present(*manager);
      return config::LocalModelFlags{p.sensevoice, p.parakeet};
    };
  }
  config::load_settings_at_startup(*ctx.state, hooks);
  return {};
}

}  // namespace

void register_settings_startup_steps(StartupHook& hook) {
  hook.add(StartupSlot::app_state, "app state", create_app_state, OnFailure::fatal, "Failed to initialize app state: ");
  hook.add(StartupStep{StartupSlot::settings_load, "settings load", load_settings, OnFailure::warn, {}, true});
}

}  // namespace dovize::app
