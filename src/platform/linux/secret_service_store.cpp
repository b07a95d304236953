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
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

std::string take_message(GError* error) {
  std::string text = error && error->message ? error->message : "unknown Secret Service error";
  if (error) g_error_free(error);
  return text;
}

SecretLookup lookup_password(const std::string& service, const std::string& account) {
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

// Whether an entry with these attributes sits in a locked collection. A
// lookup answers "nothing" for those when they cannot be unlocked (the
// prompt was dismissed or there is no one to answer it).
Result<bool> entry_is_locked(SecretService* secrets, const std::string& service, const std::string& account) {
  GHashTable* attributes =
      secret_attributes_build(schema(), "service", service.c_str(), "account", account.c_str(), nullptr);
  GError* error = nullptr;
  GList* items = secret_service_search_sync(secrets, schema(), attributes, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(attributes);
  bool locked = false;
  for (GList* l = items; l; l = l->next)
    if (secret_item_get_locked(static_cast<SecretItem*>(l->data))) locked = true;
  g_list_free_full(items, g_object_unref);
  if (error) return err(take_message(error));
  return locked;
}

// Unlocks the default collection (where this store writes) if it is
// locked; false when it stays locked (the prompt dismissed, or none could
// be shown). Keyrings without a password unlock without asking; others
// raise the service's usual unlock prompt.
Result<bool> default_collection_unlocked(SecretService* secrets) {
  GError* error = nullptr;
  SecretCollection* collection =
      secret_collection_for_alias_sync(secrets, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  if (error) return err(take_message(error));
  if (!collection) return true;  // no default collection: nothing can hide there
  bool unlocked = secret_collection_get_locked(collection) != TRUE;
  if (!unlocked) {
    GList* objects = g_list_append(nullptr, collection);
    GList* done = nullptr;
    gint count = secret_service_unlock_sync(secrets, objects, nullptr, &done, &error);
    g_list_free(objects);
    g_list_free_full(done, g_object_unref);
    // An unlock that failed (its prompt could not be shown) leaves it locked.
    const bool failed = error != nullptr;
    if (failed) g_error_free(error);
    unlocked = !failed && count > 0;
  }
  g_object_unref(collection);
  return unlocked;
}

class SecretServiceStore final : public CredentialStore {
 public:
  Status store(const std::string& service, const std::string& account, const std::string& secret) override {
    GError* error = nullptr;
    std::string label = account + "." + service;
    gboolean stored =
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, &error,
                                   "service", service.c_str(), "account", account.c_str(), nullptr);
    if (!stored || error) return err(take_message(error));
    return {};
  }

  // "No value" from the service is only a definite "no such entry" when the
  // entry is not in a locked collection and the default collection is
  // unlocked: a locked keyring hides its entries and reads as "locked".
  SecretLookup load(const std::string& service, const std::string& account) override {
    SecretLookup first = lookup_password(service, account);
    if (first.state != SecretState::absent) return first;
    GError* error = nullptr;
    SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!secrets) return {SecretState::unavailable, {}, take_message(error)};
    SecretLookup result = first;
    if (auto locked = entry_is_locked(secrets, service, account); !locked) {
      result = {SecretState::unavailable, {}, locked.error()};
    } else if (*locked) {
      result = {SecretState::locked, {}, "the keyring that holds the entry is locked"};
    } else if (auto unlocked = default_collection_unlocked(secrets); !unlocked) {
      result = {SecretState::unavailable, {}, unlocked.error()};
    } else if (!*unlocked) {
      result = {SecretState::locked, {}, "the default keyring is locked"};
    } else {
      result = lookup_password(service, account);  // the default collection may have just been unlocked
    }
    g_object_unref(secrets);
    return result;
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
