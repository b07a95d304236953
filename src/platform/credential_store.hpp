// The operating system's credential store: one secret per (service, account).
#pragma once

#include <memory>
#include <string>

#include "core/result.hpp"

namespace dovize::platform {

// What a lookup found. `unavailable` means the store could not be asked
// (no Secret Service, a broken connection); `locked` that it answers but
// keeps the entry, or the collection it would be in, locked (a keyring not
// unlocked yet). Neither is the same as "no such entry", and callers must
// not treat them as one.
enum class SecretState { found, absent, unavailable, locked };

// Whether a lookup that meets a locked keyring may ask the user to unlock
// it (the store's own unlock prompt) or only looks and answers `locked`.
enum class UnlockPrompt { may_prompt, look_only };

struct SecretLookup {
  SecretState state = SecretState::absent;
  std::string secret;  // UTF-8 when found
  std::string error;   // the store's description when unavailable or locked
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Writes or replaces the secret.
  virtual Status store(const std::string& service, const std::string& account, const std::string& secret) = 0;
  virtual SecretLookup load(const std::string& service, const std::string& account, UnlockPrompt prompt) = 0;
  // Removes the entry. `removed` false when there was none.
  virtual Result<bool> remove(const std::string& service, const std::string& account) = 0;
};

// Secret Service (libsecret) over D-Bus.
std::unique_ptr<CredentialStore> make_secret_service_store();

}  // namespace dovize::platform
