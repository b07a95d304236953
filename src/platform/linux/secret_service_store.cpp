// Credential store on the Secret Service API (gnome-keyring, KWallet's
// Secret Service, KeePassXC) through libsecret.
#include <libsecret/secret.h>

#include <memory>

#include "platform/credential_store.hpp"

namespace dovize::platform {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {"com.dovize.Credential",
                                 SECRET_SCHEMA_NONE,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

std::string take_message(GError* error) {
  std::string text = error && error->message ? error->message : "unknown Secret Service error";
  if (error) g_error_free(error);
  return text;
}

class SecretServiceStore final : public CredentialStore {
 public:
  Status store(const std::string& service, const std::string& account, const std::string& secret) override {
    GError* error = nullptr;
    std::string label = account + "." + service;
    gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                                 nullptr, &error, "service", service.c_str(), "account",
                                                 account.c_str(), nullptr);
    if (!stored || error) return err(take_message(error));
    return {};
  }

  SecretLookup load(const std::string& service, const std::string& account) override {
    GError* error = nullptr;
    gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                                               account.c_str(), nullptr);
    if (error) {
      if (value) secret_password_free(value);
      return {SecretState::unavailable, {}, take_message(error)};
    }
    if (!value) return {SecretState::absent, {}, {}};
    SecretLookup found{SecretState::found, value, {}};
    secret_password_free(value);  // wipes the copy before freeing it
    return found;
  }

  Result<bool> remove(const std::string& service, const std::string& account) override {
    GError* error = nullptr;
    gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                                                  account.c_str(), nullptr);
    if (error) return err(take_message(error));
    return removed == TRUE;
  }
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store() { return std::make_unique<SecretServiceStore>(); }

}  // namespace dovize::platform
