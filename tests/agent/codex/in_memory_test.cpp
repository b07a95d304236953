// The coding-agent bridge driven by an in-memory program in place of a
// child process (platform/fake/fake_child_process.hpp): the checks, the
// app-server's requests and a whole turn with a lent tool, a dropped
// record, a write to a program that is gone, a silent program and one that
// runs past the check's limit.
#include <gtest/gtest.h>

#include <fstream>

#include "agent/codex_runtime/app_server.hpp"
#include "agent/codex_runtime/discovery.hpp"
#include "agent/codex_runtime/turn.hpp"
#include "agent/tool_api.hpp"
#include "core/runtime.hpp"
#include "platform/fake/fake_child_process.hpp"
#include "support/temp_dir.hpp"

namespace dovize::agent::codex {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Drives the bridge with programs that are plain functions on in-memory input and output, so no
// real child starts. codex_program builds one that answers the two checks, the handshake, the
// thread and the turn, and notes what it read in a Seen shared with the test. The fixture names a
// placeholder file as the program, and each test registers its function for that path before the
// bridge launches it. Program and test run side by side, so they meet through the mutex in Seen or
// an atomic, and through waiting until no program is running.
template <class Pred>
bool eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// Repeats its argument, so the turn test can follow one value all the way: {"say":"hi"} must come
// back as "echo hi".
class EchoTool final : public Tool {
 public:
  std::string name() const override { return "echo"; }
  ToolDefinition definition() const override { return {"echo", "echoes", {{"type", "object"}}}; }
  // The arguments come by value because a coroutine's frame keeps its own copy of them, while a
  // reference could outlive what it points to.
  Task<Result<ToolResult>> execute(json args, std::shared_ptr<ToolContext>) const override {
    ToolResult r;
    r.title = "echo";
    r.output = "echo " + args.value("say", "");
    co_return r;
  }
};

// What the in-memory program saw.
struct Seen {
  // Guards both fields below, which the program writes while the test may read them.
  std::mutex mu;
  std::vector<json> lines;
  // Written when an app-server's reading loop has ended; the two checks return earlier and leave
  // it alone.
  bool killed = false;
  // Takes the lock itself, so a caller must not hold mu already.
  void add(const json& j) {
    std::lock_guard lock(mu);
    lines.push_back(j);
  }
};

// A message is one line: dump without indentation escapes newlines inside strings, and the added
// one ends the message.
bool send(platform::FakeChildIo& io, const json& message) { return io.write_out(message.dump() + "\n"); }

// A coding-agent program: the two checks, and an app-server that answers
// the handshake and the thread, then runs `after_turn` once the turn started.
platform::FakeChildProgram codex_program(std::shared_ptr<Seen> seen,
                                         std::function<void(platform::FakeChildIo&, Seen&)> after_turn) {
  // Called once for each launch, with the captures held by value, so all launches of one program
  // share the same Seen.
  return [seen, after_turn](platform::FakeChildIo& io) -> int {
    // The arguments alone decide the role; anything but the two checks is treated as the
    // app-server.
    const auto& args = io.command().args;
    if (args == std::vector<std::string>{"--version"}) return io.write_out("codex-cli 9.9.9\n") ? 0 : 1;
    if (args == std::vector<std::string>{"app-server", "--help"})
      return io.write_out("Usage: codex app-server\n") ? 0 : 1;
    // Blocks for the next line and ends once there is none to come.
    while (auto line = io.read_line()) {
      json m = json::parse(*line, nullptr, false);
      seen->add(m);
      // A message without a method, or with one not named below, is recorded but gets no reply;
      // "initialized" is such a case.
      const std::string method = m.value("method", "");
      // Each reply copies the request's id, by which the bridge matches it to the waiting call.
      if (method == "initialize") send(io, {{"id", m["id"]}, {"result", {{"userAgent", "in-memory"}}}});
      // T1 here and U1 below are the ids that the after_turn function must use in its own
      // messages.
      if (method == "thread/start") send(io, {{"id", m["id"]}, {"result", {{"thread", {{"id", "T1"}}}}}});
      if (method == "turn/start") {
        send(io, {{"id", m["id"]}, {"result", {{"turn", {{"id", "U1"}}}}}});
        // Runs inside the loop, after the turn's response has gone out. Lines it reads itself
        // never reach the add above, so it has to record them.
        if (after_turn) after_turn(io, *seen);
      }
    }
    // The lock is taken only now, because add needs it for each line of the loop.
    std::lock_guard lock(seen->mu);
    seen->killed = io.killed();
    return 0;
  };
}

class InMemoryCodexTest : public ::testing::Test {
 protected:
  InMemoryCodexTest() {
    fs::create_directories(data_dir());
    // The file gives the bridge something executable to find at the path; its content is never
    // run, as programs_ supplies the function instead.
    std::ofstream(program_path()) << "in-memory";
    fs::permissions(program_path(), fs::perms::owner_all);
    options_.timeouts.request = std::chrono::milliseconds(2000);
    options_.timeouts.message = std::chrono::milliseconds(2000);
    options_.timeouts.check = std::chrono::milliseconds(2000);
    options_.timeouts.shutdown_wait = std::chrono::milliseconds(2000);
  }
  // The first check lets programs finish that were told to end just before; the second shows that
  // no launch went past the in-memory programs.
  ~InMemoryCodexTest() override {
    EXPECT_TRUE(eventually([&] { return programs_.running() == 0; })) << "an in-memory program is still running";
    EXPECT_EQ(platform::live_child_count(), 0u) << "a real child was started";
  }
  fs::path program_path() const { return tmp_.path() / "codex"; }
  fs::path data_dir() const { return tmp_.path() / "data"; }

  template <class T>
  T run(Task<T> task) {
    auto handle = runtime_.spawn(std::move(task));
    auto out = handle.join(std::chrono::seconds(30));
    // Without a finished task there is no T to return, so the process is aborted. An error inside
    // a Result that the task returned is passed on to the caller.
    if (!out || !*out) {
      ADD_FAILURE() << "operation did not finish";
      std::abort();
    }
    return std::move(**out);
  }
  // Returns null after recording the failure, so a caller must test the pointer before use.
  std::unique_ptr<CodexAppServer> start(const std::string& mode = "system") {
    auto s = CodexAppServer::spawn(
        runtime_.executor(), CodexLaunch{program_path(), mode, data_dir(), {"disabled", std::nullopt, std::nullopt}},
        options_);
    if (!s) ADD_FAILURE() << s.error();
    return s ? std::move(*s) : nullptr;
  }
  void stop(CodexAppServer& server) {
    // The lambda captures nothing and takes the server as a parameter, because a coroutine's frame
    // keeps parameters but not the captures of a closure that is gone. It returns a bool since run
    // needs a value to hand back.
    run([](CodexAppServer& s) -> Task<bool> {
      co_await s.shutdown();
      co_return true;
    }(server));
  }

  // The variable below is set from program_path(), which reads this folder, so the folder must be
  // declared first.
  testing::TempDir tmp_;
  testing::ScopedEnv program_env_{"DAROVORUREVU_CODEX_BIN", program_path().string()};
  platform::FakeChildPrograms programs_;
  CodexBridgeOptions options_;
  // Declared last and so destroyed first, before the programs and options that its tasks use.
  Runtime runtime_{2};
};

TEST_F(InMemoryCodexTest, AWholeTurnWithALentTool) {
  auto seen = std::make_shared<Seen>();
  programs_.add(program_path(), codex_program(seen, [](platform::FakeChildIo& io, Seen& s) {
                  // The id is a string, so the answer must carry "call-1" back unchanged and not
                  // as a number.
                  send(io, {{"id", "call-1"},
                            {"method", "item/tool/call"},
                            {"params",
                             {{"threadId", "T1"},
                              {"turnId", "U1"},
                              {"callId", "call-1"},
                              {"tool", "echo"},
                              {"arguments", {{"say", "hi"}}}}}});
                  // The answer comes before anything else is read.
                  auto answer = io.read_line();
                  // The loop in codex_program does not see this line, so it is added by hand; the
                  // list of methods below depends on it.
                  if (answer) s.add(json::parse(*answer));
                  send(io, {{"method", "item/agentMessage/delta"},
                            {"params", {{"threadId", "T1"}, {"turnId", "U1"}, {"itemId", "A"}, {"delta", "all "}}}});
                  // The reply comes in two pieces, "all " and "done", which the bridge has to join
                  // for the same item.
                  send(io, {{"method", "item/agentMessage/delta"},
                            {"params", {{"threadId", "T1"}, {"turnId", "U1"}, {"itemId", "A"}, {"delta", "done"}}}});
                  // This ends the turn; without it the bridge would go on waiting.
                  send(io, {{"method", "turn/completed"},
                            {"params", {{"threadId", "T1"}, {"turn", {{"id", "U1"}, {"status", "completed"}}}}}});
                }));
  auto registry = std::make_shared<ToolRegistry>();
  registry->register_tool(std::make_shared<EchoTool>());
  CodexTurnRequest r;
  r.prompt = "say hi";
  r.registry = registry;
  r.session = {"managed", data_dir(), {"disabled", std::nullopt, std::nullopt}};
  std::vector<std::string> partials;
  // Keeping a reference to the local vector is fine because run blocks until the turn is over.
  r.on_partial_reply = [&](std::string_view t) { partials.emplace_back(t); };
  auto out = run([](CodexTurnRequest req, const CodexBridgeOptions& o) -> Task<Result<CodexTurnOutcome>> {
    co_return co_await run_local_codex_turn(std::move(req), o);
  }(std::move(r), options_));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->reply, "all done");
  EXPECT_EQ(out->tool_calls, 1u);
  // Each partial is the whole reply so far without its trailing space: "all " is reported as
  // "all", then comes "all done".
  EXPECT_EQ(partials, (std::vector<std::string>{"all", "all done"}));

  // The two checks, then the app-server with its five arguments and the
  // managed home in its environment.
  const auto launched = programs_.launched();
  ASSERT_EQ(launched.size(), 3u);
  EXPECT_EQ(launched[0].args, (std::vector<std::string>{"--version"}));
  EXPECT_EQ(launched[1].args, (std::vector<std::string>{"app-server", "--help"}));
  EXPECT_EQ(launched[2].args, app_server_arguments());
  // The managed mode points the program at a home of its own below the data folder.
  EXPECT_EQ(launched[2].env.at("CODEX_HOME"), (data_dir() / "codex" / "managed-home").string());
  EXPECT_TRUE(fs::is_directory(data_dir() / "codex" / "managed-home" / "home"));

  std::lock_guard lock(seen->mu);
  std::vector<std::string> methods;
  // A line without a method is listed by its id. Dumping a string keeps its quotes, so the tool's
  // answer becomes answer "call-1".
  for (const auto& m : seen->lines) methods.push_back(m.value("method", "answer " + m.value("id", json()).dump()));
  EXPECT_EQ(methods,
            (std::vector<std::string>{"initialize", "initialized", "thread/start", "turn/start", "answer \"call-1\""}));
  // The answer is the last line the program read, since it only sends after that.
  EXPECT_EQ(seen->lines.back()["result"],
            json::parse(R"({"contentItems":[{"type":"inputText","text":"echo hi"}],"success":true})"));
  EXPECT_EQ(seen->lines[2]["params"]["dynamicTools"][0]["name"], "echo");
  EXPECT_TRUE(seen->killed) << "the shutdown kills the program";
}

TEST_F(InMemoryCodexTest, DroppingTheRecordKillsTheProgram) {
  auto seen = std::make_shared<Seen>();
  // There is no action after the turn, as this test stops at the handshake.
  programs_.add(program_path(), codex_program(seen, nullptr));
  auto server = start();
  ASSERT_TRUE(server);
  auto init = run([](CodexAppServer& s) -> Task<Result<json>> { co_return co_await s.initialize(); }(*server));
  ASSERT_TRUE(init) << init.error();
  EXPECT_EQ((*init)["userAgent"], "in-memory");
  // No shutdown comes first, so the destructor alone must end the program.
  server.reset();
  // Waits before taking the lock, because the program needs the same mutex to store its killed
  // flag and could not end while the test held it.
  ASSERT_TRUE(eventually([&] { return programs_.running() == 0; }));
  std::lock_guard lock(seen->mu);
  EXPECT_TRUE(seen->killed);
}

TEST_F(InMemoryCodexTest, AProgramThatIsGoneOrSilentGivesTheTransportsTexts) {
  // Gone: the write fails with its text and this process goes on.
  programs_.add(program_path(), [](platform::FakeChildIo&) { return 0; });
  auto gone = start();
  ASSERT_TRUE(gone);
  // Makes sure that the other end is closed before the write, so the failure does not depend on
  // timing.
  ASSERT_TRUE(eventually([&] { return programs_.running() == 0; }));
  auto wrote = run([](CodexAppServer& s) -> Task<Status> {
    json ping = json::object();
    ping["method"] = "ping";
    co_return co_await s.write_message(ping, std::chrono::milliseconds(500));
  }(*gone));
  ASSERT_FALSE(wrote);
  EXPECT_TRUE(wrote.error().starts_with(kWriteFailedPrefix)) << wrote.error();
  auto read = run([](CodexAppServer& s) -> Task<Result<json>> { co_return co_await s.initialize(); }(*gone));
  ASSERT_FALSE(read);
  // A shutdown must also return when the program has long ended.
  stop(*gone);

  // Silent: the request's wait runs out; the shutdown ends the program.
  auto seen = std::make_shared<Seen>();
  // Registered for the same path again, so the next start gets this program, which reads and
  // records but never answers.
  programs_.add(program_path(), [seen](platform::FakeChildIo& io) {
    while (auto line = io.read_line()) seen->add(json::parse(*line));
    std::lock_guard lock(seen->mu);
    seen->killed = io.killed();
    return 0;
  });
  auto silent = start();
  ASSERT_TRUE(silent);
  auto asked = run([](CodexAppServer& s) -> Task<Result<json>> {
    json params = json::object();
    // A limit of 200 ms given with the call, well below the fixture's 2 seconds for requests.
    co_return co_await s.send_request("account/read", params, std::chrono::milliseconds(200));
  }(*silent));
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error(), kTimeoutText);
  stop(*silent);
  EXPECT_TRUE(eventually([&] { return programs_.running() == 0; }));
  std::lock_guard lock(seen->mu);
  // Exactly one line shows that the request was not repeated after the timeout, and that start
  // sends nothing by itself.
  ASSERT_EQ(seen->lines.size(), 1u);
  EXPECT_EQ(seen->lines[0]["method"], "account/read");
  EXPECT_TRUE(seen->killed);
}

TEST_F(InMemoryCodexTest, AProgramPastTheCheckLimitIsALaunchTimeoutAndIsGone) {
  // Atomic because the program sets it while the test runs. It is captured by reference, so the
  // program must have ended before this test returns.
  std::atomic<bool> woke_killed{false};
  programs_.add(program_path(), [&woke_killed](platform::FakeChildIo& io) {
    // False means that the sleep was cut short by the kill; a full minute would leave the flag
    // unset.
    if (!io.sleep_for(std::chrono::seconds(60))) woke_killed.store(true);
    return 0;
  });
  options_.timeouts.check = std::chrono::milliseconds(200);
  auto checked = run([](const CodexBridgeOptions& o) -> Task<OrLaunchFailure<CodexProgramInfo>> {
    co_return co_await check_codex_program(o);
  }(options_));
  // The result holds either the program's details or the failure, and the pointer is null in the
  // first case.
  auto* failure = std::get_if<CodexLaunchFailure>(&checked);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->kind, CodexFailureKind::launch_timeout);
  // Killed with its group: the sleeping program ends at once.
  EXPECT_TRUE(eventually([&] { return programs_.running() == 0; }));
  // The program sets the flag before it returns, so the value is final once nothing is running.
  EXPECT_TRUE(woke_killed.load());
  // One launch only: after the version check has timed out, the app-server check is not tried.
  ASSERT_EQ(programs_.launched().size(), 1u);
  EXPECT_EQ(programs_.launched()[0].args, (std::vector<std::string>{"--version"}));
}

}  // namespace
}  // namespace dovize::agent::codex
