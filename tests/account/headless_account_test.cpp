// Google sign-in through the test build of dovize-headless against the
// loopback maker's service, with the session in a real gnome-keyring
// (with_keyring.sh) and the signed-in user in config.json; a second run
// restores the session and links the identity with "desktop_startup".
#include "background_child.hpp"
#include "peers/maker_service.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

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

class HeadlessAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DOVIZE_KEYRING_SESSION")) GTEST_SKIP() << "runs inside with_keyring.sh";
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
  // Sends one command and waits for its answer line.
  nlohmann::ordered_json ask(testing::BackgroundChild& child, int id, const std::string& cmd,
                             const nlohmann::json& args) {
    nlohmann::json line = {{"id", id}, {"cmd", cmd}, {"args", args}};
    child.write_input(line.dump() + "\n");
    const std::string mark = "{\"id\":" + std::to_string(id) + ",";
    EXPECT_TRUE(child.wait_for_out(mark)) << child.err();
    std::istringstream lines(child.out());
    for (std::string l; std::getline(lines, l);)
      if (l.rfind(mark, 0) == 0) return nlohmann::ordered_json::parse(l);
    return nullptr;
  }

  testing::TempDir dir;
  testing::MakerService peer;
};

TEST_F(HeadlessAccount, GoogleSignInStoresTheSessionAndARestartRestoresIt) {
  peer.queue("GET", "/v1/auth/supabase/desktop/poll", {200, R"({"status":"pending"})"});
  peer.queue("GET", "/v1/auth/supabase/desktop/poll", {200, R"({"status":"pending"})"});
  peer.queue("GET", "/v1/auth/supabase/desktop/poll", {200, R"({"status":"completed","code":"one-time"})"});
  {
    testing::BackgroundChild child(DOVIZE_HEADLESS_ACCOUNT_PATH, {"--ipc-stdio", "--maker-service=" + peer.base()},
                                   env());
    ASSERT_TRUE(child.started());
    auto start = ask(child, 1, "google_get_authorize_url", nlohmann::json::object());
    EXPECT_EQ(start.dump(), R"({"id":1,"ok":{"url":"https://login.example/desktop?state=st-1","state":"st-1"}})");
    std::string code;
    for (int i = 0; i < 3; ++i) {
      auto poll = ask(child, 2 + i, "google_poll_login", {{"state", "st-1"}});
      ASSERT_TRUE(poll.contains("ok")) << poll.dump();
      EXPECT_EQ(poll["ok"]["status"], i < 2 ? "pending" : "completed");
      if (poll["ok"]["code"].is_string()) code = poll["ok"]["code"];
    }
    auto login = ask(child, 5, "login_with_supabase_auth_code", {{"code", code}});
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
  testing::BackgroundChild again(DOVIZE_HEADLESS_ACCOUNT_PATH, {"--ipc-stdio", "--maker-service=" + peer.base()},
                                 env());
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

}  // namespace
}  // namespace dovize
