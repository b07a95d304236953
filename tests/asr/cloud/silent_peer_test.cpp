// Every cloud recogniser against a peer that completes the upgrade and then
// says nothing at all (no message, no pong, no close frame): a finished
// recording sent to it ends with the recogniser's error within a few
// seconds, on the tunnel route and on the HTTP client's route alike (a wait
// for the service's answer names the service). Each wait of a run has its
// limit (shrunk here); the close handshake gives up on a close frame that
// never comes.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "asr/cloud/live_providers.hpp"
#include "support/temp_dir.hpp"
#include "ws_test_support.hpp"

namespace dovize::asr::cloud::testing {
namespace {

using dovize::testing::ScopedEnv;
using dovize::testing::WsPeer;
using dovize::testing::WsPeerScript;

// No proxy from the environment: the "system" mode goes direct through the
// HTTP client, the "none" mode through the tunnel.
class NoProxyEnv {
 public:
  NoProxyEnv()
      : a_("http_proxy", std::nullopt),
        b_("HTTP_PROXY", std::nullopt),
        c_("https_proxy", std::nullopt),
        d_("HTTPS_PROXY", std::nullopt),
        e_("all_proxy", std::nullopt),
        f_("ALL_PROXY", std::nullopt) {}

 private:
  ScopedEnv a_, b_, c_, d_, e_, f_;
};

WsPeerScript silent_after_upgrade() {
  WsPeerScript s;
  s.mode = WsPeerScript::Mode::Stall;
  return s;
}

LiveProviderOptions small_limits() {
  LiveProviderOptions o;
  o.soniox.connect = 5s;
  o.soniox.send = 1s;
  o.soniox.read = 300ms;
  o.elevenlabs.connect = 5s;
  o.elevenlabs.send = 1s;
  o.elevenlabs.read = 300ms;
  o.elevenlabs.recorded_wait = 300ms;
  o.elevenlabs.close = 500ms;
  o.openai.connect = 5s;
  o.openai.setup = 300ms;
  o.openai.send = 1s;
  o.openai.read = 300ms;
  o.openai.recorded_wait = 300ms;
  o.openai.close = 500ms;
  o.volcengine.deadline = 5s;
  o.volcengine.attempt = 5s;
  o.volcengine.config_ack = 300ms;
  o.volcengine.read = 300ms;
  o.volcengine.write = 1s;
  o.qwen.deadline = 5s;
  o.qwen.attempt = 5s;
  o.qwen.setup_wait = 300ms;
  o.qwen.read = 3s;  // longer than the start waits, which decide
  o.qwen.close = 500ms;
  o.fun_asr.connect = 5s;
  o.fun_asr.task_start = 300ms;
  o.fun_asr.read = 3s;
  o.fun_asr.close = 500ms;
  o.fun_asr_vocabulary.base_url = "http://127.0.0.1:9/";  // no terms: never asked
  o.aliyun_recorded.second = 10ms;
  o.recorded_second = 10ms;
  o.ws = trusting_test_ca();
  return o;
}

struct Row {
  const char* provider;  // the registry entry
  bool tls;
  // Fills the request for a peer at `url` (host and port in `host`).
  std::function<void(RecordedAudioRequest&, config::AppConfig&, const std::string& url)> fill;
  std::string error;
};

TEST(SilentPeer, EveryRecogniserEndsWithItsErrorWithinSeconds) {
  // "<peer>" stands for the peer's address.
  const std::string kTimedOut = "<peer> did not answer in time. Check your network and try again";
  NoProxyEnv env;
  const std::vector<int16_t> samples(9600, 500);  // 0.2 s at 48 kHz
  const Row rows[] = {
      {"soniox", false,
       [](RecordedAudioRequest&, config::AppConfig& s, const std::string& url) {
         s.asr.soniox.api_key = "k";
         s.asr.soniox.endpoint = url;
       },
       "Soniox ASR timed out"},
      {"elevenlabs", false,
       [](RecordedAudioRequest&, config::AppConfig& s, const std::string& url) {
         s.asr.elevenlabs.api_key = "k";
         s.asr.elevenlabs.endpoint = url;
         s.asr.elevenlabs.model = " ";
       },
       "ElevenLabs ASR timed out"},
      {"openai_realtime", false,
       [](RecordedAudioRequest&, config::AppConfig& s, const std::string& url) {
         s.asr.openai_realtime.api_key = "k";
         s.asr.openai_realtime.endpoint = url;
       },
       kTimedOut},
      {"volcengine", true,
       [](RecordedAudioRequest& r, config::AppConfig& s, const std::string&) {
         s.asr.volcengine.model = "bigmodel_nostream";
         r.volcengine = VolcengineAppIdToken{"app-id", "token"};
       },
       kTimedOut},
      {"aliyun_qwen", false,
       [](RecordedAudioRequest& r, config::AppConfig& s, const std::string& url) {
         s.asr.aliyun.model = "qwen3-asr-flash";
         s.asr.aliyun.endpoint = url;
         r.aliyun_key = "k";
       },
       kTimedOut},
      {"aliyun_qwen", false,
       [](RecordedAudioRequest& r, config::AppConfig& s, const std::string& url) {
         s.asr.aliyun.model = "fun-asr-realtime";
         s.asr.aliyun.endpoint = url;
         r.aliyun_key = "k";
       },
       kTimedOut},
  };
  for (const char* mode : {"none", "system"}) {
    set_mode(mode);
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(mode) + " " + row.provider);
      WsPeer peer(silent_after_upgrade(), row.tls ? &test_ca() : nullptr);
      LiveProviderOptions options = small_limits();
      options.volcengine_host = "127.0.0.1:" + std::to_string(peer.port());
      CloudAsrRegistry registry;
      register_live_providers(registry, options);
      config::AppConfig settings;
      RecordedAudioRequest request;
      request.provider = row.provider;
      request.samples = samples;
      request.sample_rate = 48000;
      request.config = &settings;
      row.fill(request, settings, peer.url("/v1/silent"));
      const auto start = std::chrono::steady_clock::now();
      auto text = registry.find(row.provider)->recognise_recorded(request);
      const auto took = std::chrono::steady_clock::now() - start;
      ASSERT_FALSE(text.ok());
      std::string error = text.error();
      const std::string address = "127.0.0.1:" + std::to_string(peer.port());
      if (auto at = error.find(address); at != std::string::npos) error.replace(at, address.size(), "<peer>");
      EXPECT_EQ(error, row.error);
      EXPECT_LT(took, 8s);
      EXPECT_GE(peer.raw_requests().size(), 1u);  // a connect that sees no start may try again
    }
  }
  set_mode("none");
}

}  // namespace
}  // namespace dovize::asr::cloud::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new dovize::asr::cloud::testing::WholeRunLog);
  return RUN_ALL_TESTS();
}
