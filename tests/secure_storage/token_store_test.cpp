// The token store against a credential store: the in-memory one always, and
// the real Secret Service when the test runs inside its keyring session.
#include "secure_storage/token_store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "core/log.hpp"
#include "platform/fake/memory_credential_store.hpp"

namespace dovize::secure_storage {
namespace {

std::string repeat(const std::string& unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

// One row of the parameter table. The name is both the suffix of the test's name and what SetUp
// compares with "keyring". Since make is a function, a store is built afresh for each test, and
// not at all for a skipped one.
struct StoreCase {
  const char* name;
  std::function<std::unique_ptr<platform::CredentialStore>()> make;
};

class TokenStoreTest : public ::testing::TestWithParam<StoreCase> {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp here, so both pointers stay null and the test body does not
    // run. TearDown still runs, which is why it checks store_ first.
    if (std::string(GetParam().name) == "keyring" && !std::getenv("DOVIZE_KEYRING_SESSION"))
      GTEST_SKIP() << "runs only inside the keyring session";
    backend_ = GetParam().make();
    store_ = std::make_unique<TokenStore>(*backend_);
    // A real keyring outlives the test process, so an entry left by an earlier run would break the
    // tests that begin by expecting absent.
    store_->delete_auth_token();
  }
  void TearDown() override {
    if (store_) store_->delete_auth_token();
  }
  // Declared before store_, which is built on a reference to it: members are destroyed in reverse
  // order, so the backend outlives its user.
  std::unique_ptr<platform::CredentialStore> backend_;
  std::unique_ptr<TokenStore> store_;
};

TEST_P(TokenStoreTest, MissingEntryGivesNothingAndLogsNothing) {
  log::ScopedCapture capture;
  EXPECT_EQ(store_->load_auth_token(), std::nullopt);
  EXPECT_EQ(store_->load_auth_token_state().state, TokenState::absent);
  // Deleting an entry that does not exist must be as silent as loading it, so this comes before
  // the log check.
  store_->delete_auth_token();
  EXPECT_TRUE(capture.lines().empty()) << capture.joined();
}

TEST_P(TokenStoreTest, StoreReplacesAndRoundTripsNonAscii) {
  ASSERT_TRUE(store_->store_auth_token("first-token").ok());
  // Holds UTF-8 sequences of three, four and two bytes, so a round trip that handles only some
  // lengths fails.
  const std::string second = "tok-\xE4\xBD\xA0\xE5\xA5\xBD-\xF0\x9F\x8E\x99-\xC3\xA9";
  ASSERT_TRUE(store_->store_auth_token(second).ok());
  EXPECT_EQ(store_->load_auth_token(), second);
  store_->delete_auth_token();
  EXPECT_EQ(store_->load_auth_token(), std::nullopt);
}

// A lookup that only looks reads an open store as one that may prompt does.
TEST_P(TokenStoreTest, ALookThatMayNotPromptReadsAnOpenStore) {
  const TokenAsk look{platform::UnlockPrompt::look_only, std::nullopt};
  EXPECT_EQ(store_->load_auth_token_state(look).state, TokenState::absent);
  const std::string token = "tok-\xE4\xBD\xA0\xE5\xA5\xBD";
  ASSERT_TRUE(store_->store_auth_token(token).ok());
  auto found = store_->load_auth_token_state(look);
  EXPECT_EQ(found.state, TokenState::found);
  EXPECT_EQ(found.token, token);
  store_->delete_auth_token();
  EXPECT_EQ(store_->load_auth_token_state(look).state, TokenState::absent);
}

TEST_P(TokenStoreTest, LengthLimitCountsUtf16Units) {
  // 1,278 ASCII units plus one astral character (two units) is exactly the limit.
  const std::string at_limit = repeat("a", 1278) + "\xF0\x9F\x8E\x99";
  // The text is 1,278 + 4 = 1,282 bytes of UTF-8 but 1,278 + 2 = 1,280 UTF-16 units, so a limit
  // counted in bytes would refuse it.
  ASSERT_TRUE(store_->store_auth_token(at_limit).ok());
  EXPECT_EQ(store_->load_auth_token(), at_limit);

  log::ScopedCapture capture;
  // 1,281 ASCII characters are 1,281 units, one over the limit.
  auto refused = store_->store_auth_token(repeat("b", 1281));
  ASSERT_FALSE(refused.ok());
  // rfind with position 0 can match only at the start, so a result of 0 means the message begins
  // with this prefix.
  EXPECT_EQ(refused.error().rfind("Keychain store failed: ", 0), 0u) << refused.error();
  EXPECT_NE(refused.error().find("too long"), std::string::npos);
  EXPECT_TRUE(capture.contains("[SecureStorage] Failed to store token: "));
  EXPECT_EQ(store_->load_auth_token(), at_limit) << "the earlier entry stays";
}

INSTANTIATE_TEST_SUITE_P(
    Stores, TokenStoreTest,
    ::testing::Values(StoreCase{"memory", [] { return std::make_unique<platform::MemoryCredentialStore>(); }},
                      StoreCase{"keyring", [] { return platform::make_secret_service_store(); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TokenStoreFaults, DamagedEntryGivesNothingWithWarningAndStays) {
  platform::MemoryCredentialStore backend;
  // The explicit length keeps the final zero byte; built from the bare literal, the string would
  // end before it.
  backend.put_raw(kServiceName, kEntryName, std::string("\xFF\xFE\x00", 3));
  TokenStore store(backend);
  log::ScopedCapture capture;
  EXPECT_EQ(store.load_auth_token(), std::nullopt);
  EXPECT_EQ(store.load_auth_token_state().state, TokenState::absent);
  EXPECT_TRUE(capture.contains("[SecureStorage] Failed to retrieve token: "));
  // Reads the backend directly, past TokenStore, to show that the failed loads did not remove the
  // damaged entry.
  EXPECT_TRUE(backend.raw(kServiceName, kEntryName).has_value());
}

TEST(TokenStoreFaults, UnavailableStoreIsNotAMissingToken) {
  platform::MemoryCredentialStore backend;
  TokenStore store(backend);
  ASSERT_TRUE(store.store_auth_token("kept").ok());
  backend.set_unavailable("Cannot autolaunch D-Bus without X11 $DISPLAY");
  log::ScopedCapture capture;
  EXPECT_EQ(store.load_auth_token_state().state, TokenState::unavailable);
  // The plain load gives nullopt for an unavailable store too; only the state tells it from a
  // missing token.
  EXPECT_EQ(store.load_auth_token(), std::nullopt);
  auto failed = store.store_auth_token("new");
  EXPECT_EQ(failed.error(), "Keychain store failed: Cannot autolaunch D-Bus without X11 $DISPLAY");
  store.delete_auth_token();
  EXPECT_TRUE(capture.contains("[SecureStorage] Failed to delete token: Cannot autolaunch"));
  // Failed operations are logged, but the stored token's text must not appear in a captured line.
  for (const auto& line : capture.lines()) EXPECT_EQ(line.find("kept"), std::string::npos) << line;
  backend.set_unavailable(std::nullopt);
  // The entry has also survived the failed attempt to replace it with "new".
  EXPECT_EQ(store.load_auth_token(), "kept") << "a failed delete leaves the entry";
}

TEST(TokenStoreFaults, ALockedStoreIsNotAMissingToken) {
  auto backend = std::make_shared<platform::MemoryCredentialStore>();
  TokenStore store(*backend);
  ASSERT_TRUE(store.store_auth_token("kept").ok());
  backend->set_locked(true);
  log::ScopedCapture capture;
  EXPECT_EQ(store.load_auth_token_state().state, TokenState::locked);
  EXPECT_TRUE(capture.contains("[SecureStorage] Failed to retrieve token: the keyring that holds the entry is locked"));
  // The same through a lookup on its own thread; its answer stays.
  auto pending = PendingTokenLookup::start(backend);
  auto answer = pending->wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->state, TokenState::locked);
  backend->set_locked(false);
  // The answer has already arrived, so a zero wait is enough. It remains locked although the store
  // is now open, and a new lookup is needed to see the token.
  EXPECT_EQ(pending->wait_for(std::chrono::milliseconds(0))->state, TokenState::locked);
  auto again = PendingTokenLookup::start(backend)->wait_for(std::chrono::seconds(30));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->state, TokenState::found);
  EXPECT_EQ(again->token, "kept");
}

}  // namespace
}  // namespace dovize::secure_storage
