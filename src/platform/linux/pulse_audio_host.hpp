// The audio host on the PulseAudio client API (also served by PipeWire's
// Pulse server). One threaded main loop and context per host; stream
// callbacks run on the main loop's thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/audio_host.hpp"

namespace dovize::platform {

struct PulseCore;  // main loop and context, shared with open streams

class PulseAudioHost : public AudioHost {
 public:
  // `server`: a Pulse server string ("unix:/path/native"); nothing means the
  // library's usual lookup. Fails when the server cannot be reached within
  // `connect_timeout_ms`.
  static Result<std::shared_ptr<PulseAudioHost>> connect(std::optional<std::string> server = std::nullopt,
                                                         int connect_timeout_ms = 10000);
  ~PulseAudioHost() override;

  Result<std::vector<InputDevice>> input_devices() override;
  std::optional<InputDevice> default_input_device() override;
  Result<std::optional<InputDevice>> query_default_input_device() override;
  Result<StreamConfig> default_input_config(const InputDevice& device) override;
  Result<std::unique_ptr<InputStream>> open_input_stream(const InputDevice& device, const StreamConfig& config,
                                                         DataCallback on_data, ErrorCallback on_error) override;
  Result<bool> default_output_muted() override;
  Status set_default_output_muted(bool muted) override;

 private:
  explicit PulseAudioHost(std::shared_ptr<PulseCore> core) : core_(std::move(core)) {}
  std::shared_ptr<PulseCore> core_;
};

}  // namespace dovize::platform
