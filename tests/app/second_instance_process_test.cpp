// Two real `dovize-headless` processes: the second start hands its
// arguments to the running one and ends; the running one forwards the
// sign-in link to its pages and brings the main window forward.
#include "background_child.hpp"
#include "child_process.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace dovize {
namespace {

namespace fs = std::filesystem;
using testing::BackgroundChild;
using testing::TempDir;

std::vector<nlohmann::json> event_lines(const std::string& out, const std::string& event) {
  std::vector<nlohmann::json> found;
  size_t start = 0;
  while (start < out.size()) {
    auto nl = out.find('\n', start);
    if (nl == std::string::npos) break;  // a line still being written
    auto j = nlohmann::json::parse(out.substr(start, nl - start), nullptr, false);
    if (!j.is_discarded() && j.is_object() && j.value("event", "") == event) found.push_back(j);
    start = nl + 1;
  }
  return found;
}

TEST(SecondInstanceProcess, HandsTheSignInLinkToTheRunningInstance) {
  TempDir tmp;
  for (const char* d : {"config", "home", "data", "runtime"}) fs::create_directories(tmp / d);
  ::chmod((tmp / "runtime").c_str(), 0700);
  const std::map<std::string, std::optional<std::string>> env{{"XDG_CONFIG_HOME", (tmp / "config").string()},
                                                              {"XDG_DATA_HOME", (tmp / "data").string()},
                                                              {"XDG_RUNTIME_DIR", (tmp / "runtime").string()},
                                                              {"HOME", (tmp / "home").string()},
                                                              {"DOVIZE_LOG", std::nullopt},
                                                              {"NO_COLOR", "1"}};
  BackgroundChild first(DOVIZE_HEADLESS_PATH, {"--ipc-stdio"}, env);
  ASSERT_TRUE(first.started());
  // Start-up has passed the single-instance step once the pages hear that
  // the back end is ready.
  ASSERT_TRUE(first.wait_for_out("\"event\":\"backend-ready\"", std::chrono::seconds(60))) << first.out() << "\n"
                                                                                           << first.err();

  const std::string link = "app.dovize.desktop://auth/callback?code=x";
  auto second = testing::run_child(DOVIZE_HEADLESS_PATH, {"--ipc-stdio", link}, "", env, std::chrono::seconds(60));
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_FALSE(second.timed_out);
  EXPECT_EQ(event_lines(second.out, "backend-ready").size(), 0u) << "the second start builds no application";

  // The lone link reaches the pages twice: as the deep link and as the
  // sign-in callback.
  ASSERT_TRUE(first.wait_for([](const std::string& out, const std::string&) {
    return event_lines(out, "deep-link://new-url").size() >= 2;
  })) << first.out()
      << "\n"
      << first.err();
  for (const auto& e : event_lines(first.out(), "deep-link://new-url")) {
    EXPECT_EQ(e["to"], "*");
    EXPECT_EQ(e["payload"], nlohmann::json::array({link}));
  }
  EXPECT_TRUE(first.wait_for_err("[Single Instance] Another instance attempted to start"));
  EXPECT_TRUE(first.wait_for_err("[DeepLink] Forwarding 1 OAuth callback URL(s) from single-instance args"));
  EXPECT_TRUE(first.wait_for_err("[Single Instance] Main window focused"));

  // A second start whose standard input stays open ends all the same once
  // it has handed over: its reader of commands does not hold it.
  {
    BackgroundChild again(DOVIZE_HEADLESS_PATH, {"--ipc-stdio"}, env);
    ASSERT_TRUE(again.started());
    EXPECT_EQ(again.wait_exit(std::chrono::seconds(60)), 0) << again.err();
  }

  // Input ends: the running instance answers what is outstanding and exits.
  first.close_input();
  EXPECT_EQ(first.wait_exit(std::chrono::seconds(60)), 0) << first.err();
  EXPECT_EQ(event_lines(first.out(), "deep-link://new-url").size(), 2u);
}

// A second session on the same data folder from another login (its own
// runtime folder, which no hand-over reaches) says the folder is in use and
// ends; a driver of the back end runs beside the session all the same, and
// once the session ends the next start runs.
TEST(SecondInstanceProcess, ASecondSessionOnTheDataFolderSaysItIsInUseAndEnds) {
  TempDir tmp;
  for (const char* d : {"config", "home", "data", "runtime", "runtime-2"}) fs::create_directories(tmp / d);
  ::chmod((tmp / "runtime").c_str(), 0700);
  ::chmod((tmp / "runtime-2").c_str(), 0700);
  std::map<std::string, std::optional<std::string>> env{{"XDG_CONFIG_HOME", (tmp / "config").string()},
                                                        {"XDG_DATA_HOME", (tmp / "data").string()},
                                                        {"XDG_RUNTIME_DIR", (tmp / "runtime").string()},
                                                        {"HOME", (tmp / "home").string()},
                                                        {"DOVIZE_LOG", "info"},
                                                        {"NO_COLOR", "1"}};
  auto other_login = env;
  other_login["XDG_RUNTIME_DIR"] = (tmp / "runtime-2").string();
  BackgroundChild first(DOVIZE_ONLY_SESSION_PATH, {"--ipc-stdio"}, env);
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(first.wait_for_out("\"event\":\"backend-ready\"", std::chrono::seconds(60))) << first.err();

  const std::string in_use = "The data folder " + (tmp / "config" / "Dovize").string() +
                             " is in use by another Dovize session in another login on this computer. Quit Dovize "
                             "there (or sign out of that session), then start Dovize here again.";
  auto second =
      testing::run_child(DOVIZE_ONLY_SESSION_PATH, {"--ipc-stdio"}, "", other_login, std::chrono::seconds(60));
  EXPECT_NE(second.exit_code, 0);
  EXPECT_FALSE(second.timed_out);
  EXPECT_NE(second.err.find(in_use), std::string::npos) << second.err;
  EXPECT_EQ(event_lines(second.out, "backend-ready").size(), 0u);

  // The driver of the back end runs beside it.
  auto driver = testing::run_child(DOVIZE_HEADLESS_PATH, {"--ipc-stdio"},
                                   "{\"id\":1,\"cmd\":\"get_transcriptions\",\"args\":{}}\n", other_login,
                                   std::chrono::seconds(60));
  EXPECT_EQ(driver.exit_code, 0) << driver.err;
  EXPECT_NE(driver.out.find("{\"id\":1,\"ok\":"), std::string::npos) << driver.out;

  first.close_input();
  EXPECT_EQ(first.wait_exit(std::chrono::seconds(60)), 0) << first.err();
  auto after =
      testing::run_child(DOVIZE_ONLY_SESSION_PATH, {"--ipc-stdio"}, "{\"id\":1,\"cmd\":\"get_user_id\",\"args\":{}}\n",
                         other_login, std::chrono::seconds(60));
  EXPECT_EQ(after.exit_code, 0) << after.err;
  EXPECT_NE(after.out.find("{\"id\":1,\"ok\":"), std::string::npos) << after.out;
}

// A client of the running instance's socket that sends a byte every second
// and never ends its line, until the instance hangs up on it.
class DribblingClient {
 public:
  explicit DribblingClient(const fs::path& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    thread_ = std::thread([this] {
      const std::string line = R"({"args":["/usr/bin/dovize","app.dovize.desktop://auth/callback?code=slow"]})";
      for (std::size_t i = 0; connected_ && !stop_; i = (i + 1) % line.size()) {
        if (::send(fd_, &line[i], 1, MSG_NOSIGNAL) != 1) break;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 1000) > 0) break;  // hung up (it never answers a line not ended)
      }
      hung_up_ = !stop_;
    });
  }
  ~DribblingClient() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  // Waits (20 s at most) for the instance to hang up.
  bool hung_up() {
    for (int i = 0; i < 200 && !hung_up_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return hung_up_;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<bool> hung_up_{false};
  std::thread thread_;
};

TEST(SecondInstanceProcess, ASlowClientDelaysNoSecondStart) {
  TempDir tmp;
  for (const char* d : {"config", "home", "data", "runtime"}) fs::create_directories(tmp / d);
  ::chmod((tmp / "runtime").c_str(), 0700);
  const std::map<std::string, std::optional<std::string>> env{{"XDG_CONFIG_HOME", (tmp / "config").string()},
                                                              {"XDG_DATA_HOME", (tmp / "data").string()},
                                                              {"XDG_RUNTIME_DIR", (tmp / "runtime").string()},
                                                              {"HOME", (tmp / "home").string()},
                                                              {"DOVIZE_LOG", std::nullopt},
                                                              {"NO_COLOR", "1"}};
  BackgroundChild first(DOVIZE_HEADLESS_PATH, {"--ipc-stdio"}, env);
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(first.wait_for_out("\"event\":\"backend-ready\"", std::chrono::seconds(60))) << first.out() << "\n"
                                                                                           << first.err();
  fs::path socket;
  for (const auto& e : fs::directory_iterator(tmp / "runtime" / "dovize"))
    if (e.path().extension() == ".sock") socket = e.path();
  ASSERT_FALSE(socket.empty());

  std::vector<std::unique_ptr<DribblingClient>> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(std::make_unique<DribblingClient>(socket));
    ASSERT_TRUE(slow.back()->connected());
  }
  const std::string link = "app.dovize.desktop://auth/callback?code=x";
  auto second = testing::run_child(DOVIZE_HEADLESS_PATH, {"--ipc-stdio", link}, "", env, std::chrono::seconds(60));
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(first.wait_for([](const std::string& out, const std::string&) {
    return event_lines(out, "deep-link://new-url").size() >= 2;
  })) << first.out()
      << "\n"
      << first.err();
  for (const auto& e : event_lines(first.out(), "deep-link://new-url"))
    EXPECT_EQ(e["payload"], nlohmann::json::array({link})) << "only the second start's link arrives";
  EXPECT_TRUE(first.wait_for_err("[Single Instance] Dropped a connection that sent no complete message in time"));
  for (auto& s : slow) EXPECT_TRUE(s->hung_up());

  first.close_input();
  EXPECT_EQ(first.wait_exit(std::chrono::seconds(60)), 0) << first.err();
}

}  // namespace
}  // namespace dovize
