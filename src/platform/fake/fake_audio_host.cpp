#include "platform/fake/fake_audio_host.hpp"

#include <algorithm>

namespace dovize::platform {

struct FakeAudioHost::StreamState {
  std::string handle;
  StreamConfig config;
  DataCallback on_data;
  ErrorCallback on_error;
  bool playing = false;
  bool alive = true;
  std::mutex cb_mu;  // held while a callback runs and while the stream dies
};

class FakeInputStream : public InputStream {
 public:
  FakeInputStream(FakeAudioHost* host, std::shared_ptr<FakeAudioHost::StreamState> s) : host_(host), s_(std::move(s)) {}
  ~FakeInputStream() override {
    std::lock_guard cb(s_->cb_mu);
    std::lock_guard l(host_->mu_);
    s_->alive = false;
    auto& v = host_->streams_;
    v.erase(std::remove(v.begin(), v.end(), s_), v.end());
  }
  Status play() override {
    std::unique_lock l(host_->mu_);
    ++host_->plays_;
    if (host_->block_plays_) {
      uint64_t gen = host_->release_gen_;
      host_->cv_.wait(l, [&] { return host_->release_gen_ != gen; });
    }
    if (host_->fail_plays_ > 0) {
      --host_->fail_plays_;
      return err(host_->play_error_);
    }
    s_->playing = true;
    return {};
  }
  Status pause() override {
    std::lock_guard l(host_->mu_);
    s_->playing = false;
    return {};
  }

 private:
  FakeAudioHost* host_;
  std::shared_ptr<FakeAudioHost::StreamState> s_;
};

FakeAudioHost::Device fake_device(const std::string& handle, const std::string& description, InterfaceType type,
                                  StreamConfig config) {
  FakeAudioHost::Device d;
  d.info.handle = handle;
  d.info.id = handle;
  d.info.name = handle;
  DeviceDescription desc;
  desc.name = description;
  desc.extended_names = {handle};
  desc.interface_type = type;
  desc.is_virtual = type == InterfaceType::virtual_device;
  d.info.description = desc;
  d.config = config;
  return d;
}

void FakeAudioHost::set_devices(std::vector<Device> devices) {
  std::lock_guard l(mu_);
  devices_ = std::move(devices);
}
void FakeAudioHost::add_device(Device device) {
  std::lock_guard l(mu_);
  devices_.push_back(std::move(device));
}
void FakeAudioHost::remove_device(const std::string& handle) {
  std::lock_guard l(mu_);
  devices_.erase(
      std::remove_if(devices_.begin(), devices_.end(), [&](const Device& d) { return d.info.handle == handle; }),
      devices_.end());
}
void FakeAudioHost::set_default(std::optional<std::string> handle) {
  std::lock_guard l(mu_);
  default_ = std::move(handle);
}
void FakeAudioHost::set_enumeration_error(std::optional<std::string> error) {
  std::lock_guard l(mu_);
  enum_error_ = std::move(error);
}
void FakeAudioHost::fail_next_plays(int n, std::string error) {
  std::lock_guard l(mu_);
  fail_plays_ = n;
  play_error_ = std::move(error);
}
void FakeAudioHost::set_open_error(std::optional<std::string> error) {
  std::lock_guard l(mu_);
  open_error_ = std::move(error);
}
void FakeAudioHost::block_plays(bool block) {
  std::lock_guard l(mu_);
  block_plays_ = block;
}
void FakeAudioHost::release_blocked_plays() {
  {
    std::lock_guard l(mu_);
    block_plays_ = false;
    ++release_gen_;
  }
  cv_.notify_all();
}

template <class Fn>
int FakeAudioHost::for_streams(const std::string& handle, bool playing_only, Fn&& fn) {
  std::vector<std::shared_ptr<StreamState>> targets;
  {
    std::lock_guard l(mu_);
    for (auto& s : streams_)
      if ((handle.empty() || s->handle == handle) && (!playing_only || s->playing)) targets.push_back(s);
  }
  int n = 0;
  for (auto& s : targets) {
    std::lock_guard cb(s->cb_mu);
    if (!s->alive) continue;
    fn(*s);
    ++n;
  }
  return n;
}

int FakeAudioHost::push_i16(const std::string& handle, const std::vector<int16_t>& block) {
  return for_streams(handle, true, [&](StreamState& s) {
    SampleBlock b;
    b.format = SampleFormat::I16;
    b.i16 = block.data();
    b.count = block.size();
    s.on_data(b);
  });
}
int FakeAudioHost::push_u16(const std::string& handle, const std::vector<uint16_t>& block) {
  return for_streams(handle, true, [&](StreamState& s) {
    SampleBlock b;
    b.format = SampleFormat::U16;
    b.u16 = block.data();
    b.count = block.size();
    s.on_data(b);
  });
}
int FakeAudioHost::push_f32(const std::string& handle, const std::vector<float>& block) {
  return for_streams(handle, true, [&](StreamState& s) {
    SampleBlock b;
    b.format = SampleFormat::F32;
    b.f32 = block.data();
    b.count = block.size();
    s.on_data(b);
  });
}
int FakeAudioHost::raise_error(const std::string& handle, StreamError error) {
  return for_streams(handle, false, [&](StreamState& s) { s.on_error(error); });
}
int FakeAudioHost::live_streams() const {
  std::lock_guard l(mu_);
  return static_cast<int>(streams_.size());
}
bool FakeAudioHost::is_playing(const std::string& handle) const {
  std::lock_guard l(mu_);
  for (auto& s : streams_)
    if (s->handle == handle && s->playing) return true;
  return false;
}

Result<std::vector<InputDevice>> FakeAudioHost::input_devices() {
  std::lock_guard l(mu_);
  if (enum_error_) return err(*enum_error_);
  std::vector<InputDevice> out;
  for (auto& d : devices_) out.push_back(d.info);
  return out;
}

std::optional<InputDevice> FakeAudioHost::default_input_device() {
  std::lock_guard l(mu_);
  if (!default_) return std::nullopt;
  for (auto& d : devices_)
    if (d.info.handle == *default_) return d.info;
  return std::nullopt;
}

Result<std::optional<InputDevice>> FakeAudioHost::query_default_input_device() {
  {
    std::lock_guard l(mu_);
    if (enum_error_) return err(*enum_error_);
  }
  return default_input_device();
}

Result<StreamConfig> FakeAudioHost::default_input_config(const InputDevice& device) {
  std::lock_guard l(mu_);
  for (auto& d : devices_)
    if (d.info.handle == device.handle) {
      if (d.config_error) return err(*d.config_error);
      return d.config;
    }
  return err("The requested device is no longer available");
}

Result<std::unique_ptr<InputStream>> FakeAudioHost::open_input_stream(const InputDevice& device,
                                                                      const StreamConfig& config, DataCallback on_data,
                                                                      ErrorCallback on_error) {
  std::lock_guard l(mu_);
  ++opens_;
  if (open_error_) return err(*open_error_);
  bool present =
      std::any_of(devices_.begin(), devices_.end(), [&](const Device& d) { return d.info.handle == device.handle; });
  if (!present) return err("The requested device is no longer available");
  auto s = std::make_shared<StreamState>();
  s->handle = device.handle;
  s->config = config;
  s->on_data = std::move(on_data);
  s->on_error = std::move(on_error);
  streams_.push_back(s);
  return std::unique_ptr<InputStream>(new FakeInputStream(this, s));
}

Result<bool> FakeAudioHost::default_output_muted() {
  std::lock_guard l(mu_);
  if (mute_error_) return err(*mute_error_);
  return output_muted_;
}

Status FakeAudioHost::set_default_output_muted(bool muted) {
  std::lock_guard l(mu_);
  if (mute_error_) return err(*mute_error_);
  output_muted_ = muted;
  return {};
}

}  // namespace dovize::platform
