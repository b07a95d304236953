/*
 * Mutes the default playback output and later puts back the state it had before. apply_mute and
 * restore_mute gate on applied_, so a repeated call changes nothing and returns false, while
 * set_system_mute does the host work and keeps the earlier state under mu_. The free functions in
 * system_mute forward to one shared instance, which has to be installed first; until then they
 * return false.
 */
#include "audio/system_mute.hpp"

#include "core/log.hpp"

namespace dovize::audio {

bool SystemMute::apply_mute() {
  if (applied_.load()) {
    log::debug("[SystemMute] Mute already applied, skipping");
    return false;
  }
  auto st = set_system_mute(true);
  if (!st.ok()) {
    log::warn("[SystemMute] Failed to mute system: {}", st.error());
    return false;
  }
  applied_.store(true);
  log::info("[SystemMute] System muted successfully");
  return true;
}

bool SystemMute::restore_mute() {
  if (!applied_.load()) {
    log::debug("[SystemMute] Mute not applied, skipping unmute");
    return false;
  }
  auto st = set_system_mute(false);
  // Cleared even when the unmute failed: another restore_mute is then skipped, but a new
  // apply_mute can run, and unmute_failed_ makes it keep the older saved state.
  applied_.store(false);
  if (!st.ok()) {
    log::warn("[SystemMute] Failed to unmute system: {}", st.error());
    return false;
  }
  log::info("[SystemMute] System unmuted successfully");
  return true;
}

Status SystemMute::set_system_mute(bool mute) {
  if (!host_) return err("No audio output host");
  if (mute) {
    DOVIZE_TRY_ASSIGN(bool current, host_->default_output_muted());
    std::lock_guard lock(mu_);
    // After a failed unmute the output may still be muted by us; the state
    // saved before that mute is still the one to restore.
    if (!unmute_failed_ || !saved_) {
      saved_ = current;
      log::debug("[SystemMute] Saved original mute state: {}", current ? "true" : "false");
    }
    return host_->set_default_output_muted(true);
  }
  std::lock_guard lock(mu_);
  // An output that was already muted before apply_mute has true saved and so stays muted here;
  // with nothing saved the target is false, a plain unmute.
  bool target = saved_.value_or(false);
  auto st = host_->set_default_output_muted(target);
  if (!st.ok()) {
    unmute_failed_ = true;
    return st;
  }
  unmute_failed_ = false;
  if (saved_) log::debug("[SystemMute] Restored original mute state: {}", target ? "true" : "false");
  return st;
}

namespace system_mute {
namespace {
std::mutex g_mu;
std::shared_ptr<SystemMute> g_instance;
// Hands out a counted copy, so g_mu is not held during the host call and the instance survives an
// install that replaces it meanwhile.
std::shared_ptr<SystemMute> current() {
  std::lock_guard lock(g_mu);
  return g_instance;
}
}  // namespace

void install(std::shared_ptr<SystemMute> instance) {
  std::lock_guard lock(g_mu);
  g_instance = std::move(instance);
}

bool apply_mute() {
  auto m = current();
  if (!m) {
    log::warn("[SystemMute] Failed to mute system: no audio output host");
    return false;
  }
  return m->apply_mute();
}

bool restore_mute() {
  auto m = current();
  if (!m) {
    log::debug("[SystemMute] Mute not applied, skipping unmute");
    return false;
  }
  return m->restore_mute();
}
}  // namespace system_mute

}  // namespace dovize::audio
