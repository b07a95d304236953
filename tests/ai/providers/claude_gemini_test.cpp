// Claude and Gemini through the dispatcher against loopback peers speaking
// their interfaces: addresses, headers, bodies, model-family rules, the
// answers and failures of both, and the Gemini key kept out of every log
// line and error text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/correction/flow.hpp"
#include "ai/correction/support.hpp"
#include "ai/providers/providers.hpp"
#include "config/correction_settings.hpp"
#include "core/log.hpp"
#include "peers/loopback_server.hpp"
#include "peers/model_peer.hpp"

namespace dovize::ai {
namespace {

using nlohmann::json;
using testing::ModelDialect;
using testing::ModelPeer;
using testing::ModelReply;
using namespace testing_support;
using P = CorrectorProvider;

// Spliced into the expected bodies of both vendors, as Claude's input_schema and as Gemini's
// parameters. Those bodies are compared as whole strings, so one changed word in a description
// fails both request tests. The keys stand in alphabetical order because nlohmann's default object
// type sorts them when it serializes.
const std::string kSchema =
    R"({"properties":{"reason":{"description":"Optional explanation when status is filtered. Leave empty otherwise.","type":"string"},)"
    R"("status":{"description":"Use ok when the correction succeeds. Use filtered when safety policies prevent modification and the original text must be kept.","enum":["ok","filtered"],"type":"string"},)"
    R"("text":{"description":"The corrected transcription text, or the original text when status is filtered or no change is required.","type":"string"}},)"
    R"("required":["status","text"],"type":"object"})";
// A bare member without braces, so it can be spliced in as the first member of either tool object.
// It comes first because "description" sorts ahead of "input_schema", "name" and "parameters".
const std::string kDescription =
    R"("description":"Return the correction result for the transcription as structured data.")";

class VendorClients : public ::testing::Test {
 protected:
  // Runs ahead of every test here, so none depends on the log level another one left. Debug level
  // also matters to the key checks: they search the payload and body lines too, which is where a
  // leak would be easiest to miss.
  void SetUp() override {
    reset_correction_providers();
    log::set_level(log::Level::debug);
  }
  // Blocks until the call is over, so a test can read what the peer recorded straight afterwards.
  // The default text "said" is the user message that the expected bodies contain.
  ProviderResult call(const CorrectionRequest& r, const std::string& text = "said") {
    return run_task(rt, call_correction_provider(r, text));
  }
  Runtime rt{2};
};

TEST_F(VendorClients, ClaudeRequest) {
  ModelPeer peer{ModelDialect::claude};
  log::ScopedCapture capture;
  auto on = call(peer_request(P::claude, peer.url("/v1"), "claude-sonnet-4-6", true));
  // The streamed error text is evaluated only when the assertion fails, so error() is not touched
  // on a result that holds a value.
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ(on->text, "Corrected by the peer.");
  // The order is input, output, total: 12 + 5 = 17.
  EXPECT_EQ(on->usage, (config::TokenUsage{12, 5, 17, {}}));
  // The same base with a trailing slash. The base is joined as it stands and not trimmed, so
  // "/v1/" plus "/messages" arrives as "/v1//messages" below.
  auto off = call(peer_request(P::claude, peer.url("/v1/"), "claude-sonnet-4-6", false));
  ASSERT_TRUE(off) << off.error();
  const auto got = peer.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].target, "/v1/messages");
  EXPECT_EQ(got[1].target, "/v1//messages");
  // The three headers in this order, ahead of the client's own.
  std::vector<std::string> names;
  // Collects matching names in the order they arrived and keeps repeats, so a swapped header or
  // one sent twice both fail the comparison.
  for (const auto& [k, v] : got[0].headers)
    if (k == "x-api-key" || k == "anthropic-version" || k == "content-type") names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"x-api-key", "anthropic-version", "content-type"}));
  EXPECT_EQ(got[0].header("x-api-key"), kSecretKey);
  EXPECT_EQ(got[0].header("anthropic-version"), "2023-06-01");
  EXPECT_FALSE(got[0].header("Authorization"));
  // The prompts pass through json so that quotes and line breaks are escaped just as they are in
  // the body. Function calling decides which prompt is sent: the corrector prompt when on, the
  // formatter prompt when off.
  const std::string prompt_on = json(std::string(config::CORRECTOR_SYSTEM_PROMPT)).dump();
  const std::string prompt_off = json(std::string(config::VOICE_INPUT_FORMATTER_PROMPT)).dump();
  // The whole body is compared as text, so an extra member fails as surely as a missing one. The
  // temperature is a float; 0.1 widened to double prints as 0.10000000149011612. tool_choice names
  // the one tool, which obliges the model to answer through it.
  EXPECT_EQ(
      got[0].body,
      R"({"max_tokens":4096,"messages":[{"content":"said","role":"user"}],"model":"claude-sonnet-4-6","system":)" +
          prompt_on +
          R"(,"temperature":0.10000000149011612,"tool_choice":{"name":"return_correction","type":"tool"},)" +
          R"("tools":[{)" + kDescription + R"(,"input_schema":)" + kSchema + R"(,"name":"return_correction"}]})");
  // With function calling off, tool_choice and tools are left out altogether and not sent as null.
  EXPECT_EQ(
      got[1].body,
      R"({"max_tokens":4096,"messages":[{"content":"said","role":"user"}],"model":"claude-sonnet-4-6","system":)" +
          prompt_off + R"(,"temperature":0.10000000149011612})");
  EXPECT_TRUE(capture.contains("[AI] Claude request to " + peer.url("/v1/messages") +
                               " with model claude-sonnet-4-6, tool_use=true"));
  EXPECT_TRUE(capture.contains("[AI] Claude request payload: "));
  EXPECT_TRUE(capture.contains("[AI][claude] Request payload:"));
  EXPECT_TRUE(capture.contains("[AI] Claude response received, status: 200 OK"));
  EXPECT_TRUE(capture.contains("[AI] Claude response body: "));
  // Searches all captured lines at once, the payload and response lines included.
  EXPECT_EQ(capture.joined().find(kSecretKey), std::string::npos);

  // No key: nothing sent, nothing written; an empty key goes out empty.
  log::ScopedCapture quiet;
  auto keyless = peer_request(P::claude, peer.url("/v1"), "m", true);
  // An absent key and an empty one take different paths. The absent one is refused before a
  // request is made; the empty string further down is sent like any other key.
  keyless.settings.api_key.reset();
  auto no_key = call(keyless);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error(), "Missing Claude API Key");
  // Still the two requests from the start of the test.
  EXPECT_EQ(peer.requests().size(), 2u);
  EXPECT_TRUE(quiet.lines().empty());
  keyless.settings.api_key = "";
  auto empty = call(keyless);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "x-api-key header is required");
  // header() returns an optional, so equality with "" means that the header was present with an
  // empty value, which a missing header would not satisfy.
  EXPECT_EQ(peer.requests().back().header("x-api-key"), "");

  // A NaN temperature is null.
  auto nan = peer_request(P::claude, "http://unused", "m", false);
  // The body is built directly, so the host is never contacted. nlohmann prints a stored NaN as
  // null anyway, but is_null() looks at the type of the value, so the builder has to store a real
  // null for this to pass.
  nan.temperature = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(claude_correction_body(nan, "p", "t")["temperature"].is_null());
}

TEST_F(VendorClients, ClaudeRedirectKeepsTheKeyHome) {
  ModelPeer peer{ModelDialect::claude};
  // A second peer on its own port, which makes the redirect target a different origin. Its dialect
  // is not Claude's, so the test gives it a Claude-shaped default answer for the client to parse.
  ModelPeer elsewhere{ModelDialect::chat_completions};
  ModelReply answer;
  answer.body = ModelPeer::claude_answer("moved");
  elsewhere.set_default(answer);
  ModelReply away;
  // 307 obliges the client to repeat the same method and body at the new address, so the POST
  // arrives there complete.
  away.status = 307;
  away.headers = {{"Location", elsewhere.url("/v1/messages")}};
  peer.script({away});
  auto r = call(peer_request(P::claude, peer.url("/v1"), "m", true));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text, "moved");
  ASSERT_EQ(elsewhere.requests().size(), 1u);
  // Only the credential is dropped on the way to the other origin. The version header still
  // travels, which shows that the headers are not simply cleared.
  EXPECT_FALSE(elsewhere.requests()[0].header("x-api-key"));
  EXPECT_EQ(elsewhere.requests()[0].header("anthropic-version"), "2023-06-01");
}

// One scripted answer and the outcome it must lead to. An empty error means that the call has to
// succeed.
struct FailureCase {
  unsigned status;
  std::string body;
  std::string error;
  bool function_call = true;
};

// Scripts one reply, makes one call and goes on to the next case, so replies and calls stay in
// step on the shared peer. It is a free function and not a member of the fixture, hence the
// runtime passed in. A fatal assertion leaves only this helper: the remaining cases are skipped,
// but the calling test carries on after it.
void run_failures(VendorClients& t, ModelPeer& peer, P provider, const std::string& base,
                  const std::vector<FailureCase>& cases, Runtime& rt) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ModelReply reply;
    reply.status = c.status;
    reply.body = c.body;
    peer.script({reply});
    auto r = run_task(rt, call_correction_provider(peer_request(provider, base, "m", c.function_call), "said"));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  (void)t;
}

TEST_F(VendorClients, ClaudeAnswers) {
  ModelPeer peer{ModelDialect::claude};
  // The rows fix several distinctions. An "error" member counts as a failure even when it is null.
  // A filtered answer joins its signals with "; ", so stop_reason max_tokens and the reason
  // "policy" give "output_truncated; policy". A missing reason reads as an unknown signal, while
  // an empty one is kept and leaves empty brackets. A 401 without a body gets a general text, but
  // a 500 with a message passes that message on.
  const std::vector<FailureCase> cases = {
      {200, R"({"error":null,"content":[{"type":"text","text":"x"}]})", "Claude API returned error: null"},
      {200,
       R"({"content":[{"type":"tool_use","name":"return_correction","input":{"status":"filtered","reason":"policy"}}],"stop_reason":"max_tokens"})",
       "Claude content filtered (output_truncated; policy)"},
      {200, R"({"content":[{"type":"tool_use","name":"return_correction","input":{"status":"filtered"}}]})",
       "Claude content filtered (unknown safety signal)"},
      {200, R"({"content":[{"type":"tool_use","name":"return_correction","input":{"status":"filtered","reason":""}}]})",
       "Claude content filtered ()"},
      {200, R"({"content":[{"type":"tool_use","name":"return_correction","input":{"status":"filtered","text":"x"}}]})",
       "", false},
      {200, R"({"content":[]})", "Claude API did not return valid text"},
      {401, "", "Authentication failed; check your API key"},
      {500, R"({"type":"error","error":{"type":"api_error","message":"Overloaded"}})", "Overloaded"},
  };
  // With function calling off the tool block is never read: no text.
  std::vector<FailureCase> all = cases;
  // Index 4 is the row with function_call set to false. A row inserted ahead of it shifts the
  // index, and the wrong case would be changed.
  all[4].error = "Claude API did not return valid text";
  run_failures(*this, peer, P::claude, peer.url("/v1"), all, rt);

  // Holds both a tool block and a text block. The tool's text wins, and its surrounding blanks
  // survive.
  ModelReply spaced;
  spaced.body =
      R"({"content":[{"type":"tool_use","name":"return_correction","input":{"status":"ok","text":"  kept  "}},)"
      R"({"type":"text","text":"other"}],"usage":{"input_tokens":1.5,"output_tokens":5}})";
  peer.script({spaced});
  auto r = call(peer_request(P::claude, peer.url("/v1"), "m", true));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text, "  kept  ");
  // A token count that is not a whole number is taken as 0, so 1.5 in and 5 out give a total of 5.
  EXPECT_EQ(r->usage, (config::TokenUsage{0, 5, 5, {}}));

  // A text block of blanks differs from an empty content list. The list fails with "did not return
  // valid text", while this one succeeds with the blanks trimmed away. Without a usage member the
  // result's usage stays unset and is not filled with zeros.
  ModelReply blank;
  blank.body = R"({"content":[{"type":"text","text":"   "}]})";
  peer.script({blank});
  auto b = call(peer_request(P::claude, peer.url("/v1"), "m", false));
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->text, "");
  EXPECT_FALSE(b->usage);

  log::ScopedCapture capture;
  ModelReply not_json;
  not_json.body = "OK";
  peer.script({not_json});
  auto p = call(peer_request(P::claude, peer.url("/v1"), "m", true));
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().starts_with("Failed to parse Claude response JSON: ")) << p.error();
  EXPECT_TRUE(p.error().find("line 1") != std::string::npos) << p.error();
  EXPECT_FALSE(capture.contains("Claude response received"));

  ModelReply cut;
  cut.body = ModelPeer::claude_answer("cut off");
  // The connection drops partway through the body, which must be reported as a read failure and
  // not as a parse failure of the half that arrived.
  cut.close_mid_body = true;
  peer.script({cut});
  auto c = call(peer_request(P::claude, peer.url("/v1"), "m", true));
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().starts_with("Failed to read Claude response: ")) << c.error();
}

TEST_F(VendorClients, GeminiRequestAndModelRules) {
  ModelPeer peer{ModelDialect::gemini};
  log::ScopedCapture capture;
  auto on = call(peer_request(P::gemini, peer.url("/v1beta"), "gemini-2.0-flash", true));
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ(on->text, "Corrected by the peer.");
  EXPECT_EQ(on->usage, (config::TokenUsage{12, 5, 17, {}}));
  auto off = call(peer_request(P::gemini, peer.url("/v1beta"), "gemini-2.0-flash", false));
  ASSERT_TRUE(off) << off.error();
  const auto got = peer.requests();
  ASSERT_EQ(got.size(), 2u);
  // Gemini takes the key in the query string, so any log line or error that quotes the full
  // address would leak it. That is why the key searches in the Gemini tests matter more than for a
  // key sent in a header.
  EXPECT_EQ(got[0].target, std::string("/v1beta/models/gemini-2.0-flash:generateContent?key=") + kSecretKey);
  EXPECT_FALSE(got[0].header("Authorization"));
  EXPECT_FALSE(got[0].header("x-goog-api-key"));
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  const std::string prompt_on = json(std::string(config::CORRECTOR_SYSTEM_PROMPT)).dump();
  // The model appears in the address and not in the body. Mode ANY together with the single
  // allowed name obliges the model to call return_correction.
  EXPECT_EQ(got[0].body,
            R"({"contents":[{"parts":[{"text":"said"}],"role":"user"}],"generationConfig":{"maxOutputTokens":4096,)"
            R"("temperature":0.10000000149011612,"thinkingConfig":{"includeThoughts":false,"thinkingBudget":0}},)"
            R"("systemInstruction":{"parts":[{"text":)" +
                prompt_on +
                R"(}]},)"
                R"("toolConfig":{"functionCallingConfig":{"allowedFunctionNames":["return_correction"],"mode":"ANY"}},)"
                R"("tools":[{"functionDeclarations":[{)" +
                kDescription + R"(,"name":"return_correction","parameters":)" + kSchema + "}]}]}");
  EXPECT_FALSE(json::parse(got[1].body).contains("tools"));
  EXPECT_FALSE(json::parse(got[1].body).contains("toolConfig"));
  // The logged address is the base alone, without the model path and the query that holds the key.
  EXPECT_TRUE(capture.contains("[AI] Gemini request to " + peer.url("/v1beta") +
                               " with model gemini-2.0-flash, function_call=true"));
  EXPECT_TRUE(capture.contains("[AI] Gemini response received, status: 200 OK"));
  EXPECT_TRUE(capture.contains("[AI][gemini] Request payload:"));
  EXPECT_EQ(capture.joined().find(kSecretKey), std::string::npos);

  // One model name with the generationConfig it must produce, compared as serialized text.
  struct Family {
    const char* model;
    std::uint32_t max_tokens;
    const char* config;
  };
  // The 3 Pro rows raise the token limit to at least 32768 (4096 becomes 32768, 40000 stays), set
  // the temperature to 1.0 and ask for level LOW; the capitalized name shows that case is ignored.
  // The 3.5 flash row raises 4096 to 8192 and keeps the temperature. For 2.5 Pro no thinking
  // budget is sent, while 2.5 flash gets a budget of 0.
  const Family families[] = {
      {"Gemini-3-Pro-Preview", 4096,
       R"({"maxOutputTokens":32768,"temperature":1.0,"thinkingConfig":{"includeThoughts":false,"thinkingLevel":"LOW"}})"},
      {"gemini-3-pro-latest", 40000,
       R"({"maxOutputTokens":40000,"temperature":1.0,"thinkingConfig":{"includeThoughts":false,"thinkingLevel":"LOW"}})"},
      {"gemini-3.5-flash", 4096,
       R"({"maxOutputTokens":8192,"temperature":0.10000000149011612,"thinkingConfig":{"includeThoughts":false,"thinkingLevel":"MINIMAL"}})"},
      {"gemini-2.5-pro", 4096,
       R"({"maxOutputTokens":4096,"temperature":0.10000000149011612,"thinkingConfig":{"includeThoughts":false}})"},
      {"gemini-2.5-flash", 4096,
       R"({"maxOutputTokens":4096,"temperature":0.10000000149011612,"thinkingConfig":{"includeThoughts":false,"thinkingBudget":0}})"},
  };
  for (const auto& f : families) {
    SCOPED_TRACE(f.model);
    // Only the body builder runs here, so this host is never looked up.
    auto r = peer_request(P::gemini, "http://unused", f.model, false);
    r.max_tokens = f.max_tokens;
    EXPECT_EQ(gemini_correction_body(r, "p", "t")["generationConfig"].dump(), f.config);
  }

  // No key: nothing sent; an empty key ends the address in "key=".
  auto keyless = peer_request(P::gemini, peer.url("/v1beta/"), "m", true);
  keyless.settings.api_key.reset();
  auto no_key = call(keyless);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error(), "Missing Gemini API Key");
  EXPECT_EQ(peer.requests().size(), 2u);
  keyless.settings.api_key = "";
  auto empty = call(keyless);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().starts_with("Method doesn't allow unregistered callers")) << empty.error();
  EXPECT_EQ(peer.requests().back().target, "/v1beta//models/m:generateContent?key=");
}

TEST_F(VendorClients, GeminiAnswers) {
  ModelPeer peer{ModelDialect::gemini};
  // A blockReason member blocks the answer even when it is null, just without a named signal.
  // Safety categories come out sorted: the answer lists B before A, the error says A before B. The
  // MAX_TOKENS row expects success, so a shortened answer with plain text is still used, even with
  // function calling on.
  const std::vector<FailureCase> cases = {
      {200, R"({"error":null,"candidates":[]})", "Gemini API returned error: null"},
      {200, R"({"promptFeedback":{"blockReason":"PROHIBITED_CONTENT"}})",
       "Gemini content filtered (blockReason=PROHIBITED_CONTENT)"},
      {200, R"({"promptFeedback":{"blockReason":null}})", "Gemini content filtered (unknown safety signal)"},
      {200, R"({"candidates":[{"finishReason":"SAFETY"}]})", "Gemini content filtered (finishReason=SAFETY)"},
      {200,
       R"({"candidates":[{"safetyRatings":[{"category":"B","probability":"HIGH","blocked":true},{"category":"A","probability":"HIGH","blocked":true}]}]})",
       "Gemini content filtered (safety=A; safety=B)"},
      {200,
       R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"return_correction","args":{"status":"filtered"}}}]}}]})",
       "Gemini content filtered (unknown safety signal)"},
      {200, R"({"candidates":[]})", "Gemini API did not return valid text"},
      {200, R"({"candidates":[{"finishReason":"MAX_TOKENS","content":{"parts":[{"text":"cut"}]}}]})", ""},
      {404, "", "Endpoint not found; check your configuration"},
  };
  run_failures(*this, peer, P::gemini, peer.url("/v1beta"), cases, rt);

  ModelReply spaced;
  // This answer has no total count, so the total is the sum 10 + 4 = 14.
  spaced.body =
      R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"return_correction","args":{"status":"ok","text":"  kept "}}}]}}],)"
      R"("usageMetadata":{"promptTokenCount":10,"candidatesTokenCount":4}})";
  peer.script({spaced});
  auto r = call(peer_request(P::gemini, peer.url("/v1beta"), "m", true));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text, "  kept ");
  EXPECT_EQ(r->usage, (config::TokenUsage{10, 4, 14, {}}));

  ModelReply cut;
  cut.body = ModelPeer::gemini_answer("cut off");
  cut.close_mid_body = true;
  peer.script({cut});
  auto c = call(peer_request(P::gemini, peer.url("/v1beta"), "m", true));
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().starts_with("Failed to read Gemini response: ")) << c.error();
  // A transport error is the likeliest place for the request address, and with it the key, to slip
  // into the text.
  EXPECT_EQ(c.error().find(kSecretKey), std::string::npos);
}

TEST_F(VendorClients, GeminiKeyNeverInTextsAfterARefusedPort) {
  unsigned short closed = 0;
  {
    // The peer lives just long enough to be given a port. Once the block ends nothing listens
    // there, so the connection attempts below are refused.
    ModelPeer gone;
    closed = gone.port();
  }
  log::ScopedCapture capture;
  auto r = peer_request(P::gemini, "http://127.0.0.1:" + std::to_string(closed) + "/v1beta", "m", true);
  // First through the whole correction flow, which must hand back the original text when the
  // provider fails; then directly through the dispatcher, to see the error text itself.
  auto out = run_task(rt, correct_text(r, "said"));
  EXPECT_FALSE(out.succeeded);
  EXPECT_EQ(out.text, "said");
  EXPECT_EQ(capture.joined().find(kSecretKey), std::string::npos) << capture.joined();
  auto direct = call(r);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().find(kSecretKey), std::string::npos) << direct.error();
  // The query has to be gone altogether; masking only the key's value would not pass.
  EXPECT_EQ(direct.error().find("?key"), std::string::npos) << direct.error();
}

// Both vendors fail with their time-out text when the head is held.
TEST_F(VendorClients, HeadHeldPastTheLimit) {
  // Both tuples must deduce to the same type for the loop to accept the list; the string literals
  // decay to const char*, so their different lengths do not matter.
  for (auto [provider, dialect, base, text] :
       {std::tuple{P::claude, ModelDialect::claude, "/v1", "Claude API timeout after 1s"},
        std::tuple{P::gemini, ModelDialect::gemini, "/v1beta", "Gemini API timeout after 1s"}}) {
    SCOPED_TRACE(text);
    ModelPeer peer{dialect};
    ModelReply held;
    // 2.5 seconds against a limit of 1 second leaves a wide margin, so a slow machine does not let
    // the head arrive in time.
    held.delay_before_head = std::chrono::milliseconds(2500);
    peer.script({held});
    auto r = peer_request(provider, peer.url(base), "m", true);
    r.timeout_secs = 1;
    auto out = call(r);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), text);
  }
}

}  // namespace
}  // namespace dovize::ai
