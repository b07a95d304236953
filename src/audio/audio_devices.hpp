// The input device catalogue: classification with priority scores, the
// device list for the settings page, the automatic choice with its memory of
// seen devices, and the fingerprint of the device set.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "platform/audio_host.hpp"

namespace dovize::audio {

struct DeviceKind {
  std::string kind;
  uint32_t score = 0;
  bool operator==(const DeviceKind&) const = default;
};

// What the user reads for the automatic choice of the microphone.
inline constexpr const char* kAutomaticDeviceLabel = "Auto Select";

DeviceKind kind_of_interface(platform::InterfaceType type);
// Kind from the name of the bus enumerator ("USB", "BTHENUM", ...), matched
// case-insensitively; none when the name is unknown.
std::optional<DeviceKind> classify_by_enumerator_name(const std::string& name);

DeviceKind classify_input_device(const platform::InputDevice& device);
std::string device_stable_id(const platform::InputDevice& device);
std::string device_key(const platform::InputDevice& device);
std::string device_display_name(const platform::InputDevice& device);

// SipHash-1-3 under the zero key over the sorted ids, each followed by 0xFF.
uint64_t device_set_fingerprint(std::vector<std::string> stable_ids);

struct AudioDeviceInfo {
  std::string id;
  std::string name;
  std::string device_type;
  uint32_t score = 0;
  bool is_default = false;
  std::optional<std::string> resolved_device_name;
  std::optional<std::string> resolved_device_type;
  bool operator==(const AudioDeviceInfo&) const = default;
};

nlohmann::ordered_json to_json(const AudioDeviceInfo& info);
nlohmann::ordered_json to_json(const std::vector<AudioDeviceInfo>& list);

struct KnownDevice {
  std::string key;
  std::string display_name;
  std::string kind;
  uint32_t score = 0;
};

struct AutoSelectState {
  std::optional<std::string> current;
  std::set<std::string> seen;
  std::map<std::string, KnownDevice> known;
};

// The selection step shared by the device list and the automatic choice.
// `candidates` are (stable id, key) pairs in enumeration order.
std::optional<std::string> select_best_device(AutoSelectState& state, const std::map<std::string, KnownDevice>& m,
                                              const std::vector<std::pair<std::string, std::string>>& candidates,
                                              const std::optional<std::string>& default_key);

struct AutoSelection {
  std::string key;
  std::string display_name;
  platform::InputDevice device;
  uint64_t fingerprint = 0;
};

// Devices of one host with the process's memory of seen devices. The shell
// creates one per process and shares it.
class DeviceCatalogue {
 public:
  explicit DeviceCatalogue(std::shared_ptr<platform::AudioHost> host) : host_(std::move(host)) {}

  Result<std::vector<AudioDeviceInfo>> list_input_devices();
  std::optional<AutoSelection> auto_select_input_device();
  // The display name of the listed device that the setting `device` chooses:
  // its key, or its key followed by more, as the capture matches it. Nothing
  // when no listed device matches or the listing fails.
  std::optional<std::string> device_name(const std::string& device);
  bool is_bluetooth_device(const platform::InputDevice& device) const {
    return classify_input_device(device).kind == "bluetooth";
  }

  platform::AudioHost& host() { return *host_; }
  const std::shared_ptr<platform::AudioHost>& host_ptr() const { return host_; }

  // For tests: a copy of the state.
  AutoSelectState state_snapshot() const {
    std::lock_guard lock(mu_);
    return state_;
  }

 private:
  std::shared_ptr<platform::AudioHost> host_;
  mutable std::mutex mu_;
  AutoSelectState state_;
};

}  // namespace dovize::audio
