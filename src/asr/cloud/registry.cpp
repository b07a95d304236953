/*
 * Keeps the cloud recognisers under their keys and answers for whatever a recogniser doesn't
 * support. A lookup first maps the provider id to its key, then searches the map under the mutex.
 * The base class bodies and a failed lookup build their error with the same function.
 */
#include "asr/cloud/registry.hpp"

namespace dovize::asr::cloud {

std::string unsupported_provider_text(std::string_view id) {
  return "Unsupported cloud ASR provider: " + std::string(id);
}

bool is_custom_asr_provider_id(std::string_view id) {
  return id.size() >= kCustomAsrProviderPrefix.size() && id.starts_with(kCustomAsrProviderPrefix);
}

std::string registry_key_for(std::string_view id) {
  return is_custom_asr_provider_id(id) ? std::string(kCustomAsrRegistryKey) : std::string(id);
}

// The request is taken by value, so the coroutine owns it for as long as it runs.
Task<Result<std::unique_ptr<StreamingAsrSession>>> CloudAsrProvider::connect(LiveConnectRequest r) {
  co_return err(unsupported_provider_text(r.provider));
}

Result<std::string> CloudAsrProvider::recognise_recorded(const RecordedAudioRequest& r) {
  return err(unsupported_provider_text(r.provider));
}

Task<Result<uint64_t>> CloudAsrProvider::send_recorded_audio_paced(StreamingAsrSession&, std::span<const int16_t>,
                                                                   uint32_t) {
  // There is no request to name the id here, so the text carries the entry's key, "custom_asr" for
  // a user-defined recogniser.
  co_return err(unsupported_provider_text(key_));
}

void CloudAsrRegistry::add(std::shared_ptr<CloudAsrProvider> p) {
  if (!p) return;
  std::lock_guard lock(mu_);
  // std::move is only a cast here; the pointer is emptied inside the assignment, after key() was
  // read.
  entries_[p->key()] = std::move(p);
}

// Expects the registry key itself; unlike find, it doesn't map custom ids.
void CloudAsrRegistry::remove(std::string_view key) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) entries_.erase(it);
}

void CloudAsrRegistry::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

std::shared_ptr<CloudAsrProvider> CloudAsrRegistry::find(std::string_view id) const {
  const std::string key = registry_key_for(id);
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  // The caller shares ownership, so the provider survives a later remove or clear.
  return it == entries_.end() ? nullptr : it->second;
}

Result<std::shared_ptr<CloudAsrProvider>> CloudAsrRegistry::require(std::string_view id) const {
  if (auto p = find(id)) return p;
  return err(unsupported_provider_text(id));
}

CloudAsrRegistry& cloud_asr_registry() {
  static CloudAsrRegistry registry;
  return registry;
}

}  // namespace dovize::asr::cloud
