#include "secure_storage/token_store.hpp"

#include "core/log.hpp"

namespace dovize::secure_storage {

std::optional<std::size_t> utf16_length(const std::string& utf8) {
  std::size_t units = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  const auto* end = p + utf8.size();
  while (p < end) {
    unsigned char c = *p;
    int extra;
    uint32_t cp;
    if (c < 0x80) {
      extra = 0;
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return std::nullopt;
    }
    if (end - p <= extra) return std::nullopt;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    static constexpr uint32_t min_for[] = {0, 0x80, 0x800, 0x10000};
    if (cp < min_for[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    units += cp >= 0x10000 ? 2 : 1;
    p += extra + 1;
  }
  return units;
}

Status TokenStore::store_auth_token(const std::string& token) {
  std::string description;
  auto units = utf16_length(token);
  if (!units) {
    description = "the secret is not valid UTF-8";
  } else if (*units > kMaxTokenUtf16Units) {
    description = "the secret is too long: " + std::to_string(*units * 2) + " bytes, at most " +
                  std::to_string(kMaxTokenUtf16Units * 2) + " allowed";
  } else {
    auto stored = store_.store(kServiceName, kEntryName, token);
    if (stored.ok()) return {};
    description = stored.error();
  }
  log::warn("[SecureStorage] Failed to store token: {}", description);
  return err("Keychain store failed: " + description);
}

TokenLookup TokenStore::load_auth_token_state() {
  auto found = store_.load(kServiceName, kEntryName);
  switch (found.state) {
    case platform::SecretState::absent:
      return {TokenState::absent, {}};
    case platform::SecretState::unavailable:
      log::warn("[SecureStorage] Failed to retrieve token: {}", found.error);
      return {TokenState::unavailable, {}};
    case platform::SecretState::found:
      break;
  }
  if (!utf16_length(found.secret)) {
    log::warn("[SecureStorage] Failed to retrieve token: {}", "the stored secret is not valid UTF-8");
    return {TokenState::absent, {}};
  }
  return {TokenState::found, std::move(found.secret)};
}

std::optional<std::string> TokenStore::load_auth_token() {
  auto lookup = load_auth_token_state();
  if (lookup.state != TokenState::found) return std::nullopt;
  return std::move(lookup.token);
}

void TokenStore::delete_auth_token() {
  auto removed = store_.remove(kServiceName, kEntryName);
  if (!removed.ok()) log::warn("[SecureStorage] Failed to delete token: {}", removed.error());
}

}  // namespace dovize::secure_storage
