// The correction test of the settings page through `dovize-headless
// --ipc-stdio`, for every chat-completions provider, against loopback peers
// speaking each vendor's dialect.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>

#include <nlohmann/json.hpp>

#include "app/child_process.hpp"
#include "peers/model_peer.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace dovize::ai {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ModelDialect;
using testing::ModelPeer;

// One row of the provider table: the id used in the settings, the endpoint, whether a key is
// configured, and the token figures as the summary prints them, without the final " tokens" that
// the pattern adds.
struct Provider {
  const char* id;
  ModelPeer* peer;
  std::string endpoint;
  bool keyed;
  const char* tokens;  // total | in | out
};

// Sends one test call per provider through a single headless process, then checks each summary and
// afterwards which requests the peers saw.
TEST(HeadlessCorrectionTest, EveryProviderAnswersThePageTest) {
  ModelPeer chat{ModelDialect::chat_completions};
  ModelPeer azure{ModelDialect::azure};
  ModelPeer ollama{ModelDialect::ollama};
  ModelPeer volcengine{ModelDialect::volcengine};
  // Seven rows share the chat peer, which the request count relies on later. The custom_api
  // endpoint already ends in /chat/completions, unlike the others, which give only a base.
  // Ollama's total is 12 + 30 = 42.
  const Provider providers[] = {
      {"volcengine", &volcengine, volcengine.url("/api/v3"), true, "17 tokens | 输入 12 tokens | 输出 5"},
      {"custom_api", &chat, chat.url("/gw/chat/completions"), true, "17 tokens | 输入 12 tokens | 输出 5"},
      {"openai_compatible", &chat, chat.url("/v1"), true, "17 tokens | 输入 12 tokens | 输出 5"},
      {"xai", &chat, chat.url("/xai/v1"), true, "17 tokens | 输入 12 tokens | 输出 5"},
      {"deepseek", &chat, chat.url("/v1"), true, "17 tokens | 输入 12 tokens | 输出 5"},
      {"siliconflow", &chat, chat.url("/v1"), true, "17 tokens | 输入 12 tokens | 输出 5"},
      {"openrouter", &chat, chat.url("/api/v1"), true, "17 tokens | 输入 12 tokens | 输出 5"},
      {"azure_openai", &azure, azure.url(""), true, "17 tokens | 输入 12 tokens | 输出 5"},
      {"ollama", &ollama, ollama.origin(), false, "42 tokens | 输入 12 tokens | 输出 30"},
      {"lm_studio", &chat, chat.url("/v1"), false, "17 tokens | 输入 12 tokens | 输出 5"},
  };
  std::string input;
  int id = 0;
  for (const auto& p : providers) {
    json entry = {{"endpoint", p.endpoint}, {"model", "m-1"}};
    // The provider's id is part of its key, which later tells apart the requests that share one
    // peer.
    if (p.keyed) entry["api_key"] = std::string("sk-headless-") + p.id;
    const json config = {{"ai",
                          {{"correction", {{"enabled", true}, {"provider", p.id}, {"use_function_call", true}}},
                           {"providers", {{p.id, entry}}}}}};
    // One JSON object per line. dump() without an indent escapes line breaks inside strings, so a
    // call cannot spill over onto a second line. Ids start at 1.
    input += json{{"id", ++id}, {"cmd", "test_ai_correction"}, {"args", {{"config", config}, {"testText", "hello"}}}}
                 .dump() +
             "\n";
  }

  dovize::testing::TempDir dir;
  fs::create_directories(dir / "config");
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "runtime");
  // The XDG rules require the runtime directory to be accessible to its owner alone.
  fs::permissions(dir / "runtime", fs::perms::owner_all);
  // Config, home and runtime all point into the temporary directory, so the run neither reads nor
  // changes the settings of the person running the tests.
  std::map<std::string, std::optional<std::string>> env = {{"XDG_CONFIG_HOME", (dir / "config").string()},
                                                           {"HOME", (dir / "home").string()},
                                                           {"XDG_RUNTIME_DIR", (dir / "runtime").string()},
                                                           {"DOVIZE_LOG", "debug"},
                                                           {"NO_COLOR", "1"}};
  auto child = dovize::testing::run_child(DOVIZE_HEADLESS_PATH, {"--ipc-stdio"}, input, env, std::chrono::seconds(240));
  ASSERT_FALSE(child.timed_out) << child.err;
  std::map<int, json> answers;
  for (const auto& line : child.out_lines()) {
    // Parses without exceptions and skips lines that are not JSON or have no id, since the output
    // may hold more than answers. Storing by id makes the order of arrival irrelevant.
    auto j = json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.contains("id")) answers[j["id"].get<int>()] = j;
  }
  for (int i = 0; i < id; ++i) {
    const Provider& p = providers[i];
    SCOPED_TRACE(p.id);
    // A missing answer becomes a null entry here, so the next check fails with a readable dump and
    // does not throw.
    const json& answer = answers[i + 1];
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    // The bars in the token text mean alternation in a regular expression, so each is escaped
    // before it joins the pattern. The ids hold only letters and underscores and can go in as they
    // are.
    const std::regex form(std::string("✅ 测试成功！\n\n提供商：") + p.id +
                          "\n模型：m-1\n\n原始文本：hello\n\n纠正结果：Corrected by the peer\\.\n\n"
                          "⏱️ 耗时：[0-9]+\\.[0-9]{2}秒 \\([0-9]+ms\\)\n\n📊 Token 使用：共 " +
                          std::regex_replace(std::string(p.tokens), std::regex("\\|"), "\\|") + " tokens");
    EXPECT_TRUE(std::regex_match(answer["ok"].get<std::string>(), form)) << answer["ok"].get<std::string>();
  }
  // Each request reached its vendor's peer with the vendor's credential.
  EXPECT_EQ(volcengine.requests().size(), 1u);
  EXPECT_EQ(azure.requests().size(), 1u);
  EXPECT_EQ(ollama.requests().size(), 1u);
  EXPECT_EQ(chat.requests().size(), 7u);
  ASSERT_FALSE(azure.requests().empty());
  EXPECT_EQ(azure.requests()[0].header("api-key"), "sk-headless-azure_openai");
  EXPECT_FALSE(ollama.requests().at(0).header("Authorization"));
  // The calls run side by side: each request is known by its key.
  std::map<std::string, std::string> targets;
  // Targets are appended, not overwritten: a second request with the same key would double the
  // text and fail the comparison. Requests without the header are gathered under "(none)".
  for (const auto& r : chat.requests()) targets[r.header("Authorization").value_or("(none)")] += r.target;
  EXPECT_EQ(targets["Bearer sk-headless-xai"], "/xai/v1/chat/completions");
  EXPECT_EQ(targets["Bearer sk-headless-openai_compatible"], "/v1/chat/completions");
  // The full address was used as configured, with no second /chat/completions added.
  EXPECT_EQ(targets["Bearer sk-headless-custom_api"], "/gw/chat/completions");
  EXPECT_EQ(targets["(none)"], "/v1/chat/completions");  // LM Studio, without a key

  std::string logs = child.err;
  std::error_code ec;
  // The error code overload returns false when the directory does not exist, so a run that wrote
  // only to stderr is still checked.
  if (fs::is_directory(dir / "config" / "Dovize" / "logs", ec))
    for (const auto& e : fs::directory_iterator(dir / "config" / "Dovize" / "logs"))
      logs += dovize::testing::read_file_text(e.path());
  EXPECT_NE(logs.find("[AI] Azure OpenAI request to"), std::string::npos) << "the run logs at debug level";
  // All configured keys begin with this prefix, so one search covers every provider; the line
  // above makes sure there was log text to search.
  EXPECT_EQ(logs.find("sk-headless-"), std::string::npos);
}

}  // namespace
}  // namespace dovize::ai
