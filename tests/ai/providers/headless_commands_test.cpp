// The correction commands of the settings page through `dovize-headless
// --ipc-stdio`: the correction test's summary and failure texts, the
// OpenRouter endpoint list and the correction switch, each against the
// settings a run starts with.
#include <gtest/gtest.h>

#include <regex>

#include "memory/headless_support.hpp"
#include "peers/model_peer.hpp"

namespace dovize::ai {
namespace {

using memory::testing::Headless;
using memory::testing::write_file_text;
using nlohmann::json;
using testing::ModelDialect;
using testing::ModelPeer;
using testing::ModelReply;

// An unusual value, so that finding it in the logs can only mean a leak.
constexpr const char* kKey = "sk-headless-distinctive-4711";

// Passing nullopt leaves the member out of the section, while a blank string writes it as blank.
// The failure rows need both forms, because a missing key and a blank model are separate cases.
json openai_settings(const std::string& endpoint, std::optional<std::string> model = "gpt-5.4-mini",
                     std::optional<std::string> key = std::string(kKey)) {
  json section = {{"endpoint", endpoint}};
  if (model) section["model"] = *model;
  if (key) section["api_key"] = *key;
  return {{"ai",
           {{"correction", {{"enabled", true}, {"provider", "openai"}, {"use_function_call", true}}},
            {"providers", {{"openai", section}}}}}};
}

// Gathers all calls first and sends them through one headless run, then matches answers to calls
// by position: the summary is answer 1, the provider failures are 2 to 7 and the settings failures
// 8 to 13. Adding a row moves the numbers after it, which the running id takes care of as long as
// both lists are walked in the order they were queued.
TEST(HeadlessCorrectionCommands, TheTestSummaryAndEveryFailureText) {
  ModelPeer ok;
  struct Failure {
    unsigned status;
    std::string body;
    std::string text;
  };
  // The 403 message also mentions a timeout, yet the permission text must win. The 400 text passes
  // its details on unchanged, address included. In the general failure the address is replaced by
  // "***" up to the next blank, query and all, so "today" survives.
  const Failure failures[] = {
      {401, R"({"message":"Unauthorized"})", "API key is invalid or does not have access"},
      {403, R"({"message":"code 403 and a timeout"})", "API key permission denied"},
      {404, R"({"message":"HTTP 404"})", "API endpoint does not exist or model ID is incorrect"},
      {504, R"({"message":"upstream timeout"})", "Request timed out. Check your network or increase the timeout"},
      {400, R"({"message":"unexpected content type at https://inner.host/x"})",
       "Content safety check was triggered for the test text, but the API connection is working.\nDetails: "
       "unexpected content type at https://inner.host/x"},
      {500, R"({"message":"bad gateway at https://inner.host/x?k=1 today"})", "Test failed: bad gateway at *** today"},
  };
  // Each failure has a peer of its own with a default reply, so the outcome does not depend on the
  // order in which calls reach the peers. The vector keeps them all alive until the run is over.
  std::vector<std::unique_ptr<ModelPeer>> peers;
  std::vector<std::pair<std::string, json>> calls;
  calls.push_back({"test_ai_correction", {{"config", openai_settings(ok.url("/v1"))}, {"testText", "  hello  "}}});
  for (const auto& f : failures) {
    peers.push_back(std::make_unique<ModelPeer>());
    peers.back()->set_default(ModelReply{f.status, {}, f.body});
    calls.push_back({"test_ai_correction", {{"config", openai_settings(peers.back()->url("/v1"))}, {"testText", "t"}}});
  }
  const json custom_without_model = {
      {"ai",
       {{"correction", {{"provider", "custom_api"}}}, {"providers", {{"custom_api", {{"endpoint", ok.url()}}}}}}}};
  // None of these may send a request. The ones that carry an endpoint point at the ok peer, so a
  // request that got out would raise its count above one. The blank model "  " counts as not set.
  const std::pair<json, std::string> settings_failures[] = {
      {json::object(), "No AI provider selected for testing"},
      {json::parse(R"({"ai":{"correction":{"provider":"foo"}}})"),
       "Unsupported provider: Unknown corrector provider: foo"},
      {json::parse(R"({"ai":{"correction":{"provider":"local_codex"}}})"),
       "Local Codex only supports the advanced ZI Vavev model, not expression optimization"},
      {custom_without_model, "自定义 API model is not set"},
      {openai_settings(ok.url("/v1"), "m", std::nullopt), "OpenAI API key is missing or empty"},
      {openai_settings(ok.url("/v1"), "  ", std::string(kKey)), "OpenAI model is not set"},
  };
  for (const auto& [settings, text] : settings_failures)
    calls.push_back({"test_ai_correction", {{"config", settings}}});

  Headless h;
  const auto run = h.run(calls);
  // The pattern must match the whole summary. The blanks around "  hello  " are kept as typed, and
  // only the elapsed time is left open.
  const std::string summary = run.answer(1)["ok"].get<std::string>();
  // clang-format off
  const std::regex form(
      "✅ 测试成功！\n\n提供商：openai\n模型：gpt-5\\.4-mini\n\n原始文本：  hello  \n\n纠正结果：Corrected by the peer\\.\n\n"
      "⏱️ 耗时：[0-9]+\\.[0-9]{2}秒 \\([0-9]+ms\\)\n\n📊 Token 使用：共 17 tokens \\| 输入 12 tokens \\| 输出 5 tokens");
  // clang-format on
  EXPECT_TRUE(std::regex_match(summary, form)) << summary;
  ASSERT_EQ(ok.requests().size(), 1u);
  EXPECT_EQ(ok.requests()[0].target, "/v1/responses");
  EXPECT_EQ(ok.requests()[0].header("Authorization"), std::string("Bearer ") + kKey);
  // Starts at the summary's id; the increment inside answer() moves on before each read, so the
  // first failure reads answer 2.
  int id = 1;
  for (const auto& f : failures) {
    SCOPED_TRACE(f.body);
    EXPECT_EQ(run.answer(++id)["err"], f.text) << run.answer(id).dump();
  }
  for (const auto& [settings, text] : settings_failures) EXPECT_EQ(run.answer(++id)["err"], text) << settings.dump();
  // Only the openai calls reached a peer; the settings failures sent nothing.
  EXPECT_EQ(ok.requests().size(), 1u);
  // Proves that the log text was collected at all; without it the two searches for the key would
  // pass on an empty string.
  EXPECT_NE(run.logs.find("[AI]"), std::string::npos) << "the run logs at debug level";
  EXPECT_EQ(run.logs.find(kKey), std::string::npos);
  // The key's prefix alone is searched as well, so a shortened or partly masked key is also
  // caught.
  EXPECT_EQ(run.logs.find("sk-headless"), std::string::npos);
}

// The endpoint list and the correction switch read the settings the run
// started with: one run per settings file.
TEST(HeadlessCorrectionCommands, EndpointListAndTheCorrectionSwitch) {
  // Shared by all cases, so its request count keeps growing; the loop therefore compares against
  // the count taken before each run.
  ModelPeer listing(ModelDialect::openrouter_endpoints);
  // A complete, valid list whose connection closes midway, so the failure can only come from
  // reading.
  ModelReply cut{200, {}, ModelPeer::endpoints_answer()};
  cut.close_mid_body = true;
  struct Case {
    json file;                        // the settings file; an "openrouter" section is added when it has "ai"
    std::optional<ModelReply> reply;  // the peer's answer to the list
    bool closed_port;
    bool correction_on;
    std::string list_error;  // empty: the peer's list; "-": not asked; else the answer's start
  };
  const json legacy_on = {{"enable_ai_correction", true}}, legacy_off = {{"enable_ai_correction", false}};
  // Each row pairs one settings file with one answer to the list, so the switch and the list are
  // tested in the same run. In the first two rows the section and the old flag contradict each
  // other in both directions, which shows that the section decides and not merely whichever value
  // is true.
  const Case cases[] = {
      // The correction section's switch wins over the legacy flag.
      {{{"ai", {{"correction", {{"enabled", false}}}}}, {"enable_ai_correction", true}},
       std::nullopt,
       false,
       false,
       ""},
      {{{"ai", {{"correction", {{"enabled", true}}}}}, {"enable_ai_correction", false}},
       ModelReply{429, {}, ""},
       false,
       true,
       "Too many requests; try again later"},
      // A settings file of the current form without a correction section: on.
      {{{"ai", json::object()}},
       ModelReply{200, {}, "<html>"},
       false,
       true,
       "OpenRouter provider list response has an invalid format"},
      {{{"ai", json::object()}},
       ModelReply{200, {}, R"({"data":{"endpoints":{}}})"},
       false,
       true,
       "OpenRouter provider list response is missing endpoints"},
      {{{"ai", json::object()}}, cut, false, true, "Failed to read OpenRouter provider list: "},
      {{{"ai", json::object()}},
       std::nullopt,
       true,
       true,
       "Failed to fetch OpenRouter provider list: Unable to connect to the server; check your network"},
      // Only the legacy flag: as it says; neither: on.
      {legacy_off, std::nullopt, false, false, "-"},
      {legacy_on, std::nullopt, false, true, "-"},
      {json::object(), std::nullopt, false, true, "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.dump() + " " + c.list_error);
    // The configured endpoint ends in "/chat/completions/", but the list lives beside it. The
    // command has to cut that suffix and the slash before it adds "/models/...", as the target
    // checked below shows.
    const std::string endpoint = c.closed_port ? "http://127.0.0.1:1/api/v1" : listing.url("/api/v1/chat/completions/");
    json settings = c.file;
    // Adding the section to every file would create an "ai" member and turn the rows with only the
    // old flag, or with nothing, into files of the current form.
    if (settings.contains("ai"))
      settings["ai"]["providers"] = {{"openrouter", {{"endpoint", endpoint}, {"api_key", kKey}}}};
    Headless h;
    // Has to be written before run(), since the process reads its settings at the start.
    write_file_text(h.data() / "config.json", settings.dump());
    if (c.reply) listing.script({*c.reply});
    const auto before = listing.requests().size();
    std::vector<std::pair<std::string, json>> calls = {{"check_ai_correction_status", json::object()}};
    // The slashes and the blank around the model are trimmed, so "/openai/gpt-4o/ " is requested
    // as openai/gpt-4o.
    if (c.list_error != "-") calls.push_back({"list_openrouter_model_endpoints", {{"model", "/openai/gpt-4o/ "}}});
    const bool first = c.list_error.empty();
    // Only the successful row also sends bad model names. " // " trims down to nothing and counts
    // as no model; the inner blank, the accented letter and the "@" are refused as unsupported
    // characters.
    if (first)
      for (const char* bad : {" // ", "a b", "é", "a@b"})
        calls.push_back({"list_openrouter_model_endpoints", {{"model", bad}}});
    const auto run = h.run(calls);
    EXPECT_EQ(run.answer(1)["ok"], c.correction_on) << run.answer(1).dump();
    if (first) {
      // Compared as text, so the order of the fields counts too. Figures that are not known appear
      // as null and are not left out.
      EXPECT_EQ(run.answer(2)["ok"].dump(),
                R"([{"name":"OpenAI | openai/gpt-4o","provider_name":"OpenAI","tag":"openai","status":0,)"
                R"("supported_parameters":["tools","temperature"],"uptime_last_30m":99.5,"uptime_last_5m":null,)"
                R"("uptime_last_1d":null,"latency_last_30m":{"p50":120.0,"p75":null,"p90":300.5,"p99":null},)"
                R"("throughput_last_30m":null},{"name":"deepinfra/fp8","provider_name":"deepinfra/fp8",)"
                R"("tag":"deepinfra/fp8","status":null,"supported_parameters":[],"uptime_last_30m":null,)"
                R"("uptime_last_5m":null,"uptime_last_1d":null,"latency_last_30m":null,"throughput_last_30m":null}])")
          << run.answer(2).dump();
      // One request for five list calls: the four bad names were refused before anything was sent.
      ASSERT_EQ(listing.requests().size(), before + 1);
      const auto got = listing.requests().back();
      EXPECT_EQ(got.method, "GET");
      EXPECT_EQ(got.target, "/api/v1/models/openai/gpt-4o/endpoints");
      EXPECT_EQ(got.header("Authorization"), std::string("Bearer ") + kKey);
      EXPECT_EQ(run.answer(3)["err"], "Enter an OpenRouter model ID first");
      for (int i : {4, 5, 6}) EXPECT_EQ(run.answer(i)["err"], "OpenRouter model ID contains unsupported characters");
    } else if (c.list_error != "-") {
      const auto err = run.answer(2)["err"];
      ASSERT_TRUE(err.is_string()) << run.answer(2).dump();
      // Only the start is compared, because some texts end in transport details that can vary.
      EXPECT_TRUE(err.get<std::string>().starts_with(c.list_error)) << err;
    }
    EXPECT_EQ(run.logs.find(kKey), std::string::npos);
  }
}

}  // namespace
}  // namespace dovize::ai
