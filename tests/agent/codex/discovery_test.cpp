// Finding and checking the coding-agent program, and the readiness probe
// with its cache, against the fake program and small shell-script fakes.
#include "agent/codex/fake_codex_fixture.hpp"

#include "agent/codex_runtime/discovery.hpp"
#include "agent/codex_runtime/operations.hpp"

namespace dovize::agent::codex {
namespace {

using nlohmann::json;
using testing::eventually;
using testing::ScopedEnv;
namespace fs = std::filesystem;

class DiscoveryTest : public testing::FakeCodexTest {
 protected:
  OrLaunchFailure<CodexProgramInfo> check() {
    return run([](const CodexBridgeOptions& o) -> Task<OrLaunchFailure<CodexProgramInfo>> {
      co_return co_await check_codex_program(o);
    }(options_));
  }
  CodexLaunchFailure failure() {
    auto r = check();
    if (!std::holds_alternative<CodexLaunchFailure>(r)) {
      ADD_FAILURE() << "the check passed";
      return {};
    }
    return std::get<CodexLaunchFailure>(r);
  }
  std::string kind() { return std::string(codex_failure_id(failure().kind)); }
};

TEST_F(DiscoveryTest, AnUnusableExplicitPathFailsEvenWithCodexOnThePath) {
  install_fake();
  fs::create_directories(root() / "folder");
  for (const std::string& value :
       {std::string("bin/codex"), (root() / "folder").string(), std::string(""), (root() / "missing").string()}) {
    SCOPED_TRACE(value);
    ScopedEnv explicit_bin("DAROVORUREVU_CODEX_BIN", value);
    auto f = failure();
    EXPECT_EQ(codex_failure_id(f.kind), "invalid_explicit_path");
  }
  ScopedEnv explicit_bin("DAROVORUREVU_CODEX_BIN", (bin() / "codex").string());
  auto ok = check();
  ASSERT_TRUE(std::holds_alternative<CodexProgramInfo>(ok));
  EXPECT_EQ(std::get<CodexProgramInfo>(ok).version, "codex-cli 0.0.0-fake");
}

TEST_F(DiscoveryTest, EachWayOfFailingHasItsKind) {
  struct Case {
    const char* name;
    std::string script;
    fs::perms perms;
    std::string kind;
    std::string message_part;
  };
  const auto all = fs::perms::owner_all;
  const std::vector<Case> cases = {
      {"no exec bit", "#!/bin/sh\necho 1\n", fs::perms::owner_read | fs::perms::owner_write, "permission_denied",
       " 失败: "},
      {"node launcher with its interpreter missing", "#!/nonexistent/node\nconsole.log(1)\n", all, "missing_dependency",
       "运行 "},
      {"broken interpreter, no node", "#!/nonexistent/sh\necho hi\n", all, "stale_launcher", "运行 "},
      {"env finds no node", "#!/usr/bin/env node\n", all, "missing_dependency", "找到 Codex，但找不到 Node 运行时: "},
      {"exit 1, no output", "#!/bin/sh\nexit 1\n", all, "stale_launcher", "[\"--version\"] 失败: 无输出"},
      {"help exits 2", "#!/bin/sh\nif [ \"$1\" = --version ]; then echo v1; exit 0; fi\necho nope >&2\nexit 2\n", all,
       "unsupported_version", "Codex 命令存在，但不支持 app-server: nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install_script(c.script, c.perms);
    auto f = failure();
    EXPECT_EQ(codex_failure_id(f.kind), c.kind) << f.message;
    EXPECT_NE(f.message.find(c.message_part), std::string::npos) << f.message;
  }
}

TEST_F(DiscoveryTest, ASlowVersionTimesOutAndTheProgramIsKilled) {
  options_.timeouts.check = std::chrono::milliseconds(300);
  const auto pidfile = root() / "slow.pid";
  install_script("#!/bin/sh\necho $$ > " + pidfile.string() + "\nexec /bin/sleep 30\n");
  auto f = failure();
  EXPECT_EQ(codex_failure_id(f.kind), "launch_timeout");
  EXPECT_EQ(f.message, (bin() / "codex").string() + " [\"--version\"] 超时");
  const pid_t pid = std::stoi(testing::read_file_text(pidfile));
  EXPECT_TRUE(eventually([&] { return !testing::process_alive(pid); }));
}

TEST_F(DiscoveryTest, AVersionOnStandardErrorIsTaken) {
  install_script("#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'codex 9.9' >&2; fi\nexit 0\n");
  auto r = check();
  ASSERT_TRUE(std::holds_alternative<CodexProgramInfo>(r));
  EXPECT_EQ(std::get<CodexProgramInfo>(r).version, "codex 9.9");
}

TEST_F(DiscoveryTest, ResolvingGivesOnlyTheKindsMessage) {
  auto r = run([](const CodexBridgeOptions& o) -> Task<Result<CodexProgramInfo>> {
    co_return co_await resolve_codex_program(o);
  }(options_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "未找到可用的 Codex CLI");
}

TEST(ProcessOutputText, JoinsTheTrimmedStreams) {
  EXPECT_EQ(process_output_text("ok\n", ""), "ok");
  EXPECT_EQ(process_output_text(" a ", "b\n"), "a; b");
  EXPECT_EQ(process_output_text("", " e "), "e");
  EXPECT_EQ(process_output_text(" \n", "\t"), std::nullopt);
  EXPECT_EQ(process_output_text("\xff", ""), "\xEF\xBF\xBD");
}

TEST(MissingNodeOutput, RecognisesTheUsualTexts) {
  for (auto text :
       {"/usr/bin/env: 'node': No such file or directory", "env: ‘node’: No such file or directory",
        "env: node: No such file or directory", "'node' is not recognized as an internal command", "Cannot find node"})
    EXPECT_TRUE(output_mentions_missing_node(text)) << text;
  for (auto text : {"No such file or directory", "node ok", "env: python: No such file"})
    EXPECT_FALSE(output_mentions_missing_node(text)) << text;
}

// ---- readiness -----------------------------------------------------------------------

class ReadinessTest : public testing::FakeCodexTest {
 protected:
  LocalCodexRuntimeStatus probe(bool force, std::string mode = "system") {
    CodexSessionSettings s{std::move(mode), data_dir(), {"disabled", std::nullopt, std::nullopt}};
    return run([](CodexSessionSettings s, bool f, const CodexBridgeOptions& o,
                  ReadinessCache& c) -> Task<LocalCodexRuntimeStatus> {
      co_return co_await codex_probe_runtime(std::move(s), f, o, c);
    }(std::move(s), force, options_, cache_));
  }
  ReadinessCache cache_;
};

TEST_F(ReadinessTest, TwoChecksStartTheProgramOnceAndAProbeAlwaysRuns) {
  install_fake();
  auto first = probe(false);
  EXPECT_EQ(
      to_json(first).dump(),
      R"({"available":true,"can_start_app_server":true,"command":")" + (bin() / "codex").string() +
          R"(","version":"codex-cli 0.0.0-fake","failure_kind":null,"message":"本机 Codex app-server 已成功启动并完成初始化"})");
  auto second = probe(false);
  EXPECT_EQ(second, first);
  EXPECT_EQ(runs("version"), 1u);
  EXPECT_EQ(runs("help"), 1u);
  EXPECT_EQ(runs("app-server"), 1u);
  probe(true);
  EXPECT_EQ(runs("app-server"), 2u);
  probe(false, "managed");  // another auth mode is another fingerprint
  EXPECT_EQ(runs("app-server"), 3u);
  expect_clean_run();
}

TEST_F(ReadinessTest, AFailedFirstHandshakeIsRescannedOnce) {
  install_fake();
  testing::LogCapture logs;
  scenario({{"methods",
             {{"initialize", json::array({json{{"before", json::array({json{{"exit", 1}}})}}, json::object()})}}}});
  auto status = probe(false);
  EXPECT_TRUE(status.available);
  EXPECT_TRUE(logs.has("[CodexRuntime] Readiness failed before use; rescanning once"));
  EXPECT_TRUE(logs.has("[CodexRuntime] app-server initialize failed: Codex app-server 已退出"));
  EXPECT_EQ(runs("app-server"), 2u);
}

TEST_F(ReadinessTest, AFailedHandshakeIsNeverCached) {
  install_fake();
  scenario({{"methods", {{"initialize", {{"before", json::array({json{{"exit", 1}}})}}}}}});
  auto status = probe(false);
  EXPECT_EQ(
      to_json(status).dump(),
      R"({"available":false,"can_start_app_server":false,"command":null,"version":null,"failure_kind":"handshake_failed","message":"Codex CLI 可以启动，但 app-server 初始化失败"})");
  probe(false);
  EXPECT_EQ(runs("app-server"), 4u);
}

TEST_F(ReadinessTest, NotFoundHoldsUntilTheProgramAppears) {
  auto missing = probe(false);
  EXPECT_EQ(missing.failure_kind, "not_found");
  EXPECT_EQ(missing.message, "未找到可用的 Codex CLI");
  install_fake();
  auto found = probe(false);
  EXPECT_TRUE(found.available);
}

TEST_F(ReadinessTest, TheFingerprintFollowsTheNetworkSettingsAndTheProgramFile) {
  install_fake();
  CodexSessionSettings a{"system", data_dir(), {"auto", "http://127.0.0.1:1", std::nullopt}};
  CodexSessionSettings b = a;
  b.network.proxy_url = "http://127.0.0.1:2";
  CodexSessionSettings c = a;
  c.network.no_proxy = "";
  EXPECT_EQ(readiness_fingerprint(a), readiness_fingerprint(a));
  EXPECT_NE(readiness_fingerprint(a), readiness_fingerprint(b));
  EXPECT_NE(readiness_fingerprint(a), readiness_fingerprint(c));
  const auto before = readiness_fingerprint(a);
  std::ofstream(bin() / "codex", std::ios::app) << "x";
  EXPECT_NE(readiness_fingerprint(a), before);
}

}  // namespace
}  // namespace dovize::agent::codex
