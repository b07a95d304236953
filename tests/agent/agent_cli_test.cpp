// dovize-agent as a program against a chat-completions peer on 127.0.0.1:
// a run prints its events as JSON lines and then the path of its record; an
// unknown tool fails.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "peers/model_peer.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;

struct Run {
  std::string out;
  int status = -1;
};

Run run_tool(const std::string& args) {
  Run r;
  FILE* p = ::popen((std::string(DOVIZE_AGENT_PATH) + " " + args + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  const int status = ::pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

TEST(AgentTool, RunPrintsEventsThenTheRecordPath) {
  dovize::testing::IsolatedHome home;
  dovize::testing::ModelPeer peer{dovize::testing::ModelDialect::chat_completions};
  peer.script({dovize::testing::ModelReply{.body = dovize::testing::ModelPeer::chat_plain_answer("hello back")}});
  const auto file = home.root() / "request.json";
  std::ofstream(file) << json{{"request_text", "hello"},      {"provider", "deepseek"},
                              {"model", "deepseek-chat"},     {"endpoint", peer.url("/v1")},
                              {"api_key_env", "DOVIZE_TEST_KEY"}, {"system_prompt", "Be brief."},
                              {"tools", "none"}}
                             .dump();
  dovize::testing::ScopedEnv key("DOVIZE_TEST_KEY", std::string("sk-cli-test"));
  auto r = run_tool("run " + file.string());
  ASSERT_EQ(r.status, 0) << r.out;
  std::istringstream lines(r.out);
  std::string line, last;
  std::vector<std::string> types;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    if (line.front() == '{') types.push_back(json::parse(line).at("type").get<std::string>());
    last = line;
  }
  ASSERT_FALSE(types.empty()) << r.out;
  EXPECT_EQ(types.front(), "task_start");
  EXPECT_EQ(types.back(), "completed");
  EXPECT_EQ(std::filesystem::path(last).parent_path(), home.data_dir() / "agent_runs");
  EXPECT_TRUE(std::filesystem::exists(last)) << last;
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0].header("Authorization"), std::optional<std::string>("Bearer sk-cli-test"));

  auto unknown = run_tool("tool no_such_tool '{}'");
  EXPECT_EQ(unknown.status, 1) << unknown.out;
  EXPECT_NE(unknown.out.find("Unknown tool: no_such_tool"), std::string::npos) << unknown.out;
  EXPECT_EQ(run_tool("").status, 2);
}

}  // namespace
