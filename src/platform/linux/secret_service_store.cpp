// Credential store on the Secret Service API (gnome-keyring, KWallet's
// Secret Service, KeePassXC) through libsecret.
#include <libsecret/secret.h>

#include <memory>
#include <optional>
#include <string>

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

// What a search for the entries with these attributes found: whether one
// sits in a locked collection, and the secret of an unlocked one when the
// search loaded secrets (`unread` when an unlocked one's text could not be
// had). A search never unlocks anything.
struct Entries {
  bool any_locked = false;
  bool unread = false;
  std::optional<std::string> secret;
};

Result<Entries> search_entries(SecretService* secrets, const std::string& service, const std::string& account,
                               SecretSearchFlags flags) {
  GHashTable* attributes =
      secret_attributes_build(schema(), "service", service.c_str(), "account", account.c_str(), nullptr);
  GError* error = nullptr;
  GList* items = secret_service_search_sync(secrets, schema(), attributes, flags, nullptr, &error);
  g_hash_table_unref(attributes);
  Entries found;
  for (GList* l = items; l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(item)) {
      found.any_locked = true;
      continue;
    }
    SecretValue* value = secret_item_get_secret(item);
    const gchar* text = value ? secret_value_get_text(value) : nullptr;
    if (!text)
      found.unread = true;
    else if (!found.secret)
      found.secret = text;
    if (value) secret_value_unref(value);
  }
  g_list_free_full(items, g_object_unref);
  if (error) return err(take_message(error));
  return found;
}

// The default collection (where this store writes), or none when there is
// no such collection.
Result<SecretCollection*> default_collection(SecretService* secrets) {
  GError* error = nullptr;
  SecretCollection* collection =
      secret_collection_for_alias_sync(secrets, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  if (error) return err(take_message(error));
  return collection;
}

// Whether the default collection is open now, without asking anyone. A
// missing one counts as open: nothing can hide there.
Result<bool> default_collection_open(SecretService* secrets) {
  auto collection = default_collection(secrets);
  if (!collection) return err(collection.error());
  if (!*collection) return true;
  const bool open = secret_collection_get_locked(*collection) != TRUE;
  g_object_unref(*collection);
  return open;
}

// Unlocks the default collection if it is locked; false when it stays
// locked (the prompt dismissed, or none could be shown). Keyrings without a
// password unlock without asking; others raise the service's usual unlock
// prompt.
Result<bool> default_collection_unlocked(SecretService* secrets) {
  auto collection = default_collection(secrets);
  if (!collection) return err(collection.error());
  if (!*collection) return true;
  bool unlocked = secret_collection_get_locked(*collection) != TRUE;
  if (!unlocked) {
    GError* error = nullptr;
    GList* objects = g_list_append(nullptr, *collection);
    GList* done = nullptr;
    gint count = secret_service_unlock_sync(secrets, objects, nullptr, &done, &error);
    g_list_free(objects);
    g_list_free_full(done, g_object_unref);
    // An unlock that failed (its prompt could not be shown) leaves it locked.
    const bool failed = error != nullptr;
    if (failed) g_error_free(error);
    unlocked = !failed && count > 0;
  }
  g_object_unref(*collection);
  return unlocked;
}

constexpr const char* kEntryLocked = "the keyring that holds the entry is locked";
constexpr const char* kDefaultLocked = "the default keyring is locked";

// A lookup that asks nobody: the entry's secret when its collection is
// open, `locked` when it or the default collection is not.
SecretLookup look_without_unlocking(SecretService* secrets, const std::string& service, const std::string& account) {
  auto entries = search_entries(secrets, service, account,
                                static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS));
  if (!entries) return {SecretState::unavailable, {}, entries.error()};
  if (entries->secret) return {SecretState::found, std::move(*entries->secret), {}};
  if (entries->any_locked) return {SecretState::locked, {}, kEntryLocked};
  // An entry there whose secret did not come is no proof that none is kept.
  if (entries->unread) return {SecretState::unavailable, {}, "the entry's secret could not be read"};
  auto open = default_collection_open(secrets);
  if (!open) return {SecretState::unavailable, {}, open.error()};
  if (!*open) return {SecretState::locked, {}, kDefaultLocked};
  return {SecretState::absent, {}, {}};
}

// After a lookup that found no value: `locked` when the entry sits in a
// locked collection, else the default collection unlocked (which may
// prompt) and the entry looked up once more.
SecretLookup unlock_and_look(SecretService* secrets, const std::string& service, const std::string& account) {
  auto entries = search_entries(secrets, service, account, SECRET_SEARCH_ALL);
  if (!entries) return {SecretState::unavailable, {}, entries.error()};
  if (entries->any_locked) return {SecretState::locked, {}, kEntryLocked};
  auto unlocked = default_collection_unlocked(secrets);
  if (!unlocked) return {SecretState::unavailable, {}, unlocked.error()};
  if (!*unlocked) return {SecretState::locked, {}, kDefaultLocked};
  return lookup_password(service, account);  // the default collection may have just been unlocked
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
  // unlocked: a locked keyring hides its entries and reads as "locked". Only
  // a lookup that may prompt asks the service to unlock anything.
  SecretLookup load(const std::string& service, const std::string& account, UnlockPrompt prompt) override {
    if (prompt == UnlockPrompt::may_prompt) {
      SecretLookup first = lookup_password(service, account);
      if (first.state != SecretState::absent) return first;
    }
    GError* error = nullptr;
    SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!secrets) return {SecretState::unavailable, {}, take_message(error)};
    SecretLookup result = prompt == UnlockPrompt::look_only ? look_without_unlocking(secrets, service, account)
                                                            : unlock_and_look(secrets, service, account);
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
