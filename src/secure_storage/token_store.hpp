// The session token of the signed-in account, kept in the OS credential
// store under one fixed entry, never in config.json or any other file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "platform/credential_store.hpp"

namespace dovize::secure_storage {

inline constexpr const char* kServiceName = "Dovize Safe Storage";
inline constexpr const char* kEntryName = "auth_token";
// The Windows credential store caps a secret at 2,560 bytes of UTF-16; the
// same limit keeps a token portable between the platforms.
inline constexpr std::size_t kMaxTokenUtf16Units = 1280;

enum class TokenState {
  found,
  absent,       // no entry, or an entry whose contents are not a token
  unavailable,  // the store could not be asked (no Secret Service)
  locked,       // the store keeps its entries locked, or did not answer in time
};

struct TokenLookup {
  TokenState state = TokenState::absent;
  std::string token;
};

// How a lookup asks: whether it may raise the store's unlock prompt, and
// what the previous lookup of the same session reported, so that a store
// that stays locked or out of reach is logged once, not at every ask.
struct TokenAsk {
  platform::UnlockPrompt prompt = platform::UnlockPrompt::may_prompt;
  std::optional<TokenState> reported;
};

class TokenStore {
 public:
  explicit TokenStore(platform::CredentialStore& store) : store_(store) {}

  // Writes the token, replacing any earlier one. "Keychain store failed: {}".
  Status store_auth_token(const std::string& token);
  // The stored token, or nothing (no entry, damaged entry, store unavailable).
  std::optional<std::string> load_auth_token();
  // Like load_auth_token, but tells a missing entry from a store that could
  // not be asked and from one that keeps it locked; only those two log their
  // warning, and only when `ask.reported` is another state.
  TokenLookup load_auth_token_state(const TokenAsk& ask = {});
  // Removes the entry; never fails towards the caller (failures are logged).
  void delete_auth_token();

 private:
  platform::CredentialStore& store_;
};

// One lookup of the token (load_auth_token_state) on a thread of its own, so
// that a store that does not answer never holds the asker past its time
// limit. The answer, once it came, stays for every later wait.
class PendingTokenLookup {
 public:
  // Starts the lookup; without a thread it is made here.
  static std::shared_ptr<PendingTokenLookup> start(std::shared_ptr<platform::CredentialStore> backend,
                                                   TokenAsk ask = {});
  // The answer, or nothing when it has not come within `limit`.
  std::optional<TokenLookup> wait_for(std::chrono::milliseconds limit);
  platform::CredentialStore& backend() const { return *backend_; }
  // The same store, for a lookup made again.
  const std::shared_ptr<platform::CredentialStore>& shared_backend() const { return backend_; }
  platform::UnlockPrompt prompt() const { return prompt_; }

 private:
  std::shared_ptr<platform::CredentialStore> backend_;
  platform::UnlockPrompt prompt_ = platform::UnlockPrompt::may_prompt;
  std::mutex mutex_;
  std::condition_variable answered_;
  std::optional<TokenLookup> result_;
};

}  // namespace dovize::secure_storage
