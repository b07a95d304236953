// A saved recording recognised again through each recogniser that takes a
// finished recording in one HTTP request, against a peer that breaks its
// answer off in every way the stand-in knows: the retry ends within the
// recogniser's limit with the text users get for a time-out or a dropped
// connection, the record stays in the history with its audio for another
// retry, and the next retry against a well-behaved peer succeeds.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "asr/cloud/live_providers.hpp"
#include "asr/cloud/recorded_providers.hpp"
#include "asr/front/front_context.hpp"
#include "audio/audio_utils.hpp"
#include "core/blocking_pool.hpp"
#include "core/runtime.hpp"
#include "history/retry.hpp"
#include "history/store.hpp"
#include "history/writers.hpp"
#include "net/http_client.hpp"
#include "peers/faulty_http_peer.hpp"
#include "platform/fake/headless_shell.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace dovize::history {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dovize::testing::FaultyHttpPeer;
using dovize::testing::GoodAnswer;
using dovize::testing::HttpFault;

std::string sse(const std::string& json_text) { return "data: " + json_text + "\n\n"; }

// One recogniser: its good answer, the settings that point it at the peer,
// and the texts of a dropped connection (the client's own texts, as the
// recogniser passes them on, unless it has a text of its own).
struct Road {
  const char* name;
  const char* path;
  GoodAnswer answer;
  std::function<void(config::AppConfig&, const std::string& url)> point;
  const char* closed = nullptr;
  const char* reset = nullptr;
};

std::vector<Road> roads() {
  const std::string chat = R"({"choices":[{"message":{"role":"assistant","content":"recognised again"}}]})";
  const std::string first = sse(R"({"type":"transcript.text.delta","delta":"recognised "})");
  const std::string step = first + sse(R"({"type":"transcript.text.delta","delta":"again"})") + sse("[DONE]");
  return {
      {"mimo",
       "/v1/chat/completions",
       {200, "application/json", chat, ""},
       [](config::AppConfig& c, const std::string& url) {
         c.asr.provider = "mimo";
         c.asr.mimo.api_key = "mk";
         c.asr.mimo.endpoint = url + "/v1";
       }},
      {"elevenlabs",
       "/v1/speech-to-text",
       {200, "application/json", R"({"text":"recognised again","words":[]})", ""},
       [](config::AppConfig& c, const std::string& url) {
         c.asr.provider = "elevenlabs";
         c.asr.elevenlabs.api_key = "ek";
         c.asr.elevenlabs.model = "scribe_v2";
         c.asr.elevenlabs.endpoint = url + "/v1/speech-to-text";
       }},
      {"stepfun",
       "/v1/audio/asr/sse",
       {200, "text/event-stream", step, first},
       [](config::AppConfig& c, const std::string& url) {
         c.asr.provider = "stepfun";
         c.asr.stepfun.api_key = "sk";
         c.asr.stepfun.endpoint = url + "/v1";
       }},
      {"fun-asr flash",
       "",
       {200, "application/json", R"({"output":{"text":"recognised again"}})", ""},
       [](config::AppConfig& c, const std::string&) {
         c.asr.provider = "aliyun_qwen";
         c.asr.aliyun.api_key = "ak";
         c.asr.aliyun.model = "fun-asr-flash-2026-06-15";
       },
       "Aliyun Fun-ASR Flash request failed",
       "Connection failed. Check your network and try again"},
  };
}

// What the retry tells of a fault: a send that broke off names the peer's
// host and what libcurl said.
std::string expected_text(const Road& road, HttpFault fault, const std::string& base) {
  const std::string host = base.substr(base.find("://") + 3);
  auto broke_off = [&](const std::string& said) {
    return "The connection to " + host + " failed (" + said + "). Check your network and try again";
  };
  const std::size_t missing = road.answer.body.size() - road.answer.body.size() / 2;
  switch (fault) {
    case HttpFault::close_mid_body:
      return road.closed ? road.closed
                         : broke_off("transfer closed with " + std::to_string(missing) + " bytes remaining to read");
    case HttpFault::reset_mid_body:
      return road.reset ? road.reset : broke_off("Recv failure: Connection reset by peer");
    default:
      return host + " did not answer in time. Check your network and try again";
  }
}

class RetryPeerFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_ = std::make_shared<platform::HeadlessShell>();
    state_ = config::AppState::create();
  }

  std::string add_record() {
    std::vector<std::int16_t> samples(48000, 100);  // 1 s at 48 kHz
    auto saved = save_error_record(samples, "x", std::nullopt);
    EXPECT_TRUE(saved.ok());
    return saved->id;
  }

  TranscriptionRecord stored(const std::string& id) {
    auto store = read_transcription_store(home_.data_dir() / "transcriptions.json");
    return *find_record(*store, id);
  }

  Status run(const std::string& id) {
    RetryEnvironment env;
    env.app = platform::AppHandle(shell_);
    env.state = state_;
    env.front.blocking = blocking_;
    env.front.registry = &registry_;
    env.notify = [this](const std::string& type, const std::string& payload) {
      notices_.emplace_back(type, payload);
      return ok_status();
    };
    auto task = rt_.spawn(retry_transcription_run(std::move(env), id));
    auto done = task.join(60s);
    EXPECT_TRUE(done.has_value());
    if (!done) return err("not finished");
    if (!done->ok()) return std::move(*done).take_error();
    return std::move(**done);
  }

  // The recognisers, their limits' second shrunk to 20 ms (30 seconds are
  // 600 ms), the Fun-ASR flash host at `flash_host`.
  void register_recognisers(const std::string& flash_host) {
    registry_.clear();
    asr::cloud::RecordedProviderOptions batch;
    batch.client = [] { return *net::ClientBuilder{.proxy_rule = net::ProxyRule::direct}.build(); };
    batch.limits.second = 20ms;
    asr::cloud::register_recorded_audio_providers(registry_, batch);
    registry_.add(std::make_shared<asr::cloud::ElevenLabsRecordedProvider>(batch));
    asr::cloud::LiveProviderOptions live;
    live.aliyun_recorded.client = [] { return *net::ClientBuilder{.proxy_rule = net::ProxyRule::direct}.build(); };
    live.aliyun_recorded.flash_base_url = flash_host;
    live.aliyun_recorded.second = 20ms;
    asr::cloud::register_live_providers(registry_, live);
  }

  testing::IsolatedHome home_;
  std::shared_ptr<platform::HeadlessShell> shell_;
  std::shared_ptr<config::AppState> state_;
  asr::cloud::CloudAsrRegistry registry_;
  std::shared_ptr<asr::BlockingPool> blocking_ = std::make_shared<asr::BlockingPool>();
  std::vector<std::pair<std::string, std::string>> notices_;
  Runtime rt_{2};
};

TEST_F(RetryPeerFaults, EveryOneRequestRecogniserEndsWellAndKeepsTheRecord) {
  for (const Road& road : roads()) {
    FaultyHttpPeer peer(road.answer);
    const std::string base = peer.url("");
    register_recognisers(base);
    auto c = state_->config_copy();
    road.point(c, base);
    state_->replace_config(c);
    const std::string id = add_record();
    const std::string audio = stored(id).audio_file;
    const std::string wav = dovize::testing::read_file_text(home_.data_dir() / audio);
    for (HttpFault fault : dovize::testing::kHttpFaults) {
      SCOPED_TRACE(std::string(road.name) + " " + dovize::testing::http_fault_name(fault));
      peer.set_fault(fault);
      notices_.clear();
      const auto start = std::chrono::steady_clock::now();
      ASSERT_TRUE(run(id).ok());
      // The limit is 600 ms (twice that for a body read after its head).
      EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
      const std::string text = expected_text(road, fault, base);
      const auto r = stored(id);
      EXPECT_EQ(r.status, "error");
      EXPECT_EQ(r.error_message, text);
      EXPECT_EQ(r.text, "Transcription failed: " + text);
      EXPECT_EQ(r.audio_file, audio);
      EXPECT_EQ(dovize::testing::read_file_text(home_.data_dir() / audio), wav);
      ASSERT_EQ(notices_.size(), 1u);
      EXPECT_EQ(notices_[0].first, "asr-error");
      EXPECT_EQ(notices_[0].second, nlohmann::ordered_json({{"errorMessage", text}, {"recordId", ""}}).dump());
    }
    peer.set_fault(HttpFault::none);
    ASSERT_TRUE(run(id).ok());
    EXPECT_EQ(stored(id).status, "success");
    EXPECT_EQ(stored(id).text, "recognised again");
    EXPECT_EQ(peer.requests(), std::size(dovize::testing::kHttpFaults) + 1);
  }
}

}  // namespace
}  // namespace dovize::history
