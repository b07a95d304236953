// Start-up steps that reconcile what outlives a run: the signed-in session
// (settings snapshot against the credential store) and the proxy settings
// (an invalid proxy is reset to automatic mode).
#pragma once

#include "app/startup.hpp"
#include "config/app_state.hpp"
#include "net/shared_clients.hpp"
#include "secure_storage/token_store.hpp"

namespace dovize::app {

// Removes the auth snapshot from the live and the stored settings.
void clear_stale_auth(const config::AppState& state);
// Restores the session when snapshot and token are both complete and removes
// whichever half is left over. A token that cannot be read (no Secret
// Service, a locked keyring, no answer in time) counts as absent: the
// snapshot goes, so the pages never show an account whose requests would
// answer NOT_LOGGED_IN, and the entry stays in the store, which could not be
// asked to remove it.
void recover_session(const config::AppState& state, const secure_storage::TokenLookup& token,
                     secure_storage::TokenStore& store);
// Applies the settings' proxy mode; an invalid one is removed and saved away.
void repair_startup_proxy(const config::AppState& state, net::HttpClientPool& pool);

void register_session_startup_steps(StartupHook& hook);

}  // namespace dovize::app
