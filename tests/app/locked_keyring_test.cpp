// The signed-in session against the real Secret Service: a definite "no
// such entry" from an unlocked keyring signs the user out at start-up; a
// locked keyring keeps the snapshot and its entry, for the account client to
// ask again once it is unlocked. Runs inside with_locked_keyring.sh,
// which calls it once with the keyring unlocked ("store") and once with the
// same keyring locked ("locked").
#include "child_process.hpp"
#include "platform/credential_store.hpp"
#include "secure_storage/token_store.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace dovize {
namespace {

namespace fs = std::filesystem;
using secure_storage::TokenState;
using secure_storage::TokenStore;

constexpr const char* kSignedIn =
    R"({"config_version":3,"auth":{"user":{"id":"u-1","displayName":"Ada","avatarUrl":null}}})";

std::string phase() {
  const char* p = std::getenv("DOVIZE_KEYRING_PHASE");
  return p ? p : "";
}

using dovize::testing::read_file_text;

struct Start {
  testing::TempDir dir;
  fs::path data_dir() const { return dir / "config" / "Dovize"; }
  explicit Start(const std::string& config) {
    fs::create_directories(data_dir());
    fs::create_directories(dir / "home");
    std::ofstream(data_dir() / "config.json") << config;
  }
  // One run of the application with no commands.
  testing::ChildResult run() const {
    return testing::run_child(DOVIZE_HEADLESS_PATH, {"--ipc-stdio"}, "",
                              {{"XDG_CONFIG_HOME", (dir / "config").string()},
                               {"HOME", (dir / "home").string()},
                               {"DOVIZE_LOG", std::nullopt},
                               {"NO_COLOR", "1"}});
  }
  nlohmann::json auth() const {
    auto doc = nlohmann::json::parse(read_file_text(data_dir() / "config.json"), nullptr, false);
    return doc.is_object() && doc.contains("auth") ? doc["auth"] : nlohmann::json("missing");
  }
  std::string logs() const {
    std::string all;
    std::error_code ec;
    if (!fs::is_directory(data_dir() / "logs", ec)) return all;
    for (const auto& e : fs::directory_iterator(data_dir() / "logs")) all += read_file_text(e.path());
    return all;
  }
};

TEST(LockedKeyring, UnlockedKeyringWithoutTokenSignsOutAndAStoredTokenIsFound) {
  if (phase() != "store") GTEST_SKIP() << "runs in the unlocked phase of with_locked_keyring.sh";
  auto backend = platform::make_secret_service_store();
  TokenStore store(*backend);
  store.delete_auth_token();
  ASSERT_EQ(store.load_auth_token_state().state, TokenState::absent);

  Start start(kSignedIn);
  auto r = start.run();
  ASSERT_FALSE(r.timed_out) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(start.auth().is_null()) << start.auth();
  EXPECT_NE(start.logs().find("[Auth] Cleared stale auth snapshot during startup"), std::string::npos) << start.logs();

  // The token the locked phase looks for.
  ASSERT_TRUE(store.store_auth_token("tok-locked").ok());
  auto found = store.load_auth_token_state();
  EXPECT_EQ(found.state, TokenState::found);
  EXPECT_EQ(found.token, "tok-locked");
}

TEST(LockedKeyring, ALockedKeyringKeepsTheSnapshotAndItsEntry) {
  if (phase() != "locked") GTEST_SKIP() << "runs in the locked phase of with_locked_keyring.sh";
  auto backend = platform::make_secret_service_store();
  // The stored entry and an entry that was never stored: neither is
  // reported as missing while the keyring is locked.
  EXPECT_EQ(TokenStore(*backend).load_auth_token_state().state, TokenState::locked);
  EXPECT_EQ(TokenStore(*backend).load_auth_token_state({platform::UnlockPrompt::look_only, std::nullopt}).state,
            TokenState::locked);
  for (auto prompt : {platform::UnlockPrompt::look_only, platform::UnlockPrompt::may_prompt}) {
    auto never = backend->load("app.dovize.desktop.never-stored", "nobody", prompt);
    EXPECT_EQ(never.state, platform::SecretState::locked) << never.error;
    EXPECT_FALSE(never.error.empty());
  }

  Start start(kSignedIn);
  auto r = start.run();
  ASSERT_FALSE(r.timed_out) << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(start.auth(), nlohmann::json::parse(R"({"user":{"id":"u-1","displayName":"Ada","avatarUrl":null}})"))
      << read_file_text(start.data_dir() / "config.json");
  EXPECT_NE(start.logs().find("[SecureStorage] Failed to retrieve token: "), std::string::npos) << start.logs();
  EXPECT_NE(start.logs().find("[Auth] Credential store locked; keeping the signed-in snapshot"), std::string::npos)
      << start.logs();
  EXPECT_EQ(start.logs().find("[Auth] Cleared stale auth snapshot"), std::string::npos) << start.logs();
  EXPECT_EQ(start.logs().find("orphan keychain token"), std::string::npos) << start.logs();
  // Still there for the store to find once the keyring is open.
  EXPECT_EQ(TokenStore(*backend).load_auth_token_state().state, TokenState::locked);
}

}  // namespace
}  // namespace dovize
