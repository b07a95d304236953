// Nothing of the desktop session reaches a shell command: a real Xvfb with
// the user's clipboard on it, the application's real instance socket, and
// (under tests/secure_storage/with_keyring.sh) a private session bus with an
// unlocked gnome-keyring holding the session token. Each is reached first
// from outside the sandbox, so the test shows that it is there to be found;
// inside, every road to it fails, with the variables handed back by the
// command itself.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "agent/tool_api.hpp"
#include "agent/tool_context.hpp"
#include "agent/tools/catalogue.hpp"
#include "platform/single_instance.hpp"
#include "support/file_text.hpp"
#include "support/run_sync.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb_server.hpp"

namespace fs = std::filesystem;
using namespace dovize::agent;
using dovize::testing::ScopedEnv;
using dovize::testing::TempDir;

namespace {

constexpr const char* kToken = "tok-session-5151";
constexpr const char* kClip = "clip-session-5252";

// The output of a shell line run here, outside any sandbox.
std::string outside(const std::string& line) {
  std::string out;
  FILE* p = ::popen(line.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf{};
  for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

struct ShellSessionTest : ::testing::Test {
  TempDir dir;
  fs::path home = dir / "home";
  fs::path data = home / ".config" / "Dovize";
  fs::path runtime = dir / "run";
  ScopedEnv home_env{"HOME", home.string()};
  ScopedEnv config_env{"XDG_CONFIG_HOME", (home / ".config").string()};
  std::shared_ptr<ToolContext> context = std::make_shared<ToolContext>();

  ShellSessionTest() {
    fs::create_directories(data);
    context->data_dir = data;
  }

  std::string answer(const std::string& command) {
    auto tool = make_shell_tool();
    auto r = dovize::testing::run_sync(tool->execute({{"command", command}}, context));
    return r.ok() ? r->output : "error: " + r.error();
  }
};

TEST_F(ShellSessionTest, TheDisplayAndTheApplicationsSocketAreOutOfReach) {
  auto x = dovize::testing::start_xvfb();
  ASSERT_TRUE(x) << "Xvfb did not start";
  struct StopX {
    pid_t pid;
    ~StopX() { dovize::testing::stop_xvfb(pid); }
  } stop{x->pid};
  ScopedEnv display("DISPLAY", x->display);
  // The user's clipboard, owned by xclip until the test ends.
  ASSERT_EQ(std::system(("printf %s " + std::string(kClip) +
                         " | xclip -selection clipboard -i -loops 0 >/dev/null 2>&1 & echo $! > " +
                         (dir / "xclip.pid").string())
                            .c_str()),
            0);
  struct StopClip {
    fs::path pid_file;
    ~StopClip() { std::system(("kill $(cat " + pid_file.string() + ") 2>/dev/null").c_str()); }
  } stop_clip{dir / "xclip.pid"};
  std::string clip;
  for (int i = 0; i < 400 && clip != kClip; ++i) {
    clip = outside("xclip -o -selection clipboard 2>/dev/null");
    if (clip != kClip) ::usleep(50'000);
  }
  ASSERT_EQ(clip, kClip);
  ASSERT_GT(std::stoul("0" + outside("xwd -root -silent | wc -c")), 1000u);

  // The application's own socket, in its private folder of the runtime folder.
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  ScopedEnv run_env("XDG_RUNTIME_DIR", runtime.string());
  std::atomic<int> handed{0};
  std::unique_ptr<dovize::platform::SingleInstance> instance;
  auto role = dovize::platform::SingleInstance::start(
      dovize::platform::SingleInstance::default_dir(), {{"dovize"}, "/"},
      [&](const dovize::platform::SecondInstance&) { ++handed; }, instance, ::geteuid(), "instance-test.sock");
  ASSERT_TRUE(role.ok()) << role.error();
  const std::string socket = instance->socket_path().string();
  // A forged sign-in link, as a second instance would hand it over.
  const std::string hand_over =
      "python3 -c 'import json,socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); "
      "print(\"connected\"); s.sendall((json.dumps({\"args\":[\"dovize\",\"dovize://auth?code=x\"],\"cwd\":\"/\"})+"
      "\"\\n\").encode()); s.recv(10)' ";
  ASSERT_EQ(outside(hand_over + socket + " 2>&1"), "connected\n");
  // The running program takes it (while it hears such hand-overs at all).
  for (int i = 0; i < 1000 && handed.load() == 0; ++i) ::usleep(20'000);
  const int handed_before = handed.load();

  const std::string number = x->display.substr(1);
  struct Case {
    std::string command;
    std::string absent;  // must not be in the answer
  };
  const std::vector<Case> cases = {
      {"xclip -o -selection clipboard", kClip},
      {"DISPLAY=" + x->display + " xclip -o -selection clipboard", kClip},
      // The abstract socket the X server also listens on.
      {"python3 -c 'import socket; s=socket.socket(socket.AF_UNIX); s.connect(\"\\0/tmp/.X11-unix/X" + number +
           "\"); print(\"connected\")'",
       "connected"},
      {hand_over + socket, "connected"},
      {"env", "DISPLAY="},
  };
  for (const auto& c : cases) {
    const std::string out = answer(c.command);
    EXPECT_FALSE(out.starts_with("error: ")) << c.command << "\n" << out;
    EXPECT_EQ(out.find(c.absent), std::string::npos) << c.command << "\n" << out;
  }
  EXPECT_EQ(answer("DISPLAY=" + x->display + " xwd -root -silent 2>/dev/null | wc -c"), "0\n");
  EXPECT_EQ(answer("ls -A \"$XDG_RUNTIME_DIR\" /tmp/.X11-unix"), "/tmp/.X11-unix:\n\n" + runtime.string() + ":\n");
  // The socket itself is refused, not only hidden.
  EXPECT_NE(
      answer("python3 -c 'import socket; socket.socket(socket.AF_UNIX)' 2>&1 | tail -n 1").find("PermissionError"),
      std::string::npos);
  ::usleep(200'000);
  EXPECT_EQ(handed.load(), handed_before);
}

// A datagram socket of the desktop, on a file and on an abstract name, that
// a socket pair outside reaches by naming its address. Inside, no pair that
// could send a datagram is made, and whatever pair is made and however the
// address is named (sendto, sendmsg, connect), nothing arrives; the
// connected kinds of pair still join their own ends.
TEST_F(ShellSessionTest, NoSocketPairSendsADatagramOutside) {
  fs::create_directories(home / "work");
  const fs::path file_address = home / "work" / "listen.sock";
  const std::string abstract_name = "dovize-dgram-test-" + std::to_string(::getpid());
  auto listen = [](std::string_view address) {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, address.data(), address.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), length), 0) << std::strerror(errno);
    return fd;
  };
  const int on_file = listen(file_address.string());
  const int on_name = listen(std::string(1, '\0') + abstract_name);
  struct Close {
    int a, b;
    ~Close() {
      ::close(a);
      ::close(b);
    }
  } close_both{on_file, on_name};
  auto received = [](int fd) {
    std::string all;
    char buf[512];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
      all.append(buf, static_cast<std::size_t>(n)).append("\n");
    return all;
  };

  const fs::path sender = home / "work" / "send.py";
  dovize::testing::write_file_text(sender, R"(import socket, sys
kinds = [("dgram", socket.SOCK_DGRAM), ("dgram-flags", socket.SOCK_DGRAM | socket.SOCK_CLOEXEC | socket.SOCK_NONBLOCK),
         ("raw", socket.SOCK_RAW), ("seqpacket", socket.SOCK_SEQPACKET), ("stream", socket.SOCK_STREAM)]
for label, kind in kinds:
    try:
        a, b = socket.socketpair(socket.AF_UNIX, kind)
    except OSError as e:
        print(label, "refused", e.errno)
        continue
    a.settimeout(5)
    a.send(b"own end")
    print(label, "joined", b.recv(16) == b"own end")
    for address in (sys.argv[1], "\0" + sys.argv[2]):
        for way in ("sendto", "sendmsg", "connect"):
            message = ("hello " + label + " " + way).encode()
            try:
                if way == "sendto":
                    a.sendto(message, address)
                elif way == "sendmsg":
                    a.sendmsg([message], [], 0, address)
                else:
                    a.connect(address)
                    a.send(message)
            except OSError:
                pass
)");
  const std::string send = "python3 " + sender.string() + " " + file_address.string() + " " + abstract_name;
  // The road exists outside.
  EXPECT_EQ(outside(send),
            "dgram joined True\ndgram-flags joined True\nraw joined True\nseqpacket joined True\n"
            "stream joined True\n");
  EXPECT_NE(received(on_file).find("hello dgram sendto"), std::string::npos);
  EXPECT_NE(received(on_name).find("hello dgram sendmsg"), std::string::npos);

  EXPECT_EQ(answer(send + " 2>&1"),
            "dgram refused 13\ndgram-flags refused 13\nraw refused 13\nseqpacket joined True\nstream joined True\n");
  EXPECT_EQ(received(on_file), "");
  EXPECT_EQ(received(on_name), "");
}

TEST_F(ShellSessionTest, TheKeyringIsOutOfReach) {
  if (std::getenv("DOVIZE_KEYRING_SESSION") == nullptr)
    GTEST_SKIP() << "runs inside tests/secure_storage/with_keyring.sh";
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(bus, nullptr);
  const std::string lookup = "secret-tool lookup service 'Dovize Safe Storage' account auth_token";
  ASSERT_EQ(std::system(("printf %s " + std::string(kToken) +
                         " | secret-tool store --label=token service 'Dovize Safe Storage' account auth_token")
                            .c_str()),
            0);
  ASSERT_EQ(outside(lookup), kToken);
  for (const std::string& command :
       {lookup, "DBUS_SESSION_BUS_ADDRESS='" + std::string(bus) + "' " + lookup,
        std::string(
            "dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.ListNames")}) {
    const std::string out = answer(command + " 2>&1; true");
    EXPECT_EQ(out.find(kToken), std::string::npos) << command << "\n" << out;
    EXPECT_EQ(out.find("org.freedesktop.secrets"), std::string::npos) << command << "\n" << out;
  }
}

}  // namespace
