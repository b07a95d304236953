// Google sign-in through the test build of dovize-headless against the
// loopback maker's service, with the session in a real gnome-keyring
// (with_keyring.sh) and the signed-in user in config.json; a second run
// restores the session and links the identity with "desktop_startup".
// Without a Secret Service (without_secret_service.sh) the sign-in holds for
// its run only, and the next run shows the signed-out state. With the
// keyring locked at start-up (with_locked_keyring.sh) the account stays, its
// requests say that the keyring is locked, and once it is unlocked they work
// without a new sign-in; meanwhile the program asks for the keyring's unlock
// prompt once at the start and at each such request, never when it looks
// again in the background, and logs the locked keyring once.
#include "background_child.hpp"
#include "peers/maker_service.hpp"
#include "support/file_text.hpp"
#include "support/keyring_bus.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace dovize {
namespace {

namespace fs = std::filesystem;

using dovize::testing::read_file_text;

std::string run_secret_tool_lookup() {
  std::string out;
  FILE* p = popen("secret-tool lookup service 'Dovize Safe Storage' account auth_token 2>/dev/null", "r");
  if (!p) return out;
  char buf[256];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

bool run_secret_tool_store(const std::string& token) {
  // Under the program's own schema, as its store writes the entry.
  FILE* p = popen(
      "secret-tool store --label=test xdg:schema com.dovize.Credential service 'Dovize Safe Storage' account "
      "auth_token",
      "w");
  if (!p) return false;
  fwrite(token.data(), 1, token.size(), p);
  return pclose(p) == 0;
}

// Unlocks the "login" collection with its password, as the desktop's login
// does: gnome-keyring's own unlock call, with the password sent over a
// plain session of this connection. The error text, or empty.
std::string unlock_login_keyring(const std::string& password) {
  GError* error = nullptr;
  auto fail = [&](const char* step) {
    std::string text = std::string(step) + ": " + (error ? error->message : "failed");
    if (error) g_error_free(error);
    return text;
  };
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return fail("session bus");
  GVariant* opened = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                 "org.freedesktop.Secret.Service", "OpenSession",
                                                 g_variant_new("(sv)", "plain", g_variant_new_string("")),
                                                 G_VARIANT_TYPE("(vo)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!opened) {
    g_object_unref(bus);
    return fail("open session");
  }
  GVariant* output = nullptr;
  const gchar* session = nullptr;
  g_variant_get(opened, "(v&o)", &output, &session);
  GVariant* secret =
      g_variant_new("(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                    g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1), "text/plain");
  GVariant* done = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
      "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
      g_variant_new("(o@(oayays))", "/org/freedesktop/secrets/collection/login", secret), nullptr,
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  g_variant_unref(output);
  g_variant_unref(opened);
  g_object_unref(bus);
  if (!done) return fail("unlock");
  g_variant_unref(done);
  return {};
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

std::string keyring_phase() {
  const char* p = std::getenv("DOVIZE_KEYRING_PHASE");
  return p ? p : "";
}

class HeadlessAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "config");
    fs::create_directories(dir / "home");
  }
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"XDG_CONFIG_HOME", (dir / "config").string()},
            {"HOME", (dir / "home").string()},
            {"DOVIZE_LOG", std::nullopt},
            {"NO_COLOR", "1"},
            {"DISPLAY", ""},
            {"PULSE_SERVER", "unix:/nonexistent/dovize-test-no-pulse"}};
  }
  testing::BackgroundChild start(std::map<std::string, std::optional<std::string>> extra = {},
                                 std::vector<std::string> args = {}) const {
    auto all = env();
    for (auto& [name, value] : extra) all.insert_or_assign(name, std::move(value));
    args.insert(args.begin(), {"--ipc-stdio", "--maker-service=" + peer.base()});
    return testing::BackgroundChild(DOVIZE_HEADLESS_ACCOUNT_PATH, args, all);
  }
  // The pages' Google sign-in: the link, polls until the service has the
  // code, then the code exchanged for the session. Answers the login's reply.
  nlohmann::ordered_json sign_in(testing::BackgroundChild& child) {
    peer.queue("GET", "/v1/auth/supabase/desktop/poll", {200, R"({"status":"pending"})"});
    peer.queue("GET", "/v1/auth/supabase/desktop/poll", {200, R"({"status":"pending"})"});
    peer.queue("GET", "/v1/auth/supabase/desktop/poll", {200, R"({"status":"completed","code":"one-time"})"});
    auto start = ask(child, 1, "google_get_authorize_url", nlohmann::json::object());
    EXPECT_EQ(start.dump(), R"({"id":1,"ok":{"url":"https://login.example/desktop?state=st-1","state":"st-1"}})");
    std::string code;
    for (int i = 0; i < 3; ++i) {
      auto poll = ask(child, 2 + i, "google_poll_login", {{"state", "st-1"}});
      EXPECT_TRUE(poll.contains("ok")) << poll.dump();
      if (!poll.contains("ok")) return poll;
      EXPECT_EQ(poll["ok"]["status"], i < 2 ? "pending" : "completed");
      if (poll["ok"]["code"].is_string()) code = poll["ok"]["code"];
    }
    return ask(child, 5, "login_with_supabase_auth_code", {{"code", code}});
  }
  std::string logs() const {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir / "config" / "Dovize" / "logs", ec))
      all += read_file_text(e.path());
    return all;
  }
  // Sends one command and waits for its answer line.
  nlohmann::ordered_json ask(testing::BackgroundChild& child, int id, const std::string& cmd,
                             const nlohmann::json& args) {
    nlohmann::json line = {{"id", id}, {"cmd", cmd}, {"args", args}};
    child.write_input(line.dump() + "\n");
    const std::string mark = "{\"id\":" + std::to_string(id) + ",";
    // The whole answer line: a long one arrives in more than one read.
    auto line_end = [&](const std::string& out) {
      const std::size_t at = out.starts_with(mark) ? 0 : out.find("\n" + mark);
      return at == std::string::npos ? at : out.find('\n', at + 1);
    };
    EXPECT_TRUE(child.wait_for([&](const std::string& out, const std::string&) {
      return line_end(out) != std::string::npos;
    })) << child.err();
    std::istringstream lines(child.out());
    for (std::string l; std::getline(lines, l);)
      if (l.rfind(mark, 0) == 0) return nlohmann::ordered_json::parse(l);
    return nullptr;
  }

  testing::TempDir dir;
  testing::MakerService peer;
};

TEST_F(HeadlessAccount, GoogleSignInStoresTheSessionAndARestartRestoresIt) {
  if (!std::getenv("DOVIZE_KEYRING_SESSION")) GTEST_SKIP() << "runs inside with_keyring.sh";
  {
    auto child = start();
    ASSERT_TRUE(child.started());
    auto login = sign_in(child);
    EXPECT_EQ(login.dump(),
              R"({"id":5,"ok":{"user":{"id":"u-1","displayName":"Ada","avatarUrl":"https://a.example/1.png"}}})");
    child.close_input();
    EXPECT_EQ(child.wait_exit(std::chrono::seconds(30)), 0) << child.err();
    EXPECT_EQ(child.err().find("tok-google"), std::string::npos);
  }
  EXPECT_EQ(run_secret_tool_lookup(), "tok-google");
  auto config = nlohmann::ordered_json::parse(read_file_text(dir / "config" / "Dovize" / "config.json"));
  EXPECT_EQ(config["auth"].dump(),
            R"({"user":{"id":"u-1","displayName":"Ada","avatarUrl":"https://a.example/1.png"}})");
  ASSERT_TRUE(peer.wait_for("/v1/identity/link", 1));

  // A restart restores the session and links the identity once more.
  auto again = start();
  ASSERT_TRUE(again.started());
  ASSERT_TRUE(peer.wait_for("/v1/identity/link", 2));
  auto link = peer.requests_to("/v1/identity/link");
  EXPECT_EQ(link[1].header("authorization"), "Bearer tok-google");
  EXPECT_NE(link[1].body.find(R"("source":"desktop_startup")"), std::string::npos) << link[1].body;
  auto profile = ask(again, 1, "fetch_user_profile", nlohmann::json::object());
  EXPECT_EQ(profile.dump(), R"({"id":1,"ok":{"id":"u-1","displayName":"Ada","avatarUrl":null}})");
  again.close_input();
  EXPECT_EQ(again.wait_exit(std::chrono::seconds(30)), 0) << again.err();
}

// No Secret Service on the session bus (nothing owns or can start
// org.freedesktop.secrets), and no session bus at all: the sign-in succeeds
// and holds for its run; the next run cannot read a token, so it shows the
// signed-out state rather than an account whose requests answer
// NOT_LOGGED_IN, and the snapshot is gone from config.json.
TEST_F(HeadlessAccount, WithoutASecretServiceARestartShowsTheSignedOutState) {
  if (!std::getenv("DOVIZE_NO_SECRET_SERVICE")) GTEST_SKIP() << "runs inside without_secret_service.sh";
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(bus, nullptr);
  const struct {
    const char* name;
    std::string bus;
  } cases[] = {
      {"a bus without the service", bus},
      {"no bus", "unix:path=" + (dir / "no-bus").string()},
  };
  const fs::path config_file = dir / "config" / "Dovize" / "config.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "config" / "Dovize");
    const std::map<std::string, std::optional<std::string>> bus_env = {{"DBUS_SESSION_BUS_ADDRESS", c.bus}};
    {
      auto child = start(bus_env);
      ASSERT_TRUE(child.started());
      auto login = sign_in(child);
      EXPECT_EQ(login.dump(),
                R"({"id":5,"ok":{"user":{"id":"u-1","displayName":"Ada","avatarUrl":"https://a.example/1.png"}}})");
      // Signed in for this run.
      auto profile = ask(child, 6, "fetch_user_profile", nlohmann::json::object());
      EXPECT_TRUE(profile.contains("ok")) << profile.dump();
      child.close_input();
      EXPECT_EQ(child.wait_exit(std::chrono::seconds(30)), 0) << child.err();
    }
    EXPECT_NE(logs().find("[Auth] Keychain store failed (session-only): "), std::string::npos) << logs();
    ASSERT_TRUE(nlohmann::json::parse(read_file_text(config_file)).contains("auth")) << read_file_text(config_file);

    auto again = start(bus_env);
    ASSERT_TRUE(again.started());
    auto config = ask(again, 1, "get_config", nlohmann::json::object());
    ASSERT_TRUE(config.contains("ok")) << config.dump();
    EXPECT_TRUE(!config["ok"].contains("auth") || config["ok"]["auth"].is_null()) << config["ok"]["auth"].dump();
    EXPECT_EQ(ask(again, 2, "fetch_user_profile", nlohmann::json::object()).dump(),
              R"({"id":2,"err":"NOT_LOGGED_IN"})");
    again.close_input();
    EXPECT_EQ(again.wait_exit(std::chrono::seconds(30)), 0) << again.err();
    auto saved = nlohmann::json::parse(read_file_text(config_file));
    EXPECT_TRUE(!saved.contains("auth") || saved["auth"].is_null()) << saved.dump();
    EXPECT_NE(logs().find("[Auth] Cleared stale auth snapshot during startup"), std::string::npos) << logs();
  }
}

// The session's token sits in the login keyring (stored in the unlocked
// phase); the next login leaves the keyring locked, and the program starts
// before it is unlocked, as an autostart at login does.
TEST_F(HeadlessAccount, ALockedKeyringKeepsTheSessionUntilItIsUnlocked) {
  if (keyring_phase() == "store") {
    ASSERT_TRUE(run_secret_tool_store("tok-locked"));
    EXPECT_EQ(run_secret_tool_lookup(), "tok-locked");
    return;
  }
  if (keyring_phase() != "locked") GTEST_SKIP() << "runs inside with_locked_keyring.sh";
  const fs::path config_file = dir / "config" / "Dovize" / "config.json";
  fs::create_directories(config_file.parent_path());
  const std::string auth = R"({"user":{"id":"u-1","displayName":"Ada","avatarUrl":null}})";
  std::ofstream(config_file) << R"({"config_version":3,"auth":)" << auth << "}";
  testing::StandInPrompter prompter;
  ASSERT_TRUE(prompter.ready());
  testing::SecretServiceCalls calls;
  ASSERT_TRUE(calls.ready());

  // The keyring is looked at again every 30 s in the shipped program; here
  // every 50 ms, so that ten looks (five minutes) take half a second.
  auto child = start({}, {"--keyring-recheck-ms=50"});
  ASSERT_TRUE(child.started());
  // The start asks the keyring once, and may prompt.
  auto wait_until = [](const std::function<bool()>& done) {
    for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };
  ASSERT_TRUE(wait_until([&] { return prompter.prompts() == 1; })) << prompter.prompts();
  const std::size_t unlocks = calls.count("Unlock");
  EXPECT_GE(unlocks, 1u);
  const std::size_t looks = calls.count("SearchItems");
  ASSERT_TRUE(wait_until([&] { return calls.count("SearchItems") >= looks + 10; })) << calls.count("SearchItems");
  EXPECT_EQ(prompter.prompts(), 1u) << "a look in the background raised the unlock prompt";
  EXPECT_EQ(calls.count("Unlock"), unlocks) << "a look in the background asked the keyring to unlock";
  // The pages show the account.
  auto config = ask(child, 1, "get_config", nlohmann::json::object());
  ASSERT_TRUE(config.contains("ok")) << config.dump();
  EXPECT_EQ(config["ok"]["auth"].dump(), auth);
  EXPECT_EQ(nlohmann::ordered_json::parse(read_file_text(config_file))["auth"].dump(), auth);
  // Its requests say why they cannot be made, and send nothing.
  const std::string locked =
      R"("err":"The keyring is locked: unlock it to use your signed-in account, then try again"})";
  EXPECT_EQ(ask(child, 2, "fetch_user_profile", nlohmann::json::object()).dump(), R"({"id":2,)" + locked);
  EXPECT_EQ(ask(child, 3, "fetch_usage", nlohmann::json::object()).dump(), R"({"id":3,)" + locked);
  EXPECT_TRUE(peer.requests_to("/auth/me").empty());
  // Each of them asked for the prompt: the user wants the account.
  EXPECT_EQ(prompter.prompts(), 3u);

  // Unlocked: the next request takes the token, without a sign-in.
  ASSERT_EQ(unlock_login_keyring("keyring-password"), "");
  EXPECT_EQ(ask(child, 4, "fetch_user_profile", nlohmann::json::object()).dump(),
            R"({"id":4,"ok":{"id":"u-1","displayName":"Ada","avatarUrl":null}})");
  auto me = peer.requests_to("/auth/me");
  ASSERT_EQ(me.size(), 1u);
  EXPECT_EQ(me[0].header("authorization"), "Bearer tok-locked");
  child.close_input();
  EXPECT_EQ(child.wait_exit(std::chrono::seconds(30)), 0) << child.err();
  EXPECT_NE(logs().find("[Auth] Credential store locked; keeping the signed-in snapshot"), std::string::npos) << logs();
  // Locked from the start until the unlock: said once.
  EXPECT_EQ(occurrences(logs(), "[SecureStorage] Failed to retrieve token: "), 1u) << logs();
  EXPECT_EQ(nlohmann::ordered_json::parse(read_file_text(config_file))["auth"].dump(), auth);
}

}  // namespace
}  // namespace dovize
