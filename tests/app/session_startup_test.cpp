/*
 * Drives the two startup steps, session recovery and proxy repair, each against an isolated home
 * folder, fresh config file state and its own AppState. Settings are installed first, then the
 * step runs, then the results are read back from the live settings, the captured log and
 * config.json. Recovery also gets a TokenStore over an in-memory backend, while the lookup result
 * is passed in by hand, so store states such as locked can be played without a store that behaves
 * that way. Proxy repair reports its outcome through the mode of an HttpClientPool.
 */
#include "app/session_startup.hpp"

#include <gtest/gtest.h>

#include "config/app_config.hpp"
#include "config/config_store.hpp"
#include "core/log.hpp"
#include "platform/fake/memory_credential_store.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace dovize::app {
namespace {

using secure_storage::TokenLookup;
using secure_storage::TokenState;
using secure_storage::TokenStore;

using dovize::testing::read_file_text;

// A default-constructed profile is enough to count as signed in here: the rows differ in whether
// user is set, not in what it holds.
config::AuthState snapshot(bool with_profile) {
  config::AuthState a;
  if (with_profile) a.user = config::UserProfile{};
  return a;
}

TEST(SessionRecovery, PlanTable) {
  struct Case {
    const char* name;
    std::optional<bool> snapshot_with_profile;  // nullopt: no snapshot
    TokenState token;
    bool auth_after, token_after, restored;
    const char* line;
  };
  // A null line means that recovery must log nothing at all. Deleting the token is expected only
  // after a lookup that found it: "no profile, token" ends with neither snapshot nor token, while
  // "store locked, no profile" drops the snapshot and leaves the token.
  const Case cases[] = {
      {"fresh", std::nullopt, TokenState::absent, false, false, false, nullptr},
      {"orphan token", std::nullopt, TokenState::found, false, false, false, "[Auth] Deleted orphan keychain token"},
      {"no profile, no token", false, TokenState::absent, false, false, false,
       "[Auth] Cleared stale auth snapshot during startup"},
      {"no profile, token", false, TokenState::found, false, false, false,
       "[Auth] Cleared incomplete auth snapshot and orphan keychain token"},
      {"profile, no token", true, TokenState::absent, false, false, false,
       "[Auth] Cleared stale auth snapshot during startup"},
      {"complete", true, TokenState::found, true, true, true, "[Auth] Session restored from keychain"},
      // No store to ask: the token counts as absent; the entry stays where
      // it is, since the store could not be asked to remove it.
      {"no store", true, TokenState::unavailable, false, true, false,
       "[Auth] Cleared stale auth snapshot during startup"},
      {"no store, no snapshot", std::nullopt, TokenState::unavailable, false, true, false, nullptr},
      // A store that keeps the token locked (or did not answer in time): the
      // account stays, held for a later ask.
      {"store locked", true, TokenState::locked, true, true, false,
       "[Auth] Credential store locked; keeping the signed-in snapshot until it hands over the token"},
      {"store locked, no profile", false, TokenState::locked, false, true, false,
       "[Auth] Cleared stale auth snapshot during startup"},
      {"store locked, no snapshot", std::nullopt, TokenState::locked, false, true, false, nullptr},
  };
  for (const auto& c : cases) {
    dovize::testing::IsolatedHome home;
    config::reset_config_file_state();
    auto state = config::AppState::create();
    auto settings = config::default_app_config();
    if (c.snapshot_with_profile) settings.auth = snapshot(*c.snapshot_with_profile);
    state->replace_config(settings);
    platform::MemoryCredentialStore backend;
    TokenStore store(backend);
    // The token is stored for locked and unavailable too, since the backend itself works.
    // Otherwise token_after could not show that recovery left the entry alone.
    if (c.token != TokenState::absent) {
      ASSERT_TRUE(store.store_auth_token("tok-1").ok());
    }
    TokenLookup lookup{c.token, c.token == TokenState::found ? "tok-1" : ""};

    log::ScopedCapture capture;
    const Recovery recovery = recover_session(*state, lookup, store);
    // Of the three locked rows only "store locked" keeps its snapshot, so it alone must answer
    // held.
    EXPECT_EQ(recovery == Recovery::held, c.token == TokenState::locked && c.auth_after) << c.name;
    EXPECT_EQ(state->config_copy().auth.has_value(), c.auth_after) << c.name;
    EXPECT_EQ(store.load_auth_token().has_value(), c.token_after) << c.name;
    EXPECT_EQ(state->session_token->get().has_value(), c.restored) << c.name;
    if (c.line)
      EXPECT_TRUE(capture.contains(c.line)) << c.name << "\n" << capture.joined();
    else
      EXPECT_TRUE(capture.lines().empty()) << c.name << "\n" << capture.joined();
    auto file = home.data_dir() / "config.json";
    // A dropped snapshot has to be gone from the saved file as well, not only from the live
    // settings.
    if (c.snapshot_with_profile && !c.auth_after) {
      ASSERT_TRUE(std::filesystem::exists(file)) << c.name;
      auto saved = config::app_config_from_str(read_file_text(file));
      ASSERT_TRUE(saved.ok()) << saved.error();
      EXPECT_FALSE(saved->auth.has_value()) << c.name;
    }
  }
}

TEST(ProxyRepair, InvalidManualProxyIsResetToAutomaticAndSaved) {
  dovize::testing::IsolatedHome home;
  config::reset_config_file_state();
  auto state = config::AppState::create();
  auto settings = config::default_app_config();
  // The address has no port, which is what the logged message complains about.
  settings.network = config::NetworkSettings{std::string("manual"), std::string("socks5://127.0.0.1")};
  state->replace_config(settings);
  net::HttpClientPool pool;
  log::ScopedCapture capture;
  repair_startup_proxy(*state, pool);
  EXPECT_TRUE(capture.contains("[HTTP] Invalid startup proxy config; reset to auto mode: 代理地址缺少端口"))
      << capture.joined();
  // The reset removes the whole network block instead of storing an automatic mode in it.
  EXPECT_FALSE(state->config_copy().network.has_value());
  EXPECT_EQ(pool.current_proxy_mode(), net::ProxyMode::auto_mode());
  auto saved = config::app_config_from_str(read_file_text(home.data_dir() / "config.json"));
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_FALSE(saved->network.has_value());

  // A valid mode is applied and nothing is saved again.
  settings.network = config::NetworkSettings{std::string("none"), std::nullopt};
  state->replace_config(settings);
  // The first repair left a file behind; with it deleted, any further write would show up as a new
  // one.
  std::filesystem::remove(home.data_dir() / "config.json");
  repair_startup_proxy(*state, pool);
  EXPECT_EQ(pool.current_proxy_mode(), net::ProxyMode::none());
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "config.json"));
}

}  // namespace
}  // namespace dovize::app
