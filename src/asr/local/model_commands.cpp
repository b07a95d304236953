/*
 * Carries the requests of the model pages to the model manager and the recognition engine. A
 * handler that needs them first fetches the shared ModelServices, and a model id from a page is
 * checked against the catalogue before it becomes part of a path. Downloads run on a background
 * thread: start marks the shared state and launches the thread, while pause and cancel leave a
 * request that the thread picks up. install_model_services has to run before the handlers and
 * start_model_warmup, because both look up the state it makes managed.
 */
#include "asr/local/model_commands.hpp"

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "asr/local/download_state.hpp"
#include "asr/local/model_download.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"

namespace fs = std::filesystem;

namespace dovize::model_commands {

using commands::ArgType;
using commands::CommandContext;
using commands::Json;
using commands::RunMode;
namespace arg = commands::arg;

namespace {

using commands::must;

// Succeeds only when both the manager and the engine are set, so a handler can dereference either
// without a test of its own.
Result<std::shared_ptr<ModelServices>> services(CommandContext& c) {
  auto s = c.state<ModelServices>();
  if (!s || !s->manager || !s->engine) return err("state not managed for field `state`");
  return s;
}

// "modelType" or the default id, checked.
Result<std::string> model_type_arg(CommandContext& c) {
  std::string id = c.opt_str("modelType").value_or(asr::kSenseVoiceId);
  DOVIZE_TRY(check_model_type(id));
  return id;
}

// The in-progress test and the marking happen under one lock, so of two starts arriving together
// without `force` only one passes. Marking here rather than in the thread closes the gap until
// that thread stores its first stage.
Result<Json> start_model_download(CommandContext& c) {
  DOVIZE_TRY_ASSIGN(auto s, services(c));
  DOVIZE_TRY_ASSIGN(auto id, model_type_arg(c));
  const bool force = c.opt_boolean("force").value_or(false);
  {
    std::lock_guard lock(s->manager->download_state->mutex);
    auto& st = s->manager->download_state->state;
    if (st.in_progress && !force) return err("Model download already in progress");
    st.in_progress = true;
    st.model_type = id;
    st.stage = "pending";
    st.progress = 0.0f;
    st.message = "Preparing download...";
    st.last_error.reset();
  }
  c.app().emit(asr::kDownloadStatusEvent,
               asr::download_status_event(id, "pending", 0.0f, "Preparing download...", true, std::nullopt));
  asr::start_background_download(app_emitter(c.app()), id, c.opt_str("language"), c.opt_str("source"), s->manager);
  return Json(nullptr);
}

bool download_running(const asr::ModelManager& m) {
  std::lock_guard lock(m.download_state->mutex);
  return m.download_state->state.in_progress;
}

// Only leaves a request: the download thread reads it before each attempt and at each received
// block, keeps the partial file and stores the "paused" stage itself. With nothing running, no
// request is left.
Result<Json> pause_model_download(CommandContext& c) {
  DOVIZE_TRY_ASSIGN(auto s, services(c));
  if (download_running(*s->manager)) asr::exchange_download_control(*s->manager, asr::DownloadControl::Pause);
  return Json(nullptr);
}

// A running download is only asked to stop, and its own thread deletes the staging folder it was
// writing to. With none running, for instance after a pause, the staged files are deleted here and
// the state goes back to "idle".
Result<Json> cancel_model_download(CommandContext& c) {
  DOVIZE_TRY_ASSIGN(auto s, services(c));
  DOVIZE_TRY_ASSIGN(auto id, model_type_arg(c));
  if (download_running(*s->manager)) {
    asr::exchange_download_control(*s->manager, asr::DownloadControl::Cancel);
    return Json(nullptr);
  }
  std::error_code ec;
  const fs::path staging = asr::model_staging_dir(s->manager->models_root, id);
  // symlink_status does not follow links, so a dangling link also counts as present, and
  // remove_all removes the link itself, not what it points to. A failure to remove is ignored.
  if (fs::exists(fs::symlink_status(staging, ec))) fs::remove_all(staging, ec);
  asr::update_download_state(*s->manager, id, "idle", 0.0f, std::nullopt, std::nullopt, false);
  return Json(nullptr);
}

// Answers true when the model's files are in its folder, for example after the user copied them
// there. If some are missing, the folder is created so there is a place to put them, the bundled
// companions are tried for SenseVoice, and the test is repeated before answering false.
Result<Json> recheck_model_files(CommandContext& c) {
  DOVIZE_TRY_ASSIGN(auto s, services(c));
  DOVIZE_TRY_ASSIGN(auto id, model_type_arg(c));
  const auto& root = s->manager->models_root;
  const fs::path dir = asr::model_dir(root, id);
  // The pointer is not null here, because model_type_arg accepts only ids that the catalogue
  // holds.
  const auto& files = asr::find_model_spec(id)->files;
  if (!asr::all_model_files_present(dir, files)) {
    (void)create_private_dir(dir);
    if (id == asr::kSenseVoiceId) asr::write_bundled_model_files(dir);
    if (!asr::all_model_files_present(dir, files)) return Json(false);
  }
  asr::update_download_state(*s->manager, id, "completed", 100.0f, "Model ready", std::nullopt, false);
  std::error_code ec;
  const fs::path tmp = root / (".tmp_" + id);
  if (fs::exists(fs::symlink_status(tmp, ec))) fs::remove_all(tmp, ec);
  return Json(true);
}

// A running download is refused first, as its thread writes to the folders deleted here. Staging
// leftovers go next with errors ignored, but a model folder that cannot be removed ends the
// command before the state becomes "idle" and before the loaded caches are dropped.
Result<Json> delete_model(CommandContext& c) {
  DOVIZE_TRY_ASSIGN(auto s, services(c));
  DOVIZE_TRY_ASSIGN(auto id, model_type_arg(c));
  if (download_running(*s->manager)) return err("Download is in progress. Pause or cancel it first");
  const auto& root = s->manager->models_root;
  std::error_code ec;
  const fs::path staging = asr::model_staging_dir(root, id);
  if (fs::exists(fs::symlink_status(staging, ec))) fs::remove_all(staging, ec);
  const fs::path dir = asr::model_dir(root, id);
  if (fs::exists(fs::symlink_status(dir, ec))) {
    std::error_code rec;
    fs::remove_all(dir, rec);
    if (rec) {
      log::warn("[ModelManager] Failed to delete model dir: {}", rec.message());
      return err("Failed to delete the model. Check whether files are in use and try again");
    }
  }
  asr::update_download_state(*s->manager, id, "idle", 0.0f, std::nullopt, std::nullopt, false);
  asr::unload_model_caches(*s->engine);
  return Json(nullptr);
}

Result<Json> open_model_directory(CommandContext& c) {
  DOVIZE_TRY_ASSIGN(auto s, services(c));
  fs::path folder = s->manager->models_root;
  if (auto id = c.opt_str("modelType")) {
    DOVIZE_TRY(check_model_type(*id));
    folder /= *id;
  }
  std::error_code ec;
  // A model that was never downloaded may have no folder yet, so it is created before the shell is
  // asked to open it.
  create_private_dir(folder, ec);
  if (ec) return err("Failed to create model directory: " + ec.message());
  if (auto st = c.app().shell().open_path(folder.string()); !st) return err("Failed to open directory: " + st.error());
  return Json(nullptr);
}

}  // namespace

Status check_model_type(const std::string& id) {
  if (!asr::is_plain_model_id(id) || asr::find_model_spec(id) == nullptr) return err("Unknown model type: " + id);
  return {};
}

// The closure holds its own copy of the handle, so it can outlive the caller's reference, as the
// global emitter and the background threads need. It reports success whatever becomes of the
// emission.
asr::EventEmitter app_emitter(const platform::AppHandle& app) {
  return [app](const std::string& event, const nlohmann::ordered_json& payload) -> Status {
    app.emit(event, payload);
    return {};
  };
}

Status install_model_services(const platform::AppHandle& app) {
  auto s = std::make_shared<ModelServices>();
  s->manager = asr::ModelManager::create(asr::make_download_state());
  s->engine = std::make_shared<asr::LocalAsrEngine>(s->manager);
  asr::set_global_event_emitter(app_emitter(app));
  asr::migrate_legacy_model_dirs(*s->manager);
  // Made managed last, so `services` finds nothing until the emitter is set and the legacy folders
  // have been handled.
  app.manage<ModelServices>(s);
  return {};
}

namespace {

// The destructor cancels before it joins; in the other order it would first sit out the whole
// warm-up delay.
struct WarmupRun {
  CancelToken cancel;
  std::thread thread;
  ~WarmupRun() {
    cancel.cancel();
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

std::shared_ptr<void> start_model_warmup(const platform::AppHandle& app, asr::LocalAsrSettings snapshot,
                                         OptionalSettingsReader current, std::chrono::milliseconds delay) {
  auto s = app.state<ModelServices>();
  if (!s) return nullptr;
  // The thread captures the engine, emitter and settings but not `run`: a captured `run` would
  // keep itself alive, and releasing the handle would not reach ~WarmupRun. The shared_ptr<void>
  // returned still runs that destructor.
  auto run = std::make_shared<WarmupRun>();
  run->cancel = s->warmup_cancel;
  asr::WarmupOptions options;
  options.delay = delay;
  options.cancel = run->cancel;
  if (current) options.current_settings = [app, current] { return current(app); };
  run->thread =
      std::thread([engine = s->engine, emitter = app_emitter(app), snapshot = std::move(snapshot),
                   options = std::move(options)] { asr::warmup_local_model(snapshot, emitter, *engine, options); });
  return run;
}

void register_commands(commands::CommandTable& t, SettingsReader settings) {
  const auto type_arg = arg::optional("modelType", ArgType::string);
  must(t.add("start_model_download", RunMode::task,
             {type_arg, arg::optional("force", ArgType::boolean), arg::optional("language", ArgType::string),
              arg::optional("source", ArgType::string)},
             start_model_download));
  must(t.add("pause_model_download", RunMode::task, {}, pause_model_download));
  must(t.add("cancel_model_download", RunMode::task, {type_arg}, cancel_model_download));
  must(t.add("get_model_download_state", RunMode::task, {}, [](CommandContext& c) -> Result<Json> {
    DOVIZE_TRY_ASSIGN(auto s, services(c));
    return asr::download_state_json(s->manager->download_state->snapshot());
  }));
  // An absent id is passed on as absent, not replaced by the default as model_type_arg does.
  must(t.add("check_model_status", RunMode::task, {type_arg}, [](CommandContext& c) -> Result<Json> {
    DOVIZE_TRY_ASSIGN(auto s, services(c));
    auto id = c.opt_str("modelType");
    if (id) DOVIZE_TRY(check_model_type(*id));
    return asr::model_status_json(asr::model_status(*s->manager, id));
  }));
  must(t.add("check_language_model_status", RunMode::task, {arg::required("language", ArgType::string)},
             [](CommandContext& c) -> Result<Json> {
               DOVIZE_TRY_ASSIGN(auto s, services(c));
               // The language is required but not read: the answer is the status of SenseVoice
               // whatever it says.
               return asr::model_status_json(asr::model_status(*s->manager, asr::kSenseVoiceId));
             }));
  must(t.add("recheck_model_files", RunMode::task, {type_arg}, recheck_model_files));
  must(t.add("delete_model", RunMode::task, {type_arg}, delete_model));
  must(t.add("open_model_directory", RunMode::task, {type_arg}, open_model_directory));
  must(t.add("unload_models", RunMode::task, {}, [](CommandContext& c) -> Result<Json> {
    DOVIZE_TRY_ASSIGN(auto s, services(c));
    log::info("[UnloadModels] Unloading all model caches...");
    asr::unload_model_caches(*s->engine);
    return Json(nullptr);
  }));
  must(t.add("warmup_model", RunMode::task, {arg::optional("language", ArgType::string)},
             [settings](CommandContext& c) -> Result<Json> {
               DOVIZE_TRY_ASSIGN(auto s, services(c));
               asr::LocalAsrSettings current = settings ? settings(c.app()) : asr::LocalAsrSettings{};
               return asr::warmup_model_command(*s->engine, current, c.opt_str("language"), app_emitter(c.app()));
             }));
  must(t.add("get_available_recognition_languages", RunMode::inline_mode, {},
             [](CommandContext&) -> Result<Json> { return asr::recognition_languages_json(); }));
  // `language` is required; its value does not change the answer.
  must(t.add("get_model_for_language", RunMode::inline_mode, {arg::required("language", ArgType::string)},
             [](CommandContext& c) -> Result<Json> { return asr::model_for_language(c.opt_str("language")); }));
  must(t.add("get_model_directory", RunMode::inline_mode, {type_arg}, [](CommandContext& c) -> Result<Json> {
    DOVIZE_TRY_ASSIGN(auto s, services(c));
    auto id = c.opt_str("modelType");
    if (id) DOVIZE_TRY(check_model_type(*id));
    return Json(asr::model_directory_for(*s->manager, id));
  }));
}

}  // namespace dovize::model_commands
