// Finished recordings through Alibaba Cloud: the upload ranges, the replay
// pace, the near-silent rule, the segment road with scripted sessions (VAD
// fallback, rate-limit retries, failures), the flash road against a loopback
// service, and the registry entry end to end against loopback sockets.
#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "asr/cloud/aliyun_provider.hpp"
#include "asr/cloud/aliyun_recorded.hpp"
#include "config/app_config.hpp"
#include "peers/http_server.hpp"
#include "ws_test_support.hpp"

namespace dovize::asr::cloud::testing {
namespace {

using dovize::testing::HttpServer;
using dovize::testing::ReceivedRequest;
using dovize::testing::Reply;
using dovize::testing::WsPeer;
using dovize::testing::WsPeerIo;
using dovize::testing::WsPeerScript;

TEST(AliyunRecorded, UploadRanges) {
  using R = std::vector<UploadRange>;
  // An empty recording still gives one range, {0, 0}, so a caller looping over the ranges gets one
  // pass instead of none. The second argument asks for a single unsplit range.
  EXPECT_EQ(split_upload_ranges(0, false), (R{{0, 0}}));
  EXPECT_EQ(split_upload_ranges(0, true), (R{{0, 0}}));
  EXPECT_EQ(split_upload_ranges(1920000, true), (R{{0, 1920000}}));
  // Without the flag the cut falls every 880000 samples, which is 55 s at 16 kHz. 120 s is 1920000
  // samples: two full ranges and a rest of 160000. Each range starts where the previous one ends,
  // so no sample is lost or sent twice.
  EXPECT_EQ(split_upload_ranges(1920000, false), (R{{0, 880000}, {880000, 1760000}, {1760000, 1920000}}));
  // An exact multiple of 880000 must not leave an empty range at the end.
  EXPECT_EQ(split_upload_ranges(1760000, false), (R{{0, 880000}, {880000, 1760000}}));
  EXPECT_EQ(split_upload_ranges(5, false), (R{{0, 5}}));
}

TEST(AliyunRecorded, ReplayChunkDelay) {
  struct Case {
    size_t samples;
    double speed;
    double want_ms;
  };
  // The wanted delay is the larger of two times: the playing time divided by the speed, and the
  // time the encoded chunk needs at 1310720 bytes a second. 1600 samples are 3200 bytes, or 4268
  // characters in base64; with the extra 192 that takes 3.40 ms, more than 100 ms / 35 = 2.86 ms.
  // At 6x the playing part is 16.67 ms and wins. The 1 ms floor holds for one sample but not for
  // an empty chunk, which waits 0.
  const Case cases[] = {
      {0, 35, 0},
      {1600, 35, (4268.0 + 192) / 1310720 * 1000},  // the traffic part decides
      {6400, 35, (17068.0 + 192) / 1310720 * 1000},
      {1600, 6, 100.0 / 6},  // the playing time decides
      {1600, 0, 100},        // not a positive speed: real time
      {1600, std::numeric_limits<double>::quiet_NaN(), 100},
      {1600, std::numeric_limits<double>::infinity(), 100},
      {1, 35, 1},  // at least 1 ms
  };
  for (const auto& c : cases) {
    using ms = std::chrono::duration<double, std::milli>;
    const double got = ms(replay_chunk_delay(c.samples, c.speed)).count();
    EXPECT_NEAR(got, c.want_ms, 1e-3) << c.samples << " at " << c.speed;
  }
}

TEST(AliyunRecorded, NearSilentRule) {
  // Pure silence is still not near-silent when the recording is too short: 47999 samples are one
  // short of a second at 48 kHz.
  EXPECT_FALSE(aliyun_near_silent(std::vector<int16_t>(47999, 0)));
  std::vector<int16_t> quiet(96000, 0);
  // The rule looks at the peak on both sides of zero: 9 and -9 still pass as quiet, and one sample
  // of -10 is enough to end that.
  quiet[500] = 9;
  quiet[600] = -9;
  EXPECT_TRUE(aliyun_near_silent(quiet));
  quiet[700] = -10;
  EXPECT_FALSE(aliyun_near_silent(quiet));
  // -32768 has no positive counterpart in int16_t. A magnitude narrowed back to 16 bits would stay
  // negative and pass for quiet, so the comparison has to be made in a wider type.
  quiet[700] = -32768;
  EXPECT_FALSE(aliyun_near_silent(quiet));
}

// A session that takes whatever it is sent and answers its finish with a
// scripted outcome, as a live session does: an event, a failed read, or no
// event until the allowance runs out.
struct SessionScript {
  enum class Ending { Final, Error, ReadFails, Silent, FinishFails };
  Ending ending = Ending::Final;
  std::string text;
};

// What one session was opened with and what it received. The fixture owns the record, so a test
// can still read it after the session itself is gone.
struct OpenedSession {
  AliyunSegmentSession how;
  std::vector<size_t> chunks;  // sizes of the audio sent
  bool finished = false;
  bool closed = false;
};

class ScriptedSession final : public StreamingAsrSession {
 public:
  // The record is borrowed and must outlive the session. The mutex is shared with the fixture,
  // because the session runs on the runtime while the test body has its own thread.
  ScriptedSession(SessionScript script, std::shared_ptr<std::mutex> mu, OpenedSession* record)
      : script_(std::move(script)), mu_(std::move(mu)), record_(record) {}
  Task<Status> send_audio(std::span<const int16_t> samples) override {
    std::lock_guard lock(*mu_);
    record_->chunks.push_back(samples.size());
    co_return Status{};
  }
  Task<Status> finish() override {
    // Returns before the record is touched, so `finished` stays false for a finish that failed.
    if (script_.ending == SessionScript::Ending::FinishFails) co_return err("WebSocket send error: broken pipe");
    std::lock_guard lock(*mu_);
    record_->finished = true;
    co_return Status{};
  }
  Task<Result<std::optional<AsrStreamEvent>>> next_event(std::optional<std::chrono::milliseconds> allowance) override {
    using Out = Result<std::optional<AsrStreamEvent>>;
    // The first read always yields a partial result, whatever the ending. The expected texts
    // contain no "…", so a partial that leaked into the final text would fail the tests.
    if (!partial_sent_) {
      partial_sent_ = true;
      co_return Out(AsrStreamEvent::partial("…"));
    }
    switch (script_.ending) {
      case SessionScript::Ending::Final:
        co_return Out(AsrStreamEvent::completed(script_.text));
      case SessionScript::Ending::Error:
        co_return Out(AsrStreamEvent::error(script_.text));
      case SessionScript::Ending::ReadFails:
        co_return Out(err(script_.text));
      default:
        break;
    }
    // Silent gets here: it uses up the allowance and then reports success with no event, which is
    // how a read that ran out of time differs from a failed one.
    co_await sleep_for(allowance.value_or(std::chrono::milliseconds(0)));
    co_return Out(std::optional<AsrStreamEvent>());
  }
  Task<Status> close() override {
    std::lock_guard lock(*mu_);
    record_->closed = true;
    co_return Status{};
  }

 private:
  SessionScript script_;
  std::shared_ptr<std::mutex> mu_;
  OpenedSession* record_;
  bool partial_sent_ = false;
};

class SegmentRoad : public ::testing::Test {
 protected:
  // Scripts are taken in order, one per opened session; the last repeats.
  AliyunRecordedOptions options(std::vector<SessionScript> scripts) {
    scripts_ = std::move(scripts);
    AliyunRecordedOptions o;
    // Shortens the unit the time limits are counted in, so the Silent case runs into its timeout
    // quickly.
    o.second = 10ms;
    // Records each requested pause and returns at once. The pacing can then be checked exactly,
    // and two minutes of audio do not take the time of a real replay.
    o.pause = [this](std::chrono::nanoseconds d) -> Task<void> {
      std::lock_guard lock(*mu_);
      pauses_.push_back(d);
      co_return;
    };
    o.open = [this](AliyunSegmentSession how) -> Task<Result<std::unique_ptr<StreamingAsrSession>>> {
      std::lock_guard lock(*mu_);
      // Each record is allocated on its own, so the pointer handed to a session stays valid when
      // the vector grows.
      opened_.push_back(std::make_unique<OpenedSession>());
      opened_.back()->how = how;
      // The number of sessions opened so far picks the script: with two scripts, sessions 1, 2, 3
      // and 4 get scripts 0, 1, 1 and 1. At least one script is needed before a session is opened,
      // and a test that starts a new series has to clear `opened_` first.
      const auto& script = scripts_[std::min(opened_.size() - 1, scripts_.size() - 1)];
      std::unique_ptr<StreamingAsrSession> s = std::make_unique<ScriptedSession>(script, mu_, opened_.back().get());
      co_return Result<std::unique_ptr<StreamingAsrSession>>(std::move(s));
    };
    return o;
  }
  static AliyunRecordedArgs args(std::string model) {
    AliyunRecordedArgs a;
    a.api_key = "k";
    a.model = std::move(model);
    a.language = "zh";
    a.terms = {"Dovize"};
    return a;
  }
  // The default value of 1000 is far above the near-silent peak of 9, so that rule does not
  // interfere unless a test asks for a quieter recording.
  static std::vector<int16_t> seconds_48k(double secs, int16_t value = 1000) {
    return std::vector<int16_t>(static_cast<size_t>(secs * 48000), value);
  }
  Result<std::string> transcribe(std::vector<int16_t> samples, AliyunRecordedArgs a, AliyunRecordedOptions o) {
    // The join is bounded, so a recognition that hangs becomes the error "did not end" instead of
    // blocking the test run. `r` only says whether the task ended; the recognition's own result is
    // inside it.
    auto r = runtime().spawn(transcribe_aliyun_fun(std::move(samples), std::move(a), std::move(o))).join(60s);
    if (!r) return err("did not end");
    return std::move(*r).value();
  }
  static size_t total(const OpenedSession& s) {
    size_t n = 0;
    for (auto c : s.chunks) n += c;
    return n;
  }

  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::vector<SessionScript> scripts_;
  std::vector<std::unique_ptr<OpenedSession>> opened_;
  std::vector<std::chrono::nanoseconds> pauses_;
};

TEST_F(SegmentRoad, FunAsrRecordingGoesAsJoinedSegmentsAtTheTrafficPace) {
  auto o = options({{SessionScript::Ending::Final, "一"},
                    {SessionScript::Ending::Final, "二"},
                    {SessionScript::Ending::Final, "三"}});
  // The spaces around the model name are deliberate: the name has to be trimmed before the Fun-ASR
  // road is chosen.
  auto text = transcribe(seconds_48k(120), args(" fun-asr-realtime "), o);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, "一二三");
  ASSERT_EQ(opened_.size(), 3u);
  // The 48 kHz input is brought down to 16 kHz, so 120 s become 1920000 samples: 880000 + 880000 +
  // 160000.
  const size_t lengths[] = {880000, 880000, 160000};
  for (size_t i = 0; i < 3; ++i) {
    const auto& s = *opened_[i];
    EXPECT_EQ(total(s), lengths[i]);
    EXPECT_EQ(s.chunks.front(), 1600u);
    EXPECT_TRUE(s.how.fun_asr);
    EXPECT_FALSE(s.how.vad);
    EXPECT_EQ(s.how.terms, std::vector<std::string>{"Dovize"});
    EXPECT_EQ(s.how.endpoint, "wss://dashscope.aliyuncs.com/api-ws/v1/inference/");
    EXPECT_TRUE(s.finished && s.closed);
  }
  // A 55-second segment at 35x: 550 chunk pauses of about 3.4 ms and the
  // 20 ms before the finish.
  std::chrono::nanoseconds first{};
  // Segments run one after another, so the first 551 pauses belong to the first session: 880000 /
  // 1600 = 550 chunks, then the pause before the finish. Together that is about 1.87 s + 0.02 s.
  for (size_t i = 0; i < 551; ++i) first += pauses_[i];
  EXPECT_NEAR(std::chrono::duration<double>(first).count(), 550 * 0.0034027 + 0.020, 0.001);
  EXPECT_EQ(pauses_[550], 20ms);
}

TEST_F(SegmentRoad, FailedVadSessionFallsBackToManualSegments) {
  log::ScopedCapture capture;
  auto o = options(
      {{SessionScript::Ending::ReadFails, "WebSocket read timeout (10s)"}, {SessionScript::Ending::Final, "a"}});
  auto text = transcribe(seconds_48k(120), args("qwen3-asr-flash-realtime"), o);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, "aaa");
  // One VAD session for the whole recording, then one manual session for each of the three
  // segments. The second script repeats, hence "aaa".
  ASSERT_EQ(opened_.size(), 4u);
  EXPECT_TRUE(opened_[0]->how.vad);
  EXPECT_EQ(total(*opened_[0]), 1920000u);
  EXPECT_EQ(opened_[0]->chunks.front(), 6400u);
  EXPECT_TRUE(opened_[0]->closed);
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_FALSE(opened_[i]->how.vad);
    EXPECT_FALSE(opened_[i]->how.fun_asr);
    // The arguments carry the term "Dovize", but a Qwen session is opened without terms; the
    // language is passed on.
    EXPECT_TRUE(opened_[i]->how.terms.empty());
    EXPECT_EQ(opened_[i]->how.language, "zh");
  }
  EXPECT_TRUE(capture.contains(
      "[CloudASR] Aliyun VAD session failed, falling back to manual segmented retry: Cloud transcription failed: "
      "WebSocket read timeout (10s)"));
}

TEST_F(SegmentRoad, RateLimitLowersTheSpeedThreeTimes) {
  log::ScopedCapture capture;
  const std::string limited = "Throttling: Input traffic exceeds the limit of 2560KB/s";
  auto o = options({{SessionScript::Ending::Error, limited}});
  auto text = transcribe(seconds_48k(1), args("fun-asr-realtime"), o);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), "Cloud transcription error: " + limited);
  // The single script repeats, so the first attempt at 35x and the retries at 25x, 12x and 6x are
  // all refused. After 6x the service's error is returned.
  EXPECT_EQ(opened_.size(), 4u);
  for (const char* line : {"hit rate limit at 35x, retrying at 25x", "hit rate limit at 25x, retrying at 12x",
                           "hit rate limit at 12x, retrying at 6x"})
    EXPECT_TRUE(capture.contains(line)) << line;
  // The fourth attempt at 6x: a 100 ms chunk waits a sixth of its time.
  using ms = std::chrono::duration<double, std::milli>;
  // The last pause is the one before the finish, so the one before it belongs to the final audio
  // chunk.
  EXPECT_NEAR(ms(pauses_[pauses_.size() - 2]).count(), 100.0 / 6, 1e-3);

  // A limit that lifts on the second attempt is recognised at 25x.
  opened_.clear();
  // With the four earlier records still in place, the first new session would take the "ok" script
  // and no retry would be tested.
  auto recovers = transcribe(seconds_48k(1), args("fun-asr-realtime"),
                             options({{SessionScript::Ending::Error, limited}, {SessionScript::Ending::Final, "ok"}}));
  ASSERT_TRUE(recovers.ok()) << recovers.error();
  EXPECT_EQ(*recovers, "ok");
}

TEST_F(SegmentRoad, FailuresEndTheRecognition) {
  struct Case {
    std::vector<SessionScript> scripts;
    std::string want;
    size_t sessions;
  };
  const std::vector<Case> cases = {
      // The second segment's failure loses the first segment's text.
      {{{SessionScript::Ending::Final, "a"}, {SessionScript::Ending::Error, "quota exhausted"}},
       "Cloud transcription error: quota exhausted",
       2},
      {{{SessionScript::Ending::Error, "服务内部错误"}},
       "Cloud transcription error: Service error. Please try again later",
       1},
      {{{SessionScript::Ending::Silent, ""}}, "Cloud transcription timed out", 1},
      {{{SessionScript::Ending::FinishFails, ""}}, "WebSocket send error: broken pipe", 1},
  };
  for (const auto& c : cases) {
    opened_.clear();
    // 60 s make two segments, 880000 and 80000 samples. A failure in the first therefore shows as
    // one opened session, and a failure in the second as two.
    auto text = transcribe(seconds_48k(60), args("fun-asr-realtime"), options(c.scripts));
    ASSERT_FALSE(text.ok()) << *text;
    // For this case the prefix alone is compared, so the wording after it is not pinned here.
    if (c.want.starts_with("Cloud transcription error: Service"))
      EXPECT_TRUE(text.error().starts_with("Cloud transcription error: ")) << text.error();
    else
      EXPECT_EQ(text.error(), c.want);
    EXPECT_EQ(opened_.size(), c.sessions) << c.want;
    // A session whose finish failed is dropped, never closed.
    EXPECT_EQ(opened_.back()->closed, c.scripts.back().ending != SessionScript::Ending::FinishFails);
  }
}

TEST_F(SegmentRoad, NearSilentRecordingGivesNoText) {
  log::ScopedCapture capture;
  // Two seconds with a peak of 9 meet the near-silent rule, so the recognised "嗯" is discarded and
  // the call succeeds with an empty text.
  auto text = transcribe(seconds_48k(2, 9), args("fun-asr-realtime"), options({{SessionScript::Ending::Final, "嗯"}}));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "");
  const auto lines = capture.lines();
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& l) { return l.find("dropping Aliyun ASR result") != std::string::npos; }),
      1);
  // A result of nothing but white space is not dropped by the rule; it comes back unchanged.
  auto blank = transcribe(seconds_48k(2, 9), args("fun-asr-realtime"), options({{SessionScript::Ending::Final, " "}}));
  ASSERT_TRUE(blank.ok());
  EXPECT_EQ(*blank, " ");
}

TEST_F(SegmentRoad, FlashRecordingInOneRequestAndNotOverFiveMinutes) {
  std::mutex mu;
  std::vector<std::string> bodies;
  HttpServer service([&](const ReceivedRequest& r) {
    std::lock_guard lock(mu);
    // Keeps the request target, not the body. The lock is needed because the handler runs on the
    // server's side.
    bodies.push_back(r.target);
    return Reply{200, R"({"output":{"text":"闪电"}})", "application/json", {}};
  });
  auto o = options({});
  o.flash_base_url = service.url("/");
  o.client = [] {
    net::ClientBuilder b;
    // A proxy configured on the machine must not get between the client and the loopback service.
    b.proxy_rule = net::ProxyRule::direct;
    return *b.build();
  };
  // 300.1 s is just over the limit. The refusal comes before anything is sent, as the empty
  // `bodies` shows.
  auto refused = transcribe(seconds_48k(300.1), args("fun-asr-flash-2026-06-15"), o);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "Aliyun Fun-ASR Flash synchronous transcription supports audio up to 5 minutes. Shorten the recording or "
            "switch to a realtime model");
  EXPECT_TRUE(bodies.empty());
  // The made-up ending "-x" shows that the flash road is not tied to one exact model name.
  auto sent = transcribe(seconds_48k(3), args(" fun-asr-flash-x "), o);
  ASSERT_TRUE(sent.ok()) << sent.error();
  EXPECT_EQ(*sent, "闪电");
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0], "/api/v1/services/aigc/multimodal-generation/generation");
  // Just under the limit still goes, as one request (with its own limit of
  // 320 s: the upload takes longer than a shrunk one).
  o.second = 1000ms;
  auto longest = transcribe(seconds_48k(299.9), args("fun-asr-flash-2026-06-15"), o);
  ASSERT_TRUE(longest.ok()) << longest.error();
  EXPECT_EQ(*longest, "闪电");
  EXPECT_EQ(bodies.size(), 2u);
  EXPECT_TRUE(opened_.empty());
}

// ------------------------------------------------- through the registry

std::string fun_text(const nlohmann::json& header, const nlohmann::json& payload = nullptr) {
  nlohmann::json m = {{"header", header}};
  // The payload key is left out altogether when there is none, instead of being sent as null.
  if (!payload.is_null()) m["payload"] = payload;
  return m.dump();
}

TEST(AliyunRecordedEntry, RegistryRecognisesThroughLoopbackSockets) {
  set_mode("none");
  // Fun-ASR: one segment, its audio counted by the peer.
  std::atomic<size_t> audio_bytes{0};
  WsPeerScript fun;
  fun.mode = WsPeerScript::Mode::Handler;
  fun.handler = [&](WsPeerIo& io) {
    // Waits for the client's opening message; the task may be confirmed only after that.
    io.read();
    io.write(true, fun_text({{"event", "task-started"}}));
    while (auto m = io.read()) {
      // Binary messages are audio and are counted. The next text message is taken as the request
      // to finish and is answered with the sentence and the end of the task.
      if (!m->text) {
        audio_bytes += m->data.size();
        continue;
      }
      io.write(true, fun_text({{"event", "result-generated"}},
                              {{"output", {{"sentence", {{"text", "你好"}, {"sentence_end", true}}}}}}));
      io.write(true, fun_text({{"event", "task-finished"}}));
    }
  };
  WsPeer fun_peer(fun);
  // Qwen: the VAD session is refused, the manual session answers.
  std::atomic<int> qwen_sessions{0};
  WsPeerScript qwen;
  qwen.mode = WsPeerScript::Mode::Handler;
  qwen.handler = [&](WsPeerIo& io) {
    // The counter is shared by the connections, so the first is refused and later ones follow the
    // normal course. The refused one keeps reading until the client leaves.
    if (qwen_sessions++ == 0) {
      io.write(true, R"({"type":"error","error":{"code":"Throttle","message":"busy"}})");
      while (io.read()) {
      }
      return;
    }
    io.write(true, R"({"type":"session.created"})");
    io.read();
    io.write(true, R"({"type":"session.updated"})");
    while (auto m = io.read()) {
      // Audio reaches this peer inside text messages as well, so everything is skipped until the
      // finish request turns up.
      if (m->data.find("session.finish") == std::string::npos) continue;
      io.write(true, R"({"type":"conversation.item.input_audio_transcription.completed","transcript":"世界"})");
      io.write(true, R"({"type":"session.finished"})");
    }
  };
  WsPeer qwen_peer(qwen);

  LiveProviderOptions options;
  options.fun_asr_vocabulary.base_url = "http://127.0.0.1:9/";  // no terms: never asked
  options.aliyun_recorded.second = 100ms;
  CloudAsrRegistry registry;
  register_live_providers(registry, options);
  auto entry = registry.find("aliyun_qwen");
  ASSERT_TRUE(entry);

  const std::vector<int16_t> samples(96000, 1000);  // 2 s at 48 kHz
  auto recognise = [&](const std::string& model, const std::string& endpoint) {
    config::AppConfig settings;
    settings.asr.aliyun.model = model;
    settings.asr.aliyun.endpoint = endpoint;
    RecordedAudioRequest r;
    r.provider = "aliyun_qwen";
    r.samples = samples;
    r.sample_rate = 48000;
    // The request holds a pointer to the local settings, so they must stay alive until the call
    // has returned.
    r.config = &settings;
    r.aliyun_key = "k";
    return entry->recognise_recorded(r);
  };
  auto fun_text_result = recognise("fun-asr-realtime", fun_peer.url("/api-ws/v1/inference"));
  ASSERT_TRUE(fun_text_result.ok()) << fun_text_result.error();
  EXPECT_EQ(*fun_text_result, "你好");
  // 96000 samples at 48 kHz become 32000 at 16 kHz, 64000 bytes in all. An exact match also shows
  // that the tail of the recording was sent.
  EXPECT_EQ(audio_bytes.load(), 32000u * 2);  // 2 s at 16 kHz, two bytes a sample
  auto qwen_text_result = recognise("qwen3-asr-flash", qwen_peer.url("/api-ws/v1/realtime"));
  ASSERT_TRUE(qwen_text_result.ok()) << qwen_text_result.error();
  EXPECT_EQ(*qwen_text_result, "世界");
  // The refused VAD session and one manual session, since 2 s fit into a single segment.
  EXPECT_EQ(qwen_sessions.load(), 2);
}

}  // namespace
}  // namespace dovize::asr::cloud::testing
