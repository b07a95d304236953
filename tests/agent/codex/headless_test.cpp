// The coding-agent commands through dovize-headless with the fake program:
// closing the input while a sign-in waits ends the program and the run.
#include "agent/codex/fake_codex_fixture.hpp"

#include <poll.h>

#include "app/child_process.hpp"

namespace dovize::agent::codex {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Runs the headless program as a child on pipes, sends it a sign-in command as one line of JSON
// and reads its output until the device code is announced. It then closes the child's input and
// checks that the child exits, that the open command was answered with an error, and that the fake
// and its process group are gone.
class HeadlessCodexTest : public testing::FakeCodexTest {};

TEST_F(HeadlessCodexTest, ClosingTheInputDuringASignInLeavesNoProgram) {
  install_fake();
  // The sign-in gets its code but no word of completion, so it is still waiting when the input
  // closes.
  scenario(
      {{"methods", {{"account/login/start", {{"result", {{"type", "chatgptDeviceCode"}, {"userCode", "U-1"}}}}}}}});
  fs::create_directories(root() / "runtime");
  // XDG_RUNTIME_DIR has to be accessible to its owner alone.
  fs::permissions(root() / "runtime", fs::perms::owner_all);
  auto child = dovize::testing::spawn_with_pipes(
      DOVIZE_HEADLESS_PATH, {"--ipc-stdio"},
      {{"XDG_RUNTIME_DIR", (root() / "runtime").string()}, {"DOVIZE_LOG", "info"}, {"NO_COLOR", "1"}});
  ASSERT_GT(child.pid, 0);
  const std::string call = R"({"id":1,"cmd":"start_local_codex_login","args":{"authMode":"managed"}})"
                           "\n";
  ASSERT_EQ(::write(child.in, call.data(), call.size()), static_cast<ssize_t>(call.size()));
  // Read until the device code is announced.
  std::string out;
  bool started = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!started && std::chrono::steady_clock::now() < end) {
    pollfd p{child.out, POLLIN, 0};
    // The short poll keeps read from blocking, so the deadline is looked at about every 200 ms.
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(child.out, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Searches all text so far, since one read may end in the middle of the marker.
    started = out.find("\"local-codex-login-started\"") != std::string::npos;
  }
  ASSERT_TRUE(started) << out;
  EXPECT_NE(
      out.find(
          R"("payload":{"auth_mode":"managed","login_type":"chatgptDeviceCode","login_id":null,"auth_url":null,"verification_url":null,"user_code":"U-1"})"),
      std::string::npos)
      << out;
  // Taken while the fake runs, to look for the same process afterwards.
  const pid_t fake = env_dump()["pid"].get<pid_t>();
  EXPECT_TRUE(testing::process_alive(fake));
  ::close(child.in);
  // The run ends well before any wait of the sign-in would.
  int status = 0;
  // WNOHANG returns 0 while the child runs, which keeps the time limit in force; a match also
  // reaps it.
  bool exited = testing::eventually([&] { return ::waitpid(child.pid, &status, WNOHANG) == child.pid; },
                                    std::chrono::milliseconds(20000));
  ASSERT_TRUE(exited);
  char buf[65536];
  // The error may still sit in the pipe after the exit, so the rest is read up to its end.
  ssize_t n;
  while ((n = ::read(child.out, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  EXPECT_NE(out.find(R"({"id":1,"err":"Codex app-server 已退出"})"), std::string::npos) << out;
  EXPECT_TRUE(testing::eventually([&] { return !testing::process_alive(fake) && ::kill(-fake, 0) != 0; }));
  ::close(child.out);
  ::close(child.err);
}

}  // namespace
}  // namespace dovize::agent::codex
