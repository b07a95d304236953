/*
 * Warms up the automatic microphone choice on a start-up thread and then polls the input devices
 * for changes. The pre-warm reports through a one-slot channel that await_device_prewarm reads
 * with a time limit. Each watcher pass copies the audio thread's state, lists the devices outside
 * that lock, and then either requests a rebind for the automatic choice or reverts a fixed device
 * that is gone. Fingerprints of the device set decide whether a pass has anything to do.
 */
#include "audio/topology.hpp"

#include <pthread.h>

#include <system_error>

#include "core/log.hpp"
#include "core/stoppable_thread.hpp"

namespace dovize::audio {

namespace {

// Used by both audio_topology_fingerprint and run_pass, so their values are built from the same
// stable ids and can be compared.
uint64_t fingerprint_of(const std::vector<platform::InputDevice>& devices) {
  std::vector<std::string> ids;
  for (const auto& d : devices) ids.push_back(device_stable_id(d));
  return device_set_fingerprint(std::move(ids));
}

}  // namespace

uint64_t audio_topology_fingerprint(platform::AudioHost& host) {
  auto devices = host.input_devices();
  return fingerprint_of(devices.ok() ? devices.value() : std::vector<platform::InputDevice>{});
}

void prewarm_audio_devices(DeviceCatalogue& catalogue, const std::shared_ptr<PrewarmChannel>& done) {
  if (auto sel = catalogue.auto_select_input_device())
    log::info("[DeviceCache] Pre-warmed: selected '{}'", sel->display_name);
  else
    log::info("[DeviceCache] Pre-warm: no input devices found");
  (void)done->try_send(std::monostate{});
  done->close();
}

bool wants_prewarm(const std::optional<std::string>& audio_device) { return is_system_choice(audio_device); }

std::optional<PrewarmHandle> dispatch_device_prewarm(std::shared_ptr<DeviceCatalogue> catalogue,
                                                     const std::optional<std::string>& audio_device) {
  if (!wants_prewarm(audio_device)) return std::nullopt;
  // Capacity one is enough for the single completion, so the pre-warm thread can deliver it before
  // anybody waits.
  PrewarmHandle h{std::make_shared<PrewarmChannel>(1)};
  log::debug("[DeviceCache] Dispatching pre-warm (auto mic, non-macOS)");
  try {
    // The lambda holds its own references to the catalogue and the channel, so both outlive the
    // caller's copies for as long as the thread needs them.
    h.thread = std::make_shared<StoppableThread>([catalogue, done = h.done](const CancelToken&) {
      // Thread names are limited to 15 bytes.
      pthread_setname_np(pthread_self(), std::string("audio-device-prewarm").substr(0, 15).c_str());
      // Closes the channel however the lambda's scope is left, so a waiter need not sit out its
      // full limit. After a normal run the channel has been closed already and this is a second
      // close.
      struct CloseOnExit {
        std::shared_ptr<PrewarmChannel> ch;
        ~CloseOnExit() { ch->close(); }
      } guard{done};
      prewarm_audio_devices(*catalogue, done);
    });
  } catch (const std::system_error&) {
    h.done->close();  // the wait reports the early end
  }
  // After a failed thread start the handle is still returned, with a null thread and a closed
  // channel, so the caller waits on it in the same way.
  return h;
}

void await_device_prewarm(PrewarmHandle& handle, std::chrono::milliseconds limit) {
  auto got = handle.done->receive(limit);
  if (got)
    log::debug("[DeviceCache] Pre-warm completed before keyboard monitor");
  else if (got.status == ChannelStatus::timeout)
    log::warn("[DeviceCache] Pre-warm timeout (>300ms), continuing startup");
  else
    log::warn("[DeviceCache] Pre-warm thread exited unexpectedly, continuing startup");
  // A handle is good for one wait: done is null from here on, and a second call would dereference
  // it.
  handle.done.reset();
}

// Works in two modes. For the automatic choice the current fingerprint is compared with the one
// the audio thread stored; for a fixed device it is compared with last_fixed_, the last set this
// watcher dealt with. Runs on the watcher thread alone, which is why last_fixed_ and
// listing_failed_ have no lock.
void TopologyWatcher::run_pass() {
  if (deps_.has_app_state && !deps_.has_app_state()) return;
  bool exists = false, pending = false;
  uint64_t stored = 0;
  std::optional<std::string> preference;
  // Only copies are taken under the slot's lock, so the device listing below does not hold up
  // other users of the audio thread.
  deps_.with_audio_thread([&](AudioThread* t) {
    if (!t) return;
    exists = true;
    pending = t->needs_rebind();
    stored = t->fingerprint();
    preference = t->requested_device();
  });
  // A rebind already pending is left to finish; asking again on each pass would only repeat the
  // request.
  if (!exists || pending) return;
  platform::AudioHost& host = deps_.catalogue->host();
  // A stored fingerprint of 0 is taken as no baseline yet, so there is nothing to compare the
  // automatic choice with.
  if (is_system_choice(preference) && stored == 0) return;

  // A listing that failed (the sound server busy or restarting) says nothing
  // about the devices: the pass changes nothing and the next one looks again.
  // Only a listing that succeeds without the device is a loss.
  auto devices = host.input_devices();
  if (!devices.ok()) {
    if (!listing_failed_)
      log::warn("[TopologyWatcher] Failed to list input devices, keeping the device choice: {}", devices.error());
    listing_failed_ = true;
    return;
  }
  listing_failed_ = false;
  const uint64_t current = fingerprint_of(devices.value());

  if (is_system_choice(preference)) {
    if (current == stored) return;
    log::info("[TopologyWatcher] Device topology changed (hash {:016x} → {:016x})", stored, current);
    // The thread is looked up again because it may have gone since the first lookup. Setting the
    // rebind flag also makes later passes return early for as long as it stays set.
    deps_.with_audio_thread([&](AudioThread* t) {
      if (!t) return;
      t->set_needs_rebind();
      (void)t->send(cmd::ForceRebindIfIdle{"auto_topology_changed"});
    });
    return;
  }

  if (current == last_fixed_) return;
  auto configured = deps_.read_audio_device ? deps_.read_audio_device() : std::nullopt;
  // The live setting can differ from what the thread was asked for. This test also covers an
  // absent value, so configured can be dereferenced below.
  if (is_system_choice(configured)) {
    last_fixed_ = current;
    return;
  }
  std::vector<std::string> keys;
  for (const auto& d : devices.value()) keys.push_back(device_key(d));
  if (deps_.is_recording && deps_.is_recording()) {
    last_fixed_ = current;
    return;
  }
  // A prefix match: key "mic" accepts the setting "mic-2", but key "mic-2" does not accept "mic",
  // since the shorter text cannot equal the whole key.
  for (const auto& k : keys)
    if (configured->compare(0, k.size(), k) == 0) {
      last_fixed_ = current;
      return;
    }
  Status st =
      deps_.on_fixed_device_lost ? deps_.on_fixed_device_lost("audio.topology_auto_revert", *configured) : Status{};
  // The audio thread is switched and the event sent only once the revert has succeeded. The error
  // "audio_device_changed" gets no warning, because a newer choice has replaced the lost one.
  if (st.ok()) {
    deps_.with_audio_thread([&](AudioThread* t) {
      if (!t) return;
      (void)t->send(cmd::SwitchDevice{std::nullopt});
      t->set_needs_rebind();
      (void)t->send(cmd::ForceRebindIfIdle{"fixed_device_disconnected"});
    });
    if (deps_.emit) deps_.emit("audio-device-auto-reverted", *configured);
  } else if (st.error() != "audio_device_changed") {
    log::warn("[TopologyWatcher] Failed to persist auto-revert: {}", st.error());
  }
  last_fixed_ = current;
}

Result<std::shared_ptr<void>> spawn_topology_watcher(TopologyWatcherDeps deps) {
  try {
    return std::shared_ptr<void>(
        std::make_shared<StoppableThread>([deps = std::move(deps)](const CancelToken& stop) mutable {
          pthread_setname_np(pthread_self(), std::string("auto-topology-watcher").substr(0, 15).c_str());
          // Read before deps is moved into the watcher on the next line; the loop needs it
          // afterwards.
          const auto interval = deps.interval;
          TopologyWatcher watcher(std::move(deps));
          while (!stop.wait_for(interval)) watcher.run_pass();
        }));
  } catch (const std::system_error&) {
    return err("Failed to spawn auto-topology-watcher");
  }
}

}  // namespace dovize::audio
