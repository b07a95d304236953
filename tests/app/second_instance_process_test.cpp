// Two real `dovize-headless` processes: the second start hands its
// arguments to the running one and ends; the running one forwards the
// sign-in link to its pages and brings the main window forward.
#include "background_child.hpp"
#include "child_process.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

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

}  // namespace
}  // namespace dovize
