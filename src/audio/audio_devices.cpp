/*
 * Turns the host's raw input devices into scored, named records and picks one for the automatic
 * microphone choice. Each device gets a stable id, which the memory of seen devices uses, and a
 * key, which settings and the default device are compared by. Both catalogue listings feed the
 * same selection step, so the settings page and the capture share one remembered choice in
 * `state_`. That state is guarded by `mu_`; host queries and classification run outside the lock.
 */
#include "audio/audio_devices.hpp"

#include <highwayhash/sip_hash.h>

#include <algorithm>
#include <cctype>

#include "core/log.hpp"

namespace dovize::audio {

using platform::InterfaceType;

// A higher score wins the automatic choice. The unknown kind scores 30, so an unidentified device
// loses to a built-in microphone (50) but beats Bluetooth (10) and virtual devices (5).
DeviceKind kind_of_interface(InterfaceType type) {
  switch (type) {
    case InterfaceType::usb:
      return {"usb", 100};
    case InterfaceType::firewire:
      return {"firewire", 90};
    case InterfaceType::thunderbolt:
      return {"thunderbolt", 90};
    case InterfaceType::built_in:
      return {"built_in", 50};
    case InterfaceType::pci:
      return {"pci", 50};
    case InterfaceType::line:
      return {"line", 50};
    case InterfaceType::spdif:
      return {"spdif", 50};
    case InterfaceType::bluetooth:
      return {"bluetooth", 10};
    case InterfaceType::hdmi:
      return {"hdmi", 5};
    case InterfaceType::network:
      return {"network", 5};
    case InterfaceType::virtual_device:
      return {"virtual", 5};
    case InterfaceType::display_port:
      return {"display_port", 5};
    case InterfaceType::aggregate:
      return {"aggregate", 5};
    case InterfaceType::unknown:
      break;
  }
  // Placed after the switch so that a value outside the enumeration also gets an answer.
  return {"unknown", 30};
}

std::optional<DeviceKind> classify_by_enumerator_name(const std::string& name) {
  std::string upper = name;
  // `std::toupper` is undefined for negative values, and plain `char` may be signed, hence the
  // cast through `unsigned char`.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper == "SW" || upper == "MMDEVAPI") return DeviceKind{"virtual", 5};
  if (upper == "USB") return DeviceKind{"usb", 100};
  if (upper == "BTHENUM" || upper == "BTHHFENUM") return DeviceKind{"bluetooth", 10};
  if (upper == "HDAUDIO") return DeviceKind{"built_in", 50};
  return std::nullopt;
}

namespace {
// The bus enumerator name is a Windows device property; other hosts do not
// report one, so the lookup never matches here.
std::optional<DeviceKind> enumerator_lookup(const platform::InputDevice&) { return std::nullopt; }
}  // namespace

// The order of checks matters: a definite interface type outranks the virtual flag, so a device
// reported as USB scores 100 even when `is_virtual` is set. Without a readable description the
// result is unknown, 30.
DeviceKind classify_input_device(const platform::InputDevice& device) {
  if (!device.description.ok()) return enumerator_lookup(device).value_or(DeviceKind{"unknown", 30});
  const auto& d = device.description.value();
  if (d.interface_type != InterfaceType::unknown) return kind_of_interface(d.interface_type);
  if (auto k = enumerator_lookup(device)) return *k;
  if (d.is_virtual) return {"virtual", 5};
  return {"unknown", 30};
}

// Identity for the memory of seen devices and for the fingerprint. Falls back from the host's id
// to the name, then to an empty string, so devices with neither share one id.
std::string device_stable_id(const platform::InputDevice& device) {
  if (device.id) return *device.id;
  if (device.name.ok()) return device.name.value();
  return {};
}

// The string that settings store and that `resolve_input_device` matches: the first extended name,
// else the plain name. It can differ from the stable id, so the two must not be mixed up in
// lookups.
std::string device_key(const platform::InputDevice& device) {
  if (device.description.ok() && !device.description->extended_names.empty())
    return device.description->extended_names.front();
  if (device.name.ok()) return device.name.value();
  return "unknown";
}

std::string device_display_name(const platform::InputDevice& device) {
  if (!device.description.ok()) return "Unknown Device";
  const auto& d = device.description.value();
  if (d.interface_name && !d.interface_name->empty()) return *d.interface_name;
  return d.name;
}

// Takes the ids by value to sort them, which makes the result independent of enumeration order.
// The 0xFF after each id marks its end: without it {"ab","c"} and {"a","bc"} would both hash
// "abc". That byte never occurs in valid UTF-8.
uint64_t device_set_fingerprint(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  std::string bytes;
  for (const auto& id : ids) {
    bytes += id;
    bytes.push_back(static_cast<char>(0xFF));
  }
  // The hasher may read up to the next multiple of 8 bytes; pad the buffer.
  std::string padded = bytes;
  // The padding is not hashed, because the length passed below is still `bytes.size()`.
  padded.append(8, '\0');
  const highwayhash::HH_U64 key[2] = {0, 0};
  return highwayhash::SipHash13(key, padded.data(), bytes.size());
}

// The two `resolved_*` members are left out, not written as null, when unset. Keys keep the order
// of insertion.
nlohmann::ordered_json to_json(const AudioDeviceInfo& info) {
  nlohmann::ordered_json j;
  j["id"] = info.id;
  j["name"] = info.name;
  j["device_type"] = info.device_type;
  j["score"] = info.score;
  j["is_default"] = info.is_default;
  if (info.resolved_device_name) j["resolved_device_name"] = *info.resolved_device_name;
  if (info.resolved_device_type) j["resolved_device_type"] = *info.resolved_device_type;
  return j;
}

nlohmann::ordered_json to_json(const std::vector<AudioDeviceInfo>& list) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& e : list) arr.push_back(to_json(e));
  return arr;
}

// Works in two stages: first the memory is brought up to date with the present ids, then a new
// choice is made, but only if the old one no longer stands. It takes no lock itself; the catalogue
// calls it with `mu_` held, since it rewrites all of `state`.
std::optional<std::string> select_best_device(AutoSelectState& state, const std::map<std::string, KnownDevice>& m,
                                              const std::vector<std::pair<std::string, std::string>>& candidates,
                                              const std::optional<std::string>& default_key) {
  std::set<std::string> c;
  for (const auto& [id, key] : candidates) c.insert(id);
  std::set<std::string> added;
  const bool same = c == state.seen;
  if (!same) {
    for (const auto& id : c)
      if (!state.seen.count(id)) added.insert(id);
    // A device that went away is forgotten, so on its return it counts as newly added again and is
    // classified afresh.
    for (const auto& id : state.seen)
      if (!c.count(id)) state.known.erase(id);
  }
  for (const auto& [id, dev] : m) state.known[id] = dev;

  // An unchanged device set keeps the current choice, even if the system default or a score has
  // changed meanwhile. This stops the microphone from switching between calls.
  if (!(same && state.current && c.count(*state.current))) {
    const std::pair<std::string, std::string>* best = nullptr;
    const KnownDevice* best_dev = nullptr;
    for (const auto& cand : candidates) {
      auto it = state.known.find(cand.first);
      // A candidate without a record cannot be ranked and is passed over.
      if (it == state.known.end()) continue;
      const KnownDevice& d = it->second;
      if (!best) {
        best = &cand;
        best_dev = &d;
        continue;
      }
      // Is `cand` strictly better than `best`?
      auto better = [&]() -> bool {
        // Ties are broken in turn by newly added, system default, display name and id. With a
        // built-in device at 50 already seen, a PCI device at 50 just plugged in wins; a Bluetooth
        // one at 10 does not, because the score comes first.
        if (d.score != best_dev->score) return d.score > best_dev->score;
        bool a_added = added.count(cand.first) > 0, b_added = added.count(best->first) > 0;
        if (a_added != b_added) return a_added;
        bool a_def = default_key && cand.second == *default_key;
        bool b_def = default_key && best->second == *default_key;
        if (a_def != b_def) return a_def;
        if (d.display_name != best_dev->display_name) return d.display_name < best_dev->display_name;
        return cand.first < best->first;
      }();
      if (better) {
        best = &cand;
        best_dev = &d;
      }
    }
    state.current = best ? std::optional<std::string>(best->first) : std::nullopt;
  }
  // Must come last: `added` and `same` are worked out against the previous set.
  state.seen = std::move(c);
  return state.current;
}

// A setting "Mic A extra" matches the key "Mic A", and the first match in enumeration order wins.
// A setting shorter than the key does not match.
std::optional<std::string> DeviceCatalogue::device_name(const std::string& device) {
  auto devices = host_->input_devices();
  if (!devices.ok()) return std::nullopt;
  for (const auto& d : devices.value())
    if (const std::string key = device_key(d); device.compare(0, key.size(), key) == 0) return device_display_name(d);
  return std::nullopt;
}

// Builds the rows and the selection input in one pass, then puts a synthetic "system" row first
// that shows what the automatic choice resolves to. Calling it can change the remembered choice. A
// failed enumeration is returned as an error, while a missing default device just leaves no row
// marked.
Result<std::vector<AudioDeviceInfo>> DeviceCatalogue::list_input_devices() {
  std::optional<std::string> default_key;
  if (auto def = host_->default_input_device()) default_key = device_key(*def);
  DOVIZE_TRY_ASSIGN(auto devices, host_->input_devices());

  std::vector<std::pair<std::string, std::string>> candidates;
  std::map<std::string, KnownDevice> m;
  std::vector<AudioDeviceInfo> entries;
  for (const auto& d : devices) {
    std::string id = device_stable_id(d), key = device_key(d), name = device_display_name(d);
    DeviceKind kind = classify_input_device(d);
    bool is_default = default_key && *default_key == key;
    candidates.emplace_back(id, key);
    m[id] = KnownDevice{key, name, kind.kind, kind.score};
    entries.push_back(AudioDeviceInfo{key, name, kind.kind, kind.score, is_default, std::nullopt, std::nullopt});
  }
  // The default device comes first, then order by name; the key settles equal names so the list
  // does not jump about.
  std::stable_sort(entries.begin(), entries.end(), [](const AudioDeviceInfo& a, const AudioDeviceInfo& b) {
    if (a.is_default != b.is_default) return a.is_default;
    if (a.name != b.name) return a.name < b.name;
    return a.id < b.id;
  });

  AudioDeviceInfo head{"system", "system", "system", 0, false, std::nullopt, std::nullopt};
  {
    // Taken only now, after the host calls, so a slow host does not hold up other users of the
    // state.
    std::lock_guard lock(mu_);
    if (auto chosen = select_best_device(state_, m, candidates, default_key)) {
      auto it = state_.known.find(*chosen);
      if (it != state_.known.end()) {
        head.resolved_device_name = it->second.display_name;
        head.resolved_device_type = it->second.kind;
      }
    }
  }
  // Virtual devices are hidden once one other device exists. With nothing but virtual devices they
  // are all shown, so the list is not left empty. The selection above has considered them either
  // way.
  bool any_real = std::any_of(entries.begin(), entries.end(), [](const auto& e) { return e.device_type != "virtual"; });
  std::vector<AudioDeviceInfo> out;
  out.reserve(entries.size() + 1);
  out.push_back(std::move(head));
  for (auto& e : entries)
    if (!any_real || e.device_type != "virtual") out.push_back(std::move(e));
  return out;
}

// Classifies only devices not yet remembered, then selects under the lock. The lock is released in
// between, so the second locked block has to look at the state again.
std::optional<AutoSelection> DeviceCatalogue::auto_select_input_device() {
  auto devices = host_->input_devices();
  if (!devices.ok()) return std::nullopt;
  struct Record {
    std::string id;
    // Points into `devices`, which therefore has to outlive `records`.
    const platform::InputDevice* device;
    std::string key;
  };
  std::vector<Record> records;
  for (const auto& d : devices.value()) records.push_back(Record{device_stable_id(d), &d, device_key(d)});
  if (records.empty()) {
    log::info("[AutoSelect] No input devices found");
    return std::nullopt;
  }
  std::vector<std::string> ids;
  for (const auto& r : records) ids.push_back(r.id);
  const uint64_t fingerprint = device_set_fingerprint(ids);

  std::map<std::string, KnownDevice> snapshot;
  {
    std::lock_guard lock(mu_);
    for (const auto& r : records) {
      auto it = state_.known.find(r.id);
      if (it != state_.known.end()) snapshot[r.id] = it->second;
    }
  }
  std::map<std::string, KnownDevice> fresh;
  for (const auto& r : records) {
    if (snapshot.count(r.id) || fresh.count(r.id)) continue;
    std::string name = device_display_name(*r.device);
    DeviceKind kind = classify_input_device(*r.device);
    log::debug("[AutoSelect] New device classified: {} ({}) score={}", name, kind.kind, kind.score);
    fresh[r.id] = KnownDevice{r.key, name, kind.kind, kind.score};
  }
  std::optional<std::string> default_key;
  std::optional<platform::InputDevice> default_device = host_->default_input_device();
  if (default_device) default_key = device_key(*default_device);

  std::optional<std::string> chosen_key, chosen_name;
  {
    std::lock_guard lock(mu_);
    std::map<std::string, KnownDevice> m;
    std::vector<std::pair<std::string, std::string>> candidates;
    for (const auto& r : records) {
      candidates.emplace_back(r.id, r.key);
      // The live state is preferred, since another call may have updated it while the lock was
      // free. `snapshot` covers a device that was known at first and has been erased since.
      if (auto it = state_.known.find(r.id); it != state_.known.end())
        m[r.id] = it->second;
      else if (auto f = fresh.find(r.id); f != fresh.end())
        m[r.id] = f->second;
      else if (auto s = snapshot.find(r.id); s != snapshot.end())
        m[r.id] = s->second;
      else
        log::warn("[AutoSelect] Device '{}' missing from all sources, skipping", r.id);
    }
    if (auto chosen = select_best_device(state_, m, candidates, default_key)) {
      auto it = state_.known.find(*chosen);
      if (it != state_.known.end()) {
        chosen_key = it->second.key;
        chosen_name = it->second.display_name;
      }
    }
  }
  if (chosen_key) {
    // The choice comes back as a key, so it is mapped to a present device; the first with that key
    // is taken.
    for (const auto& r : records)
      if (r.key == *chosen_key) return AutoSelection{*chosen_key, *chosen_name, *r.device, fingerprint};
  }
  log::info("[AutoSelect] Best device not found in current devices, falling back to system default");
  // Reached when nothing could be chosen. The system default is still returned with the
  // fingerprint of the whole set.
  if (!default_device) return std::nullopt;
  return AutoSelection{device_key(*default_device), device_display_name(*default_device), *default_device, fingerprint};
}

}  // namespace dovize::audio
