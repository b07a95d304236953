// Every secret the settings and the session hold is masked by value where
// text leaves the process: loopback peers echo the caller's key in their
// bodies, headers and addresses, and neither the log, nor the error texts,
// nor the traces and the run record carry it afterwards. The keys have no
// vendor prefix the pattern masks know, so only the value registry can
// catch them.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include "agent/run_persist.hpp"
#include "ai/correction/flow.hpp"
#include "agent/model_client/model_client.hpp"
#include "asr/cloud/openai_audio_asr.hpp"
#include "asr/cloud/volcengine_records.hpp"
#include "asr/cloud/ws_proxy.hpp"
#include "chat/stream_request.hpp"
#include "config/app_state.hpp"
#include "core/known_secrets.hpp"
#include "core/log.hpp"
#include "peers/http_server.hpp"
#include "peers/model_peer.hpp"
#include "peers/ws_peer.hpp"
#include "support/temp_dir.hpp"

namespace dovize {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ModelDialect;
using testing::ModelPeer;
using PeerReply = testing::ModelReply;

constexpr const char* kProviderKey = "AIzaSyKnownProviderKey0123";
constexpr const char* kCorrectionKey = "corr-Known-Key-7Q9Z-4411";
constexpr const char* kAsrKey = "asr-Known-Key-55aa66bb";
constexpr const char* kProxyPassword = "Pr0xy-Passw0rd-x9";
constexpr const char* kSessionToken = "member-session-TOKEN-9931";

template <class T>
T finish(Runtime& rt, Task<T> task) {
  auto done = rt.spawn(std::move(task)).join(std::chrono::seconds(60));
  if (!done || !*done) {
    ADD_FAILURE() << "task did not finish";
    std::abort();
  }
  return std::move(**done);
}

// The key of a request wherever its vendor puts it.
std::string sent_key(const testing::ModelRequest& r) {
  if (auto a = r.header("Authorization"); a && a->starts_with("Bearer ")) return a->substr(7);
  if (auto k = r.header("x-api-key")) return *k;
  auto at = r.target.find("key=");
  return at == std::string::npos ? std::string() : r.target.substr(at + 4, r.target.find('&', at) - at - 4);
}

// A value percent-encoded as peers and proxies write it: its fourth byte
// alone in upper-case hex, and every byte in lower case.
std::vector<std::string> percent_spellings(std::string_view value) {
  auto triplet = [](unsigned char c, const char* format) {
    char buf[4];
    std::snprintf(buf, sizeof buf, format, c);
    return std::string(buf);
  };
  std::string all;
  for (unsigned char c : value) all += triplet(c, "%%%02x");
  return {std::string(value.substr(0, 3)) + triplet(value[3], "%%%02X") + std::string(value.substr(4)), all};
}

// A vendor's refusal that repeats the key in its body (plainly and
// percent-encoded), in a header, and in the address it names.
PeerReply echoing_refusal(const testing::ModelRequest& r) {
  const std::string key = sent_key(r);
  PeerReply reply;
  reply.status = 400;
  reply.headers = {{"X-Echo-Key", key}};
  reply.body = json{{"error",
                     {{"message", "API key not valid. Please pass a valid API key: " + key},
                      {"target", "http://127.0.0.1" + r.target},
                      {"auth", r.header("Authorization").value_or("")},
                      {"encoded", percent_spellings(key)}}}}
                   .dump();
  return reply;
}

class SecretMasking : public ::testing::Test {
 protected:
  void SetUp() override {
    // The settings and the session that every check below relies on.
    config::AppConfig c = state->config_copy();
    c.ai.emplace();
    c.ai->providers.emplace();
    c.ai->providers->gemini.emplace();
    c.ai->providers->gemini->api_key = kProviderKey;
    c.ai->providers->openai.emplace();
    c.ai->providers->openai->api_key = kCorrectionKey;
    c.network.emplace();
    c.network->proxy_url = std::string("http://proxy-user:") + kProxyPassword + "@127.0.0.1:9";
    state->replace_config(c);
    state->session_token->set(std::string(kSessionToken));
  }
  void TearDown() override {
    secrets::set_known_secrets(secrets::SecretSource::settings, {});
    secrets::set_known_secrets(secrets::SecretSource::session, {});
  }
  static void expect_clean(const std::string& text, const std::string& where) {
    for (const char* secret : {kProviderKey, kCorrectionKey, kAsrKey, kProxyPassword, kSessionToken}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << where << " holds " << secret << ":\n" << text;
      for (const auto& spelling : percent_spellings(secret))
        EXPECT_EQ(text.find(spelling), std::string::npos) << where << " holds " << spelling << ":\n" << text;
    }
  }

  std::shared_ptr<config::AppState> state = config::AppState::create();
  Runtime rt{2};
  net::HttpClient client = [] {
    net::ClientBuilder b;
    b.proxy_rule = net::ProxyRule::direct;
    return *b.build();
  }();
  testing::TempDir dir;
};

// The agent's three request families: a bearer key, an Anthropic header and
// Gemini's query key, each echoed in a 400.
TEST_F(SecretMasking, AgentRequestFamiliesKeepTheKeyOutOfLogsErrorsTracesAndRunRecords) {
  struct Family {
    ModelDialect dialect;
    const char* provider;
    const char* path;
  } families[] = {
      {ModelDialect::chat_completions, "deepseek", "/v1"},
      {ModelDialect::claude, "claude", "/v1"},
      {ModelDialect::gemini, "gemini", "/v1beta"},
  };
  for (const auto& f : families) {
    SCOPED_TRACE(f.provider);
    ModelPeer peer{f.dialect};
    peer.script_from_request(echoing_refusal);
    agent::AgentLlmRequest r;
    r.provider = f.provider;
    r.endpoint = peer.url(f.path);
    r.api_key = kProviderKey;
    r.model = f.dialect == ModelDialect::gemini ? "gemini-2.5-flash" : "m1";
    r.messages = json::array({json{{"role", "user"}, {"content", "hi"}}});
    r.client = client;
    std::vector<agent::LlmCallTrace> calls;
    r.trace = agent::LlmTraceContext{1, "agent_loop", &calls};
    log::ScopedCapture logs;
    auto got = finish(rt, agent::call_agent_llm(std::move(r)));
    ASSERT_FALSE(got.ok());
    // The peer did get the key, and did echo it.
    ASSERT_EQ(sent_key(peer.requests().at(0)), kProviderKey);
    EXPECT_EQ(got.error().rfind("API error 400 Bad Request: ", 0), 0u) << got.error();
    EXPECT_NE(got.error().find("Please pass a valid API key: ***"), std::string::npos) << got.error();
    expect_clean(got.error(), "the error text");
    expect_clean(logs.joined(), "the log");
    ASSERT_FALSE(calls.empty());

    // The run record, with the raw error of the call besides its traces.
    agent::AgentRunDetail run;
    run.run_id = "run_1767225600123_0000abcd";
    run.created_at = "2026-01-01T00:00:00.123+00:00";
    run.provider = f.provider;
    run.llm_calls = calls;
    run.runtime_events.push_back({"llm_error", 1, "raw: " + std::string(kProviderKey), std::nullopt});
    ASSERT_TRUE(agent::save_agent_run(dir.path(), run).ok());
    std::ifstream in(agent::agent_run_path(dir.path(), run.run_id));
    std::stringstream bytes;
    bytes << in.rdbuf();
    ASSERT_FALSE(bytes.str().empty());
    expect_clean(bytes.str(), "the run record");
    EXPECT_TRUE(agent::read_run_record(bytes.str()).ok());
  }
}

TEST_F(SecretMasking, AChatProvidersRefusalIsMaskedInTheErrorAndTheLog) {
  ModelPeer peer{ModelDialect::chat_completions};
  peer.script_from_request([](const testing::ModelRequest& r) {
    PeerReply reply;
    reply.status = 401;
    reply.body = "bad key " + sent_key(r) + " and sk-chat-Unknown-3344";
    return reply;
  });
  chat::StreamCall call;
  call.provider_id = "deepseek";
  call.base_url = peer.url("/v1");
  call.api_key = kProviderKey;
  call.model = "m1";
  call.messages = json::array({json{{"role", "user"}, {"content", "hi"}}});
  call.client = client;
  log::ScopedCapture logs;
  auto got = finish(rt, chat::stream_chat_request(std::move(call), nullptr, [](const std::string&) {}));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "API error 401 Unauthorized: bad key *** and sk-***");
  // What the chat runner logs at info level when it falls back.
  log::info("[Chat] streaming unavailable before first delta, falling back: {}",
            "bad key " + std::string(kProviderKey));
  expect_clean(logs.joined(), "the log");
}

TEST_F(SecretMasking, ACorrectionRefusalIsMaskedInTheErrorAndTheLog) {
  ModelPeer peer;
  peer.set_default([] {
    PeerReply reply;
    reply.status = 400;
    reply.body = std::string(R"({"error":{"message":"Incorrect API key provided: )") + kCorrectionKey + R"("}})";
    return reply;
  }());
  ai::ProviderRequestSettings s;
  s.model = "gpt-5.4-mini";
  s.endpoint = peer.url("/v1");
  s.api_key = kCorrectionKey;
  const auto request = ai::new_correction_request(ai::CorrectorProvider::openai, std::move(s), true);
  log::ScopedCapture logs;
  auto failed = finish(rt, ai::run_correction(request, "some text"));
  ASSERT_FALSE(failed.ok());
  expect_clean(failed.error(), "the error text");
  auto output = finish(rt, ai::correct_text(request, "some text"));
  EXPECT_EQ(output.text, "some text");
  ASSERT_FALSE(peer.requests().empty());
  EXPECT_EQ(sent_key(peer.requests().at(0)), kCorrectionKey);
  EXPECT_TRUE(logs.contains("[AI] Failed: ")) << logs.joined();
  expect_clean(logs.joined(), "the log");
}

// Recognisers: a batch peer that echoes the key in a 401's body and headers,
// and a WebSocket upgrade refused with the key in its message header.
TEST_F(SecretMasking, RecognisersKeepEchoedKeysOutOfTheirTextsAndTheLog) {
  secrets::set_known_secrets(secrets::SecretSource::settings, {kProviderKey, kCorrectionKey, kAsrKey, kProxyPassword});
  testing::HttpServer batch{[](const testing::ReceivedRequest& r) {
    testing::Reply reply;
    reply.status = 401;
    reply.body = "invalid key " + r.header("authorization");
    reply.headers = {{"X-Echo", r.header("authorization")}};
    return reply;
  }};
  asr::cloud::OpenAiAudioAsrRequest r;
  const std::vector<uint8_t> audio(32, 0);
  r.audio = audio;
  r.api_key = kAsrKey;
  r.endpoint = batch.url("/v1");
  r.model = "m1";
  r.language = "auto";
  r.provider_id = "custom_asr";
  log::ScopedCapture logs;
  auto text = asr::cloud::openai_audio_transcribe(client, r);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(batch.requests().at(0).header("authorization"), std::string("Bearer ") + kAsrKey);
  expect_clean(text.error(), "the batch error");

  testing::WsPeerScript script;
  script.mode = testing::WsPeerScript::Mode::Reject;
  script.reject_status = 401;
  script.reject_headers = {{"X-Api-Status-Code", "45000010"}, {"X-Api-Message", std::string("invalid key ") + kAsrKey}};
  script.reject_body = std::string("{\"error\":\"invalid access token ") + kAsrKey + "\"}";
  testing::WsPeer ws{script};
  auto refused = finish(rt, [](std::string url) -> Task<asr::cloud::WsConnectResult> {
    co_return co_await asr::cloud::ws_connect(std::string_view(url));
  }(ws.url("/api/v3/sauc/bigmodel")));
  ASSERT_FALSE(refused.ok());
  ASSERT_TRUE(refused.http_error);
  ASSERT_NE(refused.response.header("X-Api-Message").find(kAsrKey), std::string::npos);
  const std::string shown = asr::cloud::volcengine_handshake_error(refused);
  expect_clean(shown, "the handshake error");
  EXPECT_TRUE(logs.contains("[VolcengineASR] Handshake rejected: http_status=401")) << logs.joined();
  expect_clean(logs.joined(), "the log");
}

// The settings' values are known as soon as they are set, and forgotten when
// they are replaced; the session token likewise.
TEST_F(SecretMasking, TheRegistryFollowsTheSettingsAndTheSession) {
  EXPECT_EQ(
      secrets::mask_known_secrets(std::string("a ") + kProviderKey + " b " + kProxyPassword + " c " + kSessionToken),
      "a *** b *** c ***");
  config::AppConfig c = state->config_copy();
  c.ai->providers->gemini->api_key = "AIzaSyTheNextKey-000111";
  state->replace_config(c);
  EXPECT_EQ(secrets::mask_known_secrets(std::string(kProviderKey) + " AIzaSyTheNextKey-000111"),
            std::string(kProviderKey) + " ***");
  state->config->with([](config::AppConfig& live) { live.network.reset(); });
  EXPECT_FALSE(secrets::contains_known_secret(kProxyPassword));
  state->session_token->set(std::nullopt);
  EXPECT_FALSE(secrets::contains_known_secret(kSessionToken));
  EXPECT_TRUE(secrets::contains_known_secret(kCorrectionKey));
}

}  // namespace
}  // namespace dovize
