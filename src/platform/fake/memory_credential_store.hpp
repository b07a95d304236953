// In-memory credential store for tests, with switches to simulate a store
// that cannot be reached, a locked one and entries with damaged contents. A
// lookup that may prompt while it is locked counts as one unlock prompt the
// user dismissed.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/credential_store.hpp"

namespace dovize::platform {

class MemoryCredentialStore final : public CredentialStore {
 public:
  Status store(const std::string& service, const std::string& account, const std::string& secret) override {
    std::lock_guard lock(mutex_);
    if (unavailable_) return err(*unavailable_);
    if (locked_) return err(kLocked);
    entries_[{service, account}] = secret;
    return {};
  }
  SecretLookup load(const std::string& service, const std::string& account, UnlockPrompt prompt) override {
    std::lock_guard lock(mutex_);
    ++lookups_;
    if (unavailable_) return {SecretState::unavailable, {}, *unavailable_};
    if (locked_) {
      if (prompt == UnlockPrompt::may_prompt) ++unlock_prompts_;
      return {SecretState::locked, {}, kLocked};
    }
    auto it = entries_.find({service, account});
    if (it == entries_.end()) return {SecretState::absent, {}, {}};
    return {SecretState::found, it->second, {}};
  }
  Result<bool> remove(const std::string& service, const std::string& account) override {
    std::lock_guard lock(mutex_);
    if (unavailable_) return err(*unavailable_);
    if (locked_) return err(kLocked);
    return entries_.erase({service, account}) > 0;
  }

  // While set, every operation fails with this description.
  void set_unavailable(std::optional<std::string> description) {
    std::lock_guard lock(mutex_);
    unavailable_ = std::move(description);
  }
  // While set, the entries are kept but none is handed over or changed, as
  // in a keyring not unlocked yet.
  void set_locked(bool locked) {
    std::lock_guard lock(mutex_);
    locked_ = locked;
  }
  // How many lookups were made, and how many unlock prompts they raised.
  std::size_t lookups() const {
    std::lock_guard lock(mutex_);
    return lookups_;
  }
  std::size_t unlock_prompts() const {
    std::lock_guard lock(mutex_);
    return unlock_prompts_;
  }
  // Raw access, e.g. to plant bytes that are not valid UTF-8.
  void put_raw(const std::string& service, const std::string& account, std::string bytes) {
    std::lock_guard lock(mutex_);
    entries_[{service, account}] = std::move(bytes);
  }
  std::optional<std::string> raw(const std::string& service, const std::string& account) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find({service, account});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  std::optional<std::string> unavailable_;
  bool locked_ = false;
  std::size_t lookups_ = 0;
  std::size_t unlock_prompts_ = 0;
  static constexpr const char* kLocked = "the keyring that holds the entry is locked";
};

}  // namespace dovize::platform
