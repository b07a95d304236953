/*
 * Stores, reads and deletes one credential entry, and can run the read on a separate thread. The
 * direct calls go straight to the store and turn its answers into a status or a token state. The
 * threaded lookup makes the same read through a temporary TokenStore, then publishes the answer
 * under a mutex for the waiters.
 */
#include "secure_storage/token_store.hpp"

#include <system_error>
#include <thread>

#include "core/log.hpp"
#include "core/unicode.hpp"

namespace dovize::secure_storage {

Status TokenStore::store_auth_token(const std::string& token) {
  std::string description;
  if (!unicode::is_valid_utf8(token)) {
    description = "the secret is not valid UTF-8";
  } else if (auto units = unicode::utf16_length(token); units > kMaxTokenUtf16Units) {
    // The limit counts UTF-16 units and the message gives bytes, two per unit: 1281 units are
    // refused as 2562 bytes, at most 2560 allowed.
    description = "the secret is too long: " + std::to_string(units * 2) + " bytes, at most " +
                  std::to_string(kMaxTokenUtf16Units * 2) + " allowed";
  } else {
    auto stored = store_.store(kServiceName, kEntryName, token);
    if (stored.ok()) return {};
    description = stored.error();
  }
  log::warn("[SecureStorage] Failed to store token: {}", description);
  return err("Keychain store failed: " + description);
}

TokenLookup TokenStore::load_auth_token_state(const TokenAsk& ask) {
  auto found = store_.load(kServiceName, kEntryName, ask.prompt);
  // A state equal to the one last reported is returned without a new warning; a change, such as
  // locked to unavailable, is logged.
  auto failed = [&](TokenState state) {
    if (ask.reported != state) log::warn("[SecureStorage] Failed to retrieve token: {}", found.error);
    return TokenLookup{state, {}};
  };
  switch (found.state) {
    case platform::SecretState::absent:
      return {TokenState::absent, {}};
    case platform::SecretState::unavailable:
      return failed(TokenState::unavailable);
    case platform::SecretState::locked:
      return failed(TokenState::locked);
    case platform::SecretState::found:
      break;
  }
  if (!unicode::is_valid_utf8(found.secret)) {
    log::warn("[SecureStorage] Failed to retrieve token: {}", "the stored secret is not valid UTF-8");
    return {TokenState::absent, {}};
  }
  return {TokenState::found, std::move(found.secret)};
}

std::optional<std::string> TokenStore::load_auth_token() {
  // The default ask allows the unlock prompt and carries no earlier state, so a locked or
  // unavailable store is logged at each call.
  auto lookup = load_auth_token_state();
  if (lookup.state != TokenState::found) return std::nullopt;
  return std::move(lookup.token);
}

void TokenStore::delete_auth_token() {
  auto removed = store_.remove(kServiceName, kEntryName);
  if (!removed.ok()) log::warn("[SecureStorage] Failed to delete token: {}", removed.error());
}

std::shared_ptr<PendingTokenLookup> PendingTokenLookup::start(std::shared_ptr<platform::CredentialStore> backend,
                                                              TokenAsk ask) {
  auto pending = std::make_shared<PendingTokenLookup>();
  pending->backend_ = std::move(backend);
  pending->prompt_ = ask.prompt;
  // The lambda holds its own reference to the pending lookup, so the mutex and the backend outlive
  // a caller that stopped waiting.
  auto look = [pending, ask] {
    TokenStore store(*pending->backend_);
    auto answer = store.load_auth_token_state(ask);
    std::lock_guard lock(pending->mutex_);
    pending->result_ = std::move(answer);
    pending->answered_.notify_all();
  };
  try {
    std::thread(look).detach();
  } catch (const std::system_error&) {
    // Here the caller's thread does the lookup, so start returns only once the answer is in.
    look();
  }
  return pending;
}

std::optional<TokenLookup> PendingTokenLookup::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate covers an answer that came before the wait began, as well as spurious wakeups.
  if (!answered_.wait_for(lock, limit, [&] { return result_.has_value(); })) return std::nullopt;
  return result_;
}

}  // namespace dovize::secure_storage
