// The audio host: input devices with their descriptions, the default input
// device and configuration, callback input streams with play and pause, and
// the mute of the default output. The Linux implementation speaks the
// PulseAudio client protocol (also served by PipeWire); tests use the
// scripted host in platform/fake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace dovize::platform {

// How a device is attached, as far as the host can tell.
enum class InterfaceType {
  built_in,
  usb,
  bluetooth,
  pci,
  firewire,
  thunderbolt,
  hdmi,
  line,
  spdif,
  network,
  virtual_device,
  display_port,
  aggregate,
  unknown,
};

struct DeviceDescription {
  std::string name;
  std::vector<std::string> extended_names;
  std::optional<std::string> interface_name;
  bool is_virtual = false;  // the device type says "virtual"
  InterfaceType interface_type = InterfaceType::unknown;
};

// One input device as enumerated. `handle` is the host's own reference that
// opens the device (a PulseAudio source name); `id` is its stable identifier
// when the host has one.
struct InputDevice {
  std::string handle;
  std::optional<std::string> id;
  std::optional<std::string> endpoint_id;
  Result<std::string> name = Error{"no name"};
  Result<DeviceDescription> description = Error{"no description"};
};

enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64 };

// Upper-case name: "I16", "F32", ...
const char* sample_format_name(SampleFormat f);

struct StreamConfig {
  uint16_t channels = 1;
  uint32_t sample_rate = 48000;
  SampleFormat format = SampleFormat::I16;
};

// One block of interleaved samples. Exactly one pointer matches `format`.
struct SampleBlock {
  SampleFormat format = SampleFormat::I16;
  const int16_t* i16 = nullptr;
  const uint16_t* u16 = nullptr;
  const float* f32 = nullptr;
  std::size_t count = 0;  // samples (not frames)
};

enum class StreamErrorKind { device_not_available, stream_invalidated, buffer_underrun, backend };

struct StreamError {
  StreamErrorKind kind = StreamErrorKind::backend;
  std::string text;
};

using DataCallback = std::function<void(const SampleBlock&)>;
using ErrorCallback = std::function<void(const StreamError&)>;

// A callback input stream. Callbacks run on the host's own thread; after the
// stream is destroyed no callback runs any more.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual Status play() = 0;
  virtual Status pause() = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // Devices that support input, in the host's order; output monitors are not
  // input devices.
  virtual Result<std::vector<InputDevice>> input_devices() = 0;
  virtual std::optional<InputDevice> default_input_device() = 0;
  // The same, or an error when the host cannot tell (a sound server that
  // does not answer): no device and a silent server are different things to
  // the user.
  virtual Result<std::optional<InputDevice>> query_default_input_device() { return default_input_device(); }
  virtual Result<StreamConfig> default_input_config(const InputDevice& device) = 0;
  virtual Result<std::unique_ptr<InputStream>> open_input_stream(const InputDevice& device, const StreamConfig& config,
                                                                 DataCallback on_data, ErrorCallback on_error) = 0;
  // Mute state of the default playback output.
  virtual Result<bool> default_output_muted() = 0;
  virtual Status set_default_output_muted(bool muted) = 0;
};

}  // namespace dovize::platform
