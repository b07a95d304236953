// The correction test and the OpenRouter endpoint list against loopback
// peers, and the pieces of the list.
#include "ai/correction/commands.hpp"

#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "ai/correction/support.hpp"
#include "core/log.hpp"
#include "peers/model_peer.hpp"

namespace dovize::ai {
namespace {

using nlohmann::json;
using testing::ModelDialect;
using testing::ModelPeer;
using testing::ModelReply;
using namespace testing_support;

// Builds the least configuration the commands accept: correction switched on, one provider chosen,
// and one section carrying endpoint, key and model. The defaults describe a working setup, so a
// test passes std::nullopt or a blank string only for the value whose absence it checks. Key and
// model are taken by value and moved into the section.
config::AppConfig settings_for(const std::string& provider, const std::string& endpoint,
                               std::optional<std::string> model = "gpt-5.4-mini",
                               std::optional<std::string> key = std::string(kSecretKey)) {
  config::AppConfig c;
  c.ai = config::AiConfig{};
  c.ai->correction = config::AiCorrectionSettings{};
  c.ai->correction->enabled = true;
  c.ai->correction->provider = provider;
  c.ai->correction->use_function_call = true;
  c.ai->providers = config::AiProviders{};
  config::AiProviderConfig section;
  section.endpoint = endpoint;
  section.api_key = std::move(key);
  section.model = std::move(model);
  // The section is stored only under the name that matches. For "foo" or "local_codex" the
  // providers object stays without a section, so those failures come from the provider name and
  // not from a missing key or model.
  if (provider == "openai") c.ai->providers->openai = section;
  if (provider == "openrouter") c.ai->providers->openrouter = section;
  if (provider == "custom_api") c.ai->providers->custom_api = section;
  return c;
}

TEST(CorrectionTestCommand, SuccessSummaryWithUsage) {
  Runtime rt(2);
  ModelPeer peer;
  // The spaces around "hello" have to survive into the summary: only a text that is blank as a
  // whole is replaced, as the second call shows.
  auto summary = run_task(rt, test_ai_correction(settings_for("openai", peer.url("/v1")), "  hello  ", std::nullopt));
  ASSERT_TRUE(summary) << summary.error();
  // clang-format off
  const std::regex form(
      "✅ 测试成功！\n\n提供商：openai\n模型：gpt-5\\.4-mini\n\n原始文本：  hello  \n\n纠正结果：Corrected by the peer\\.\n\n"
      "⏱️ 耗时：[0-9]+\\.[0-9]{2}秒 \\([0-9]+ms\\)\n\n📊 Token 使用：共 17 tokens \\| 输入 12 tokens \\| 输出 5 tokens");
  // clang-format on
  EXPECT_TRUE(std::regex_match(*summary, form)) << *summary;
  // The fixed limits, whatever the section says, and the sample sentence for blank text.
  auto blank = run_task(rt, test_ai_correction(settings_for("openai", peer.url("/v1")), "   ", std::nullopt));
  ASSERT_TRUE(blank);
  // Index 1 is the second request, since the "  hello  " run took index 0. The input text is
  // checked at the peer because the three spaces must already be replaced before sending.
  EXPECT_EQ(peer.requests().at(1).json()["input"][0]["content"][0]["text"],
            "AI语音输入法比打字快4倍，AI对话、AI编程、文档创作、聊天回复，所有应用都支持语音输入");
  EXPECT_EQ(peer.requests().at(1).json()["max_output_tokens"], 4096);
}

// Two groups of failures: answers from the peer that are turned into advice for the user, and
// settings that are refused before anything is sent.
TEST(CorrectionTestCommand, FailureTexts) {
  Runtime rt(2);
  ModelPeer peer;
  struct Case {
    unsigned status;
    std::string body;
    std::string text;
  };
  // The wording of the message matters as well as the status. A 404 whose body says "HTTP 404"
  // gets the endpoint advice, while a 404 with an empty body only gets the "Test failed: " prefix.
  // The 403 message also contains "timeout", yet must give the permission text, so that match has
  // to win. The 500 case has its URL masked as ***, while the content safety details keep theirs.
  const Case cases[] = {
      {401, R"({"message":"Unauthorized"})", "API key is invalid or does not have access"},
      {403, R"({"message":"code 403 and a timeout"})", "API key permission denied"},
      {404, R"({"message":"HTTP 404"})", "API endpoint does not exist or model ID is incorrect"},
      {504, R"({"message":"upstream timeout"})", "Request timed out. Check your network or increase the timeout"},
      {400, R"({"message":"unexpected content type at https://inner.host/x"})",
       "Content safety check was triggered for the test text, but the API connection is working.\nDetails: "
       "unexpected content type at https://inner.host/x"},
      {500, R"({"message":"bad gateway at https://inner.host/x?k=1 today"})", "Test failed: bad gateway at *** today"},
      {404, "", "Test failed: Endpoint not found; check your configuration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Each case must queue exactly as many replies as it uses. With one reply too few, the resend
    // would meet the peer's default successful answer and the call would no longer fail; with one
    // too many, the next case would read a stale reply. Of these bodies, the 403 and the 504
    // mention a timeout and need two.
    peer.script({ModelReply{c.status, {}, c.body}});
    // A message naming a time-out reads as a transport failure: it is sent twice.
    if (c.body.find("timeout") != std::string::npos) peer.script({ModelReply{c.status, {}, c.body}});
    auto r = run_task(rt, test_ai_correction(settings_for("openai", peer.url("/v1")), "t", std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
  }
  config::AppConfig none;
  // Each entry breaks one thing: no AI section at all, an unknown provider, a provider unsuited to
  // correction, no model, no key. A key made only of spaces must read the same as an absent one.
  const std::pair<config::AppConfig, std::string> settings_cases[] = {
      {none, "No AI provider selected for testing"},
      {settings_for("foo", ""), "Unsupported provider: Unknown corrector provider: foo"},
      {settings_for("local_codex", ""),
       "Local Codex only supports the advanced ZI Vavev model, not expression optimization"},
      {settings_for("custom_api", peer.url(), std::nullopt), "自定义 API model is not set"},
      {settings_for("openai", peer.url(), "m", std::nullopt), "OpenAI API key is missing or empty"},
      {settings_for("openai", peer.url(), "m", std::string("  ")), "OpenAI API key is missing or empty"},
  };
  // The count is taken after the scripted failures, so the comparison below the loop proves that
  // none of these settings led to a request.
  const auto before = peer.requests().size();
  for (const auto& [s, text] : settings_cases) {
    auto r = run_task(rt, test_ai_correction(s, std::nullopt, std::nullopt));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), text);
  }
  EXPECT_EQ(peer.requests().size(), before);
}

TEST(OpenRouterEndpoints, ListAtThePeer) {
  Runtime rt(2);
  ModelPeer peer(ModelDialect::openrouter_endpoints);
  // The endpoint is given as a chat URL with a trailing slash. The list has to drop
  // "/chat/completions/" and build on "/api/v1", giving the target checked below.
  auto s = settings_for("openrouter", peer.url("/api/v1/chat/completions/"));
  auto listed = run_task(rt, list_openrouter_model_endpoints(s, "/openai/gpt-4o/ "));
  ASSERT_TRUE(listed) << listed.error();
  const auto got = peer.requests().at(0);
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.target, "/api/v1/models/openai/gpt-4o/endpoints");
  EXPECT_EQ(got.header("Authorization"), std::string("Bearer ") + kSecretKey);
  // Comparing the dumped text fixes the key order and the handling of gaps as well as the values:
  // an absent number is written as null and an absent parameter list as []. In the second entry
  // name and provider_name both equal the tag.
  EXPECT_EQ(listed->dump(),
            R"([{"name":"OpenAI | openai/gpt-4o","provider_name":"OpenAI","tag":"openai","status":0,)"
            R"("supported_parameters":["tools","temperature"],"uptime_last_30m":99.5,"uptime_last_5m":null,)"
            R"("uptime_last_1d":null,"latency_last_30m":{"p50":120.0,"p75":null,"p90":300.5,"p99":null},)"
            R"("throughput_last_30m":null},{"name":"deepinfra/fp8","provider_name":"deepinfra/fp8",)"
            R"("tag":"deepinfra/fp8","status":null,"supported_parameters":[],"uptime_last_30m":null,)"
            R"("uptime_last_5m":null,"uptime_last_1d":null,"latency_last_30m":null,"throughput_last_30m":null}])");

  struct Case {
    std::string model;
    std::optional<ModelReply> reply;
    std::string error;
  };
  // The head announces success and the connection closes partway through the body, so the failure
  // arises while reading and not from the status.
  ModelReply cut{200, {}, ModelPeer::endpoints_answer()};
  cut.close_mid_body = true;
  // The first five IDs are refused before sending and carry no reply. " // " counts as empty but
  // "/ /" as unsupported, which fits trimming whitespace first and slashes second: the former
  // leaves nothing, the latter leaves a single space. An empty error means success: the entry with
  // a name but no tag is dropped and the list comes back empty.
  const Case cases[] = {
      {" // ", std::nullopt, "Enter an OpenRouter model ID first"},
      {"/ /", std::nullopt, "OpenRouter model ID contains unsupported characters"},
      {"a@b", std::nullopt, "OpenRouter model ID contains unsupported characters"},
      {"a b", std::nullopt, "OpenRouter model ID contains unsupported characters"},
      {"é", std::nullopt, "OpenRouter model ID contains unsupported characters"},
      {"m", ModelReply{429, {}, ""}, "Too many requests; try again later"},
      {"m", ModelReply{200, {}, "<html>"}, "OpenRouter provider list response has an invalid format"},
      {"m", ModelReply{200, {}, R"({"data":{"endpoints":{}}})"},
       "OpenRouter provider list response is missing endpoints"},
      {"m", ModelReply{200, {}, R"({"data":{"endpoints":[{"name":"x"}]}})"}, ""},
      {"m", cut, "Failed to read OpenRouter provider list: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    // Nothing is queued for an ID that is refused locally; an unused reply would be handed to the
    // next case that does send.
    if (c.reply) peer.script({*c.reply});
    auto r = run_task(rt, list_openrouter_model_endpoints(s, c.model));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->dump(), "[]");
    } else {
      ASSERT_FALSE(r);
      // Only the start is compared, because the cut-off case ends in transport wording that the
      // table leaves open.
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    }
  }
  peer.script({ModelReply{200,
                          {},
                          "",
                          "application/json",
                          std::nullopt,
                          std::chrono::milliseconds(0),
                          std::chrono::milliseconds(0),
                          false}});
  // This relies on nothing listening on loopback port 1, so the connection itself fails and no
  // HTTP status exists to map.
  auto closed = settings_for("openrouter", "http://127.0.0.1:1/api/v1");
  auto refused = run_task(rt, list_openrouter_model_endpoints(closed, "m"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Failed to fetch OpenRouter provider list: Unable to connect to the server; check your network");
}

TEST(OpenRouterEndpoints, EntryReading) {
  // Four entries cover the lenient reading. A status of 1.5 is no integer, and 9223372036854775808
  // is one above the largest signed 64-bit value, so both are read as absent. An empty latency
  // object also counts as absent.
  auto entries = json::parse(R"([{"tag":"  a  ","status":1.5,"latency_last_30m":{}},
      {"tag":"b","status":9223372036854775808,"supported_parameters":["x",1,"y"],"uptime_last_1d":3},
      {"tag":5},{"tag":"   "}])");
  auto parsed = parse_openrouter_endpoints(entries);
  // The entries whose tag is a number or only spaces are dropped, which leaves two of four. This
  // must be an ASSERT, since the indexing below would otherwise run past the end.
  ASSERT_EQ(parsed.size(), 2u);
  // The entry has no name, so the trimmed tag stands in for it: "  a  " becomes "a".
  EXPECT_EQ(parsed[0].name, "a");
  EXPECT_FALSE(parsed[0].status);
  EXPECT_FALSE(parsed[0].latency_last_30m);
  EXPECT_FALSE(parsed[1].status);
  // The number between the two strings is skipped without discarding the list or the entry.
  EXPECT_EQ(parsed[1].supported_parameters, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(parsed[1].uptime_last_1d, 3.0);
}

}  // namespace
}  // namespace dovize::ai
