// Account read, sign-in, sign-out, rate limits and the model test against
// the fake program, and the records they return.
#include "agent/codex/fake_codex_fixture.hpp"

#include "agent/codex_runtime/operations.hpp"

namespace dovize::agent::codex {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class AccountTest : public testing::FakeCodexTest {
 protected:
  AccountTest() { install_fake(); }
  CodexSessionSettings settings() { return {"system", data_dir(), {"disabled", std::nullopt, std::nullopt}}; }

  Result<LocalCodexLoginResult> login(std::vector<LocalCodexLoginStarted>& started) {
    return run([](CodexSessionSettings s, std::vector<LocalCodexLoginStarted>* out,
                  const CodexBridgeOptions& o) -> Task<Result<LocalCodexLoginResult>> {
      LoginStartedSink sink = [out](const LocalCodexLoginStarted& st) { out->push_back(st); };
      co_return co_await start_codex_login(std::move(s), std::move(sink), o);
    }(settings(), &started, options_));
  }
  Status model_test(std::string model, std::optional<std::string> effort = std::nullopt) {
    return run([](CodexSessionSettings s, std::string m, std::optional<std::string> e,
                  const CodexBridgeOptions& o) -> Task<Status> {
      co_return co_await run_codex_model_test(std::move(s), std::move(m), std::move(e), std::nullopt, o);
    }(settings(), std::move(model), std::move(effort), options_));
  }
};

json notify(const std::string& method, json params) { return json{{"send", {{"method", method}, {"params", params}}}}; }

TEST(AccountRecords, ReadingTheAccountResult) {
  struct Case {
    json result;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{{"account", nullptr}, {"requiresOpenaiAuth", true}},
       R"({"available":true,"signed_in":false,"requires_openai_auth":true,"account_type":null,"email":null,"plan_type":null,"message":"Codex 需要授权登录"})"},
      {json::object(),
       R"({"available":true,"signed_in":false,"requires_openai_auth":false,"account_type":null,"email":null,"plan_type":null,"message":"Codex 未登录"})"},
      {{{"account", {{"type", "chatgpt"}, {"email", "a@b.c"}}}},
       R"({"available":true,"signed_in":true,"requires_openai_auth":false,"account_type":"chatgpt","email":"a@b.c","plan_type":null,"message":"已登录 Codex：a@b.c · unknown"})"},
      {{{"account", {{"type", "apiKey"}, {"planType", "pro"}}}, {"requiresOpenaiAuth", "yes"}},
       R"({"available":true,"signed_in":true,"requires_openai_auth":false,"account_type":"apiKey","email":null,"plan_type":"pro","message":"Codex 已登录"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(parse_codex_account(c.result)).dump(), c.expected) << c.result;
}

TEST(AccountRecords, TheSignInStartNeedsAType) {
  auto missing = parse_codex_login_start(json{{"loginId", "x"}}, "managed");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Codex 登录响应缺少 type");
  auto ok =
      parse_codex_login_start(json{{"type", "chatgptDeviceCode"}, {"loginId", 5}, {"userCode", "AB-12"}}, "managed");
  ASSERT_TRUE(ok);
  EXPECT_EQ(
      to_json(*ok).dump(),
      R"({"auth_mode":"managed","login_type":"chatgptDeviceCode","login_id":null,"auth_url":null,"verification_url":null,"user_code":"AB-12"})");
  LocalCodexRateLimits limits;
  EXPECT_EQ(to_json(limits).dump(), R"({"available":true,"rate_limits":null,"message":"Codex 配额状态已刷新"})");
}

TEST_F(AccountTest, AccountReadSendsNoRefresh) {
  scenario({{"methods", {{"account/read", {{"result", {{"account", {{"email", "me@x.y"}, {"planType", "plus"}}}}}}}}}});
  auto r = run([](CodexSessionSettings s, const CodexBridgeOptions& o) -> Task<Result<LocalCodexAccountStatus>> {
    co_return co_await read_codex_account(std::move(s), o);
  }(settings(), options_));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->message, "已登录 Codex：me@x.y · plus");
  auto reads = fake_log_method("account/read");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0]["params"], json({{"refreshToken", false}}));
  expect_clean_run();
}

TEST_F(AccountTest, AFailedLogoutSendsNoAccountRead) {
  scenario({{"methods", {{"account/logout", {{"error", {{"message", "not signed in"}}}}}}}});
  auto r = run([](CodexSessionSettings s, const CodexBridgeOptions& o) -> Task<Result<LocalCodexAccountStatus>> {
    co_return co_await logout_codex(std::move(s), o);
  }(settings(), options_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "account/logout: not signed in");
  EXPECT_EQ(fake_log_method("account/logout")[0]["params"], json::object());
  EXPECT_TRUE(fake_log_method("account/read").empty());
  expect_clean_run();
}

TEST_F(AccountTest, RateLimitsPassThroughUnchanged) {
  scenario({{"methods", {{"account/rateLimits/read", {{"result", {{"primary", {{"usedPercent", 12}}}}}}}}}});
  auto r = run([](CodexSessionSettings s, const CodexBridgeOptions& o) -> Task<Result<LocalCodexRateLimits>> {
    co_return co_await read_codex_rate_limits(std::move(s), o);
  }(settings(), options_));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(to_json(*r).dump(),
            R"({"available":true,"rate_limits":{"primary":{"usedPercent":12}},"message":"Codex 配额状态已刷新"})");
}

TEST_F(AccountTest, SignInWaitsForItsOwnCompletionAndReadsTheAccountWithARefresh) {
  testing::LogCapture logs;
  scenario(
      {{"methods",
        {{"account/login/start",
          {{"result",
            {{"type", "chatgptDeviceCode"}, {"loginId", "L1"}, {"verificationUrl", "https://v"}, {"userCode", "C"}}},
           {"after",
            json::array({notify("account/login/completed", {{"loginId", "OTHER"}, {"success", true}}),
                         notify("account/login/completed", {{"success", true}}),
                         json{{"send", {{"id", 70}, {"method", "item/tool/call"}, {"params", json::object()}}}},
                         notify("account/login/completed", {{"loginId", "L1"}, {"success", true}})})}}},
         {"account/read", {{"result", {{"account", {{"email", "secret@mail.example"}, {"type", "chatgpt"}}}}}}}}}});
  std::vector<LocalCodexLoginStarted> started;
  auto r = login(started);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(
      to_json(started[0]).dump(),
      R"({"auth_mode":"system","login_type":"chatgptDeviceCode","login_id":"L1","auth_url":null,"verification_url":"https://v","user_code":"C"})");
  EXPECT_TRUE(r->success);
  EXPECT_EQ(r->login_id, "L1");
  ASSERT_TRUE(r->account);
  EXPECT_EQ(r->account->email, "secret@mail.example");
  EXPECT_EQ(fake_log_method("account/login/start")[0]["params"], json({{"type", "chatgptDeviceCode"}}));
  auto reads = fake_log_method("account/read");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0]["params"], json({{"refreshToken", true}}));
  // The tool call outside a turn got the refusal.
  bool refused = false;
  for (auto& m : fake_log())
    if (m.value("id", json()) == 70)
      refused = m["result"]["contentItems"][0]["text"] ==
                "Codex tool call arrived before the Darovorurevu tool bridge was ready.";
  EXPECT_TRUE(refused);
  EXPECT_FALSE(logs.has("secret@mail.example"));
  expect_clean_run();
}

TEST_F(AccountTest, AnUnsuccessfulSignInIsAResultWithoutAccount) {
  scenario({{"methods",
             {{"account/login/start",
               {{"result", {{"type", "chatgptDeviceCode"}}},
                {"after",
                 json::array({notify("account/login/completed", {{"success", "true"}, {"error", "denied"}})})}}}}}});
  std::vector<LocalCodexLoginStarted> started;
  auto r = login(started);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(to_json(*r).dump(), R"({"success":false,"login_id":null,"error":"denied","account":null})");
  EXPECT_TRUE(fake_log_method("account/read").empty());
}

TEST_F(AccountTest, AChattySignInEndsAtItsOverallDeadline) {
  json chatter = json::array();
  for (int i = 0; i < 40; ++i) {
    chatter.push_back(notify("account/login/progress", {{"i", i}}));
    chatter.push_back({{"sleep_ms", 100}});
  }
  scenario({{"methods", {{"account/login/start", {{"result", {{"type", "chatgptDeviceCode"}}}, {"after", chatter}}}}}});
  std::vector<LocalCodexLoginStarted> started;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = login(started);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "等待 Codex app-server 响应超时");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  expect_clean_run();
}

TEST_F(AccountTest, SignInStartWithoutTypeFails) {
  scenario({{"methods", {{"account/login/start", {{"result", {{"loginId", "L"}}}}}}}});
  std::vector<LocalCodexLoginStarted> started;
  auto r = login(started);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Codex 登录响应缺少 type");
  EXPECT_TRUE(started.empty());
}

// ---- model test --------------------------------------------------------------------

json model_test_scenario(json completion_turn, json thread = {{"thread", {{"id", "T1"}}}}) {
  return {{"methods",
           {{"thread/start", {{"result", thread}}},
            {"turn/start",
             {{"result", {{"turn", {{"id", "U1"}}}}},
              {"after", json::array({notify("turn/completed",
                                            {{"threadId", "T1"}, {"turn", {{"id", "OTHER"}, {"status", "failed"}}}}),
                                     notify("turn/completed", {{"threadId", "T1"}, {"turn", completion_turn}})})}}}}}};
}

TEST_F(AccountTest, ModelTestPassesOnACompletedTurnAndSendsTheBridgeRequests) {
  scenario(model_test_scenario({{"id", "U1"}, {"status", "completed"}}));
  auto r = model_test("");
  ASSERT_TRUE(r) << r.error();
  auto thread = fake_log_method("thread/start");
  ASSERT_EQ(thread.size(), 1u);
  const auto& p = thread[0]["params"];
  EXPECT_EQ(p["model"], "gpt-5.5");
  EXPECT_EQ(p["config"], json({{"model_reasoning_effort", "low"}}));
  EXPECT_EQ(p["serviceTier"], "priority");
  EXPECT_EQ(p["approvalPolicy"], "on-request");
  EXPECT_EQ(p["sandbox"], "read-only");
  EXPECT_EQ(p["cwd"], data_dir().string());
  EXPECT_EQ(p["dynamicTools"], json::array());
  EXPECT_EQ(
      p["developerInstructions"].get<std::string>().rfind(
          "This is a connectivity test. Do not use tools. Reply with OK only.\n\n# Local Codex Tool Bridge\n\n- This "
          "turn runs in Dovize controlled Codex app-server bridge mode.",
          0),
      0u);
  auto turn = fake_log_method("turn/start");
  ASSERT_EQ(turn.size(), 1u);
  EXPECT_EQ(turn[0]["params"]["input"], json::array({json{{"type", "text"}, {"text", "Reply with OK."}}}));
  EXPECT_EQ(turn[0]["params"]["sandboxPolicy"], json({{"type", "readOnly"}, {"networkAccess", false}}));
  EXPECT_EQ(turn[0]["params"]["effort"], "low");
  expect_clean_run();
}

TEST_F(AccountTest, ModelTestFailuresGiveTheFixedTextAndLogTheDetail) {
  struct Case {
    json scenario;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {model_test_scenario({{"id", "U1"}, {"status", "Completed"}}),
       "[CodexRuntime] Local Codex model test failed: Codex app-server model test ended with status: Completed"},
      {model_test_scenario({{"id", "U1"}}),
       "[CodexRuntime] Local Codex model test failed: Codex app-server model test returned no status"},
      {model_test_scenario({{"id", "U1"}, {"status", "completed"}}, json::object()),
       "[CodexRuntime] Local Codex model test failed: Codex app-server 未返回 thread id"},
  };
  for (const auto& c : cases) {
    testing::LogCapture logs;
    scenario(c.scenario);
    auto r = model_test("gpt-5.4", "high");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kModelTestFailedText);
    EXPECT_TRUE(logs.has(c.logged)) << logs.text();
    expect_clean_run();
  }
}

TEST_F(AccountTest, ModelTestDiscoveryFailureIsLogged) {
  fs::remove(bin() / "codex");
  testing::LogCapture logs;
  auto r = model_test("gpt-5.4");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kModelTestFailedText);
  EXPECT_TRUE(logs.has("[CodexRuntime] Local Codex model test runtime discovery failed: 未找到可用的 Codex CLI"));
}

}  // namespace
}  // namespace dovize::agent::codex
