// The session against the loopback maker's service: login completion and
// its rollback, the identity link, the warm-up, profile, usage and sign-out,
// the onboarding role and the signed analytics events.
#include "account_fixture.hpp"

#include "account/analytics_tracker.hpp"
#include "account/profile.hpp"
#include "account/sign_in.hpp"
#include "account/analytics.hpp"

#include <thread>

namespace dovize::account {
namespace {

using testing::Route;

// Counts matching lines, not matches: a line holding the needle twice adds one. It works on a copy
// taken by logs.lines(), so background work has to be waited for before the call or its lines are
// missed.
std::size_t count_lines(const log::ScopedCapture& logs, const std::string& needle) {
  auto lines = logs.lines();
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
}

class Session : public AccountTest {
 protected:
  // The answer is handed back unchecked, since some tests expect this sign-in to fail. When it
  // succeeds the session token is "tok-google", which the tests below compare with.
  Result<Json> sign_in() { return call("login_with_supabase_auth_code", {{"code", "c"}}); }
  // Signed in, with the session's token in a store that keeps it locked.
  void sign_in_with_locked_token(const std::string& token) {
    // Leaves the state a restart would find: the settings name a signed-in user, while
    // state->session_token stays empty. An ASSERT that fails in here ends this helper and not the
    // calling test.
    auto signed_in = state->config_copy();
    signed_in.auth = config::AuthState{config::UserProfile{"u-1", "Ada", std::nullopt}};
    ASSERT_TRUE(config::update_config(*state, "test", [&](config::AppConfig& c) { c = signed_in; }).ok());
    ASSERT_TRUE(secure_storage::TokenStore(*credentials).store_auth_token(token).ok());
    // Locking comes last, because the token has to be written while the store is still open.
    credentials->set_locked(true);
  }
  // The app gets the tracker under its interface type and the fixture keeps the same object, so
  // that a test can call wait_idle() on it. Call this before the code that is to send events.
  void install_tracker() {
    tracker = std::make_shared<SignedAnalyticsTracker>(peer.base() + "/events", "k3y0fTwentyLetters20");
    app.manage<AnalyticsTracker>(tracker);
  }
  // Empty until install_tracker() has run; tests that wait on it must install it first.
  std::shared_ptr<SignedAnalyticsTracker> tracker;
};

TEST_F(Session, AKeyringRefusingWritesStillSignsInForThisRunOnly) {
  // The store refuses the token, yet the sign-in must succeed with the token held in memory, and
  // the log names the session as session-only.
  credentials->set_unavailable("the collection is locked");
  ASSERT_TRUE(sign_in().ok());
  EXPECT_EQ(state->session_token->get(), "tok-google");
  EXPECT_TRUE(logs.contains("[Auth] Keychain store failed (session-only): "));
  // The store must be reachable again before the check below: `absent` then means that nothing was
  // written, not that the store could not be asked.
  credentials->set_unavailable(std::nullopt);
  // After a restart nothing is there to restore.
  EXPECT_EQ(secure_storage::TokenStore(*credentials).load_auth_token_state().state, secure_storage::TokenState::absent);
}

// The exchange itself succeeds here and the settings save after it fails. The command must then
// answer with a failure and leave no token behind, either in memory or in the store.
TEST_F(Session, AFailingSaveLeavesNoTokenAndLinksNothing) {
  break_settings_saves();
  EXPECT_EQ(sign_in().error(), "Login failed. Please try again later");
  EXPECT_FALSE(state->session_token->get());
  EXPECT_FALSE(stored_token());
  EXPECT_TRUE(logs.contains("[Auth] Failed to save config after login: "));
  // The link would run as a background task, so the empty list below proves something only after
  // all tasks are done.
  services->tasks.wait_all();
  EXPECT_TRUE(peer.requests_to("/v1/identity/link").empty());
}

// Runs the link three ways: refused by the service, dropped once and then accepted, and with no
// service configured. The `_now` form has finished its request on return, but the event it may
// cause is sent by the tracker and needs wait_idle().
TEST_F(Session, IdentityLinkOutcomes) {
  install_tracker();
  peer.set("POST", "/v1/identity/link", {401, "{}"});
  link_anonymous_identity_now(app, "tok", "desktop_startup");
  EXPECT_TRUE(logs.contains("[Auth] Identity link failed: HTTP 401 Unauthorized"));
  tracker->wait_idle();
  EXPECT_TRUE(peer.requests_to("/events").empty());

  Route dropped{200, "{}"};
  // The peer drops the first send and answers the next with 200, so a single retry is enough to
  // succeed.
  dropped.drop_first = 1;
  peer.set("POST", "/v1/identity/link", dropped);
  link_anonymous_identity_now(app, "tok", "desktop_startup");
  EXPECT_EQ(count_lines(logs, "[AuthIdentityLink] transport_retry"), 1u);
  EXPECT_TRUE(logs.contains("[Auth] Identity linked successfully"));
  tracker->wait_idle();
  auto events = peer.requests_to("/events");
  // One event over both calls so far: the 401 sent none, and the retried link did not report
  // itself twice.
  ASSERT_EQ(events.size(), 1u);
  auto body = nlohmann::json::parse(events[0].body);
  EXPECT_EQ(body["event_name"], "account_linked");
  // nlohmann::json sorts its keys, so this text does not depend on the order in which the fields
  // were sent.
  EXPECT_EQ(body["extra"].dump(), R"({"has_backend_user":true,"link_result":"success","source":"desktop_startup"})");
  EXPECT_EQ(events_named("analytics-success").size(), 1u);

  // A base of white space counts as no base at all: the link is skipped with a log line.
  services->endpoints.api_base = " ";
  link_anonymous_identity_now(app, "tok", "desktop_startup");
  EXPECT_TRUE(logs.contains("[Auth] Identity link skipped"));
}

TEST_F(Session, WarmupGateAndOutcomes) {
  // Time for the gate moves only through clock.advance(), which makes the 59 and 14 second steps
  // below exact and instant.
  FakeClock clock;
  ai::WarmupGate gate(clock);
  // services points at these two locals, so each warm-up has to end within the test body. The
  // checks placed right after each call rely on the same thing.
  services->clock = &clock;
  services->warmup_gate = &gate;
  services->endpoints.warmup_path = "/auth/me?warmup-test-1";
  member_auth_warmup_now(*services, std::string("   "));
  member_auth_warmup_now(*services, std::nullopt);
  // A blank token and a missing one end silently: no request and not even a "skipped" line.
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_TRUE(logs.lines().empty());

  peer.set("GET", "/auth/me", {401, "{}"});
  member_auth_warmup_now(*services, std::string(" tok "));
  ASSERT_EQ(peer.requests().size(), 1u);
  // The token was passed as " tok " and is trimmed before it goes into the header.
  EXPECT_EQ(peer.requests()[0].header("authorization"), "Bearer tok");
  // A 401 still counts as a completed warm-up. The elapsed time varies, so the text is matched up
  // to its equals sign.
  EXPECT_TRUE(logs.contains("[Auth] Member auth warmup completed status=401 elapsed_ms="));
  // 59 seconds after a completed warm-up the gate is still closed; the request count stays at one.
  clock.advance(std::chrono::seconds(59));
  member_auth_warmup_now(*services, std::string("tok"));
  EXPECT_TRUE(logs.contains("[Auth] Member auth warmup skipped"));
  EXPECT_EQ(peer.requests().size(), 1u);

  // The fake clock still stands where the first path was skipped, so the second half needs a path
  // of its own to get past the gate.
  services->endpoints.warmup_path = "/auth/me?warmup-test-2";
  // The peer holds its answer for kForever; the short limit turns that into a timeout instead of a
  // stalled test.
  services->warmup_limit = std::chrono::milliseconds(300);
  peer.set("GET", "/auth/me", {200, "{}", "application/json", testing::kForever});
  member_auth_warmup_now(*services, std::string("tok"));
  EXPECT_TRUE(logs.contains("[MemberAuthWarmup] transport_retry provider=darovorurevu_api"));
  EXPECT_TRUE(logs.contains("error=timeout"));
  clock.advance(std::chrono::seconds(14));
  member_auth_warmup_now(*services, std::string("tok"));
  // One skip from the 59 second step and one from here. Fourteen seconds after a timed-out warm-up
  // the gate is closed too, so a failure also holds back the next try.
  EXPECT_EQ(count_lines(logs, "[Auth] Member auth warmup skipped"), 2u);
}

TEST_F(Session, ProfileAndUsageNeedASession) {
  // Both commands check for a session before they touch the network, which the empty request list
  // below confirms.
  for (const char* name : {"fetch_user_profile", "fetch_usage"}) EXPECT_EQ(call(name).error(), "NOT_LOGGED_IN");
  EXPECT_TRUE(peer.requests().empty());
}

// A session start-up held because the store kept its token locked: the
// requests ask the store again, answer that the keyring is locked while it
// stays so, and take the token once it is open; a keyring that opens without
// the session signs out.
TEST_F(Session, AHeldSessionAsksTheKeyringAgain) {
  sign_in_with_locked_token("tok-held");
  // The lookup starts while the store is locked, and holding it is what makes the session "held"
  // instead of signed out.
  services->held_session.hold(secure_storage::PendingTokenLookup::start(credentials));
  peer.set("GET", "/auth/me", {200, R"({"user":{"id":"u-1","displayName":"Ada"}})"});

  // The profile is asked for twice on purpose: a locked answer must not use up the held session,
  // so the third call has to give the same answer as the first.
  for (const char* name : {"fetch_user_profile", "fetch_usage", "fetch_user_profile"})
    EXPECT_EQ(call(name).error(), kKeyringLocked) << name;
  EXPECT_TRUE(peer.requests().empty());
  EXPECT_TRUE(services->held_session.held());
  // A locked keyring is no sign-out, so the user in the settings has to stay.
  EXPECT_TRUE(state->config_copy().auth.has_value());

  credentials->set_locked(false);
  auto profile = call("fetch_user_profile");
  ASSERT_TRUE(profile.ok()) << profile.error();
  // Index 0 is the request made after unlocking, as the three refused calls sent nothing.
  EXPECT_EQ(peer.requests_to("/auth/me").at(0).header("authorization"), "Bearer tok-held");
  EXPECT_EQ(state->session_token->get(), "tok-held");
  EXPECT_FALSE(services->held_session.held());
  EXPECT_TRUE(logs.contains("[Auth] Session restored from keychain"));

  // Open, but without the session: signed out, the snapshot gone.
  state->session_token->set(std::nullopt);
  // The settings still name the user from the first part, so this makes the mismatch under test: a
  // user on record and an open store without a token.
  secure_storage::TokenStore(*credentials).delete_auth_token();
  services->held_session.hold(secure_storage::PendingTokenLookup::start(credentials));
  EXPECT_EQ(call("fetch_usage").error(), "NOT_LOGGED_IN");
  EXPECT_FALSE(state->config_copy().auth.has_value());
  auto saved = nlohmann::json::parse(config_text());
  // Both ways of saving "nobody" are accepted: the key left out, or present with null.
  EXPECT_TRUE(!saved.contains("auth") || saved["auth"].is_null()) << saved["auth"].dump();
  EXPECT_FALSE(services->held_session.held());

  // Asked again in the background too: once the keyring is open the token
  // is in memory for every reader, with no request needed.
  state->session_token->set(std::nullopt);
  ASSERT_TRUE(secure_storage::TokenStore(*credentials).store_auth_token("tok-watched").ok());
  credentials->set_locked(true);
  // Must be set before watch_held_session() starts, so that the background looks come every 20 ms.
  services->keyring_recheck = std::chrono::milliseconds(20);
  services->held_session.hold(secure_storage::PendingTokenLookup::start(credentials));
  watch_held_session(state, services);
  // Leaves room for several looks at the locked store; none of them may produce a token.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(state->session_token->get());
  credentials->set_locked(false);
  // Waits for up to 1000 x 10 ms, about 10 seconds, and goes on as soon as the token appears, so a
  // slow machine does not fail the test and a fast one loses little time.
  for (int i = 0; i < 1000 && !state->session_token->get(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(state->session_token->get(), "tok-watched");
  // The token can show up before the watching task has ended; held() is read once the task is
  // done.
  services->tasks.wait_all();
  EXPECT_FALSE(services->held_session.held());
  state->session_token->set(std::nullopt);

  // A sign-out settles a held session: nothing is asked any more.
  ASSERT_TRUE(secure_storage::TokenStore(*credentials).store_auth_token("tok-held").ok());
  credentials->set_locked(true);
  services->held_session.hold(secure_storage::PendingTokenLookup::start(credentials));
  // Signing out has to work while the keyring is locked, and it has to let go of the held lookup.
  ASSERT_TRUE(call("logout").ok());
  // The store is opened before the next request to give a session that was still held its chance
  // to come back, which must not happen.
  credentials->set_locked(false);
  EXPECT_FALSE(services->held_session.held());
  EXPECT_EQ(call("fetch_user_profile").error(), "NOT_LOGGED_IN");
}

// The background looks of a held session never raise the unlock prompt and
// log the locked keyring once; the start's lookup and each request that
// needs the account may prompt.
TEST_F(Session, AHeldSessionIsLookedAtQuietlyAndAskedOnRequest) {
  sign_in_with_locked_token("tok-quiet");
  auto start = secure_storage::PendingTokenLookup::start(credentials);
  // The start's own lookup has to finish first. Its prompt is then already in the count, and the 1
  // below is a firm base for the later checks.
  ASSERT_TRUE(start->wait_for(std::chrono::seconds(30)).has_value());
  EXPECT_EQ(credentials->unlock_prompts(), 1u);
  services->held_session.hold(start);

  services->keyring_recheck = std::chrono::milliseconds(2);
  watch_held_session(state, services);
  // Waits (generously) until the store was looked at `n` more times.
  auto looks = [&](std::size_t n) {
    // The target is relative to the lookups made so far, so the helper can be used again after
    // each change of the store.
    const auto until = credentials->lookups() + n;
    for (int i = 0; i < 3000 && credentials->lookups() < until; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Reads the counter again, so the result is true also when the last look came during the final
    // sleep.
    return credentials->lookups() >= until;
  };
  ASSERT_TRUE(looks(20));
  EXPECT_EQ(credentials->unlock_prompts(), 1u);
  EXPECT_TRUE(services->held_session.held());

  // The same locked store, but asked on behalf of a request: the prompt count goes from 1 to 2,
  // while twenty background looks left it alone.
  EXPECT_EQ(call("fetch_user_profile").error(), kKeyringLocked);
  EXPECT_EQ(credentials->unlock_prompts(), 2u);
  // Still one line after the start's lookup, twenty or more looks and a request, because the state
  // did not change between them.
  EXPECT_EQ(count_lines(logs, "[SecureStorage] Failed to retrieve token: "), 1u);

  // A store out of reach is a change of state, logged once; so is the
  // locked keyring after it.
  credentials->set_unavailable("the bus went away");
  // Waiting for five looks makes sure that the new state was seen by a look begun after the
  // change, and that repeated looks do not log it again.
  ASSERT_TRUE(looks(5));
  credentials->set_unavailable(std::nullopt);
  ASSERT_TRUE(looks(5));
  EXPECT_EQ(count_lines(logs, "[SecureStorage] Failed to retrieve token: the bus went away"), 1u);
  // The shorter needle matches all three lines: locked, out of reach, locked again. A log line per
  // look would give far more.
  EXPECT_EQ(count_lines(logs, "[SecureStorage] Failed to retrieve token: "), 3u);
  EXPECT_EQ(credentials->unlock_prompts(), 2u);

  // Unlocked: a look takes the token, with no prompt and no request.
  credentials->set_locked(false);
  for (int i = 0; i < 3000 && !state->session_token->get(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(state->session_token->get(), "tok-quiet");
  services->tasks.wait_all();
  EXPECT_FALSE(services->held_session.held());
  EXPECT_EQ(credentials->unlock_prompts(), 2u);
}

TEST_F(Session, ProfileAndUsageAnswers) {
  state->session_token->set("tok");
  auto usage = call("fetch_usage");
  ASSERT_TRUE(usage.ok()) << usage.error();
  // The exact text also fixes the number types: usedMinutes is written as 12.0, a floating-point
  // value, and quotaMinutes as 600, an integer.
  EXPECT_EQ(usage->dump(),
            R"({"speech":{"usedMinutes":12.0,"quotaMinutes":600,"isUnlimited":false},)"
            R"("assistant":{"usedCredits":1.5,"creditQuota":100.0,"isUnlimited":false},"resetDate":"2026-01-01"})");
  EXPECT_EQ(peer.requests_to("/v1/member/usage")[0].header("authorization"), "Bearer tok");

  struct Case {
    const char* path;
    const char* command;
    Route route;
    const char* want;  // the answer, or "!" + the failure
  };
  // The status decides first: 401 gives AUTH_EXPIRED for both commands, 403 the general text. With
  // a 200 the body is checked: a null displayName becomes "" and a missing avatarUrl null, but a
  // numeric id or a quotaMinutes of 600.5 fails the whole answer.
  const Case cases[] = {
      {"/auth/me", "fetch_user_profile", {401, R"({"error":"expired"})"}, "!AUTH_EXPIRED"},
      {"/v1/member/usage", "fetch_usage", {401, "{}"}, "!AUTH_EXPIRED"},
      {"/auth/me",
       "fetch_user_profile",
       {403, "forbidden"},
       "!Failed to load account information. Please try again later"},
      {"/v1/member/usage", "fetch_usage", {403, "{}"}, "!Failed to load usage information. Please try again later"},
      {"/auth/me",
       "fetch_user_profile",
       {200, R"({"user":{"id":"u","displayName":null}})"},
       R"({"id":"u","displayName":"","avatarUrl":null})"},
      {"/auth/me",
       "fetch_user_profile",
       {200, R"({"user":{"id":5}})"},
       "!Failed to load account information. Please try again later"},
      {"/v1/member/usage",
       "fetch_usage",
       {200,
        R"({"speech":{"usedMinutes":1,"quotaMinutes":600.5,"isUnlimited":false},"assistant":{"usedCredits":0,"creditQuota":0,"isUnlimited":false},"resetDate":"x"})"},
       "!Failed to load usage information. Please try again later"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route.body);
    peer.set("GET", c.path, c.route);
    auto r = call(c.command);
    if (c.want[0] == '!') {
      // Skips the marker: "!AUTH_EXPIRED" is compared as "AUTH_EXPIRED".
      EXPECT_EQ(r.error(), c.want + 1);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->dump(), c.want);
    }
  }
  EXPECT_TRUE(logs.contains("[Auth] Profile fetch failed: status=403, body=forbidden"));
}

TEST_F(Session, ReadsRetryOnceAfterATransportFailure) {
  state->session_token->set("tok");
  Route once{200, R"({"user":{"id":"u"}})"};
  once.drop_first = 1;
  peer.set("GET", "/auth/me", once);
  ASSERT_TRUE(call("fetch_user_profile").ok());
  EXPECT_EQ(count_lines(logs, "[AuthUserProfile] transport_retry"), 1u);

  Route twice{200, "{}"};
  // Both the first send and the retry are dropped, so the 200 is not reached. The count of 2 below
  // shows that dropped sends are recorded and that no third one is made.
  twice.drop_first = 2;
  peer.set("GET", "/v1/member/usage", twice);
  EXPECT_EQ(call("fetch_usage").error(), "Failed to load usage information. Check your network and try again");
  EXPECT_EQ(peer.requests_to("/v1/member/usage").size(), 2u);
  EXPECT_TRUE(logs.contains("[Usage] Fetch retry network error: "));
}

TEST_F(Session, LogoutClearsTheSessionAndRevokesIt) {
  ASSERT_TRUE(sign_in().ok());
  // Lets the link task of the sign-in finish, so that the later wait covers the sign-out's own
  // work.
  services->tasks.wait_all();
  auto out = call("logout");
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->is_null());
  EXPECT_TRUE(logs.contains("[Auth] Logged out"));
  EXPECT_FALSE(state->session_token->get());
  EXPECT_FALSE(stored_token());
  EXPECT_FALSE(state->config_copy().auth);
  // Looks at the saved text as a whole, so the name may not survive under any key.
  EXPECT_EQ(config_text().find("Ada"), std::string::npos);
  services->tasks.wait_all();
  auto revoke = peer.requests_to("/auth/logout");
  ASSERT_EQ(revoke.size(), 1u);
  // By now the token is gone from memory and store, yet the revoke carries it: the sign-out has to
  // take it before clearing.
  EXPECT_EQ(revoke[0].header("authorization"), "Bearer tok-google");
  EXPECT_TRUE(logs.contains("[Auth] Server session revoked"));

  // Signed out already: still null, no revoke.
  ASSERT_TRUE(call("logout").ok());
  services->tasks.wait_all();
  EXPECT_EQ(peer.requests_to("/auth/logout").size(), 1u);
}

TEST_F(Session, LogoutWithAFailingSaveStillSignsOut) {
  ASSERT_TRUE(sign_in().ok());
  // Saves break after the sign-in, so it is the sign-out that cannot write. It must still clear
  // the user and the token in memory and answer null.
  break_settings_saves();
  auto out = call("logout");
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->is_null());
  EXPECT_TRUE(logs.contains("[Auth] Failed to persist logout config: "));
  EXPECT_FALSE(state->config_copy().auth);
  EXPECT_EQ(call("fetch_usage").error(), "NOT_LOGGED_IN");
}

TEST_F(Session, ASilentRevokePeerTimesOut) {
  services->revoke_limit = std::chrono::milliseconds(300);
  peer.set("POST", "/auth/logout", {200, "{}", "application/json", testing::kForever});
  state->session_token->set("tok");
  ASSERT_TRUE(call("logout").ok());
  EXPECT_FALSE(logs.contains("[Auth] Server session revoke timed out"));  // the command did not wait
  // The revoke runs into its 300 ms limit in the background; its log line is certain to be there
  // only after this wait.
  services->tasks.wait_all();
  EXPECT_TRUE(logs.contains("[Auth] Server session revoke timed out"));
}

TEST_F(Session, OnboardingRoleChecksAndBody) {
  struct Case {
    Json args;
    const char* want;  // the sent role_detail as JSON, or "!" + the failure
  };
  // 160 characters of three UTF-8 bytes each, 480 bytes in all. They are accepted while 161 plain
  // letters are refused, so the limit counts characters and not bytes.
  const std::string chinese160 = [] {
    std::string s;
    for (int i = 0; i < 160; ++i) s += "中";
    return s;
  }();
  // Role keys are matched exactly, with neither case nor spaces forgiven. A detail matters for
  // "other" alone among these: "sales" drops it and sends null. It is trimmed, the wide space
  // U+3000 included, before it is tested for being empty.
  const Case cases[] = {
      {{{"roleKey", "Sales"}, {"onboardingFlowVersion", 2}}, "!invalid role key"},
      {{{"roleKey", " sales"}, {"onboardingFlowVersion", 2}}, "!invalid role key"},
      {{{"roleKey", "sales"}, {"roleDetail", "ignored"}, {"onboardingFlowVersion", 2}}, "null"},
      {{{"roleKey", "other"}, {"roleDetail", "   "}, {"onboardingFlowVersion", 2}}, "!role detail is required"},
      {{{"roleKey", "other"}, {"onboardingFlowVersion", 2}}, "!role detail is required"},
      {{{"roleKey", "other"}, {"roleDetail", " \u3000word  "}, {"onboardingFlowVersion", 2}}, "\"word\""},
      {{{"roleKey", "other"}, {"roleDetail", std::string(161, 'x')}, {"onboardingFlowVersion", 2}},
       "!role detail is too long"},
      {{{"roleKey", "other"}, {"roleDetail", chinese160}, {"onboardingFlowVersion", 2}}, "chinese"},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto r = call("submit_onboarding_role", c.args);
    if (c.want[0] == '!') {
      EXPECT_EQ(r.error(), c.want + 1);
      // `sent` counts accepted cases, so a refused one must leave the number of requests
      // unchanged.
      EXPECT_EQ(peer.requests().size(), sent);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->is_null());
    ASSERT_EQ(peer.requests().size(), ++sent);
    auto body = nlohmann::ordered_json::parse(peer.requests().back().body);
    // "chinese" stands in for the long text, which is turned into JSON here; the other entries are
    // JSON already.
    std::string detail = std::string(c.want) == "chinese" ? Json(chinese160).dump() : c.want;
    EXPECT_EQ(body["role_detail"].dump(), detail);
  }
  // The last case was accepted, so back() is its request. ordered_json keeps the order of the sent
  // keys; plain nlohmann::json would sort them and hide a change.
  auto body = nlohmann::ordered_json::parse(peer.requests().back().body);
  std::vector<std::string> keys;
  for (auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"anonymous_user_id", "role_key", "role_detail", "onboarding_flow_version",
                                            "app_version", "platform", "system_locale"}));
  EXPECT_TRUE(body["system_locale"].is_null());
  EXPECT_EQ(body["platform"], "windows");
  EXPECT_EQ(peer.requests().back().header("authorization"), "");
}

TEST_F(Session, OnboardingRoleAnswers) {
  const Json args = {{"roleKey", "developer"}, {"onboardingFlowVersion", 3}, {"systemLocale", " zh-CN "}};
  Route dropped{200, "{}"};
  dropped.drop_first = 1;
  peer.set("POST", "/v1/onboarding/role", dropped);
  ASSERT_TRUE(call("submit_onboarding_role", args).ok());
  EXPECT_EQ(count_lines(logs, "[OnboardingRole] transport_retry"), 1u);
  // Unlike the role detail, the locale is passed on as given, spaces included.
  EXPECT_EQ(nlohmann::json::parse(peer.requests().back().body)["system_locale"], " zh-CN ");

  peer.set("POST", "/v1/onboarding/role", {500, "oops"});
  EXPECT_EQ(call("submit_onboarding_role", args).error(), "HTTP 500 Internal Server Error");

  break_settings_saves();  // no app_state.json can be made either
  const auto before = peer.requests().size();
  // The calls above did get an id, so a success earlier in the same run does not spare this one
  // from failing, and nothing is sent without an id.
  EXPECT_EQ(call("submit_onboarding_role", args).error(), "missing anonymous user id");
  EXPECT_EQ(peer.requests().size(), before);
}

TEST_F(Session, AnalyticsEventsAreSignedAndReported) {
  install_tracker();
  track_analytics_event(app, "open_home", std::nullopt);
  tracker->wait_idle();
  auto events = peer.requests_to("/events");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(peer.signature_ok(events[0]));
  EXPECT_EQ(events[0].header("content-type"), "application/json");
  // With no extra data the key is left out of the body instead of being sent as null.
  EXPECT_EQ(events[0].body.find("\"extra\""), std::string::npos);
  EXPECT_NE(events[0].body.find(R"("event_name":"open_home")"), std::string::npos);
  auto ok = events_named("analytics-success");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].payload.dump(), R"({"event_name":"open_home"})");

  peer.set("POST", "/events", {500, "oops", "text/plain"});
  track_analytics_event(app, "user_active", Json{{"total_duration_ms", 5}});
  tracker->wait_idle();
  auto failed = events_named("analytics-failed");
  ASSERT_EQ(failed.size(), 1u);
  // The reported error joins the status line and the body of the answer: "500 Internal Server
  // Error", then "oops".
  EXPECT_EQ(failed[0].payload.dump(),
            R"({"event_name":"user_active","error":"Server error: 500 Internal Server Error - oops"})");
}

TEST_F(Session, AnalyticsWithoutAnInstallRecordSendsNothing) {
  install_tracker();
  // Saves break before the first event, so no user id can be made. The event is not sent, but its
  // failure is still reported to the app.
  break_settings_saves();
  track_analytics_event(app, "open_home", std::nullopt);
  tracker->wait_idle();
  EXPECT_TRUE(peer.requests_to("/events").empty());
  auto failed = events_named("analytics-failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].payload.dump(), R"({"event_name":"open_home","error":"missing_user_id"})");
}

}  // namespace
}  // namespace dovize::account
