/*
 * Sends streamed chat requests to local test peers and checks the request on the wire, the text
 * reported while streaming, and the final reply or error. Most tests script the peer first, build
 * a StreamCall with call(), and run it with send(), which blocks until the task ends and collects
 * the reported texts in deltas. That list lives as long as the test, so several sends in one test
 * add to the same list. The fault test sets up its own runtime and peer, and the last test checks
 * the cleaning of error bodies without a network.
 */
#include "chat/stream_request.hpp"

#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "net/http_client.hpp"
#include "peers/faulty_http_peer.hpp"
#include "peers/model_peer.hpp"

namespace dovize::chat {
namespace {

using nlohmann::json;
using testing::ModelPeer;
using testing::ModelReply;

// Bridges the asynchronous task to a plain test body: the task runs on the runtime while the test
// thread waits up to 30 seconds. The joined value has two layers that may be empty, and both must
// hold something before the result is moved out. There is no T to return otherwise, so the failure
// is recorded and the process aborted.
template <class T>
T run(Runtime& rt, Task<T> task) {
  auto handle = rt.spawn(std::move(task));
  auto r = handle.join(std::chrono::seconds(30));
  if (!r || !*r) {
    ADD_FAILURE() << "task did not finish";
    std::abort();
  }
  return std::move(**r);
}

// A loopback port nobody listens on.
unsigned short unused_port() {
  // Port 0 lets the system choose a free port. The acceptor is closed when the function returns,
  // after which a connection to that port is refused.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Builds one complete event, blank line included: chunk("Hel") gives data:
// {"choices":[{"delta":{"content":"Hel"}}]} and two line feeds.
std::string chunk(const std::string& content) {
  return "data: " + json{{"choices", json::array({json{{"delta", {{"content", content}}}}})}}.dump() + "\n\n";
}

struct StreamedRequest : ::testing::Test {
  Runtime rt{2};
  ModelPeer peer{testing::ModelDialect::chat_completions};
  net::HttpClient client = *net::ClientBuilder{.proxy_rule = net::ProxyRule::direct}.build();
  // Filled by the callback while the task runs and read by the tests after run() has joined it.
  std::vector<std::string> deltas;

  StreamCall call(const std::string& provider, std::string base = "") {
    StreamCall c;
    c.provider_id = provider;
    // An empty base stands for the scripted peer; tests pass their own to try other paths or a
    // dead port.
    c.base_url = base.empty() ? peer.url("/v1") : base;
    c.api_key = "sk-test-key";
    c.model = "gpt-4o";
    c.messages = json::array({json{{"role", "user"}, {"content", "hi"}}});
    c.client = client;
    return c;
  }
  Result<ai::ModelReply> send(StreamCall c, std::shared_ptr<std::atomic<bool>> stop = nullptr) {
    return run(
        rt, stream_chat_request(std::move(c), std::move(stop), [this](const std::string& t) { deltas.push_back(t); }));
  }
};

TEST_F(StreamedRequest, ChatCompletionsBodyUrlHeadersAndDeltas) {
  // Five things are fed in: two pieces of text, an empty piece, a usage event with no choices and
  // CR LF line ends, and text after [DONE]. The empty piece causes no report, and "after" must not
  // reach the reply.
  peer.script(
      {ModelReply::stream({chunk("Hel"), chunk("lo"), chunk(""),
                           "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":1}}\r\n\r\n",
                           "data: [DONE]\n\n" + chunk("after")})});
  auto reply = send(call("deepseek"));
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->provider, "deepseek");
  EXPECT_EQ(reply->body["choices"][0]["message"]["content"], "Hello");
  EXPECT_EQ(reply->body["usage"]["prompt_tokens"], 3);
  // The callback receives the whole text so far, not the new piece: "Hel", then "Hello".
  EXPECT_EQ(deltas, (std::vector<std::string>{"Hel", "Hello"}));
  ASSERT_EQ(peer.requests().size(), 1u);
  const auto req = peer.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/chat/completions");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("Authorization"), "Bearer sk-test-key");
  const json body = req.json();
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["stream_options"], json({{"include_usage", true}}));
  EXPECT_EQ(body["messages"], json::array({json{{"role", "user"}, {"content", "hi"}}}));
  // call() sets no token limit, so this value comes from the code under test.
  EXPECT_EQ(body["max_tokens"], 16384);
  EXPECT_TRUE(body["thinking"].is_object());  // the provider's switches apply
}

TEST_F(StreamedRequest, ResponsesDialectAndBlankKey) {
  peer.script({ModelReply::stream({"data: {\"type\":\"response.output_text.delta\",\"delta\":\"ok\"}\n\n"})});
  // The base already ends in another endpoint and a slash; both are taken off before /responses is
  // added, as the target below shows.
  StreamCall c = call("openai", peer.url("/v1/chat/completions/"));
  // A key of spaces counts as no key, so the header is left out instead of being sent with an
  // empty token.
  c.api_key = "   ";
  auto reply = send(c);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->body["output_text"], "ok");  // no [DONE]: assembled from what arrived
  const auto req = peer.requests().at(0);
  EXPECT_EQ(req.target, "/v1/responses");
  EXPECT_FALSE(req.header("Authorization").has_value());
  const json body = req.json();
  EXPECT_EQ(body["stream"], true);
  EXPECT_FALSE(body.contains("stream_options"));
  EXPECT_TRUE(body.contains("input"));
}

TEST_F(StreamedRequest, RepeatedTextCallsTheCallbackOnce) {
  // The two later events leave the text as it was, one by having no content and the other by
  // having an empty one, so neither is reported. The stream also ends without [DONE] and still
  // succeeds.
  peer.script({ModelReply::stream({chunk("same"), "data: {\"choices\":[{\"delta\":{}}]}\n\n",
                                   "data: {\"choices\":[{\"delta\":{\"content\":\"\"}}]}\n\n"})});
  ASSERT_TRUE(send(call("kimi")).ok());
  EXPECT_EQ(deltas, std::vector<std::string>{"same"});
}

TEST_F(StreamedRequest, NoConnectionForProvidersWithoutAStream) {
  for (const char* provider : {"gemini", "claude"}) {
    auto reply = send(call(provider));
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), std::string("Chat streaming is not supported for provider ") + provider);
  }
  // Zero connections shows that the refusal happens before any network work.
  EXPECT_EQ(peer.connections(), 0);
}

TEST_F(StreamedRequest, ErrorStatusGivesTheCleanedBody) {
  std::string body = "bad\rkey\x01\ttab\n" + std::string(800, 'x');
  ModelReply r;
  r.status = 401;
  r.body = body;
  peer.script({r});
  auto reply = send(call("deepseek"));
  ASSERT_FALSE(reply.ok());
  // Cleaning comes before cutting: CR and \x01 turn into spaces while tab and line feed stay. The
  // start "bad key \ttab\n" is 13 characters, so 487 of the 800 x's fit within 500.
  const std::string want = "API error 401 Unauthorized: " + ("bad key \ttab\n" + std::string(800, 'x')).substr(0, 500);
  EXPECT_EQ(reply.error(), want);

  ModelReply odd;
  odd.status = 599;
  // \xc2\x85 is U+0085, a control character of two bytes. It becomes a single space, so the check
  // works on characters, not bytes.
  odd.body = "{\"error\":\"\xc2\x85oops\"}";
  peer.script({odd});
  auto unknown = send(call("deepseek"));
  EXPECT_EQ(unknown.error(), "API error 599 <unknown status code>: {\"error\":\" oops\"}");
}

TEST_F(StreamedRequest, TransportAndFramingFailures) {
  ModelReply cut = ModelReply::stream({chunk("partial")});
  cut.close_inside_chunk = true;
  peer.script({cut});
  auto closed = send(call("deepseek"));
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().rfind("Chat streaming read failed: ", 0), 0u) << closed.error();
  // Text that arrived before the break has been reported already and is not taken back.
  EXPECT_EQ(deltas, std::vector<std::string>{"partial"});

  peer.script({ModelReply::stream({"data: {not json}\n\n"})});
  EXPECT_EQ(send(call("deepseek")).error().rfind("Chat streaming JSON parse failed: ", 0), 0u);
  // The faulty byte follows "data: ", which fills bytes 0 to 5, hence index 6 in the message.
  peer.script({ModelReply::stream({"data: \xff\n\n"})});
  EXPECT_EQ(send(call("deepseek")).error(),
            "Chat streaming SSE UTF-8 parse failed: invalid utf-8 sequence of 1 bytes from index 6");

  // A refused connection fails before there is a response, so the message speaks of the request,
  // not of reading.
  const std::string nobody = "http://127.0.0.1:" + std::to_string(unused_port()) + "/v1";
  auto refused = send(call("deepseek", nobody));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("Chat streaming request failed: ", 0), 0u) << refused.error();
}

TEST_F(StreamedRequest, StopEndsAStalledStreamAtOnce) {
  ModelReply held = ModelReply::stream({chunk("shown"), chunk("never")});
  // With 1, the frame "shown" goes out and "never" is held back.
  held.hold_before_frame = 1;
  peer.script({held});
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // The page stops once it has shown the first text; the peer then stalls
  // until released, which happens only after the call has returned.
  auto reply = run(rt, stream_chat_request(call("deepseek"), stop, [&](const std::string& t) {
                     // Raising the flag inside the callback guarantees that the first text was
                     // reported before the stop.
                     deltas.push_back(t);
                     stop->store(true);
                   }));
  // Must come after run() has returned: released earlier, the peer could finish the stream and
  // hide a stop that has no effect.
  peer.release();
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "cancelled");
  EXPECT_EQ(deltas, std::vector<std::string>{"shown"});
}

// A peer that stalls, drips or breaks off in the stream: the call ends
// within its limit with the failure's text, what arrived before is shown,
// and the next call is answered.
TEST(StreamedRequestFaults, EachFaultEndsWithinTheLimitAndTheNextCallWorks) {
  using dovize::testing::HttpFault;
  Runtime rt{2};
  const std::string first = chunk("Hel");
  const std::string body = first + chunk("lo") + "data: [DONE]\n\n";
  dovize::testing::FaultyHttpPeer peer({200, "text/event-stream", body, first});
  StreamCall c;
  c.provider_id = "deepseek";
  c.base_url = peer.url("/v1");
  c.api_key = "sk-test-key";
  c.model = "gpt-4o";
  c.messages = json::array({json{{"role", "user"}, {"content", "hi"}}});
  c.client = *net::ClientBuilder{.proxy_rule = net::ProxyRule::direct}.build();
  c.time_limit = std::chrono::milliseconds(800);
  // Both prefixes stop before the part that varies, such as the elapsed time.
  const std::string unsent = "Chat streaming request failed: error sending request for url (" +
                             peer.url("/v1/chat/completions") + "): timed out: Operation timed out after ";
  const std::string unread = "Chat streaming read failed: error reading response body: ";
  for (HttpFault fault : dovize::testing::kHttpFaults) {
    SCOPED_TRACE(dovize::testing::http_fault_name(fault));
    peer.set_fault(fault);
    std::vector<std::string> shown;
    const auto start = std::chrono::steady_clock::now();
    // The call is copied for each round, so the same client serves all faults and the good request
    // at the end.
    auto reply = run(rt, stream_chat_request(c, nullptr, [&](const std::string& t) { shown.push_back(t); }));
    // Far above the 800 ms limit, to leave room for a slow machine while still catching a call
    // that hangs.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    ASSERT_FALSE(reply.ok());
    const std::string& e = reply.error();
    // The message depends on how far the response came: without a complete head the request itself
    // failed; after the head it is a read failure, and "Hel" has been shown.
    switch (fault) {
      case HttpFault::silent:
      case HttpFault::drip:  // the head never completes
        EXPECT_TRUE(e.starts_with(unsent)) << e;
        EXPECT_TRUE(shown.empty());
        break;
      case HttpFault::head_then_silent:
      case HttpFault::half_chunked:
        EXPECT_TRUE(e.starts_with(unread + "Operation timed out after ")) << e;
        EXPECT_EQ(shown, std::vector<std::string>{"Hel"});
        break;
      // The peer closes after half the body. The body has 49 + 48 + 14 = 111 bytes, so 55 are
      // sent, enough for the whole first event, and 56 remain. Subtracting the half, not printing
      // it, keeps the odd byte right.
      case HttpFault::close_mid_body:
        EXPECT_EQ(e, unread + "transfer closed with " + std::to_string(body.size() - body.size() / 2) +
                         " bytes remaining to read");
        EXPECT_EQ(shown, std::vector<std::string>{"Hel"});
        break;
      default:
        EXPECT_EQ(e, unread + "Recv failure: Connection reset by peer");
        EXPECT_EQ(shown, std::vector<std::string>{"Hel"});
    }
  }
  peer.set_fault(HttpFault::none);
  auto reply = run(rt, stream_chat_request(c, nullptr, [](const std::string&) {}));
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->body["choices"][0]["message"]["content"], "Hello");
}

TEST(SanitizeErrorBody, ControlsAndLength) {
  // The explicit length of 9 keeps the zero byte, at which a plain C string would end. NUL, \x7f,
  // \x0b, \x1f and CR become spaces; tab and line feed stay.
  EXPECT_EQ(sanitize_error_body(std::string_view("a\0b\x7f\x0b\x1f\t\n\r", 9)), "a b   \t\n ");
  EXPECT_EQ(sanitize_error_body(std::string(600, 'y')), std::string(500, 'y'));
  // The limit counts characters: each of these takes three bytes, so 1500 bytes are kept and none
  // is cut in the middle.
  std::string wide;
  for (int i = 0; i < 600; ++i) wide += "界";
  std::string want;
  for (int i = 0; i < 500; ++i) want += "界";
  EXPECT_EQ(sanitize_error_body(wide), want);
}

}  // namespace
}  // namespace dovize::chat
