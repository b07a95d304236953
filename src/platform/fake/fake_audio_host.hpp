// A scripted audio host for tests: devices, default device and format are
// set by the test; streams deliver the blocks the test pushes, on the
// pushing thread; play can be made to fail or to block.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "platform/audio_host.hpp"

namespace dovize::platform {

class FakeAudioHost : public AudioHost {
 public:
  struct Device {
    InputDevice info;
    StreamConfig config;
    std::optional<std::string> config_error;
  };

  // --- script ---
  void set_devices(std::vector<Device> devices);
  void add_device(Device device);
  void remove_device(const std::string& handle);
  void set_default(std::optional<std::string> handle);
  void set_enumeration_error(std::optional<std::string> error);
  // The next `n` play() calls fail with `error`.
  void fail_next_plays(int n, std::string error = "play failed");
  // Every open fails with `error` while set.
  void set_open_error(std::optional<std::string> error);
  // While set, play() blocks until release_blocked_plays().
  void block_plays(bool block);
  void release_blocked_plays();
  void set_output_muted(bool muted) {
    std::lock_guard l(mu_);
    output_muted_ = muted;
  }
  void set_mute_error(std::optional<std::string> error) {
    std::lock_guard l(mu_);
    mute_error_ = std::move(error);
  }
  bool output_muted() const {
    std::lock_guard l(mu_);
    return output_muted_;
  }

  // --- driving streams ---
  // Delivers a block to every playing stream on `handle` (or all streams
  // when empty); returns how many streams got it.
  int push_i16(const std::string& handle, const std::vector<int16_t>& block);
  int push_u16(const std::string& handle, const std::vector<uint16_t>& block);
  int push_f32(const std::string& handle, const std::vector<float>& block);
  int raise_error(const std::string& handle, StreamError error);
  int open_count() const {
    std::lock_guard l(mu_);
    return opens_;
  }
  int play_count() const {
    std::lock_guard l(mu_);
    return plays_;
  }
  int live_streams() const;
  bool is_playing(const std::string& handle) const;

  // --- AudioHost ---
  Result<std::vector<InputDevice>> input_devices() override;
  std::optional<InputDevice> default_input_device() override;
  // Fails with the enumeration error while one is set, as a server that does
  // not answer.
  Result<std::optional<InputDevice>> query_default_input_device() override;
  Result<StreamConfig> default_input_config(const InputDevice& device) override;
  Result<std::unique_ptr<InputStream>> open_input_stream(const InputDevice& device, const StreamConfig& config,
                                                         DataCallback on_data, ErrorCallback on_error) override;
  Result<bool> default_output_muted() override;
  Status set_default_output_muted(bool muted) override;

  struct StreamState;

 private:
  friend class FakeInputStream;
  template <class Fn>
  int for_streams(const std::string& handle, bool playing_only, Fn&& fn);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Device> devices_;
  std::optional<std::string> default_;
  std::optional<std::string> enum_error_;
  std::optional<std::string> open_error_;
  int fail_plays_ = 0;
  std::string play_error_;
  bool block_plays_ = false;
  uint64_t release_gen_ = 0;
  int opens_ = 0;
  int plays_ = 0;
  bool output_muted_ = false;
  std::optional<std::string> mute_error_;
  std::vector<std::shared_ptr<StreamState>> streams_;
};

// A device entry with the usual fields filled from a few values.
FakeAudioHost::Device fake_device(const std::string& handle, const std::string& description, InterfaceType type,
                                  StreamConfig config = {});

}  // namespace dovize::platform
