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
// What start-up did with the session: settled (restored, removed, or there
// was none), or held: the store keeps the token locked (or did not answer in
// time) and the snapshot stays, for the account client to ask again.
enum class Recovery { settled, held };
// Restores the session when snapshot and token are both complete and removes
// whichever half is left over. A token the store keeps locked, or that it did
// not hand over in time, is not an absent one: a complete snapshot stays, so
// the pages show the account, and the session is held. A token that cannot
// be read because there is no store to ask (no Secret Service) counts as
// absent: the snapshot goes, and the entry, if any, is left where it is.
Recovery recover_session(const config::AppState& state, const secure_storage::TokenLookup& token,
                         secure_storage::TokenStore& store);
// Applies the settings' proxy mode; an invalid one is removed and saved away.
void repair_startup_proxy(const config::AppState& state, net::HttpClientPool& pool);

void register_session_startup_steps(StartupHook& hook);

}  // namespace dovize::app
