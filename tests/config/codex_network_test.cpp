// The coding-agent program's proxy variables from the network settings; the
// automatic mode probes listeners this test opens on 127.0.0.1.
#include "config/codex_network.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace dovize::config {
namespace {

using namespace std::chrono_literals;

// A TCP socket on 127.0.0.1 with a port of its own; listening with the given
// backlog, or closed again (a port that refuses connections).
class Loopback {
 public:
  // Binds to port 0, which lets the kernel pick a free port, and reads the chosen number back. The
  // port number is kept after a close, so url() still works for the refusing case.
  explicit Loopback(std::optional<int> backlog) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero-initialising leaves sin_port at 0, the request for any free port.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // This tests whether a backlog was given, not its value: a backlog of 0 still listens.
    if (backlog) {
      EXPECT_EQ(::listen(fd_, *backlog), 0);
    } else {
      ::close(fd_);
      // Marks the descriptor as gone so that the destructor does not close it a second time.
      fd_ = -1;
    }
  }
  ~Loopback() {
    for (int fd : clients_) ::close(fd);
    if (fd_ >= 0) ::close(fd_);
  }
  // Fills a listener of backlog 0: further connection attempts get no answer.
  void fill_queue() {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    // The kernel completes this handshake without anyone calling accept, and the connection then
    // waits in the queue. One is enough to fill a backlog of 0. The object must be listening, or
    // the connect is refused.
    EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Kept open until destruction, so the place in the queue stays taken.
    clients_.push_back(c);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> clients_;
};

// Every proxy variable starts with a marker value, so a removed, replaced or untouched variable
// can be told apart afterwards.
Environment inherited() {
  Environment env = {{"PATH", "/usr/bin"}, {"LANG", "C.UTF-8"}};
  for (auto name : kProxyVariables) env[std::string(name)] = "http://inherited:1";
  return env;
}

// The six proxy names take the URL and the two no-proxy names the bypass list, in upper and lower
// case alike.
Environment with_proxy(const std::string& url, const std::string& bypass) {
  Environment env = {{"PATH", "/usr/bin"}, {"LANG", "C.UTF-8"}};
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"})
    env[name] = url;
  env["NO_PROXY"] = bypass;
  env["no_proxy"] = bypass;
  return env;
}

const Environment kWithout = {{"PATH", "/usr/bin"}, {"LANG", "C.UTF-8"}};

TEST(CodexNetwork, ManualAndDisabledModes) {
  const Loopback refused(std::nullopt);
  // One refusing candidate keeps the automatic rows independent of whatever proxy runs on the
  // machine.
  const AutoProxyCandidates none{{refused.url()}, 50ms};
  struct Case {
    const char* name;
    CodexNetworkSettings settings;
    Environment want;
  };
  // Mode matching ignores case and surrounding white space. Disabled strips the variables and
  // disregards its URL and bypass list, while automatic mode without an answer leaves the
  // inherited values in place.
  const Case cases[] = {
      {"disabled removes all eight", {"disabled", "http://10.0.0.1:8080", "x"}, kWithout},
      {"manual, trimmed, Unicode white space",
       {"\u3000Manual\u00a0", " http://10.0.0.1:8080\t", std::nullopt},
       with_proxy("http://10.0.0.1:8080", "127.0.0.1,localhost")},
      {"manual with its own bypass list",
       {"manual", "socks5://10.0.0.2:1080", "  corp.example,10.0.0.0/8 "},
       with_proxy("socks5://10.0.0.2:1080", "corp.example,10.0.0.0/8")},
      {"manual with a blank bypass list",
       {"manual", "http://10.0.0.1:8080", " "},
       with_proxy("http://10.0.0.1:8080", "127.0.0.1,localhost")},
      {"manual with a blank URL is disabled", {"MANUAL", "  ", std::nullopt}, kWithout},
      {"manual without a URL is disabled", {"manual", std::nullopt, std::nullopt}, kWithout},
      {"any other mode is auto: nothing answers, nothing changes",
       {"direct", "http://10.0.0.1:8080", std::nullopt},
       inherited()},
      {"unset mode is auto", {std::nullopt, std::nullopt, std::nullopt}, inherited()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Environment env = inherited();
    apply_codex_network(c.settings, env, tcp_connect_probe, none);
    // Comparing the whole map also proves that PATH and LANG survive.
    EXPECT_EQ(env, c.want);
  }
}

TEST(CodexNetwork, AutoTakesTheFirstLocalProxyThatAccepts) {
  // Nobody accepts on these listeners; a probe succeeds once the kernel queues it. Across the rows
  // first is probed twice and second once, well within a backlog of 8.
  Loopback first(8), second(8), refused(std::nullopt), silent(0);
  silent.fill_queue();  // accepts nothing more: the attempt runs into its limit
  struct Case {
    const char* name;
    std::vector<std::string> urls;
    std::optional<std::string> chosen;
  };
  const Case cases[] = {
      {"the first of two", {first.url(), second.url()}, first.url()},
      {"after a refusal", {refused.url(), second.url()}, second.url()},
      {"after an attempt without an answer", {silent.url(), first.url()}, first.url()},
      {"none answers", {refused.url(), silent.url()}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::chrono::milliseconds>> probed;
    // Records each attempt before making it, so refused and timed-out ones count too, then runs
    // the real probe.
    auto probe = [&](const std::string& host, std::uint16_t port, std::chrono::milliseconds limit) {
      probed.push_back({"http://" + host + ":" + std::to_string(port), limit});
      return tcp_connect_probe(host, port, limit);
    };
    Environment env = inherited();
    // The manual URL must have no effect in automatic mode, but the bypass list "localhost" still
    // applies.
    auto choice = apply_codex_network({"auto", "http://10.0.0.1:8080", "localhost"}, env, probe, {c.urls, 120ms});
    EXPECT_EQ(choice.mode, "auto");
    EXPECT_EQ(choice.url, c.chosen);
    EXPECT_EQ(env, c.chosen ? with_proxy(*c.chosen, "localhost") : inherited());
    // In order, each at most once, and none after the one that answered.
    std::vector<std::pair<std::string, std::chrono::milliseconds>> want;
    // Builds the expected attempts: for the refused and second pair both are listed, for first and
    // second only first.
    for (const auto& url : c.urls) {
      want.push_back({url, 120ms});
      if (c.chosen && url == *c.chosen) break;
    }
    EXPECT_EQ(probed, want);
  }
}

TEST(CodexNetwork, TheDefaultCandidatesAreTheTwoLocalProxyPorts) {
  const AutoProxyCandidates defaults;
  EXPECT_EQ(defaults.urls, (std::vector<std::string>{"http://127.0.0.1:7897", "http://127.0.0.1:7890"}));
  EXPECT_EQ(defaults.limit, 120ms);
  std::vector<std::string> probed;
  Environment env = inherited();
  apply_codex_network({"auto", std::nullopt, std::nullopt}, env,
                      [&](const std::string& host, std::uint16_t port, std::chrono::milliseconds) {
                        probed.push_back(host + ":" + std::to_string(port));
                        return port == 7890;
                      });
  EXPECT_EQ(probed, (std::vector<std::string>{"127.0.0.1:7897", "127.0.0.1:7890"}));
  // With no bypass list set, automatic mode uses the same default list as manual mode.
  EXPECT_EQ(env, with_proxy("http://127.0.0.1:7890", "127.0.0.1,localhost"));
}

}  // namespace
}  // namespace dovize::config
