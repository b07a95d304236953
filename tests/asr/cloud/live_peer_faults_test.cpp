// Every live recogniser's finished-recording road (what the retry of a saved
// recording and the batch road run) against a stand-in that plays the
// recogniser's own exchange and misbehaves at one point of it: silent from
// the start, silent after its first answer, half a frame, a byte a second,
// a hang-up without a Close frame, a reset, or a Close never answered. Each
// run ends within its own limits (shrunk here) with the text users get for a
// time-out or a dropped connection, or with the text when only the goodbye
// went unanswered; the runtime goes on (the next row runs on it). Every
// recogniser, batch and live, names the service it could not reach or that
// stopped answering by its host and port, whatever the proxy mode.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "asr/cloud/live_providers.hpp"
#include "asr/cloud/member_asr_provider.hpp"
#include "asr/cloud/recorded_providers.hpp"
#include "peers/loopback_server.hpp"
#include "peers/member_peer.hpp"
#include "peers/live_recogniser_exchanges.hpp"
#include "support/temp_dir.hpp"
#include "ws_test_support.hpp"

namespace dovize::asr::cloud::testing {
namespace {

using dovize::testing::elevenlabs_exchange;
using dovize::testing::fun_asr_exchange;
using dovize::testing::member_exchange;
using dovize::testing::MemberPeer;
using dovize::testing::MemberSocketScript;
using dovize::testing::openai_exchange;
using dovize::testing::PeerFault;
using dovize::testing::qwen_exchange;
using dovize::testing::soniox_exchange;
using dovize::testing::volcengine_exchange;
using dovize::testing::WsExchange;
using dovize::testing::WsPeer;
using dovize::testing::WsPeerIo;
using dovize::testing::WsPeerScript;

LiveProviderOptions small_limits() {
  LiveProviderOptions o;
  o.soniox.connect = 5s;
  o.soniox.send = 1s;
  o.soniox.read = 500ms;
  o.elevenlabs.connect = 5s;
  o.elevenlabs.send = 1s;
  o.elevenlabs.read = 500ms;
  o.elevenlabs.recorded_wait = 500ms;
  o.elevenlabs.close = 500ms;
  o.openai.connect = 5s;
  o.openai.setup = 500ms;
  o.openai.send = 1s;
  o.openai.read = 500ms;
  o.openai.recorded_wait = 500ms;
  o.openai.close = 500ms;
  o.volcengine.deadline = 5s;
  o.volcengine.attempt = 5s;
  o.volcengine.config_ack = 500ms;
  o.volcengine.read = 500ms;
  o.volcengine.write = 1s;
  o.volcengine.close_write = 500ms;
  o.qwen.deadline = 5s;
  o.qwen.attempt = 5s;
  o.qwen.setup_wait = 500ms;
  o.qwen.read = 500ms;
  o.qwen.send = 1s;
  o.qwen.close = 500ms;
  o.fun_asr.connect = 5s;
  o.fun_asr.task_start = 500ms;
  o.fun_asr.read = 500ms;
  o.fun_asr.send = 1s;
  o.fun_asr.close = 500ms;
  o.fun_asr_vocabulary.base_url = "http://127.0.0.1:9/";  // no terms: never asked
  o.aliyun_recorded.second = 20ms;
  o.recorded_second = 20ms;
  o.ws = trusting_test_ca();
  o.ws.close_handshake = 300ms;
  return o;
}

member::MemberAsrOptions member_options(const MemberPeer& peer) {
  member::MemberAsrOptions o;
  o.api_base = peer.base();
  o.domain_suffix = ".dovize.app";
  o.ca_file = test_ca().ca_file();
  o.limits.deadline = 5s;
  o.limits.attempt = 5s;
  o.limits.confirmation = 500ms;
  o.limits.readiness = 500ms;
  o.limits.ready_wait = 500ms;
  o.limits.result = 500ms;
  o.limits.close = 300ms;
  return o;
}

struct Row {
  const char* name;
  const char* provider;  // the registry entry
  bool tls = false;
  bool member = false;  // the member service's stand-in (token endpoint and socket)
  std::function<WsExchange()> exchange;
  std::function<void(RecordedAudioRequest&, config::AppConfig&, const std::string& url)> fill;
  // The texts a run may end with when the peer went quiet (silent, after its
  // first answer, half a frame, a drip), and when the connection dropped (a
  // hang-up, a reset): which wait of the run notices first depends on the
  // moment, and each wait has its own text. "<peer>" stands for the
  // stand-in's address.
  std::set<std::string> timed_out;
  std::set<std::string> dropped;
};

// Every live recogniser, with the texts its runs end with.
std::vector<Row> live_rows() {
  const std::string kSendFailed = "Failed to send audio: Failed to send data. Please try again";
  const std::string kSendRefused = "Failed to send audio: Connection failed. Check your network and try again";
  const std::string kNoAnswer = "<peer> did not answer in time. Check your network and try again";
  const std::string kReadTimeout = "Cloud transcription failed: " + kNoAnswer;
  return {
      {"soniox",
       "soniox",
       false,
       false,
       soniox_exchange,
       [](RecordedAudioRequest&, config::AppConfig& s, const std::string& url) {
         s.asr.soniox.api_key = "k";
         s.asr.soniox.endpoint = url;
       },
       {"Soniox ASR error: " + kNoAnswer},
       {kSendFailed, kSendRefused,
        "Soniox ASR error: Soniox ASR connection closed before transcription completed. Please try again"}},
      {"elevenlabs",
       "elevenlabs",
       false,
       false,
       elevenlabs_exchange,
       [](RecordedAudioRequest&, config::AppConfig& s, const std::string& url) {
         s.asr.elevenlabs.api_key = "k";
         s.asr.elevenlabs.endpoint = url;
         s.asr.elevenlabs.model = " ";
       },
       {"ElevenLabs ASR timed out"},
       {"Failed to send data. Please try again", "Connection failed. Check your network and try again",
        "ElevenLabs ASR error: ElevenLabs ASR connection closed before transcription completed. Please try again"}},
      {"openai_realtime",
       "openai_realtime",
       false,
       false,
       openai_exchange,
       [](RecordedAudioRequest&, config::AppConfig& s, const std::string& url) {
         s.asr.openai_realtime.api_key = "k";
         s.asr.openai_realtime.endpoint = url;
       },
       {kNoAnswer, "OpenAI Realtime ASR timed out"},
       {kSendFailed, kSendRefused}},
      {"volcengine",
       "volcengine",
       true,
       false,
       volcengine_exchange,
       [](RecordedAudioRequest& r, config::AppConfig& s, const std::string&) {
         s.asr.volcengine.model = "bigmodel_nostream";
         r.volcengine = VolcengineAppIdToken{"app-id", "token"};
       },
       {kNoAnswer, "Volcengine transcription failed: " + kNoAnswer},
       {"WebSocket connection lost"}},
      {"qwen",
       "aliyun_qwen",
       false,
       false,
       qwen_exchange,
       [](RecordedAudioRequest& r, config::AppConfig& s, const std::string& url) {
         s.asr.aliyun.model = "qwen3-asr-flash";
         s.asr.aliyun.endpoint = url;
         r.aliyun_key = "k";
       },
       {kNoAnswer, kReadTimeout},
       {"WebSocket send error: End of file", "WebSocket send error: Connection reset by peer",
        "WebSocket send error: Broken pipe"}},
      {"fun_asr",
       "aliyun_qwen",
       false,
       false,
       fun_asr_exchange,
       [](RecordedAudioRequest& r, config::AppConfig& s, const std::string& url) {
         s.asr.aliyun.model = "fun-asr-realtime";
         s.asr.aliyun.endpoint = url;
         r.aliyun_key = "k";
       },
       {kNoAnswer, kReadTimeout},
       {"WebSocket send error: End of file", "WebSocket send error: Connection reset by peer",
        "WebSocket send error: Broken pipe"}},
      {"member",
       "dovize_member",
       true,
       true,
       member_exchange,
       [](RecordedAudioRequest& r, config::AppConfig&, const std::string&) { r.session_token = "session-secret"; },
       {"Timed out waiting for connection confirmation", "Timed out waiting for recognition result", kNoAnswer},
       {"Failed to send audio: Broken pipe", "Failed to send audio: Connection reset by peer"}},
  };
}

// What one run ends with: its error text, or "text:" and its text.
std::string outcome_of(const Result<std::string>& r) { return r.ok() ? "text:" + *r : r.error(); }

struct FaultRun {
  PeerFault fault;
  std::string outcome;
  std::chrono::steady_clock::duration took;
};

// What a run of `row`'s recogniser for 0.3 s of audio ends with.
std::string recognise(const Row& row, const CloudAsrRegistry& registry, const std::string& url) {
  config::AppConfig settings;
  RecordedAudioRequest request;
  request.provider = row.provider;
  static const std::vector<int16_t> samples(14400, 500);  // 0.3 s at 48 kHz
  request.samples = samples;
  request.sample_rate = 48000;
  request.config = &settings;
  row.fill(request, settings, url);
  return outcome_of(registry.find(row.provider)->recognise_recorded(request));
}

// Every fault against one recogniser, one after the other.
std::vector<FaultRun> run_row(const Row& row) {
  std::vector<FaultRun> runs;
  for (PeerFault fault : dovize::testing::kPeerFaults) {
    auto handler = [fault, make = row.exchange](WsPeerIo& io) { play_ws_fault(io, fault, make()); };
    std::unique_ptr<WsPeer> ws_peer;
    std::unique_ptr<MemberPeer> member_peer;
    CloudAsrRegistry registry;
    std::string url;
    std::string address;  // the stand-in's, as the texts name it
    if (row.member) {
      member_peer = std::make_unique<MemberPeer>(test_ca());
      address = "127.0.0.1:" + std::to_string(member_peer->port());
      member_peer->set_token({200, member_peer->token_body()});
      MemberSocketScript script;
      script.handler = handler;
      member_peer->set_script(script);
      register_member_asr_provider(registry, member_options(*member_peer));
    } else {
      WsPeerScript script;
      script.mode = WsPeerScript::Mode::Handler;
      script.handler = handler;
      ws_peer = std::make_unique<WsPeer>(script, row.tls ? &test_ca() : nullptr);
      LiveProviderOptions options = small_limits();
      address = "127.0.0.1:" + std::to_string(ws_peer->port());
      options.volcengine_host = address;
      url = ws_peer->url("/v1/stand-in");
      register_live_providers(registry, options);
    }
    const auto start = std::chrono::steady_clock::now();
    std::string outcome = recognise(row, registry, url);
    if (auto at = outcome.find(address); at != std::string::npos) outcome.replace(at, address.size(), "<peer>");
    runs.push_back({fault, std::move(outcome), std::chrono::steady_clock::now() - start});
  }
  return runs;
}

TEST(LivePeerFaults, EveryLiveRecogniserEndsWithinItsLimitsWhateverThePeerDoes) {
  set_mode("none");
  const std::vector<Row> rows = live_rows();
  // The rows run side by side: each has its own peers and registry.
  std::vector<std::vector<FaultRun>> results(rows.size());
  {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < rows.size(); ++i) threads.emplace_back([&, i] { results[i] = run_row(rows[i]); });
    for (auto& t : threads) t.join();
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    ASSERT_EQ(results[i].size(), std::size(dovize::testing::kPeerFaults));
    for (const FaultRun& r : results[i]) {
      SCOPED_TRACE(std::string(row.name) + " " + dovize::testing::peer_fault_name(r.fault));
      switch (r.fault) {
        case PeerFault::never_answer_close:
          EXPECT_EQ(r.outcome, "text:hello");
          break;
        case PeerFault::hang_up:
        case PeerFault::reset:
          EXPECT_TRUE(row.dropped.count(r.outcome)) << r.outcome;
          break;
        default:
          EXPECT_TRUE(row.timed_out.count(r.outcome)) << r.outcome;
      }
      // Every limit of the run is a second or less here; a run past them
      // would take the 30 s final wait or a 2 s goodbye.
      EXPECT_LT(r.took, 6s);
    }
  }
}

// Every live recogniser at an address where nothing listens, and at one
// that takes the connection and never answers the upgrade: the run fails
// naming the address, "Could not connect to <host:port>. ..." or "<host:port>
// did not answer in time. ...", as the HTTP roads name theirs, within the
// connect limit.
TEST(LivePeerFaults, EveryLiveRecogniserNamesTheAddressItCouldNotReach) {
  set_mode("none");
  unsigned short closed = 0;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed = a.local_endpoint().port();
  }
  dovize::testing::LoopbackServer mute([](boost::asio::ip::tcp::socket& s) { dovize::testing::drain(s); });
  const std::string at_closed = "127.0.0.1:" + std::to_string(closed);
  const std::string at_mute = "127.0.0.1:" + std::to_string(mute.port());
  const std::string refused =
      "Could not connect to " + at_closed + ". Is the service running, and reachable from here?";
  const std::string no_answer = at_mute + " did not answer in time. Check your network and try again";
  for (const Row& row : live_rows()) {
    for (const auto& [address, expected] : {std::pair{at_closed, refused}, std::pair{at_mute, no_answer}}) {
      SCOPED_TRACE(std::string(row.name) + " " + address);
      CloudAsrRegistry registry;
      std::unique_ptr<MemberPeer> member_peer;
      const std::string url = std::string(row.tls ? "wss" : "ws") + "://" + address + "/v1/stand-in";
      if (row.member) {
        member_peer = std::make_unique<MemberPeer>(test_ca());
        member_peer->set_token({200, R"({"token":"tok-1","wsUrl":")" + url + R"("})"});
        auto options = member_options(*member_peer);
        options.limits.deadline = options.limits.attempt = 1s;
        register_member_asr_provider(registry, options);
      } else {
        LiveProviderOptions options = small_limits();
        options.soniox.connect = options.elevenlabs.connect = options.openai.connect = options.fun_asr.connect = 1s;
        options.volcengine.deadline = options.volcengine.attempt = 1s;
        options.qwen.deadline = options.qwen.attempt = 1s;
        options.volcengine_host = address;
        register_live_providers(registry, options);
      }
      const auto start = std::chrono::steady_clock::now();
      // The member service's client says which step failed first.
      EXPECT_EQ(recognise(row, registry, url), (row.member ? "WebSocket connection failed: " : "") + expected);
      EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
    }
  }
}

// The recognisers of finished recordings, each at the stand-in address `url`
// (its host and port, no path).
struct BatchRow {
  const char* name;
  const char* provider;
  std::function<void(RecordedAudioRequest&, config::AppConfig&, const std::string& url)> fill;
};

std::vector<BatchRow> batch_rows() {
  return {
      {"mimo", "mimo",
       [](RecordedAudioRequest&, config::AppConfig& s, const std::string& url) {
         s.asr.mimo.api_key = "k";
         s.asr.mimo.endpoint = url + "/v1";
       }},
      {"custom", "custom_asr_provider_1",
       [](RecordedAudioRequest& r, config::AppConfig&, const std::string& url) {
         config::CustomAsrProviderConfig custom;
         custom.id = "custom_asr_provider_1";
         custom.api_key = "k";
         custom.endpoint = url + "/custom/v1";
         custom.model = "cm";
         r.custom = custom;
       }},
      {"stepfun", "stepfun",
       [](RecordedAudioRequest&, config::AppConfig& s, const std::string& url) {
         s.asr.stepfun.api_key = "k";
         s.asr.stepfun.endpoint = url + "/v1";
       }},
      {"elevenlabs batch", "elevenlabs",
       [](RecordedAudioRequest&, config::AppConfig& s, const std::string& url) {
         s.asr.elevenlabs.api_key = "k";
         s.asr.elevenlabs.endpoint = url + "/v1/speech-to-text/realtime";
         s.asr.elevenlabs.model = "scribe_v2";
       }},
      {"fun-asr flash", "aliyun_qwen",
       [](RecordedAudioRequest& r, config::AppConfig& s, const std::string&) {
         s.asr.aliyun.model = "fun-asr-flash-2026-06-15";
         r.aliyun_key = "k";
       }},
  };
}

// Every recogniser, batch and live, against a service that refuses the
// connection, one that takes it and never answers, and (live) one that
// answers the opening and then goes silent, in the default proxy mode and
// with none: each run ends naming the service by its host and port, in the
// same words on every road and in both modes. The rows of a mode run side by
// side.
TEST(LivePeerFaults, EveryRecogniserNamesTheServiceInEveryProxyMode) {
  dovize::testing::ScopedEnv no_http("http_proxy", std::nullopt), no_https("https_proxy", std::nullopt),
      no_all("all_proxy", std::nullopt), no_http_upper("HTTP_PROXY", std::nullopt),
      no_https_upper("HTTPS_PROXY", std::nullopt), no_all_upper("ALL_PROXY", std::nullopt);
  unsigned short closed = 0;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed = a.local_endpoint().port();
  }
  dovize::testing::LoopbackServer mute([](boost::asio::ip::tcp::socket& s) { dovize::testing::drain(s); });
  const std::string at_closed = "127.0.0.1:" + std::to_string(closed);
  const std::string at_mute = "127.0.0.1:" + std::to_string(mute.port());
  const std::string refused = "Could not connect to <peer>. Is the service running, and reachable from here?";
  const std::string no_answer = "<peer> did not answer in time. Check your network and try again";
  enum class Peer { refuses, never_answers, goes_silent };
  const auto peer_name = [](Peer p) {
    return p == Peer::refuses ? "refuses" : p == Peer::never_answers ? "never answers" : "goes silent";
  };
  struct Case {
    std::string name;
    Peer peer;
    std::set<std::string> expected;  // "<peer>" for the address
    std::function<std::string()> run;
  };
  // One run of a live row's recogniser at `address`, or against a stand-in
  // that answers its opening and then stalls.
  auto live_run = [](const Row& row, std::string address, bool stand_in) {
    return [&row, address, stand_in]() -> std::string {
      std::unique_ptr<WsPeer> ws_peer;
      std::unique_ptr<MemberPeer> member_peer;
      std::string at = address;
      auto handler = [make = row.exchange](WsPeerIo& io) { play_ws_fault(io, PeerFault::first_then_silent, make()); };
      CloudAsrRegistry registry;
      std::string url;
      if (row.member) {
        member_peer = std::make_unique<MemberPeer>(test_ca());
        if (stand_in) {
          at = "127.0.0.1:" + std::to_string(member_peer->port());
          member_peer->set_token({200, member_peer->token_body()});
          MemberSocketScript script;
          script.handler = handler;
          member_peer->set_script(script);
        } else {
          member_peer->set_token({200, R"({"token":"tok-1","wsUrl":"wss://)" + at + R"(/v1/stand-in"})"});
        }
        auto options = member_options(*member_peer);
        options.limits.deadline = options.limits.attempt = 1s;
        register_member_asr_provider(registry, options);
      } else {
        if (stand_in) {
          WsPeerScript script;
          script.mode = WsPeerScript::Mode::Handler;
          script.handler = handler;
          ws_peer = std::make_unique<WsPeer>(script, row.tls ? &test_ca() : nullptr);
          at = "127.0.0.1:" + std::to_string(ws_peer->port());
        }
        url = std::string(row.tls ? "wss" : "ws") + "://" + at + "/v1/stand-in";
        LiveProviderOptions options = small_limits();
        options.soniox.connect = options.elevenlabs.connect = options.openai.connect = options.fun_asr.connect = 1s;
        options.volcengine.deadline = options.volcengine.attempt = 1s;
        options.qwen.deadline = options.qwen.attempt = 1s;
        options.volcengine_host = at;
        register_live_providers(registry, options);
      }
      std::string outcome = recognise(row, registry, url);
      if (auto found = outcome.find(at); found != std::string::npos) outcome.replace(found, at.size(), "<peer>");
      return outcome;
    };
  };
  auto batch_run = [](const BatchRow& row, std::string address) {
    return [&row, address]() -> std::string {
      LiveProviderOptions options = small_limits();
      options.recorded.limits.second = 10ms;  // 30 "seconds" of reply limit are 300 ms
      options.aliyun_recorded.flash_base_url = "http://" + address + "/";
      options.aliyun_recorded.second = 10ms;
      CloudAsrRegistry registry;
      register_live_providers(registry, options);
      register_recorded_audio_providers(registry, options.recorded);
      config::AppConfig settings;
      RecordedAudioRequest request;
      request.provider = row.provider;
      static const std::vector<int16_t> samples(14400, 500);  // 0.3 s at 48 kHz
      request.samples = samples;
      request.sample_rate = 48000;
      request.config = &settings;
      row.fill(request, settings, "http://" + address);
      std::string outcome = outcome_of(registry.find(row.provider)->recognise_recorded(request));
      if (auto found = outcome.find(address); found != std::string::npos)
        outcome.replace(found, address.size(), "<peer>");
      return outcome;
    };
  };
  const std::vector<Row> live = live_rows();
  const std::vector<BatchRow> batch = batch_rows();
  std::vector<Case> cases;
  for (const Row& row : live) {
    // The member service's client says which step failed first.
    const std::string step = row.member ? "WebSocket connection failed: " : "";
    cases.push_back({row.name, Peer::refuses, {step + refused}, live_run(row, at_closed, false)});
    cases.push_back({row.name, Peer::never_answers, {step + no_answer}, live_run(row, at_mute, false)});
    // On a loaded machine the stand-in's opening can outlast the 1 s connect
    // limit: then the opening is what went silent, told the same way.
    std::set<std::string> silent = row.timed_out;
    silent.insert(step + no_answer);
    cases.push_back({row.name, Peer::goes_silent, silent, live_run(row, "", true)});
  }
  for (const BatchRow& row : batch) {
    cases.push_back({row.name, Peer::refuses, {refused}, batch_run(row, at_closed)});
    cases.push_back({row.name, Peer::never_answers, {no_answer}, batch_run(row, at_mute)});
  }
  for (const char* mode : {"auto", "none"}) {
    set_mode(mode);
    std::vector<std::string> outcomes(cases.size());
    std::vector<std::chrono::steady_clock::duration> took(cases.size());
    {
      std::vector<std::thread> threads;
      for (size_t i = 0; i < cases.size(); ++i)
        threads.emplace_back([&, i] {
          const auto start = std::chrono::steady_clock::now();
          outcomes[i] = cases[i].run();
          took[i] = std::chrono::steady_clock::now() - start;
        });
      for (auto& t : threads) t.join();
    }
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(std::string(mode) + " " + cases[i].name + " " + peer_name(cases[i].peer));
      EXPECT_TRUE(cases[i].expected.count(outcomes[i])) << outcomes[i];
      EXPECT_LT(took[i], 6s);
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
