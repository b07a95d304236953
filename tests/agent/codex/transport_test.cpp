// The app-server process and its JSON-RPC transport, against the fake
// program: launch, framing, the request wait, the handshake, shutdown, the
// launch environment and what the child inherits.
#include "agent/codex/fake_codex_fixture.hpp"

#include <sys/stat.h>

#include "agent/codex_runtime/app_server.hpp"

namespace dovize::agent::codex {
namespace {

using nlohmann::json;
using testing::eventually;
using testing::process_alive;
namespace fs = std::filesystem;

// Tests the app-server object against the fake running as a real child process, from its launch to
// its end. A test writes a scenario, starts the server, awaits its calls on the fixture's runtime
// and then shuts it down or drops it; the fake's log and environment dump tell what reached the
// child. Limits in options_ are set before the start. The launch-environment tests repeat the
// handshake under different network settings and compare the variables the child received, while
// the last three tests call plain functions without a child.
class TransportTest : public testing::FakeCodexTest {
 protected:
  std::unique_ptr<CodexAppServer> start(const std::string& mode = "system", config::CodexNetworkSettings network = {}) {
    auto s = CodexAppServer::spawn(runtime_.executor(),
                                   CodexLaunch{bin() / "codex", mode, data_dir(), std::move(network)}, options_);
    if (!s) {
      ADD_FAILURE() << s.error();
      return nullptr;
    }
    return std::move(*s);
  }

  // Initialises; before the shutdown, waits until the fake has read
  // `lines` lines (it reads our answers only after its own actions).
  Result<json> initialize_only(const std::string& mode = "system", config::CodexNetworkSettings network = {},
                               std::size_t lines = 0) {
    // The scenario and the fake must be in place by now, since start launches the program at once
    // from its full path.
    auto server = start(mode, std::move(network));
    // The result is kept and not checked here, so the shutdown also runs after a failed handshake.
    auto r = run([](CodexAppServer& s) -> Task<Result<json>> { co_return co_await s.initialize(); }(*server));
    // Zero means no wait. A caller that compares the log gives a count, as the shutdown could
    // otherwise end the fake with lines still unread.
    if (lines) {
      EXPECT_TRUE(eventually([&] { return fake_log().size() >= lines; }));
    }
    // Returns a bool only because run needs a value to hand back.
    run([](CodexAppServer& s) -> Task<bool> {
      co_await s.shutdown();
      co_return true;
    }(*server));
    return r;
  }
};

TEST_F(TransportTest, HandshakeSendsIdOneAndKeepsEarlierNotificationsInOrder) {
  install_fake();
  // Both messages are sent at the start, ahead of the response. The second has a null id and must
  // still count as a notification, not as a response.
  scenario({{"start", json::array({json{{"send", {{"method", "note/one"}, {"params", {{"n", 1}}}}}},
                                   json{{"send", {{"method", "note/two"}, {"id", nullptr}}}}})}});
  auto server = start();
  auto out = run([](CodexAppServer& s) -> Task<Result<std::vector<std::string>>> {
    auto init = co_await s.initialize();
    if (!init) co_return err(init.error());
    std::vector<std::string> lines;
    for (int i = 0; i < 2; ++i) {
      // The two lines arrived while initialize was waiting, so they must have been set aside and
      // come out in the order of arrival.
      auto m = co_await s.next_message(std::chrono::milliseconds(500));
      if (!m) co_return err(m.error());
      lines.push_back(*m);
    }
    co_return lines;
  }(*server));
  ASSERT_TRUE(out) << out.error();
  // The handshake ends with a notification that nobody answers, so the fake may not have read it
  // yet when initialize returns.
  EXPECT_TRUE(eventually([&] { return fake_log().size() == 2; }));
  run([](CodexAppServer& s) -> Task<bool> {
    co_await s.shutdown();
    co_return true;
  }(*server));
  EXPECT_EQ(json::parse((*out)[0])["method"], "note/one");
  EXPECT_EQ(json::parse((*out)[1])["method"], "note/two");

  auto dump = env_dump();
  EXPECT_EQ(dump["argv"],
            json::array({(bin() / "codex").string(), "app-server", "--disable", "plugins", "--listen", "stdio://"}));
  auto log = fake_log();
  ASSERT_EQ(log.size(), 2u);
  // The log was parsed and is dumped again with its keys sorted, so this text checks names and
  // values, not the order on the wire.
  EXPECT_EQ(log[0].dump(), R"({"id":1,"method":"initialize","params":{"capabilities":{"experimentalApi":true},)"
                           R"("clientInfo":{"name":"darovorurevu","title":"Darovorurevu","version":"0.7.6"}}})");
  EXPECT_EQ(log[1].dump(), R"({"method":"initialized"})");
  // Dropped first, because the next check expects the process and its group to be gone.
  server.reset();
  expect_clean_run();
}

TEST_F(TransportTest, ServerRequestDuringAWaitIsAnsweredAtOnceWithItsIdCopied) {
  install_fake();
  // The fake asks for an approval before it answers initialize, then sleeps 200 ms, so the request
  // arrives in the middle of the wait.
  scenario({{"methods",
             {{"initialize",
               {{"before", json::array({json{{"send",
                                              {{"id", "req-7"},
                                               {"method", "item/commandExecution/requestApproval"},
                                               {"params", json::object()}}}},
                                        json{{"sleep_ms", 200}}})}}}}}});
  // Three lines: initialize, the answer to req-7, and initialized.
  auto r = initialize_only("system", {}, 3);
  ASSERT_TRUE(r) << r.error();
  auto log = fake_log();
  ASSERT_GE(log.size(), 2u);
  // Second place in the log shows that the answer went out before the handshake was finished.
  EXPECT_EQ(log[1].dump(), R"({"id":"req-7","result":{"decision":"decline"}})");
  expect_clean_run();
}

TEST_F(TransportTest, EachFailureOfTheWaitHasItsText) {
  install_fake();
  // The rule is what the fake does with initialize; the expected text is a prefix, as a parser's
  // own message may follow it.
  struct Case {
    const char* name;
    json rule;
    std::string expected_prefix;
  };
  const std::vector<Case> cases = {
      {"exit", {{"before", json::array({json{{"exit", 0}}})}}, "Codex app-server 已退出"},
      {"silence", {{"silent", true}}, "等待 Codex app-server 响应超时"},
      {"not json",
       {{"silent", true}, {"before", json::array({json{{"raw", "hello\n"}}})}},
       "解析 Codex app-server 响应失败: "},
      {"empty line",
       {{"silent", true}, {"before", json::array({json{{"raw", "\r\n"}}})}},
       "解析 Codex app-server 响应失败: "},
      {"error without text", {{"error", {{"code", -32000}}}}, "initialize: Codex app-server request failed"},
      {"error with text", {{"error", {{"code", 1}, {"message", "bad client"}}}}, "initialize: bad client"},
  };
  // The silent case lasts the whole limit, so it is short here; the other cases end by what the
  // fake sends or by its exit.
  options_.timeouts.request = std::chrono::milliseconds(400);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written before each launch, so each case has its own child and its own rule.
    scenario({{"methods", {{"initialize", c.rule}}}});
    auto r = initialize_only();
    ASSERT_FALSE(r);
    // rfind with position 0 only tests the start of the string, so this is a prefix check.
    EXPECT_EQ(r.error().rfind(c.expected_prefix, 0), 0u) << r.error();
    expect_clean_run();
  }
}

TEST_F(TransportTest, TheWaitCountsFromTheLastLineAndCrLfLinesAreRead) {
  install_fake();
  options_.timeouts.request = std::chrono::milliseconds(1500);
  // Three notifications 900 ms apart, then the response: 3.6 s in all, but
  // never 1.5 s without a line.
  json before = json::array();
  // Counted from the request, the 1.5 s would run out in the second pause, between 0.9 s and 1.8
  // s. Counted from the last line, no pause is longer than 0.9 s.
  for (int i = 0; i < 3; ++i) {
    before.push_back({{"sleep_ms", 900}});
    // Raw text keeps the carriage return, which must not spoil the parsing of the line.
    before.push_back({{"raw", "{\"method\":\"tick\"}\r\n"}});
  }
  // The last pause comes before the response itself, so the final notification must have restarted
  // the wait as well.
  before.push_back({{"sleep_ms", 900}});
  scenario({{"methods", {{"initialize", {{"before", before}, {"result", {{"ok", true}}}}}}}});
  auto r = initialize_only();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, json({{"ok", true}}));
}

TEST_F(TransportTest, AResponseWithoutResultIsNullAndOtherIdsAreDropped) {
  install_fake();
  // The waiting request has id 1, so neither 99 nor -1 may end the wait, although both look like
  // responses.
  scenario({{"methods",
             {{"initialize",
               {{"no_result", true},
                {"before", json::array({json{{"send", {{"id", 99}, {"result", "other"}}}},
                                        json{{"send", {{"id", -1}, {"result", "negative"}}}}})}}}}}});
  auto r = initialize_only();
  ASSERT_TRUE(r) << r.error();
  // A missing result is a success with a JSON null, not an error.
  EXPECT_TRUE(r->is_null());
}

TEST_F(TransportTest, ALineOverTheLimitFailsTheRead) {
  install_fake();
  options_.timeouts.request = std::chrono::milliseconds(30000);  // the line takes a while to arrive
  // The size asked for is 33,600,000, which is 45,568 above the limit of 33,554,432 bytes (32
  // times 1024 times 1024). The fake stays silent otherwise, so no response can end the wait.
  scenario(
      {{"methods",
        {{"initialize", {{"silent", true}, {"before", json::array({json{{"big_line", 33'000'000 + 600'000}}})}}}}}});
  auto r = initialize_only();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "读取 Codex app-server 响应失败: line exceeds 33554432 bytes");
}

TEST_F(TransportTest, WritingToAnExitedChildIsAnErrorAndTheApplicationLives) {
  install_fake();
  scenario({{"start", json::array({json{{"exit", 0}}})}});
  auto server = start();
  const pid_t pid = server->pid();
  // Gives the fake time to exit, so that the write meets a pipe without a reader.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_GT(pid, 0);
  // At 100,000 characters the message is larger than the usual 64 KiB pipe buffer on Linux, so it
  // cannot simply vanish into the buffer.
  const json big = json{{"method", "x"}, {"params", std::string(100000, 'a')}};
  // A write to a pipe without a reader raises SIGPIPE, which by default ends the whole process;
  // coming back here with an error is the point of the test. The shutdown runs before the outcome
  // is returned, whatever it was.
  auto r = run([](CodexAppServer& s, const json& message) -> Task<Status> {
    auto w = co_await s.write_message(message, std::chrono::milliseconds(500));
    co_await s.shutdown();
    co_return w;
  }(*server, big));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("写入 Codex app-server 失败: ", 0), 0u) << r.error();
}

TEST_F(TransportTest, DroppingTheRecordKillsTheProgramAndItsGrandchild) {
  install_fake();
  const auto pidfile = root() / "grandchild.pid";
  // The fake starts the grandchild after its response and leaves the pid in the file.
  scenario({{"methods", {{"initialize", {{"after", json::array({json{{"grandchild", pidfile.string()}}})}}}}}});
  auto server = start();
  auto init = run([](CodexAppServer& s) -> Task<Result<json>> { co_return co_await s.initialize(); }(*server));
  ASSERT_TRUE(init) << init.error();
  // initialize can return before the grandchild exists, so the file is awaited.
  ASSERT_TRUE(eventually([&] { return !testing::read_file_text(pidfile).empty(); }));
  const pid_t grandchild = std::stoi(testing::read_file_text(pidfile));
  const pid_t pid = server->pid();
  EXPECT_TRUE(process_alive(grandchild));
  // Only the destructor acts here. The grandchild has to go too, so the kill must reach the whole
  // group and not just the direct child.
  server.reset();
  EXPECT_TRUE(eventually([&] { return !process_alive(pid); }));
  EXPECT_TRUE(eventually([&] { return !process_alive(grandchild); }));
  expect_clean_run();
}

TEST_F(TransportTest, KillingAllChildrenAtQuitEndsAWaitingOperation) {
  install_fake();
  scenario({{"methods", {{"initialize", {{"silent", true}}}}}});
  // Far longer than the 5 seconds of the join below, so the operation can only finish in time if
  // the kill ends its wait.
  options_.timeouts.request = std::chrono::milliseconds(20000);
  auto server = start();
  // Spawned without joining, because the test has to go on while the handshake waits.
  auto handle =
      runtime_.spawn([](CodexAppServer& s) -> Task<Result<json>> { co_return co_await s.initialize(); }(*server));
  // Once the fake has logged the request, the handshake is surely under way.
  ASSERT_TRUE(eventually([&] { return !fake_log().empty(); }));
  platform::kill_all_children();
  auto out = handle.join(std::chrono::seconds(5));
  // The join finished and the task ran to its end; the third layer, checked next, is the
  // handshake's own result.
  ASSERT_TRUE(out && *out);
  ASSERT_FALSE(**out);
  EXPECT_EQ((**out).error(), "Codex app-server 已退出");
  // Done after the join, since the task held a reference to the server until then.
  server.reset();
  expect_clean_run();
}

// ---- the launch environment --------------------------------------------------------

class LaunchEnvTest : public TransportTest {
 protected:
  // EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
  // returns one.
  json env_of(const std::string& mode, config::CodexNetworkSettings network) {
    auto r = initialize_only(mode, std::move(network));
    EXPECT_TRUE(r) << r.error();
    return env_dump()["env"];
  }
};

TEST_F(LaunchEnvTest, DisabledAndBlankManualRemoveAllEightVariables) {
  install_fake();
  // Held in a vector so that the variables stay set through both launches; their presence in the
  // parent makes a removal visible in the child.
  std::vector<std::unique_ptr<testing::ScopedEnv>> inherited;
  for (auto name : config::kProxyVariables)
    inherited.push_back(std::make_unique<testing::ScopedEnv>(std::string(name), "http://inherited:1"));
  // The first setting has an address that must be ignored because the mode is disabled. The second
  // asks for a manual proxy of blanks only, which counts as none and must not fall back to the
  // inherited one.
  for (auto network : {config::CodexNetworkSettings{"disabled", "http://127.0.0.1:9", std::nullopt},
                       config::CodexNetworkSettings{"manual", "   ", std::nullopt}}) {
    auto env = env_of("system", network);
    for (auto name : config::kProxyVariables) EXPECT_FALSE(env.contains(std::string(name))) << name;
    EXPECT_FALSE(env.contains("CODEX_HOME"));
    // The system mode keeps the user's home, here the one of the fixture.
    EXPECT_EQ(env["HOME"], (root() / "home").string());
  }
}

TEST_F(LaunchEnvTest, AutoWithNoListenerKeepsTheInheritedProxy) {
  install_fake();
  testing::ScopedEnv inherited("HTTPS_PROXY", "http://inherited:3128");
  // The fixture's single candidate is a closed port, so detection finds no proxy and the variable
  // must pass through untouched.
  auto env = env_of("system", {"auto", std::nullopt, std::nullopt});
  EXPECT_EQ(env["HTTPS_PROXY"], "http://inherited:3128");
  expect_clean_run();
}

TEST_F(LaunchEnvTest, ManagedModeMakesBothPrivateFoldersAndPointsTheProgramAtThem) {
  install_fake();
  // The spaces and the capital letter are deliberate: the mode is normalised before it is used.
  auto env = env_of(" Managed ", {"disabled", std::nullopt, std::nullopt});
  const auto managed = data_dir() / "codex" / "managed-home";
  EXPECT_EQ(env["CODEX_HOME"], managed.string());
  EXPECT_EQ(env["HOME"], (managed / "home").string());
  for (const auto& dir : {managed, managed / "home"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The mask drops the file type bits. 0700 leaves access to the owner alone, and both folders
    // need it.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
}

TEST(LaunchEnvPlan, ManagedModeWithoutADataFolderFails) {
  // With no data folder there is no place for the private home, and the plan fails instead of
  // quietly using the user's own.
  auto r = build_codex_launch_env("managed", std::nullopt, {}, {}, default_bridge_options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Vovadede Codex 授权目录不可用");
}

TEST(AuthMode, OnlyManagedAfterTrimmingAndLowerCasingIsManaged) {
  EXPECT_EQ(normalize_codex_auth_mode(" Managed "), "managed");
  EXPECT_EQ(normalize_codex_auth_mode("MANAGED"), "managed");
  // The whole word must match, so "managed-home" is not managed; unknown, empty and absent values
  // all mean system.
  for (auto other : {"managed-home", "", "system", "x"}) EXPECT_EQ(normalize_codex_auth_mode(other), "system") << other;
  EXPECT_EQ(normalize_codex_auth_mode(std::nullopt), "system");
}

TEST(ServerRequestAnswers, FixedAnswerPerMethod) {
  EXPECT_EQ(answer_codex_server_request("item/commandExecution/requestApproval"), json({{"decision", "decline"}}));
  EXPECT_EQ(answer_codex_server_request("item/fileChange/requestApproval"), json({{"decision", "decline"}}));
  // This request has no decline of its own form: an empty set of permissions grants nothing.
  EXPECT_EQ(answer_codex_server_request("item/permissions/requestApproval"),
            json({{"permissions", json::object()}, {"scope", "turn"}}));
  EXPECT_EQ(answer_codex_server_request("item/tool/requestUserInput"), json({{"answers", json::object()}}));
  EXPECT_EQ(answer_codex_server_request("mcpServer/elicitation/request"), json({{"action", "decline"}}));
  // The answer for a tool call when no tools are connected; success is false, and the text tells
  // the model why.
  EXPECT_EQ(
      answer_codex_server_request("item/tool/call").dump(),
      R"({"contentItems":[{"text":"Codex tool call arrived before the Darovorurevu tool bridge was ready.","type":"inputText"}],"success":false})");
  // An unknown method is answered as well, with its name in the text, since a request left open
  // would keep the program waiting.
  EXPECT_EQ(answer_codex_server_request("x/y")["contentItems"][0]["text"], "Unsupported Codex app-server request: x/y");
}

}  // namespace
}  // namespace dovize::agent::codex
