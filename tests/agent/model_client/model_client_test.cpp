/*
 * Sends agent model requests to HTTP peers on the loopback address and checks both directions: the
 * target, headers and body that arrive, and the reply, error text, trace entries and log lines
 * that come back. The fixture builds a ready request, spawns the client coroutine on its own
 * runtime and blocks until it ends, so a test reads shared results only after the call is over.
 * Sleeping and randomness are injected through the request: waits are written down instead of
 * spent, which makes retry delays exact and quick to test. The tests at the end call the retry
 * text helpers directly, without a peer.
 */
#include "agent/model_client/model_client.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "core/log.hpp"
#include "peers/faulty_http_peer.hpp"
#include "peers/model_peer.hpp"

namespace dovize::agent {
namespace {

using nlohmann::json;
using testing::ModelPeer;
using PeerReply = testing::ModelReply;

// Binding to port 0 lets the system choose a free port. The acceptor closes on return, so nothing
// listens there and a later connect is refused.
unsigned short unused_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// The framework builds a new fixture for each test, so recorded waits and peer requests start
// empty. Within one test they accumulate, which is why tests index requests by position or clear
// the waits between cases.
struct AgentCall : ::testing::Test {
  Runtime rt{2};
  ModelPeer peer{testing::ModelDialect::chat_completions};
  // The direct rule keeps proxy settings of the machine from diverting loopback requests. The
  // result is dereferenced unchecked, so the fixture relies on the build succeeding.
  net::HttpClient client = *net::ClientBuilder{.proxy_rule = net::ProxyRule::direct}.build();

  AgentLlmRequest request(const std::string& provider) {
    AgentLlmRequest r;
    r.provider = provider;
    // This is only the base; the client appends the path of the provider's family, for example
    // /chat/completions.
    r.endpoint = peer.url("/v1");
    r.api_key = "sk-secret-1234";
    r.model = "gpt-4o";
    r.messages = json::array({json{{"role", "user"}, {"content", "hi"}}});
    r.client = client;
    // Records the requested wait and returns at once. It runs on a runtime thread, hence the lock;
    // tests read the list without it because the call has been joined by then.
    r.sleep = [this](std::chrono::milliseconds wait) -> Task<void> {
      std::lock_guard lock(mu);
      waits.push_back(wait);
      co_return;
    };
    // Zero randomness means zero jitter, so a back-off wait equals its base exactly.
    r.random = [] { return std::uint64_t{0}; };
    return r;
  }
  std::mutex mu;
  std::vector<std::chrono::milliseconds> waits;
  // Runs the whole call, retries included, and hands back its result. Two layers are checked,
  // since the join can run out of time and the finished task can hold no value. It aborts instead
  // of returning because there is no result to give, and a task still running would keep using
  // this fixture through the sleep callback.
  Result<ai::ModelReply> call(AgentLlmRequest r) {
    auto handle = rt.spawn(call_agent_llm(std::move(r)));
    auto done = handle.join(std::chrono::seconds(30));
    if (!done || !*done) {
      ADD_FAILURE() << "call did not finish";
      std::abort();
    }
    return std::move(**done);
  }
};

// The provider name alone selects the family: "deepseek" goes to chat completions and "openai" to
// the Responses path, from the same base URL.
TEST_F(AgentCall, ChatCompletionsAndResponsesFamilies) {
  peer.script({PeerReply{.body = R"({"choices":[{"message":{"content":"hello"}}],"usage":{"prompt_tokens":2}})"}});
  auto chat = call(request("deepseek"));
  ASSERT_TRUE(chat.ok()) << chat.error();
  EXPECT_EQ(chat->provider, "deepseek");
  EXPECT_EQ(extract_response_text(*chat), "hello");
  auto req = peer.requests().at(0);
  EXPECT_EQ(req.target, "/v1/chat/completions");
  EXPECT_EQ(req.header("Authorization"), "Bearer sk-secret-1234");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_FALSE(req.json().contains("stream"));
  EXPECT_EQ(req.json()["messages"], json::array({json{{"role", "user"}, {"content", "hi"}}}));

  // The peer plays back the scripted body whatever path is asked for, so this chat-completions
  // peer can also serve the Responses call.
  peer.script({PeerReply{.body = R"({"output_text":"ok"})"}});
  auto responses_request = request("openai");
  // A key of blanks counts as no key: the request still goes out, but without an Authorization
  // header.
  responses_request.api_key = "  ";
  auto responses = call(responses_request);
  ASSERT_TRUE(responses.ok()) << responses.error();
  req = peer.requests().at(1);
  EXPECT_EQ(req.target, "/v1/responses");
  EXPECT_FALSE(req.header("Authorization").has_value());
  EXPECT_TRUE(req.json().contains("input"));
}

TEST_F(AgentCall, MemberServiceHeadersAndPath) {
  // An empty choices list is still a successful call; having no text to extract is not an error at
  // this level.
  peer.script({PeerReply{.body = R"({"choices":[]})"}});
  auto r = request("dovize_member");
  // The member service's whole path, /v1 included, is added by the client, so the base must end at
  // the port.
  r.endpoint = peer.url("");
  r.trace_id = "  trace-7 ";
  r.agent_round = 3;
  ASSERT_TRUE(call(r).ok());
  const auto req = peer.requests().at(0);
  EXPECT_EQ(req.target, "/v1/member/agent/completions");
  EXPECT_EQ(req.header("X-Trace-ID"), "trace-7");
  EXPECT_EQ(req.header("X-Agent-Round"), "3");
  peer.script({PeerReply{.body = R"({})"}});
  // The trace id is set here too, yet it must not leave for a provider other than the member
  // service.
  auto other = request("kimi");
  other.trace_id = "t";
  ASSERT_TRUE(call(other).ok());
  EXPECT_FALSE(peer.requests().at(1).header("X-Trace-ID").has_value());
}

// Compares complete error texts, so status line, body excerpt, masking and retry marker are
// checked together. The sleep stub lets the statuses that are retried run through their attempts
// without delay.
TEST_F(AgentCall, ErrorStatusesMaskKeysAndCarryRetryAfter) {
  struct Case {
    unsigned status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string want;
  };
  // The body is 498 + 2 * 3 = 504 bytes. The first wide character covers bytes 498 to 500, so a
  // cut at 500 would split it and the excerpt steps back to 498 bytes.
  const std::string long_body = std::string(498, 'a') + "界界";
  // The retry marker keeps the header's text as sent, sign included, and is left out when the
  // value is not a whole number, as with "7s". Masking keeps a key's prefix and replaces the rest
  // up to a character such as a quote, an ampersand or a space; hyphens belong to the key, so
  // sk-proj-AAAA1111 shrinks to sk-***. A bare prefix is masked as well.
  const Case cases[] = {
      {429,
       {{"Retry-After", "+7"}},
       R"({"error":"slow down"})",
       R"(API error 429 Too Many Requests: {"error":"slow down"} [retry-after:+7])"},
      {503, {{"Retry-After", "7s"}}, "busy", "API error 503 Service Unavailable: busy"},
      {401,
       {},
       R"({"key":"sk-abc123","other":"xai-QQ&x=gsk_zz key-9 'sk-'"})",
       R"(API error 401 Unauthorized: {"key":"sk-***","other":"xai-***&x=gsk_*** key-*** 'sk-***'"})"},
      {500, {}, long_body, "API error 500 Internal Server Error: " + std::string(498, 'a') + "...(truncated)"},
      // 600 bytes whose byte 500 lies inside a three-byte character.
      {502,
       {},
       std::string(499, 'a') + "界" + std::string(98, 'b'),
       "API error 502 Bad Gateway: " + std::string(499, 'a') + "...(truncated)"},
      {403, {}, R"(bad sk-proj-AAAA1111 and sk-live-BBBB2222)", "API error 403 Forbidden: bad sk-*** and sk-***"},
      {599, {}, "", "API error 599 <unknown status code>: "},
  };
  for (const Case& c : cases) {
    PeerReply reply;
    reply.status = c.status;
    reply.headers = c.headers;
    reply.body = c.body;
    // A default reply, unlike a script, also answers the further attempts of a retried status, so
    // the last error equals the first.
    peer.set_default(reply);
    auto got = call(request("deepseek"));
    ASSERT_FALSE(got.ok()) << c.status;
    EXPECT_EQ(got.error(), c.want) << c.status;
  }
}

// A reply that arrives but cannot be parsed is not retried, so one call adds one trace entry. A
// refused connection fails earlier and gets a different prefix.
TEST_F(AgentCall, TransportAndParseErrors) {
  // A reply nested 40 KB deep is refused as it is read; the trace keeps it
  // as raw text, never walked.
  const std::string deep = R"({"choices":[{"message":{"content":)" + std::string(40000, '[');
  // One reply per call below, in this order; an extra attempt would consume the next one and shift
  // the later checks.
  peer.script({PeerReply{.body = "not json"}, PeerReply{.body = ""}, PeerReply{.body = deep}});
  std::vector<agent::LlmCallTrace> calls;
  auto traced = request("deepseek");
  // The trace holds a pointer to the vector. Copies of the request share it, so entries pile up
  // over the three calls and the vector must outlive them.
  traced.trace = LlmTraceContext{1, "agent_loop", &calls};
  auto parse = call(traced);
  ASSERT_FALSE(parse.ok());
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(parse.error().rfind("Response parse error: ", 0), 0u) << parse.error();
  ASSERT_EQ(calls.size(), 1u);
  // Text that is not JSON is wrapped under "raw", which keeps the trace itself valid JSON.
  EXPECT_EQ(calls[0].response_body->dump(), R"({"raw":"not json"})");
  // An empty 200: a parse error, and no reply in the trace.
  auto empty = call(traced);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().rfind("Response parse error: ", 0), 0u) << empty.error();
  ASSERT_EQ(calls.size(), 2u);
  // The trace keeps the HTTP status apart from the outcome: the exchange succeeded with 200
  // although the call failed.
  EXPECT_EQ(calls[1].status, 200);
  EXPECT_FALSE(calls[1].response_body);
  EXPECT_EQ(calls[1].error, empty.error());
  auto too_deep = call(traced);
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error().rfind("Response parse error: ", 0), 0u) << too_deep.error();
  EXPECT_NE(too_deep.error().find("recursion limit exceeded"), std::string::npos) << too_deep.error();
  ASSERT_EQ(calls.size(), 3u);

  auto r = request("deepseek");
  r.endpoint = "http://127.0.0.1:" + std::to_string(unused_port()) + "/v1";
  // Opened only now, so the log checks below see this call and not the parse failures before it.
  log::ScopedCapture capture;
  auto refused = call(r);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("Agent LLM request failed: ", 0), 0u) << refused.error();
  // The error must not repeat the URL, because for Gemini the URL carries the key in its query.
  EXPECT_EQ(refused.error().find("http://"), std::string::npos) << refused.error();
  EXPECT_TRUE(capture.contains("[Agent LLM] Request failed: "));
  EXPECT_FALSE(capture.contains("sk-secret-1234"));
}

// The messages and generateContent families: their bodies, their
// credentials (a header for Anthropic, the query for Gemini) and their
// replies read back.
TEST_F(AgentCall, ClaudeAndGeminiFamilies) {
  // Separate peers are needed because the fixture's own speaks the chat-completions dialect.
  ModelPeer claude{testing::ModelDialect::claude};
  ModelPeer gemini{testing::ModelDialect::gemini};
  const json tools = json::parse(R"([{"type":"function","function":{"name":"shell","description":"Run",
      "parameters":{"type":"object"}}}])");

  claude.script({PeerReply{.body = ModelPeer::claude_answer("from claude")}});
  auto r = request("claude");
  // The trailing slash must not double up: the target checked below is /v1/messages.
  r.endpoint = claude.url("/v1/");
  r.model = "claude-sonnet-4-5";
  r.messages =
      json::array({json{{"role", "system"}, {"content", "be brief"}}, json{{"role", "user"}, {"content", "hi"}}});
  r.tools = tools;
  auto got = call(r);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(extract_response_text(*got), "from claude");
  auto req = claude.requests().at(0);
  EXPECT_EQ(req.target, "/v1/messages");
  EXPECT_EQ(req.header("x-api-key"), "sk-secret-1234");
  EXPECT_EQ(req.header("anthropic-version"), "2023-06-01");
  EXPECT_FALSE(req.header("Authorization"));
  // Comparing the raw text pins the conversion: the system message leaves the list and becomes a
  // top-level block, the function's "parameters" become "input_schema", and both the system block
  // and the tool carry a cache mark. Keys come out sorted because the JSON type stores objects in
  // key order.
  EXPECT_EQ(req.body,
            R"({"max_tokens":8192,"messages":[{"content":"hi","role":"user"}],"model":"claude-sonnet-4-5",)"
            R"("system":[{"cache_control":{"type":"ephemeral"},"text":"be brief","type":"text"}],"temperature":0.5,)"
            R"("tools":[{"cache_control":{"type":"ephemeral"},"description":"Run","input_schema":{"type":"object"},)"
            R"("name":"shell"}]})");
  // Without a key no credential header goes out (the vendor refuses).
  r.api_key = " ";
  auto refused = call(r);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("API error 401", 0), 0u) << refused.error();
  EXPECT_FALSE(claude.requests().at(1).header("x-api-key"));
  // The version header travels with the key, so it disappears along with it.
  EXPECT_FALSE(claude.requests().at(1).header("anthropic-version"));

  gemini.script({PeerReply{.body = ModelPeer::gemini_answer("from gemini")}});
  // Starting from a new request drops the system message, the tools and the blank key set for
  // Claude.
  r = request("gemini");
  r.endpoint = gemini.url("/v1beta");
  r.model = "gemini-2.5-flash";
  // The ampersand and equals sign would start a second query parameter if sent raw; they must
  // arrive as %26 and %3D.
  r.api_key = "AIza-key&x=1";
  log::ScopedCapture capture;
  got = call(r);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(extract_response_text(*got), "from gemini");
  req = gemini.requests().at(0);
  EXPECT_EQ(req.target, "/v1beta/models/gemini-2.5-flash:generateContent?key=AIza-key%26x%3D1");
  EXPECT_FALSE(req.header("Authorization"));
  EXPECT_FALSE(req.header("x-api-key"));
  // With no system message the body still holds a systemInstruction with one empty text part.
  EXPECT_EQ(req.body,
            R"({"contents":[{"parts":[{"text":"hi"}],"role":"user"}],"generationConfig":{"maxOutputTokens":8192,)"
            R"("temperature":0.5,"thinkingConfig":{"includeThoughts":false,"thinkingBudget":0}},)"
            R"("systemInstruction":{"parts":[{"text":""}]}})");
  EXPECT_FALSE(capture.contains("AIza-key"));
}

PeerReply failing(unsigned status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  PeerReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// Two refusals and a success give three trace entries but only two waits, two events and two retry
// log lines, since those belong to the gaps between attempts.
TEST_F(AgentCall, RetriesWaitAsToldAndRecordEveryAttempt) {
  // The header name is lower case here and capitalised in other tests; both spellings must be
  // found.
  peer.script({failing(429, R"({"error":"slow"})", {{"retry-after", "5"}}),
               failing(429, R"({"error":"slow"})", {{"retry-after", "5"}}),
               PeerReply{.body = R"({"choices":[{"message":{"content":"third"}}]})"}});
  std::vector<agent::LlmCallTrace> calls;
  std::vector<json> events;
  auto r = request("deepseek");
  r.trace = LlmTraceContext{7, "agent_loop", &calls};
  r.run_id = "run_1_00000000";
  // The callback writes to a local vector without a lock, which works because the vector is read
  // only after the call has been joined.
  r.emit = [&](const json& e) { events.push_back(e); };
  log::ScopedCapture capture;
  auto got = call(r);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(extract_response_text(*got), "third");
  // The server's 5 seconds replace the back-off, which would have given 500 and then 1000 ms.
  EXPECT_EQ(waits,
            (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(5000), std::chrono::milliseconds(5000)}));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].dump(),
            R"({"profile":"voice_assistant","run_id":"run_1_00000000","status":"retrying","type":"status_change"})");
  // Retries are numbered out of three, while the transport warnings elsewhere number attempts out
  // of four.
  EXPECT_TRUE(capture.contains("[Agent LLM] Retry 1/3, delay 5000ms"));
  EXPECT_TRUE(capture.contains("[Agent LLM] Retry 2/3, delay 5000ms"));
  EXPECT_TRUE(capture.contains("[Agent LLM] transport_recovered provider=deepseek proxy_mode="));
  EXPECT_TRUE(capture.contains(" retries=2"));
  EXPECT_FALSE(capture.contains("sk-secret-1234"));
  ASSERT_EQ(calls.size(), 3u);
  // The attempt number starts at 1 and rises; iteration, phase and provider are repeated in the
  // entries, so a retried call can be grouped again.
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(calls[i].attempt, i + 1);
    EXPECT_EQ(calls[i].iteration, 7u);
    EXPECT_EQ(calls[i].phase, "agent_loop");
    EXPECT_EQ(calls[i].provider, "deepseek");
  }
  EXPECT_EQ(calls[0].retry_after_ms, 5000u);
  EXPECT_EQ(calls[1].retry_after_ms, 5000u);
  EXPECT_EQ(calls[2].retry_after_ms, std::nullopt);
  EXPECT_EQ(calls[0].status, 429);
  EXPECT_EQ(calls[0].response_body->dump(), R"({"error":"slow"})");
  EXPECT_EQ(calls[2].status, 200);
  EXPECT_FALSE(calls[2].error);
  EXPECT_TRUE(calls[0].error->starts_with("API error 429 Too Many Requests"));
}

// A long Retry-After is kept as sent in the text but waits at most 60 s;
// a date, a negative number or a fraction falls back to the back-off.
TEST_F(AgentCall, RetryAfterValuesThatCountAndThatDoNot) {
  struct Case {
    std::string value;
    std::string suffix;
    std::optional<std::uint64_t> traced_ms;
    std::chrono::milliseconds wait;
  };
  // For 120 the text keeps the number sent, while trace and wait are both capped at 60000 ms. The
  // refused values leave no marker and no traced hint, and the wait is the first back-off base of
  // 500 ms.
  const Case cases[] = {
      {"120", " [retry-after:120]", 60000, std::chrono::milliseconds(60000)},
      {"Wed, 21 Oct 2026 07:28:00 GMT", "", std::nullopt, std::chrono::milliseconds(500)},
      {"-5", "", std::nullopt, std::chrono::milliseconds(500)},
      {"1.5", "", std::nullopt, std::chrono::milliseconds(500)},
  };
  for (const Case& c : cases) {
    // The cases share one fixture, so waits left from the previous value would break the
    // comparison with a single wait.
    waits.clear();
    peer.script({failing(429, "slow", {{"Retry-After", c.value}}), PeerReply{.body = R"({"choices":[]})"}});
    std::vector<agent::LlmCallTrace> calls;
    auto r = request("deepseek");
    r.trace = LlmTraceContext{1, "agent_loop", &calls};
    ASSERT_TRUE(call(r).ok()) << c.value;
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].error, "API error 429 Too Many Requests: slow" + c.suffix) << c.value;
    EXPECT_EQ(calls[0].retry_after_ms, c.traced_ms) << c.value;
    EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{c.wait}) << c.value;
  }
  // A body holding a marker of its own does not change what the trace
  // records of the header (the wait takes the text's first marker).
  waits.clear();
  peer.script({failing(429, "[retry-after:1]", {{"Retry-After", "5"}}), PeerReply{.body = R"({"choices":[]})"}});
  std::vector<agent::LlmCallTrace> calls;
  auto r = request("deepseek");
  r.trace = LlmTraceContext{1, "agent_loop", &calls};
  ASSERT_TRUE(call(r).ok());
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].error, "API error 429 Too Many Requests: [retry-after:1] [retry-after:5]");
  EXPECT_EQ(calls[0].retry_after_ms, 5000u);
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(1000)});
}

// A peer that closes the connection without an answer: the attempt is
// retried on a refreshed client and the call recovers.
TEST_F(AgentCall, ClosedConnectionIsRetried) {
  PeerReply closed;
  closed.raw = "";
  peer.script({closed, closed, PeerReply{.body = R"({"choices":[{"message":{"content":"back"}}]})"}});
  std::vector<agent::LlmCallTrace> calls;
  auto r = request("deepseek");
  r.trace = LlmTraceContext{1, "agent_loop", &calls};
  log::ScopedCapture capture;
  auto got = call(r);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(extract_response_text(*got), "back");
  // The peer counts a request even when it closes without answering, so both dropped attempts show
  // up beside the answered one.
  EXPECT_EQ(peer.requests().size(), 3u);
  EXPECT_EQ(waits.size(), 2u);
  EXPECT_TRUE(capture.contains(" attempt=1/4 refreshed_client=")) << capture.joined();
  EXPECT_TRUE(capture.contains(" attempt=2/4 refreshed_client="));
  EXPECT_TRUE(capture.contains(" retries=2"));
  ASSERT_EQ(calls.size(), 3u);
  // No response head arrived, so the trace has an error but no status.
  EXPECT_FALSE(calls[0].status);
  EXPECT_TRUE(calls[0].error->starts_with("Agent LLM request failed: ")) << *calls[0].error;
  EXPECT_EQ(calls[2].status, 200);
}

// Four attempts leave three gaps, and the base doubles in each: 500, 1000, 2000 ms. Nothing is
// waited after the last attempt, whose error is returned.
TEST_F(AgentCall, BackOffGivesUpAfterFourAttempts) {
  peer.set_default(failing(503, "busy"));
  auto got = call(request("deepseek"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "API error 503 Service Unavailable: busy");
  EXPECT_EQ(peer.requests().size(), 4u);
  EXPECT_EQ(waits,
            (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500), std::chrono::milliseconds(1000),
                                                    std::chrono::milliseconds(2000)}));
  // The jitter adds at most a quarter of the base.
  waits.clear();
  auto r = request("deepseek");
  // The number is 126125. The jitter is its remainder by a quarter of the base plus one: 126125 %
  // 126 = 125 gives the largest possible first wait, 625 ms; % 251 = 123 gives 1123 ms; % 501 =
  // 374 gives 2374 ms.
  r.random = [] { return std::uint64_t{125 + 126 * 1000}; };
  ASSERT_FALSE(call(r).ok());
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(625),
                                                           std::chrono::milliseconds(1000 + (125 + 126000) % 251),
                                                           std::chrono::milliseconds(2000 + (125 + 126000) % 501)}));
}

// A peer that stalls, drips or breaks off: every attempt ends within the
// call's limit, the call gives up after at most its four attempts with the
// failure's text, and the next call is answered.
TEST_F(AgentCall, EachPeerFaultEndsTheCallAndTheNextOneWorks) {
  using dovize::testing::HttpFault;
  const std::string body = R"({"choices":[{"message":{"content":"back"}}]})";
  dovize::testing::FaultyHttpPeer faulty({200, "application/json", body, ""});
  auto r = request("deepseek");
  r.endpoint = faulty.url("/v1");
  // Even four attempts of 800 ms add up to 3.2 s, far below the 30 s bound checked in the loop.
  r.time_limit = std::chrono::milliseconds(800);
  // The two prefixes tell how far an attempt got: one for a failure while sending or awaiting the
  // response, the other for a failure while reading the body.
  const std::string unsent = "Agent LLM request failed: error sending request: timed out: Operation timed out after ";
  const std::string unread = "Response read error: error reading response body: ";
  for (HttpFault fault : dovize::testing::kHttpFaults) {
    SCOPED_TRACE(dovize::testing::http_fault_name(fault));
    faulty.set_fault(fault);
    // The peer's counter runs on across the faults, so only the difference belongs to this one.
    const auto before = faulty.requests();
    const auto start = std::chrono::steady_clock::now();
    auto got = call(r);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    ASSERT_FALSE(got.ok());
    const std::string& e = got.error();
    EXPECT_GE(faulty.requests() - before, 1u);
    EXPECT_LE(faulty.requests() - before, kLlmAttempts);
    switch (fault) {
      case HttpFault::silent:
      case HttpFault::drip:
        EXPECT_TRUE(e.starts_with(unsent)) << e;
        break;
      case HttpFault::head_then_silent:
      case HttpFault::half_chunked:
        EXPECT_TRUE(e.starts_with(unread + "Operation timed out after ")) << e;
        break;
      case HttpFault::close_mid_body:
        // The body is 44 bytes and half of it is sent, which leaves 22 to read. Subtracting the
        // half, instead of halving again, would also be right for an odd length.
        EXPECT_EQ(e, unread + "transfer closed with " + std::to_string(body.size() - body.size() / 2) +
                         " bytes remaining to read");
        break;
      // Kinds not named above must end in a reset while the body is read, so a new kind with
      // another ending needs its own case.
      default:
        EXPECT_EQ(e, unread + "Recv failure: Connection reset by peer");
    }
  }
  // Same request, same client and same peer: the failures before must not have left anything
  // behind that spoils a healthy exchange.
  faulty.set_fault(HttpFault::none);
  auto got = call(r);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(extract_response_text(*got), "back");
}

// The status alone does not decide. A 503 is normally retried, but a body that reports an exceeded
// context length stops it, since the same messages would be too long again.
TEST_F(AgentCall, ErrorsNotWorthRetryingComeBackAtOnce) {
  struct Case {
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {400, R"({"error":"bad field"})"},
      {503, R"({"error":{"code":"context_length_exceeded"}})"},
  };
  for (const auto& c : cases) {
    const auto before = peer.requests().size();
    peer.set_default(failing(c.status, c.body));
    log::ScopedCapture capture;
    auto got = call(request("deepseek"));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(peer.requests().size(), before + 1) << c.body;
    EXPECT_FALSE(capture.contains("transport_retry")) << c.body;
  }
  // Must come before the refused call below, which adds three waits of its own.
  EXPECT_TRUE(waits.empty());
  // A closed connection is retried, and the warning names the client refresh.
  auto r = request("deepseek");
  r.endpoint = "http://127.0.0.1:" + std::to_string(unused_port()) + "/v1";
  log::ScopedCapture capture;
  ASSERT_FALSE(call(r).ok());
  EXPECT_EQ(waits.size(), 3u);
  EXPECT_TRUE(capture.contains("[Agent LLM] transport_retry provider=deepseek proxy_mode="));
  EXPECT_TRUE(capture.contains(" attempt=1/4 refreshed_client="));
  EXPECT_TRUE(capture.contains(" attempt=3/4 refreshed_client="));
  // The warning announces a retry, and the fourth failure is not followed by one.
  EXPECT_FALSE(capture.contains(" attempt=4/4"));
}

TEST(RetryRules, RetryableTextsAndHints) {
  // The decision is made on the error text alone, ignoring case. "body 1500" counts because 500 is
  // found inside the longer number.
  for (const char* yes :
       {"API error 429 Too Many Requests: x", "body 1500", "Agent LLM request failed: Connection refused", "Overloaded",
        "TLS handshake failed", "operation TIMED OUT"})
    EXPECT_TRUE(is_retryable_llm_error(yes)) << yes;
  for (const char* no : {"API error 400 Bad Request: invalid", "Response parse error: x", ""})
    EXPECT_FALSE(is_retryable_llm_error(no)) << no;
  // The hint is read back out of the error text, capped at 60 s, and may stand before other text
  // or carry a plus sign.
  EXPECT_EQ(parse_retry_after_hint("x [retry-after:120]"), std::chrono::milliseconds(60000));
  EXPECT_EQ(parse_retry_after_hint("x [retry-after:+3] y"), std::chrono::milliseconds(3000));
  // The last value has twenty digits and does not fit in 64 bits. It yields no hint at all instead
  // of the 60 s cap.
  for (const char* no : {"x", "[retry-after:3", "[retry-after:-3]", "[retry-after:1.5]", "[retry-after: 3]",
                         "[retry-after:99999999999999999999]"})
    EXPECT_EQ(parse_retry_after_hint(no), std::nullopt) << no;
}

TEST(RetryAfter, OnlyWholeSeconds) {
  // An accepted value comes back as text, unchanged, which is how a plus sign reaches the marker
  // in the error message.
  EXPECT_EQ(retry_after_seconds("120"), "120");
  EXPECT_EQ(retry_after_seconds("+5"), "+5");
  // Surrounding blanks are not trimmed, and a number too large to hold is refused, not clamped.
  for (const char* bad : {"", "+", "-5", "5s", " 5", "1.5", "Wed, 21 Oct 2015 07:28:00 GMT", "99999999999999999999"})
    EXPECT_EQ(retry_after_seconds(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace dovize::agent
