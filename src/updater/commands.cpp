/*
 * Checks for a newer release and downloads the one found, as two commands that share a pending
 * slot. A check fills the slot with the release it found, or empties it when there is none; the
 * download takes the release out, so a check has to come first. The slot's mutex is held just for
 * these short exchanges, never during network work. The download ends by opening the folder that
 * holds the package; nothing here runs it.
 */
#include "updater/commands.hpp"

#include <boost/url/parse.hpp>

#include "core/edition.hpp"
#include "updater/release_manifest.hpp"
#include "updater/version.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"

namespace dovize::updater {

namespace {

using commands::CommandContext;
using commands::must;
using commands::RunMode;
namespace arg = commands::arg;

// These texts are what the commands return on failure; the underlying reason goes to the log, so
// the two differ on purpose.
constexpr const char* kCheckFailed = "Failed to check for updates";
constexpr const char* kBuildFailed = "Failed to check for updates. Please try again later";
constexpr const char* kCheckNetwork = "Failed to check for updates. Check your network and try again";
constexpr const char* kNothingPending = "No pending update to install";
constexpr const char* kDownloadFailed = "Failed to download the update. Check your network and try again";

// Builds an updater of its own, since none is kept from the check, and passes errors up unlogged;
// the caller logs them and answers with one general text.
Result<std::filesystem::path> download_and_keep(const platform::AppHandle& app, const UpdateManifest& release,
                                                const UpdaterSettings& settings) {
  auto data_dir = config_dir();
  if (!data_dir.ok()) return std::move(data_dir).take_error();
  // The package's address came with the manifest.
  UpdaterBuilder builder(settings);
  if (auto s = builder.header("Referer", settings.download_host); !s.ok()) return std::move(s).take_error();
  auto updater = builder.build();
  if (!updater.ok()) return std::move(updater).take_error();
  return updater->download(release, *data_dir / kUpdatesFolder,
                           [&](std::size_t chunk, std::optional<std::uint64_t> total) {
                             Json payload = Json::object();
                             payload["chunkLength"] = chunk;
                             // When the total size is not known, contentLength is sent as null, so
                             // a listener must not count on a number.
                             payload["contentLength"] = total ? Json(*total) : Json(nullptr);
                             app.emit("update-download-progress", payload);
                           });
}

}  // namespace

// Settings managed by the app take precedence over the built-in ones.
UpdaterSettings updater_settings(const platform::AppHandle& app) {
  if (auto managed = app.state<UpdaterSettings>()) return *managed;
  return built_in_updater_settings();
}

// Returns the release's details, or JSON null when there is nothing newer. An error return leaves
// the pending slot as it was, so a release found earlier can still be downloaded after a failed
// check.
Result<Json> check_for_update(const config::AppState& state, updater::PendingUpdateSlot& pending,
                              const UpdaterSettings& settings, std::string_view current_version) {
  // An unset test_plan counts as false.
  const bool test_plan = state.config->with([](const config::AppConfig& c) { return c.test_plan.value_or(false); });
  const std::string channel = update_channel(test_plan, current_version);
  auto address = manifest_url(settings.download_host, channel);
  if (address.ok()) {
    // A parse failure is turned into an error of address itself, so the branch below handles both
    // a failed manifest_url and an unparsable result.
    if (auto parsed = boost::urls::parse_absolute_uri(*address); !parsed) address = err(parsed.error().message());
  }
  if (!address.ok()) {
    log::warn("[Updater] Failed to parse update URL: {}", address.error());
    return err(kCheckFailed);
  }
  log::info("[Updater] Checking for updates: channel={}, endpoint={}", channel, *address);

  UpdaterBuilder builder(settings);
  if (auto s = builder.endpoints({*address}); !s.ok()) {
    log::warn("[Updater] Failed to build updater: {}", s.error());
    return err(kBuildFailed);
  }
  if (auto s = builder.header("Referer", settings.download_host); !s.ok()) {
    log::warn("[Updater] Failed to set request header: {}", s.error());
    return err(kBuildFailed);
  }
  auto updater = builder.build();
  if (!updater.ok()) {
    log::warn("[Updater] Failed to build updater: {}", updater.error());
    return err(kBuildFailed);
  }

  auto found = updater->check(current_version);
  if (!found.ok()) {
    log::warn("[Updater] Update check network error: {}", found.error());
    return err(kCheckNetwork);
  }
  if (!*found) {
    log::info("[Updater] Already on the latest version");
    std::lock_guard lock(pending.mutex);
    // Drops a release left by an earlier check, so that a later download answers that nothing is
    // pending.
    pending.update.reset();
    return Json(nullptr);
  }
  // The details are taken before the manifest is moved into the slot; after the move it could no
  // longer be read reliably.
  Json info = update_info_json(**found);
  log::info("[Updater] New version found: {}", (*found)->version);
  std::lock_guard lock(pending.mutex);
  pending.update = std::move(**found);
  return info;
}

Result<Json> download_and_install_update(const platform::AppHandle& app, updater::PendingUpdateSlot& pending,
                                         const UpdaterSettings& settings) {
  std::optional<UpdateManifest> release;
  {
    std::lock_guard lock(pending.mutex);
    // Taking the release out under the lock lets one call have it: a second call during the
    // download finds the slot empty and gets kNothingPending. After a success it is not put back,
    // so another download needs a new check.
    release = std::exchange(pending.update, std::nullopt);
  }
  if (!release) return err(kNothingPending);
  log::info("[Updater] Starting update download: v{}", release->version);

  auto kept = download_and_keep(app, *release, settings);
  if (!kept.ok()) {
    log::warn("[Updater] Failed to download update: {}", kept.error());
    std::lock_guard lock(pending.mutex);
    // The release goes back so that the user can retry without a new check, but just into an empty
    // slot. If 1.2 fails to download while a check has stored 1.3, then 1.3 stays.
    if (!pending.update) pending.update = std::move(release);
    return err(kDownloadFailed);
  }
  log::info("[Updater] Update downloaded and verified: {}", kept->string());
  // The package is in place whether or not its folder opens: the answer
  // names the folder and says whether it opened (and why not), so that the
  // page never claims a folder is open that is not.
  Json answer = Json::object();
  answer["folder"] = kept->parent_path().string();
  answer["opened"] = true;
  answer["reason"] = nullptr;
  // A folder that does not open changes the answer but is no error, since the download itself
  // succeeded.
  if (auto opened = app.shell().open_path(kept->parent_path().string()); !opened.ok()) {
    log::warn("[Updater] Failed to open the updates folder: {}", opened.error());
    answer["opened"] = false;
    answer["reason"] = opened.error();
  }
  return answer;
}

// The settings are looked up anew at each call of a command, not once at registration.
void register_commands(commands::CommandTable& t) {
  must(t.add("check_for_update", RunMode::task,
             {arg::managed<config::AppState>("state"), arg::managed<updater::PendingUpdateSlot>("pending")},
             [](CommandContext& c) -> Result<Json> {
               return check_for_update(*c.state<config::AppState>(), *c.state<updater::PendingUpdateSlot>(),
                                       updater_settings(c.app()), dovize::kAppVersion);
             }));
  must(t.add("download_and_install_update", RunMode::task, {arg::managed<updater::PendingUpdateSlot>("pending")},
             [](CommandContext& c) -> Result<Json> {
               return download_and_install_update(c.app(), *c.state<updater::PendingUpdateSlot>(),
                                                  updater_settings(c.app()));
             }));
}

}  // namespace dovize::updater
