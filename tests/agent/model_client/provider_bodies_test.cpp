// One conversation (system text, a framed first message with three screen
// images, an assistant text with two calls and their provider data, tool
// results with and without an image) sent by the agent's model client to a
// peer on 127.0.0.1 for each provider family and switch: the body as it
// arrives, byte for byte, against tests/fixtures/agent_wire/<provider>.json,
// and the credential and member headers.
//
// DOVIZE_WRITE_GOLDEN=1 rewrites the fixtures from what the peer received.
#include "agent/model_client/model_client.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "peers/model_peer.hpp"
#include "support/file_text.hpp"

namespace dovize::agent {
namespace {

using nlohmann::json;
using testing::ModelPeer;
using PeerReply = testing::ModelReply;
namespace fs = std::filesystem;

// Without the variable the path is relative to the working directory, so the tests must then be
// started from the source root.
fs::path wire_fixtures() {
  const char* root = std::getenv("DOVIZE_SOURCE_DIR");
  return fs::path(root ? root : ".") / "tests/fixtures/agent_wire";
}

// A missing or broken file does not stop the test here: the empty text is noted as a failure, and
// parsing without exceptions gives a discarded value, whose dump cannot equal a real body.
json fixture(const std::string& name) {
  const std::string text = testing::read_file_text(wire_fixtures() / name);
  EXPECT_FALSE(text.empty()) << name;
  return json::parse(text, nullptr, false);
}

// One row of the table: what to ask for, how the peer answers, and where the request must arrive.
// The last two members have defaults so that rows without these switches can leave them out.
struct Provider {
  std::string id;
  std::string model;
  testing::ModelDialect dialect;
  std::string base_path;
  std::string target;  // with the key in the query for Gemini
  std::string reply;
  std::optional<std::string> service_tier = std::nullopt;
  std::optional<config::OpenRouterRoutePreference> route = std::nullopt;
};

const std::string kKey = "sk-wire-key-42";

// Several providers share the chat-completions dialect and the same reply; they differ in the path
// and in the body recorded for them. Some switch values are padded with blanks, and the fixture
// decides how they must appear on the wire.
std::vector<Provider> providers() {
  const std::string chat = ModelPeer::chat_plain_answer("ok");
  return {
      {"claude", "claude-sonnet-4-5", testing::ModelDialect::claude, "/v1", "/v1/messages",
       ModelPeer::claude_answer("ok")},
      {"gemini", "gemini-2.5-flash", testing::ModelDialect::gemini, "/v1beta",
       "/v1beta/models/gemini-2.5-flash:generateContent?key=" + kKey, ModelPeer::gemini_answer("ok")},
      {"openai", "gpt-5.1", testing::ModelDialect::responses, "/v1", "/v1/responses", R"({"output_text":"ok"})"},
      {"openai_compatible", "qwen-plus", testing::ModelDialect::chat_completions, "/v1", "/v1/chat/completions", chat},
      {"openrouter", "google/gemini-3.1-pro-preview", testing::ModelDialect::chat_completions, "/api/v1",
       "/api/v1/chat/completions", chat, std::nullopt,
       config::OpenRouterRoutePreference{.mode = " prefer ", .provider_tag = " deepinfra/fp8 "}},
      {"minimax", "MiniMax-M3", testing::ModelDialect::minimax, "/v1", "/v1/chat/completions", chat},
      {"volcengine", "doubao-seed-1-6-250615", testing::ModelDialect::volcengine, "/api/v3", "/api/v3/chat/completions",
       chat, std::string(" fast ")},
      {"deepseek", "deepseek-chat", testing::ModelDialect::chat_completions, "/v1", "/v1/chat/completions", chat},
      {"kimi", "kimi-k2.5", testing::ModelDialect::chat_completions, "/v1", "/v1/chat/completions", chat},
      {"dovize_member", "gpt-4o", testing::ModelDialect::chat_completions, "", "/v1/member/agent/completions", chat},
  };
}

struct Sent {
  testing::ModelRequest request;
  // The placeholder makes an early return from the helper read as a failed reply.
  Result<ai::ModelReply> reply = Error{"not sent"};
};

// Builds a new runtime and peer for each call, so exactly one request is expected and requests of
// different providers cannot mix. It calls the single send below the retry loop, which is why no
// sleep or random source is set.
Sent send(const Provider& p, std::optional<std::string> key) {
  Runtime rt{2};
  ModelPeer peer{p.dialect};
  peer.script({PeerReply{.body = p.reply}});
  const json conversation = fixture("conversation.json");
  AgentLlmRequest r;
  r.provider = p.id;
  r.endpoint = peer.url(p.base_path);
  r.api_key = std::move(key);
  r.model = p.model;
  r.service_tier = p.service_tier;
  r.openrouter_route = p.route;
  r.messages = conversation["messages"];
  r.tools = conversation["tools"];
  // The trace id and round are set for the whole table, so the tests can show that only the member
  // service receives them.
  r.trace_id = " trace-9 ";
  r.agent_round = 2;
  r.client = *net::ClientBuilder{.proxy_rule = net::ProxyRule::direct}.build();
  auto done = rt.spawn(send_agent_llm_request(r, 1)).join(std::chrono::seconds(30));
  Sent sent;
  if (!done || !*done) {
    ADD_FAILURE() << p.id << ": the request did not finish";
    return sent;
  }
  sent.reply = std::move(**done);
  const auto requests = peer.requests();
  // Checked before indexing; a second request would mean that something was sent again.
  if (requests.size() != 1) {
    ADD_FAILURE() << p.id << ": " << requests.size() << " requests";
    return sent;
  }
  sent.request = requests[0];
  return sent;
}

TEST(ProviderBodies, OneConversationForEveryProvider) {
  // Only the presence of the variable counts, so setting it to 0 also rewrites the fixtures.
  const bool write = std::getenv("DOVIZE_WRITE_GOLDEN") != nullptr;
  for (const Provider& p : providers()) {
    SCOPED_TRACE(p.id);
    Sent sent = send(p, kKey);
    // Stops before the write below, so a failed call cannot overwrite a fixture.
    ASSERT_TRUE(sent.reply.ok()) << sent.reply.error();
    const auto& req = sent.request;
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, p.target);
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    // The file is indented for reading. The comparison parses it again and dumps it compactly, so
    // the layout on disk does not matter, while a body sent with spaces or unsorted keys would
    // fail.
    if (write) testing::write_file_text(wire_fixtures() / (p.id + ".json"), json::parse(req.body).dump(2) + "\n");
    // Sorted keys, compact, byte for byte.
    EXPECT_EQ(req.body, fixture(p.id + ".json").dump());

    const bool claude = p.id == "claude", gemini = p.id == "gemini", member = p.id == "dovize_member";
    EXPECT_EQ(req.header("x-api-key"), claude ? std::optional<std::string>(kKey) : std::nullopt);
    EXPECT_EQ(req.header("anthropic-version"), claude ? std::optional<std::string>("2023-06-01") : std::nullopt);
    // Claude has its own key header and Gemini takes the key in the query, so neither may send a
    // bearer token as well.
    EXPECT_EQ(req.header("Authorization"),
              claude || gemini ? std::nullopt : std::optional<std::string>("Bearer " + kKey));
    EXPECT_EQ(req.header("X-Trace-ID"), member ? std::optional<std::string>("trace-9") : std::nullopt);
    EXPECT_EQ(req.header("X-Agent-Round"), member ? std::optional<std::string>("2") : std::nullopt);
  }
}

// Without a usable key no credential header is sent (Gemini's query then
// carries an empty key).
TEST(ProviderBodies, NoCredentialWithoutAKey) {
  for (const Provider& p : providers()) {
    // An absent key and one made of blanks must behave alike.
    for (const std::optional<std::string>& key : {std::optional<std::string>(), std::optional<std::string>(" \t")}) {
      SCOPED_TRACE(p.id + (key ? " blank key" : " no key"));
      Sent sent = send(p, key);
      // Only the outgoing request is checked here, not whether the reply was a success.
      const auto& req = sent.request;
      EXPECT_FALSE(req.header("x-api-key"));
      EXPECT_FALSE(req.header("anthropic-version"));
      EXPECT_FALSE(req.header("Authorization"));
      // The target is checked for the absent key only.
      if (p.id == "gemini" && !key) {
        EXPECT_TRUE(req.target.ends_with(":generateContent?key=")) << req.target;
      }
      // The key has no influence on the body, so the fixtures of the keyed test apply unchanged.
      EXPECT_EQ(req.body, fixture(p.id + ".json").dump());
    }
  }
}

}  // namespace
}  // namespace dovize::agent
