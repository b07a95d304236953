// Muting the default playback output while recording, and putting it back
// exactly as the user had it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "core/result.hpp"
#include "platform/audio_host.hpp"

namespace dovize::audio {

class SystemMute {
 public:
  explicit SystemMute(std::shared_ptr<platform::AudioHost> host) : host_(std::move(host)) {}

  // True when this call muted the output.
  bool apply_mute();
  // True when this call put the output back.
  bool restore_mute();
  // Acts on the default playback output, saving its state before a mute.
  Status set_system_mute(bool mute);

  bool mute_applied() const { return applied_.load(); }
  std::optional<bool> saved_state() const {
    std::lock_guard lock(mu_);
    return saved_;
  }

 private:
  std::shared_ptr<platform::AudioHost> host_;
  std::atomic<bool> applied_{false};
  mutable std::mutex mu_;
  std::optional<bool> saved_;
  bool unmute_failed_ = false;  // guarded by mu_
};

namespace system_mute {
// The process-wide instance used by the two operations below; installed by
// the shell at start-up. Without one both operations report failure.
void install(std::shared_ptr<SystemMute> instance);
bool apply_mute();
bool restore_mute();
}  // namespace system_mute

}  // namespace dovize::audio
