// The chat-completions call, told on a test profile with the
// OpenAI-compatible values, against a loopback peer.
#include "ai/correction/provider_call.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/correction/support.hpp"
#include "ai/providers/providers.hpp"
#include "config/correction_settings.hpp"
#include "core/log.hpp"
#include "peers/model_peer.hpp"

namespace dovize::ai {
namespace {

using nlohmann::json;
using testing::ModelDialect;
using testing::ModelPeer;
using testing::ModelReply;
using namespace testing_support;

// Holds one peer and one profile for the tests. The profile is a member and not a constant, so a
// test can copy it and change single values.
class ChatTemplate : public ::testing::Test {
 protected:
  CorrectionRequest request(bool function_call = true) {
    // The base address ends in a slash on purpose: the profile's own rule must still give
    // /v1/chat/completions with single slashes.
    auto r = peer_request(CorrectorProvider::openai_compatible, peer.url("/v1/"), "m-1", function_call);
    // Set so that the expected body can show the value being passed on.
    r.settings.reasoning_effort = "low";
    return r;
  }
  ProviderResult call(const CorrectionRequest& r, const std::string& text = "said") {
    return run_task(rt, chat_completions_call(profile, r, r.system_prompt, text));
  }
  Runtime rt{2};
  ModelPeer peer{ModelDialect::chat_completions};
  ChatProviderProfile profile = openai_compatible_profile();
};

// The body is compared byte for byte, so a change in a default, a description or the form of the
// content shows up here. This works because nlohmann::json keeps object keys sorted, which fixes
// the order of the members.
TEST_F(ChatTemplate, BodyWithAndWithoutTheTool) {
  log::ScopedCapture capture;
  log::set_level(log::Level::debug);
  auto r = call(request());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text, "Corrected by the peer.");
  EXPECT_EQ(r->usage, (config::TokenUsage{12, 5, 17, {}}));
  const auto got = peer.requests().at(0);
  EXPECT_EQ(got.target, "/v1/chat/completions");
  EXPECT_EQ(got.header("Authorization"), std::string("Bearer ") + kSecretKey);
  // Dumped as a JSON string so that quotes and line breaks in the prompt are escaped as they are
  // in the body.
  const std::string prompt = json(std::string(config::CORRECTOR_SYSTEM_PROMPT)).dump();
  const std::string tool =
      R"({"function":{"description":"Return the correction result for the transcription as structured data.","name":"return_correction",)"
      R"("parameters":{"properties":{"reason":{"description":"Optional explanation when status is filtered. Leave empty otherwise.","type":"string"},)"
      R"("status":{"description":"Use ok when the correction succeeds. Use filtered when safety policies prevent modification and the original text must be kept.","enum":["ok","filtered"],"type":"string"},)"
      R"("text":{"description":"The corrected transcription text, or the original text when status is filtered or no change is required.","type":"string"}},)"
      R"("required":["status","text"],"type":"object"}},"type":"function"})";
  // The temperature is 0.1 held as a float and widened to a double, which prints as
  // 0.10000000149011612. Changing its type would change this text.
  EXPECT_EQ(got.body,
            R"({"max_tokens":4096,"messages":[{"content":[{"text":)" + prompt +
                R"(,"type":"text"}],"role":"system"},{"content":[{"text":"said","type":"text"}],"role":"user"}],)"
                R"("model":"m-1","reasoning_effort":"low","temperature":0.10000000149011612,)"
                R"("tool_choice":{"function":{"name":"return_correction"},"type":"function"},"tools":[)" +
                tool + "]}");
  // Checked at debug level, where the payload is logged as well, so the key must be missing from
  // that too.
  EXPECT_EQ(capture.joined().find(kSecretKey), std::string::npos);
  EXPECT_TRUE(capture.contains("[AI] OpenAICompatible request to http://127.0.0.1:"));
  EXPECT_TRUE(capture.contains("/v1/chat/completions with model m-1, function_call=true"));
  EXPECT_TRUE(capture.contains("[AI] OpenAICompatible response received, status: 200 OK"));
  EXPECT_TRUE(capture.contains("[AI][openai_compatible] Request payload:"));

  // Without the tool the system prompt is a different one, and the user's content is a plain
  // string instead of a list of parts.
  auto plain = request(false);
  plain.settings.api_key = "";
  ASSERT_TRUE(call(plain));
  const auto second = peer.requests().at(1);
  const json body = second.json();
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_FALSE(body.contains("tool_choice"));
  EXPECT_EQ(body["messages"][1]["content"], "said");
  EXPECT_EQ(body["messages"][0]["content"], std::string(config::VOICE_INPUT_FORMATTER_PROMPT));
  // An empty key still sends the header ("Bearer " with the blank that
  // ends a field value dropped by the parser).
  EXPECT_EQ(second.header("Authorization"), "Bearer");
  // A key that is absent, unlike an empty one, sends no header at all. This profile accepts that
  // and the call still succeeds.
  auto keyless = request();
  keyless.settings.api_key.reset();
  ASSERT_TRUE(call(keyless));
  EXPECT_FALSE(peer.requests().at(2).header("Authorization"));
}

// An answer with status 200 can still be a failure. An error member counts by being there, even as
// null, and its value is printed as JSON, which is why the x keeps its quotes. A filter verdict
// wins over content that is present, and content of blanks counts as no text.
TEST_F(ChatTemplate, AnswerFailures) {
  struct Case {
    unsigned status;
    std::string body;
    std::string error;
  };
  // In the filtered tool answer the reason has the same wording as the status signal, so it
  // appears once by itself and once behind tool_reason=.
  const Case cases[] = {
      {200, R"({"error":null})", "OpenAI Compatible API returned error: null"},
      {200, R"({"error":"x"})", R"(OpenAI Compatible API returned error: "x")"},
      {200, R"({"choices":[{"message":{"content":" "}}],"usage":{"prompt_tokens":3}})",
       "OpenAI Compatible API did not return valid text"},
      {200, R"({"choices":[{"finish_reason":"content_filter","message":{"content":"x"}}]})",
       "OpenAI Compatible content filtered (finish_reason=content_filter)"},
      {200, R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"return_correction",
           "arguments":{"status":"filtered","reason":"status=filtered"}}}]}}]})",
       "OpenAI Compatible content filtered (status=filtered; tool_reason=status=filtered)"},
      {401, "", "Authentication failed; check your API key"},
      {500, R"({"error":{"message":"Upstream down"}})", "Upstream down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ModelReply reply;
    reply.status = c.status;
    reply.body = c.body;
    peer.script({reply});
    auto r = call(request());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  log::ScopedCapture capture;
  ModelReply not_json;
  not_json.body = "{";
  peer.script({not_json});
  auto p = call(request());
  ASSERT_FALSE(p);
  // Only the beginning is compared, as the JSON library's own message follows it.
  EXPECT_TRUE(p.error().starts_with("Failed to parse OpenAI Compatible response JSON: ")) << p.error();
  // The line about the received response is not written for a body that cannot be parsed.
  EXPECT_FALSE(capture.contains("response received"));
}

// A peer that answers 200 with "Content-Length: 500", sends 11 bytes of the
// body and hangs: the limit covers head and body alike, so the call ends at
// it with the time-out text, as a peer that never answers does.
TEST_F(ChatTemplate, TimeLimitCoversTheWholeExchange) {
  auto r = request();
  r.timeout_secs = 1;
  ModelReply hanging;
  hanging.body = ModelPeer::chat_answer("slow body");
  // Brings the body to the announced 500 bytes. The blanks after the JSON are allowed, so the hang
  // is what makes this call fail, not the content.
  hanging.body.resize(500, ' ');
  hanging.hang_after_body_bytes = 11;
  ModelReply stalled;
  stalled.body = ModelPeer::chat_answer("slow body");
  stalled.stall_after_head = std::chrono::milliseconds(30000);
  ModelReply held;
  held.delay_before_head = std::chrono::milliseconds(30000);
  // The three replies stop at different points: within the body, between head and body, and before
  // the head. The same error text must come out of each.
  for (const ModelReply& reply : {hanging, stalled, held}) {
    peer.script({reply});
    const auto start = std::chrono::steady_clock::now();
    auto late = call(r);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "OpenAI Compatible API timeout after 1s");
    // The lower bound shows that the limit was really waited for. The upper one is loose for slow
    // machines but still below the 30 s stalls, so a call that sat them out would fail.
    EXPECT_GE(took, std::chrono::milliseconds(1000));
    EXPECT_LT(took, std::chrono::milliseconds(20000));
  }

  // A body that arrives whole within the limit is read as usual.
  ModelReply quick;
  quick.body = ModelPeer::chat_answer("quick body");
  // A short stall under the limit shows that a pause after the head is not itself an error.
  quick.stall_after_head = std::chrono::milliseconds(100);
  peer.script({quick});
  auto ok = call(r);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->text, "quick body");
}

TEST_F(ChatTemplate, ProfileRequirementsAndExtras) {
  ChatProviderProfile strict = profile;
  // With this text set the profile demands a key: the call fails with it before anything is sent,
  // which the empty request list confirms.
  strict.missing_key_text = "Missing Test API Key";
  // Joins without looking at slashes, so the base /v1/ gives /v1//chat/completions. The double
  // slash in the target shows that the rule's result is used unchanged.
  strict.url_rule = [](std::string_view base, const CorrectionRequest&) {
    return std::string(base) + "/chat/completions";
  };
  // The key goes into this header in place of Authorization, and the empty prefix leaves it bare,
  // without "Bearer ".
  strict.key_header = "x-test-key";
  strict.key_prefix = "";
  // Gets the JSON body before it is sent and may add members to it; the request the peer receives
  // must contain them.
  strict.extras = [](json& body, const CorrectionRequest&) { body["thinking"] = {{"type", "disabled"}}; };
  auto r = request();
  r.settings.api_key.reset();
  auto missing = run_task(rt, chat_completions_call(strict, r, r.system_prompt, "t"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Missing Test API Key");
  EXPECT_TRUE(peer.requests().empty());
  auto keyed = request();
  ASSERT_TRUE(run_task(rt, chat_completions_call(strict, keyed, keyed.system_prompt, "t")));
  const auto got = peer.requests().at(0);
  EXPECT_EQ(got.target, "/v1//chat/completions");
  EXPECT_EQ(got.header("x-test-key"), kSecretKey);
  EXPECT_FALSE(got.header("Authorization"));
  EXPECT_EQ(got.json()["thinking"], json::parse(R"({"type":"disabled"})"));
}

}  // namespace
}  // namespace dovize::ai
