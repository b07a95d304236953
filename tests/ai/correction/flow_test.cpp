// The correction flow and the OpenAI call against a loopback model peer.
#include "ai/correction/flow.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "ai/common/provider_errors.hpp"
#include "config/correction_settings.hpp"
#include "core/log.hpp"
#include "ai/correction/support.hpp"
#include "peers/model_peer.hpp"

namespace dovize::ai {
namespace {

using nlohmann::json;
using testing::ModelDialect;
using testing::ModelPeer;
using testing::ModelReply;
using namespace testing_support;

// Counts lines, not occurrences: a line holding the needle twice adds one, because the comparison
// yields a bool. The tests compare the result with 1, so a message logged twice fails just like a
// missing one.
int count_lines(const log::ScopedCapture& capture, const std::string& needle) {
  int n = 0;
  for (const auto& l : capture.lines()) n += l.find(needle) != std::string::npos;
  return n;
}

// Binding to port 0 lets the system pick a free port. The number is read before the acceptor is
// destroyed on return, and from then on a connection to that port finds no listener.
unsigned short closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Builds a Responses answer holding a single function call. The arguments are dumped to a string
// inside the outer JSON, so a reader has to parse twice: first the answer, then the arguments.
std::string responses_with(const json& arguments, bool usage = true) {
  json answer = {
      {"output",
       json::array({{{"type", "function_call"}, {"name", "return_correction"}, {"arguments", arguments.dump()}}})}};
  if (usage) answer["usage"] = {{"input_tokens", 9}, {"output_tokens", 2}};
  return answer.dump();
}

// Shares one runtime and one peer within a test. GoogleTest constructs a new fixture for each
// test, so the request list starts empty and the indexes and counts in each body hold on their
// own.
class CorrectionFlow : public ::testing::Test {
 protected:
  // Provider overrides and the log level outlive a test. Restoring both here keeps a test
  // independent of the ones before it, for instance of InfoLevelKeepsTextsOut, which leaves the
  // level at info.
  void SetUp() override {
    reset_correction_providers();
    log::set_level(log::Level::debug);
  }
  // The sink set in one test captures a local counter by reference. Clearing it here ensures that
  // no later test calls into a variable that no longer exists.
  void TearDown() override {
    reset_correction_providers();
    set_auth_expired_sink({});
  }
  // The one-second limit is what lets the held replies, delayed by 2500 ms, run into a time-out
  // while the tests stay short.
  CorrectionRequest openai(unsigned timeout = 1) {
    auto r = peer_request(CorrectorProvider::openai, peer.url("/v1"));
    r.timeout_secs = timeout;
    return r;
  }
  Runtime rt{2};
  ModelPeer peer;
};

TEST_F(CorrectionFlow, EmptyTextSendsNothingAndSpacesAreSent) {
  log::ScopedCapture capture;
  // An empty text is a success that does no work: zero elapsed time, no log line and no request.
  auto empty = run_task(rt, run_correction(openai(), ""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->text, "");
  EXPECT_EQ(empty->elapsed_ms, 0u);
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_TRUE(peer.requests().empty());

  // Three spaces are not empty, so the flow sends them unchanged and logs text_chars=3. The test
  // command differs here, since it swaps blank text for a sample sentence.
  auto spaces = run_task(rt, run_correction(openai(), "   "));
  ASSERT_TRUE(spaces) << spaces.error();
  EXPECT_EQ(spaces->text, "Corrected by the peer.");
  EXPECT_EQ(spaces->usage, (config::TokenUsage{12, 5, 17, {}}));
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0].json()["input"][0]["content"][0]["text"], "   ");
  EXPECT_EQ(count_lines(capture,
                        "[AI] correct_start provider=openai, model=gpt-5.4-mini, temp=0.1, max_tokens=4096, "
                        "text_chars=3, proxy_mode=auto, http_route=auto_system"),
            1);
}

TEST_F(CorrectionFlow, OneHeldHeadIsRetriedOnce) {
  ModelReply held;
  // 2500 ms is well beyond the one-second limit of openai(), so the first attempt gives up before
  // the head arrives.
  held.delay_before_head = std::chrono::milliseconds(2500);
  held.body = ModelPeer::responses_answer("late");
  // Only the first request is held. The retry meets the peer's default answer, so the text below
  // shows which attempt was used: "late" would mean the held one.
  peer.script({held});
  log::ScopedCapture capture;
  auto r = run_task(rt, run_correction(openai(), "hello"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text, "Corrected by the peer.");
  EXPECT_EQ(count_lines(capture,
                        "[AI] transport_retry provider=openai proxy_mode=auto http_route=auto_system "
                        "refreshed_client="),
            1);
  // The cause of the first failure has to appear in the log even though the call as a whole
  // succeeds.
  EXPECT_EQ(count_lines(capture, "error=OpenAI API timeout after 1s"), 1);
  EXPECT_EQ(count_lines(capture,
                        "[AI] transport_recovered provider=openai proxy_mode=auto http_route=auto_system "
                        "elapsed_ms="),
            1);
  EXPECT_EQ(peer.requests().size(), 2u);
}

TEST_F(CorrectionFlow, TwoHeldHeadsGiveTheTimeOutWithoutAThirdRequest) {
  ModelReply held;
  held.delay_before_head = std::chrono::milliseconds(2500);
  // Both attempts are held. A third request would get the default answer and turn the result into
  // a success, so the failure and the count of two both guard the limit.
  peer.script({held, held});
  auto r = run_task(rt, run_correction(openai(), "hello"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "OpenAI API timeout after 1s");
  EXPECT_EQ(peer.requests().size(), 2u);
}

TEST_F(CorrectionFlow, ClosedPortFallsBackWithoutTheAddress) {
  // A refused connection, unlike a time-out, leaves the peer out entirely; the retry can be seen
  // only in the log.
  auto request = peer_request(CorrectorProvider::openai, "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1");
  log::ScopedCapture capture;
  // correct_text hands back an outcome instead of an error: on failure it carries the recognised
  // words, with succeeded set to false, so a caller still has text to use.
  auto out = run_task(rt, correct_text(request, "recognised words"));
  EXPECT_EQ(out.text, "recognised words");
  EXPECT_FALSE(out.succeeded);
  EXPECT_FALSE(out.usage);
  // This has to hold before the loop, which would pass without checking anything if no such line
  // existed.
  ASSERT_EQ(count_lines(capture, "[AI] Failed: "), 1);
  for (const auto& l : capture.lines())
    if (l.find("[AI] Failed: ") != std::string::npos) {
      // The message must not reveal where the request was going, so the host and its colon may not
      // appear anywhere in the failure line.
      EXPECT_EQ(l.find("127.0.0.1:"), std::string::npos) << l;
      EXPECT_NE(l.find(", using original text"), std::string::npos) << l;
    }
  // One retry line shows that a refused connection is resent once, just like a time-out.
  EXPECT_EQ(count_lines(capture, "[AI] transport_retry"), 1);
}

TEST_F(CorrectionFlow, FilteredBlankAndAuthExpiredAnswers) {
  ModelReply filtered;
  filtered.body = responses_with({{"status", "filtered"}, {"text", "x"}, {"reason", "policy"}});
  // The reader never yields a blank text: an answer is empty when only a
  // reasoning block stands in it, for a provider whose blocks are removed.
  ModelReply blank;
  // The usage gives only 4 input and 1 output tokens. The total of 5 expected further down
  // therefore has to be computed from the two.
  blank.body =
      json{{"output_text", " <think>only thoughts</think> "}, {"usage", {{"input_tokens", 4}, {"output_tokens", 1}}}}
          .dump();
  ModelReply expired;
  expired.status = 403;
  expired.body = R"({"error":{"message":"AUTH_EXPIRED: x"}})";
  peer.script({filtered});
  log::ScopedCapture capture;
  // A filtered answer counts as success: the provider worked and deliberately left the text alone,
  // so the original comes back with succeeded true.
  auto f = run_task(rt, correct_text(openai(), "said this"));
  EXPECT_EQ(f.text, "said this");
  EXPECT_TRUE(f.succeeded);
  // responses_with added token counts to this answer, yet the filtered outcome reports none.
  EXPECT_FALSE(f.usage);
  EXPECT_EQ(count_lines(capture,
                        "[AI] Content safety filter triggered, returning original text: OpenAI content "
                        "filtered (policy; status=filtered; tool_reason=policy)"),
            1);

  // custom_api strips reasoning blocks: a think block alone is an empty answer.
  set_correction_provider(CorrectorProvider::custom_api, [](const CorrectionRequest& r, std::string p, std::string t) {
    // The override sends the request through the OpenAI call while the request still names
    // custom_api, so the removal of blocks follows the provider in the request and not the
    // function that served it.
    return openai_provider(r, std::move(p), std::move(t));
  });
  peer.script({blank});
  auto b = run_task(rt, correct_text(peer_request(CorrectorProvider::custom_api, peer.url("/v1")), "said this"));
  EXPECT_EQ(b.text, "said this");
  EXPECT_TRUE(b.succeeded);
  // An empty answer keeps its usage, unlike the filtered one above, since the tokens were spent on
  // a regular reply.
  EXPECT_EQ(b.usage, (config::TokenUsage{4, 1, 5, {}}));
  EXPECT_EQ(count_lines(capture, "[AI] LLM returned empty result, using original text"), 1);

  int events = 0;
  set_auth_expired_sink([&] { ++events; });
  // A single reply is enough because this failure is not resent. A second attempt would meet the
  // default answer, and the check for succeeded being false would then fail.
  peer.script({expired});
  auto e = run_task(rt, correct_text(openai(), "said this"));
  EXPECT_EQ(e.text, "said this");
  EXPECT_FALSE(e.succeeded);
  // The sink has to run exactly once for the failed correction, in addition to the fallback to the
  // original text.
  EXPECT_EQ(events, 1);
  EXPECT_EQ(count_lines(capture, "[AI] Auth expired during correction, notifying frontend"), 1);
}

TEST_F(CorrectionFlow, ThinkBlocksStayForOpenAiAndGoForStripProviders) {
  // The line break inside the block matters: removal has to work across lines. The trailing spaces
  // show that the end is trimmed for both providers, whether the block stays or goes.
  const std::string answer = "<think>step one\nstep two</think>The sentence.   ";
  ModelReply reply;
  reply.body = responses_with({{"status", "ok"}, {"text", answer}});
  // One copy serves the openai run and one the custom_api run, so both start from identical bytes.
  peer.script({reply, reply});
  auto kept = run_task(rt, run_correction(openai(), "x"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->text, "<think>step one\nstep two</think>The sentence.");
  set_correction_provider(CorrectorProvider::custom_api, [](const CorrectionRequest& r, std::string p, std::string t) {
    return openai_provider(r, std::move(p), std::move(t));
  });
  auto stripped = run_task(rt, run_correction(peer_request(CorrectorProvider::custom_api, peer.url("/v1")), "x"));
  ASSERT_TRUE(stripped);
  EXPECT_EQ(stripped->text, "The sentence.");
}

TEST_F(CorrectionFlow, OpenAiRequestAtThePeer) {
  log::ScopedCapture capture;
  auto r =
      run_task(rt, run_correction(peer_request(CorrectorProvider::openai, peer.url("/v1/chat/completions/")), "t"));
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(peer.requests().size(), 1u);
  const auto got = peer.requests()[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/v1/responses");
  EXPECT_EQ(got.header("Authorization"), std::string("Bearer ") + kSecretKey);
  EXPECT_EQ(got.header("Content-Type"), "application/json");
  // The prompt goes through JSON so that its quotes and line breaks are escaped exactly as in the
  // body it is spliced into below.
  const std::string prompt = json(std::string(config::CORRECTOR_SYSTEM_PROMPT)).dump();
  const std::string tool =
      R"({"description":"Return the correction result for the transcription as structured data.","name":"return_correction",)"
      R"("parameters":{"properties":{"reason":{"description":"Optional explanation when status is filtered. Leave empty otherwise.","type":"string"},)"
      R"("status":{"description":"Use ok when the correction succeeds. Use filtered when safety policies prevent modification and the original text must be kept.","enum":["ok","filtered"],"type":"string"},)"
      R"("text":{"description":"The corrected transcription text, or the original text when status is filtered or no change is required.","type":"string"}},)"
      R"("required":["status","text"],"type":"object"},"type":"function"})";
  // Compares the whole body as text, so an extra field or a changed value fails. The keys are in
  // alphabetical order, which is how nlohmann::json stores objects. This model is sent a reasoning
  // effort and no temperature.
  EXPECT_EQ(got.body,
            R"({"input":[{"content":[{"text":"t","type":"input_text"}],"role":"user","type":"message"}],)"
            R"("instructions":)" +
                prompt +
                R"(,"max_output_tokens":4096,"model":"gpt-5.4-mini","reasoning":{"effort":"none"},"store":false,)"
                R"("text":{"verbosity":"low"},"tool_choice":{"name":"return_correction","type":"function"},"tools":[)" +
                tool + "]}");
  // Neither the key nor the bearer value reaches a log line, even at DEBUG.
  EXPECT_EQ(capture.joined().find(kSecretKey), std::string::npos);

  // The other branch: function calling off and an older model. The endpoint already ends in
  // /responses and must not gain a second suffix.
  auto old_model = peer_request(CorrectorProvider::openai, peer.url("/v1/responses"), "gpt-4o-mini", false);
  ASSERT_TRUE(run_task(rt, run_correction(old_model, "t")));
  const json body = peer.requests()[1].json();
  EXPECT_EQ(peer.requests()[1].target, "/v1/responses");
  // The temperature is held as a 32-bit float. Widened to double, 0.1f prints as
  // 0.10000000149011612, so a plain 0.1 here would mean that the type has changed.
  EXPECT_EQ(body["temperature"].dump(), "0.10000000149011612");
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_FALSE(body.contains("tool_choice"));
  EXPECT_FALSE(body.contains("reasoning"));
  // Without the tool the instructions change as well: the formatter prompt replaces the corrector
  // prompt checked above.
  EXPECT_EQ(body["instructions"], std::string(config::VOICE_INPUT_FORMATTER_PROMPT));
}

TEST_F(CorrectionFlow, OpenAiErrors) {
  auto no_key = openai();
  // The key is removed altogether; the call must stop before it logs or sends anything.
  no_key.settings.api_key.reset();
  {
    log::ScopedCapture capture;
    auto r = run_task(rt, call_correction_provider(no_key, "t"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Missing OpenAI API Key");
    EXPECT_TRUE(capture.lines().empty());
  }
  auto codex = peer_request(CorrectorProvider::local_codex, peer.url());
  auto c = run_task(rt, call_correction_provider(codex, "t"));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "本地 Codex 只支持语音助手高级大模型，不支持优化表达");
  EXPECT_TRUE(peer.requests().empty());
  // Stricter than the empty request list: even a connection opened without a request would be
  // counted.
  EXPECT_EQ(peer.connections(), 0);

  struct Case {
    unsigned status;
    std::string body;
    std::string error;  // empty: the call succeeds
  };
  // A null error field is no error, but an error object fails the call even beside a usable
  // output_text. A refusal without text reads as filtered, an empty output as no valid text. The
  // last body nests arrays 200 deep, and the parser has to stop with an error instead of recursing
  // on.
  const Case cases[] = {
      {401, "", "Authentication failed; check your API key"},
      {200, R"({"error":null,"output_text":"fine"})", ""},
      {200, R"({"error":{"code":"x"},"output_text":"fine"})", R"(OpenAI API returned error: {"code":"x"})"},
      {200, R"({"output":[{"type":"message","content":[{"type":"refusal"}]}]})",
       "OpenAI content filtered (unknown safety signal)"},
      {200, R"({"output":[]})", "OpenAI API did not return valid text"},
      {200, std::string(200, '[') + std::string(200, ']'),
       "Failed to parse OpenAI response JSON: recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ModelReply reply;
    reply.status = c.status;
    reply.body = c.body;
    peer.script({reply});
    auto r = run_task(rt, call_correction_provider(openai(), "t"));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->text, "fine");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  ModelReply not_json;
  not_json.body = "not json";
  peer.script({not_json});
  auto p = run_task(rt, call_correction_provider(openai(), "t"));
  ASSERT_FALSE(p);
  // Only the prefix is fixed, since the parser's own description follows it.
  EXPECT_TRUE(p.error().starts_with("Failed to parse OpenAI response JSON: ")) << p.error();
  ModelReply cut;
  cut.body = ModelPeer::responses_answer("whole");
  // The head arrives intact and the body breaks off, which gives a read error and not a connection
  // error.
  cut.close_mid_body = true;
  peer.script({cut});
  auto m = run_task(rt, call_correction_provider(openai(), "t"));
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().starts_with("Failed to read OpenAI response: ")) << m.error();
  // The flow resends time-outs and refused connections, but an answer lost partway must not be
  // classified as retryable.
  EXPECT_FALSE(is_retryable_correction_error(m.error()));
}

// A 307 to another origin: the second peer is asked, without the credential.
TEST_F(CorrectionFlow, RedirectToAnotherOriginDropsTheCredential) {
  // A second peer listens on its own port, and a different port is enough to make a different
  // origin.
  ModelPeer other;
  ModelReply redirect;
  // Status 307 keeps the method and the body, so the other peer receives the full correction
  // request.
  redirect.status = 307;
  redirect.headers = {{"Location", other.url("/v1/responses")}};
  redirect.body = "";
  peer.script({redirect});
  auto r = run_task(rt, call_correction_provider(openai(), "t"));
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_FALSE(other.requests()[0].header("Authorization"));
  const auto got = other.requests()[0];
  // Looks through the value of every header, so the key cannot slip through under a name other
  // than Authorization.
  for (const auto& [k, v] : got.headers) EXPECT_EQ(v.find(kSecretKey), std::string::npos) << k;
}

// At the default level no dictated or corrected text reaches the log.
TEST_F(CorrectionFlow, InfoLevelKeepsTextsOut) {
  log::ScopedCapture capture;
  // Overrides the debug level chosen in SetUp; the next SetUp puts it back.
  log::set_level(log::Level::info);
  // Changes the default answer instead of queueing one, so the text stays the same however many
  // requests are made.
  peer.set_default(ModelReply{200, {}, ModelPeer::responses_answer("Peer private answer")});
  auto out = run_task(rt, correct_text(openai(), "dictated private words"));
  EXPECT_EQ(out.text, "Peer private answer");
  const std::string all = capture.joined();
  // The length may be logged, the text may not: "Peer private answer" has 19 characters.
  EXPECT_NE(all.find("[AI] Result: *** (19 chars)"), std::string::npos) << all;
  EXPECT_EQ(all.find("dictated private words"), std::string::npos);
  EXPECT_EQ(all.find("Peer private answer"), std::string::npos);
  EXPECT_EQ(all.find(kSecretKey), std::string::npos);
}

}  // namespace
}  // namespace dovize::ai
