// dovize-agent masks what leaves it as the application does: a Gemini peer
// on 127.0.0.1 refuses every call with a 503 whose body repeats the request
// target (the key in its query), and neither standard output and error nor
// the run record carry the key, whether the settings hold it too or only the
// request names it. The key has no vendor prefix the pattern masks know.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "peers/model_peer.hpp"
#include "support/file_text.hpp"
#include "support/shell_line.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using dovize::testing::ModelPeer;

constexpr const char* kKey = "GmKnownCliKey-7788-zzQ1";

using Run = dovize::testing::ShellRun;

Run run_tool(const std::string& args) {
  return dovize::testing::run_shell_line(std::string(DOVIZE_AGENT_PATH) + " " + args + " 2>&1");
}

TEST(AgentToolMasking, AnEchoedKeyStaysOutOfTheOutputAndTheRunRecord) {
  const struct {
    const char* name;
    bool in_settings;
  } cases[] = {{"key in the settings and the request", true}, {"key in the request only", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dovize::testing::IsolatedHome home;
    ModelPeer peer{dovize::testing::ModelDialect::gemini};
    // Every attempt of the run (it retries a 503) gets the same refusal.
    for (int attempt = 0; attempt < 8; ++attempt)
      peer.script_from_request([](const dovize::testing::ModelRequest& r) {
        dovize::testing::ModelReply reply;
        reply.status = 503;
        reply.headers = {{"Retry-After", "0"}};
        reply.body = json{{"error", {{"code", 503}, {"message", "overloaded: POST " + r.target}}}}.dump();
        return reply;
      });
    if (c.in_settings) {
      fs::create_directories(home.data_dir());
      dovize::testing::write_file_text(home.data_dir() / "config.json",
                                       json{{"ai", {{"providers", {{"gemini", {{"api_key", kKey}}}}}}}}.dump());
    }
    const auto file = home.root() / "request.json";
    dovize::testing::write_file_text(file, json{{"request_text", "hello"},
                                                {"provider", "gemini"},
                                                {"model", "gemini-2.5-flash"},
                                                {"endpoint", peer.url("/v1beta")},
                                                {"api_key", kKey},
                                                {"tools", "none"}}
                                               .dump());
    auto r = run_tool("run " + file.string());
    EXPECT_EQ(r.status, 1) << r.out;
    // The peer got the key and did echo it.
    ASSERT_FALSE(peer.requests().empty());
    ASSERT_NE(peer.requests()[0].target.find(kKey), std::string::npos) << peer.requests()[0].target;
    EXPECT_NE(r.out.find("overloaded: POST /v1beta/models/gemini-2.5-flash:generateContent?key=***"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find(kKey), std::string::npos) << r.out;
    std::size_t records = 0;
    for (const auto& e : fs::directory_iterator(home.data_dir() / "agent_runs")) {
      ++records;
      const std::string bytes = dovize::testing::read_file_text(e.path());
      EXPECT_NE(bytes.find("overloaded"), std::string::npos) << e.path();
      EXPECT_EQ(bytes.find(kKey), std::string::npos) << e.path() << ":\n" << bytes;
    }
    EXPECT_EQ(records, 1u);
  }
}

}  // namespace
