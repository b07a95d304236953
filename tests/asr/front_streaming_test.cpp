/*
 * Drives live speech recognition against scripted fakes, from whole recording sessions down to the
 * loop that reads results between sends. In the session tests captured blocks go into a channel, a
 * coroutine on a real runtime sends them to a fake provider, and a stop signal makes it flush,
 * finish and wait for the final text. The fake session's script sets delays, errors and events and
 * logs the calls with their times, and most checks read that log. The other tests cover how
 * settings become an opening request, how error texts are worded, and in what order cleanup and
 * failure handling call the hooks. The last one races event reads against their time limits.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "asr/cloud/live_pumps.hpp"
#include "asr/front/event_pump.hpp"
#include "asr/front/streaming.hpp"
#include "core/log.hpp"
#include "front_fakes.hpp"

namespace dovize::asr {
namespace {

using namespace std::chrono_literals;
using testing::FakeHooks;
using testing::FakeProvider;
using testing::ScopedDictionary;
using testing::SessionScript;
using Clock = std::chrono::steady_clock;

AsrStreamEvent event(AsrStreamEvent::Kind k, std::string t) { return {k, std::move(t)}; }

// Runs one streaming session at a time. A test registers a provider with add(), queues audio with
// push(), then goes through start(), stop() and result(). The channel and buffer stay the same
// when a test starts a second run.
class StreamingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx.hooks = hooks;
    // The context is filled in here rather than in member initialisers, and the session reads it
    // from start() on, so a test that wants other timings or hooks must change them before
    // starting.
    ctx.blocking = std::make_shared<BlockingPool>();
    ctx.registry = &registry;
    ctx.timings.second = 10ms;  // 15 s limits are 150 ms, the 30 s final wait 300 ms
    // Answer for a read after the finish. Tests that want a silent, partial or failing end replace
    // it or reset it before they stop.
    script->after_finish = event(AsrStreamEvent::Kind::Completed, "final text");
  }
  // A call parked by hang_send or hang_finish waits on this gate. Opening it here lets such a call
  // return before the fixture's members are destroyed.
  void TearDown() override { script->gate.release(); }

  // The provider keeps the script that is current at this moment. A test that swaps in a new
  // script must call add() again afterwards, or the next run still talks to the old one; the later
  // provider under the same key is the one that gets the connect.
  std::shared_ptr<FakeProvider> add(const std::string& key) {
    auto p = std::make_shared<FakeProvider>(key, script);
    registry.add(p);
    return p;
  }
  // Captured audio counts as 48 kHz here, so 4,800 samples are 100 ms. The session sends 16 kHz, a
  // third as many samples.
  void push(size_t samples, int16_t value = 100) {
    audio->try_send(audio::CapturedAudio{std::vector<int16_t>(samples, value), std::nullopt});
  }
  // Starts a run; stop() sends the stop, result() waits for the outcome.
  void start(StreamingAsrRequest r) {
    // The sender is kept in a member because losing it counts as a stop: a local one would end the
    // run as soon as start() returned.
    auto [sender, signal] = make_streaming_stop_signal();
    stop_sender = std::move(sender);
    task = rt.spawn(cloud_streaming_session(audio, std::move(r), buffer, std::move(signal), ctx));
  }
  void stop(std::string trigger = "keyboard_presshold") {
    // Taken before the signal is sent, so a delay measured from it includes the sending itself.
    stop_at = Clock::now();
    stop_sender.send(std::move(trigger));
  }
  // Joins the run with a 20 s limit. If the task never ended or failed by itself, the expectation
  // marks the test as failed and a placeholder failure is returned, so callers always have a
  // variant to inspect.
  StreamingResult result() {
    auto r = task.join(20s);
    EXPECT_TRUE(r && r->ok());
    if (!r || !*r) return StreamingFailure{"no result", {}};
    return std::move(**r);
  }
  // The spaces around the key are deliberate input: the connect is expected to receive the trimmed
  // "key".
  static StreamingAsrRequest soniox() {
    StreamingAsrRequest r;
    r.settings.asr.provider = "soniox";
    r.settings.asr.soniox.api_key = " key ";
    r.settings.asr.soniox.model = "";
    return r;
  }

  // Declared first and so destroyed last: the task handle, the stop sender and the context go
  // while the runtime still exists.
  Runtime rt{4};
  std::shared_ptr<FakeHooks> hooks = std::make_shared<FakeHooks>();
  cloud::CloudAsrRegistry registry;
  std::shared_ptr<SessionScript> script = std::make_shared<SessionScript>();
  std::shared_ptr<audio::LiveAudioChannel> audio = std::make_shared<audio::LiveAudioChannel>(1000);
  std::shared_ptr<StreamingAudioBuffer> buffer = std::make_shared<StreamingAudioBuffer>();
  // Holds a plain pointer to the registry above, which is declared earlier and therefore outlives
  // it.
  FrontContext ctx;
  StreamingStopSender stop_sender;
  TaskHandle<StreamingResult> task;
  Clock::time_point stop_at;
};

// One send takes 9,600 captured samples, 200 ms, and carries 3,200 after conversion. The 20 early
// blocks are 96,000 samples and make 10 sends; the 6 later ones are 28,800 and make 3. Nothing is
// left over for the flush, so 13 sends are expected in all.
TEST_F(StreamingTest, BacklogGoesOutBackToBackThenSendsAreSpaced) {
  auto p = add("soniox");
  script->connect_delay = 300ms;
  // These blocks are queued before start(), so the whole backlog is waiting when sending begins,
  // however long the connect takes.
  for (int i = 0; i < 20; ++i) push(4800);  // 2 s captured while connecting
  // Has to exist before the run starts, because the terms are read while the connection is being
  // opened.
  ScopedDictionary dictionary({"term"});
  start(soniox());
  // Waited for by count, not by a fixed time, which a busy machine outlasts.
  auto sends_reach = [&](size_t n) {
    const auto deadline = Clock::now() + 20s;
    while (script->calls_of("send").size() < n && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  };
  sends_reach(10);                         // the backlog is out
  // Without this pause the next blocks could still be taken for backlog and go out unspaced.
  std::this_thread::sleep_for(200ms);      // and the channel found empty
  for (int i = 0; i < 6; ++i) push(4800);  // 600 ms arriving at once: three sends
  // Stopping earlier could leave part of the three sends to the flush, and their spacing would no
  // longer show the pacing of a live recording.
  sends_reach(13);
  stop();
  auto r = result();
  ASSERT_TRUE(std::holds_alternative<StreamingOutcome>(r)) << std::get<StreamingFailure>(r).message;
  const auto& out = std::get<StreamingOutcome>(r);
  EXPECT_EQ(out.text, "final text");
  EXPECT_EQ(out.trigger_source, "keyboard_presshold");
  // Outcome and buffer both keep the audio as captured: 26 blocks give 124,800 samples, while the
  // 13 sends carry 41,600.
  EXPECT_EQ(out.audio.size(), 26u * 4800);
  EXPECT_EQ(buffer->copy().size(), 26u * 4800);
  EXPECT_EQ(out.trace_id, "trace-1");
  ASSERT_EQ(p->connects.size(), 1u);
  EXPECT_EQ(p->connects[0].api_key, "key");
  EXPECT_EQ(p->connects[0].model, "stt-rt-v5");
  EXPECT_EQ(p->connects[0].endpoint, "wss://stt-rt.soniox.com/transcribe-websocket");
  EXPECT_EQ(p->connects[0].terms, std::vector<std::string>{"term"});

  auto sends = script->calls_of("send");
  ASSERT_EQ(sends.size(), 13u);
  for (const auto& s : sends) EXPECT_EQ(s.samples, 3200u);
  // The backlog goes out back to back: its nine gaps together stay well under the 50 ms pacing
  // that a single one of the later gaps keeps (a busy machine may stretch one gap, not all nine).
  EXPECT_LT(sends[9].at - sends[0].at, 9 * 49ms);
  // The gap before sends[10] contains the 200 ms pause and proves nothing about pacing, so the
  // check begins with the gap from sends[10] to sends[11].
  for (size_t i = 11; i < 13; ++i) EXPECT_GE(sends[i].at - sends[i - 1].at, 49ms) << i;
  // The pumped kind reads between sends; every read is a bounded slice.
  for (const auto& c : script->calls_of("next_event"))
    if (c.at < script->calls_of("finish")[0].at) {
      // Reads and sends take turns, so a long read here would hold back the next block as well as
      // the reaction to a stop.
      EXPECT_LE(*c.allowance, 25ms);
    }
  EXPECT_EQ(script->close_count(), 1);
}

// Fun-ASR takes smaller blocks than the other kinds: each push of 4,800 samples becomes a send of
// its own with 1,600 samples.
TEST_F(StreamingTest, FunAsrRealtimeSendsHundredMillisecondBlocks) {
  auto p = add("aliyun_qwen");
  StreamingAsrRequest r;
  r.settings.asr.provider = "aliyun_qwen";
  r.settings.asr.aliyun.api_key = "k";
  r.settings.asr.aliyun.model = "fun-asr-realtime";
  // The configured address is the general realtime one with a slash added. The Fun-ASR model still
  // has to be connected to the inference endpoint, as checked below.
  r.settings.asr.aliyun.endpoint = std::string(kAliyunRealtimeEndpoint) + "/";
  ScopedDictionary dictionary({"hot"});
  push(4800);
  push(4800);
  start(r);
  std::this_thread::sleep_for(100ms);
  stop();
  auto out = result();
  ASSERT_TRUE(std::holds_alternative<StreamingOutcome>(out));
  auto sends = script->calls_of("send");
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].samples, 1600u);
  EXPECT_EQ(p->connects[0].aliyun_kind, cloud::AliyunSessionKind::fun_asr_realtime);
  EXPECT_EQ(p->connects[0].endpoint, kAliyunInferenceEndpoint);
  EXPECT_EQ(p->connects[0].terms, std::vector<std::string>{"hot"});

  // A Qwen realtime model: 200 ms blocks, never read before the finish.
  script = std::make_shared<SessionScript>();
  script->after_finish = event(AsrStreamEvent::Kind::Completed, "qwen");
  // Registered anew so that this run writes to the new script; p keeps the connect of the first
  // run.
  auto q = add("aliyun_qwen");
  // A model of nothing but spaces counts as not configured and becomes qwen3-asr-flash, which also
  // switches the session kind from Fun-ASR to Qwen realtime.
  r.settings.asr.aliyun.model = "  ";
  r.settings.asr.aliyun.endpoint.reset();
  // Four blocks are 19,200 samples, exactly two full sends. With no remainder, each send before
  // the finish can be held to 3,200 samples.
  for (int i = 0; i < 4; ++i) push(4800);
  start(r);
  std::this_thread::sleep_for(150ms);
  stop();
  ASSERT_TRUE(std::holds_alternative<StreamingOutcome>(result()));
  EXPECT_EQ(q->connects[0].model, "qwen3-asr-flash");
  EXPECT_EQ(q->connects[0].aliyun_kind, cloud::AliyunSessionKind::qwen_realtime);
  EXPECT_EQ(q->connects[0].endpoint, kAliyunRealtimeEndpoint);
  auto calls = script->calls();
  auto finish = std::find_if(calls.begin(), calls.end(), [](auto& c) { return c.op == "finish"; });
  ASSERT_NE(finish, calls.end());
  // The walk ends at the finish because reading is required after it: that is how the final text
  // arrives.
  for (auto it = calls.begin(); it != finish; ++it) {
    EXPECT_NE(it->op, "next_event");
    EXPECT_NE(it->op, "keepalive");
    if (it->op == "send") {
      EXPECT_EQ(it->samples, 3200u);
    }
  }
}

TEST_F(StreamingTest, StopIsSeenWithinATickAndTheRemainderIsFlushed) {
  add("soniox");
  start(soniox());
  std::this_thread::sleep_for(150ms);
  push(4800);
  // Both blocks stay held back until the stop, which must then send them as one short block: 7,200
  // captured samples become 2,400.
  push(2400);  // 7,200 samples: under the 9,600 threshold
  std::this_thread::sleep_for(100ms);
  stop();
  auto r = result();
  ASSERT_TRUE(std::holds_alternative<StreamingOutcome>(r));
  auto sends = script->calls_of("send");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].samples, 2400u);
  auto finish = script->calls_of("finish");
  ASSERT_EQ(finish.size(), 1u);
  EXPECT_LT(finish[0].at - stop_at, 60ms);  // one 10 ms tick, with room for a loaded machine
  // The remainder has to go out ahead of the finish, or the recogniser would close the utterance
  // without its last 150 ms.
  EXPECT_GT(finish[0].at, sends[0].at);
}

// The session's audio tap follows the stream through the buffer's hook: what
// was streamed is there, in order, before any stop (a cancel reads it).
TEST_F(StreamingTest, TheBufferHookSeesEveryBlockInOrderBeforeTheStop) {
  add("soniox");
  std::mutex mu;
  std::vector<int16_t> tap;
  // The hook runs on the session's side while the test thread reads the same vector, hence the
  // mutex around both uses.
  buffer->on_append = [&](std::span<const int16_t> s) {
    std::lock_guard lock(mu);
    tap.insert(tap.end(), s.begin(), s.end());
  };
  auto tapped = [&] {
    std::lock_guard lock(mu);
    return tap.size();
  };
  start(soniox());
  // The two blocks carry different values, so swapped or mixed blocks would show up in the range
  // checks below.
  push(4800, 1);
  push(2400, 2);
  // The 7,200 samples are less than one send takes, so the hook must fire when audio is appended
  // to the buffer and not when a block goes to the provider.
  const auto deadline = Clock::now() + 20s;
  while (tapped() < 7200 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  {
    // Held only inside these braces. The hook takes the same mutex, so a lock kept across stop()
    // and result() could block the session that is being waited for.
    std::lock_guard lock(mu);
    ASSERT_EQ(tap.size(), 7200u);
    EXPECT_TRUE(std::all_of(tap.begin(), tap.begin() + 4800, [](int16_t v) { return v == 1; }));
    EXPECT_TRUE(std::all_of(tap.begin() + 4800, tap.end(), [](int16_t v) { return v == 2; }));
  }
  stop();
  auto r = result();
  ASSERT_TRUE(std::holds_alternative<StreamingOutcome>(r));
  std::lock_guard lock(mu);
  EXPECT_EQ(std::get<StreamingOutcome>(r).audio, tap);
}

TEST_F(StreamingTest, StopBeforeAnyAudioAndADroppedStopSender) {
  add("soniox");
  log::ScopedCapture capture;
  start(soniox());
  // Assigning a new sender destroys the channel end the session listens to. The run must treat
  // that as an ordinary stop: it still finishes the stream and ends in an outcome, not in a
  // failure.
  stop_sender = StreamingStopSender();  // dropped without sending
  auto r = result();
  ASSERT_TRUE(std::holds_alternative<StreamingOutcome>(r));
  EXPECT_EQ(std::get<StreamingOutcome>(r).trigger_source, "");
  EXPECT_TRUE(script->calls_of("send").empty());
  EXPECT_EQ(script->calls_of("finish").size(), 1u);
  EXPECT_TRUE(capture.contains("[CloudASR-Streaming] Sent total 0 samples (0.00s) to cloud ASR"));
  EXPECT_TRUE(capture.contains("Stop signal received with trigger_source '', processing remaining audio"));
}

// The fake finish blocks on the gate, so only the session's own limit can end the run. That limit
// is 15 s scaled to 150 ms, well inside the 1 s allowed below, and the captured audio must come
// back with the failure.
TEST_F(StreamingTest, HangingFinishTimesOut) {
  add("soniox");
  script->hang_finish = true;
  push(9600);
  start(soniox());
  stop();
  const auto t0 = Clock::now();
  auto r = result();
  ASSERT_TRUE(std::holds_alternative<StreamingFailure>(r));
  EXPECT_EQ(std::get<StreamingFailure>(r).message, "Flushing audio timed out. Check your network connection");
  EXPECT_EQ(std::get<StreamingFailure>(r).audio.size(), 9600u);
  EXPECT_LT(Clock::now() - t0, 1s);
  // The timed-out finish still occupies the session, and the close can run only once it returns.
  // The loop then gives the close up to 500 ms, since result() does not wait for it.
  script->gate.release();
  for (int i = 0; i < 100 && script->close_count() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(script->close_count(), 1);  // queued behind the abandoned finish
}

TEST_F(StreamingTest, HangingSendTimesOut) {
  add("soniox");
  script->hang_send = true;
  // Exactly one send's worth of audio, so a send begins without any stop. The run then has to end
  // through the send's time limit alone.
  push(9600);
  start(soniox());
  auto r = result();
  ASSERT_TRUE(std::holds_alternative<StreamingFailure>(r));
  EXPECT_EQ(std::get<StreamingFailure>(r).message, "Sending audio timed out. Check your network connection");
}

// No stop is sent here. The partial is passed over, and the completed event ends the run as a
// failure, because a final result during recording would lose whatever is said afterwards. The
// stream is closed without a finish.
TEST_F(StreamingTest, EarlyCompletedWhileSendingFailsForAPumpedKind) {
  add("soniox");
  // An entry in events is the result of one read: a wrapped event as here, or an err() value for a
  // read that fails.
  script->events.push_back(std::optional(event(AsrStreamEvent::Kind::Partial, "p")));
  script->events.push_back(std::optional(event(AsrStreamEvent::Kind::Completed, "early")));
  push(9600);
  start(soniox());
  auto r = result();
  ASSERT_TRUE(std::holds_alternative<StreamingFailure>(r));
  EXPECT_EQ(std::get<StreamingFailure>(r).message, "Soniox ASR ended before recording finished");
  EXPECT_EQ(std::get<StreamingFailure>(r).audio.size(), 9600u);
  EXPECT_EQ(script->close_count(), 1);
  EXPECT_TRUE(script->calls_of("finish").empty());
}

TEST_F(StreamingTest, FinalWaitIgnoresPartialsAndCountsWholeSeconds) {
  add("volcengine");
  StreamingAsrRequest r;
  r.settings.asr.provider = "volcengine";
  r.settings.asr.volcengine.api_key = "k";
  r.settings.asr.volcengine.model = "bigmodel_nostream";
  // With no answer set, reads after the finish run into their limits until the test supplies
  // events.
  script->after_finish.reset();
  start(r);
  stop();
  std::this_thread::sleep_for(50ms);
  {
    // The session is already reading from the script on another thread, so the script's own mutex
    // must be held for the change.
    std::lock_guard lock(script->mu);
    script->after_finish = event(AsrStreamEvent::Kind::Partial, "partial");
  }
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(script->mu);
    // Arrives about 150 ms after the stop, within the 300 ms the scaled final wait allows.
    script->events.push_back(std::optional(event(AsrStreamEvent::Kind::Completed, "done")));
  }
  auto out = result();
  ASSERT_TRUE(std::holds_alternative<StreamingOutcome>(out));
  EXPECT_EQ(std::get<StreamingOutcome>(out).text, "done");
  auto reads = script->calls_of("next_event");
  ASSERT_GE(reads.size(), 2u);
  for (const auto& c : reads) {
    ASSERT_TRUE(c.allowance);
    // A second lasts 10 ms here, so allowances are multiples of 10: a first read may get 300 and a
    // later one 200, but not 195.
    EXPECT_EQ(c.allowance->count() % 10, 0) << c.allowance->count();  // whole (scaled) seconds
    EXPECT_LE(*c.allowance, 300ms);
  }
  // The reads share one deadline. If a partial restarted the wait, the last allowance would be as
  // long as the first.
  EXPECT_LT(*reads.back().allowance, *reads.front().allowance);
}

TEST_F(StreamingTest, FinalWaitTimesOutAndReportsProviderErrors) {
  add("soniox");
  // Nothing ever answers after the finish, so the run ends when the final wait of 300 ms is used
  // up.
  script->after_finish.reset();
  start(soniox());
  stop();
  auto r = result();
  ASSERT_TRUE(std::holds_alternative<StreamingFailure>(r));
  EXPECT_EQ(std::get<StreamingFailure>(r).message, "Cloud transcription timed out");

  script = std::make_shared<SessionScript>();  // a fresh session, not yet finished
  script->after_finish = event(AsrStreamEvent::Kind::Error, "quota exceeded");
  add("soniox");
  start(soniox());
  stop();
  r = result();
  EXPECT_EQ(std::get<StreamingFailure>(r).message, "Cloud transcription error: quota exceeded");
}

// The same quiet second and the same invented text go through two providers. Only Aliyun's text is
// discarded, and the run still counts as a success; Soniox keeps its words.
TEST_F(StreamingTest, NearSilentAliyunResultIsDropped) {
  for (std::string provider : {"aliyun_qwen", "soniox"}) {
    script = std::make_shared<SessionScript>();
    script->after_finish = event(AsrStreamEvent::Kind::Completed, "ghost words");
    add(provider);
    // Ten blocks make 48,000 samples, one second, and no sample is further from zero than 9.
    for (int i = 0; i < 10; ++i) push(4800, i % 2 ? 9 : -9);
    StreamingAsrRequest r = soniox();
    r.settings.asr.provider = provider;
    r.settings.asr.aliyun.api_key = "k";
    r.settings.asr.aliyun.model = "qwen3-asr-flash";
    start(r);
    std::this_thread::sleep_for(100ms);
    stop();
    auto out = result();
    ASSERT_TRUE(std::holds_alternative<StreamingOutcome>(out)) << provider;
    EXPECT_EQ(std::get<StreamingOutcome>(out).text, provider == "soniox" ? "ghost words" : "") << provider;
  }
}

// The registry is empty while the table runs. That a missing key is still reported first shows
// that settings are checked before the provider is looked up; the last case has a valid key and so
// reaches the failed lookup.
TEST_F(StreamingTest, OpeningFailures) {
  struct Case {
    StreamingAsrRequest request;
    std::string want;
  };
  // Builds a request for one provider and lets the caller adjust its settings; an empty function
  // leaves the defaults.
  auto with = [](std::string provider, std::function<void(config::AsrConfig&)> edit) {
    StreamingAsrRequest r;
    r.settings.asr.provider = std::move(provider);
    if (edit) edit(r.settings.asr);
    return r;
  };
  const std::vector<Case> cases{
      {with("stepfun", {}), "Unsupported cloud ASR provider: stepfun"},
      {with("soniox", [](auto& r) { r.soniox.api_key = "  "; }), "Please configure Soniox API Key"},
      {with("elevenlabs", {}), "Please configure ElevenLabs API Key"},
      {with("openai_realtime", [](auto& r) { r.openai_realtime.api_key = " "; }), "Please configure OpenAI API Key"},
      {with("volcengine", {}), "Please configure Volcengine API Key or App ID + Access Token"},
      {with("aliyun_qwen", {}), "Alibaba Cloud API Key is not configured"},
      {with("aliyun_qwen",
            [](auto& r) {
              r.aliyun.api_key = "k";
              r.aliyun.model = "fun-asr-flash-2026-06-15";
            }),
       "Aliyun Fun-ASR Flash uses post-recording synchronous transcription and does not support realtime streaming"},
      {with("soniox", [](auto& r) { r.soniox.api_key = "k"; }), "Unsupported cloud ASR provider: soniox"},
  };
  for (const auto& k : cases) {
    push(4800);
    start(k.request);
    auto r = result();
    ASSERT_TRUE(std::holds_alternative<StreamingFailure>(r)) << k.want;
    EXPECT_EQ(std::get<StreamingFailure>(r).message, k.want);
    // The cases share one channel and one buffer, so exactly 4,800 samples each time also shows
    // that nothing is carried over from the case before.
    EXPECT_EQ(std::get<StreamingFailure>(r).audio.size(), 4800u) << k.want;  // drained from the channel
  }

  // Connect errors get the provider's texts.
  add("soniox");
  // The providers added here share one script, so this error applies to whichever is connected
  // next and is replaced before each run.
  script->connect_error = "handshake refused";
  start(with("soniox", [](auto& r) { r.soniox.api_key = "k"; }));
  EXPECT_EQ(std::get<StreamingFailure>(result()).message, "Soniox ASR connection failed: handshake refused");
  add("aliyun_qwen");
  script->connect_error = "阿里云认证失败";
  // A key of one space passes the Aliyun check and gets as far as the connect, whereas a blank
  // Soniox key is refused beforehand.
  start(with("aliyun_qwen", [](auto& r) { r.aliyun.api_key = " "; }));
  // rfind with position 0 tests for a prefix, so only the opening words of the message are fixed
  // here, not what follows them.
  EXPECT_EQ(std::get<StreamingFailure>(result()).message.rfind("Alibaba Cloud connection failed: ", 0), 0u);
  add("volcengine");
  // A refusal by status code is replaced by advice as a whole, unlike the other connect errors,
  // which follow a prefix.
  script->connect_error = "HTTP 403 Forbidden";
  start(with("volcengine", [](auto& r) { r.volcengine.api_key = "k"; }));
  EXPECT_EQ(std::get<StreamingFailure>(result()).message,
            "Volcengine access denied. Check your key, resource permissions, service status, or account status");
}

TEST_F(StreamingTest, MemberSignInAndExpiredToken) {
  StreamingAsrRequest r;
  r.settings.asr.provider = "dovize_member";
  start(r);
  EXPECT_EQ(std::get<StreamingFailure>(result()).message, "Please sign in");
  // The notification may come after the session's result, so it is polled for up to 500 ms. The
  // auth-expired event must be the first hook call.
  for (int i = 0; i < 100 && !hooks->saw("notify member-login-required"); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(hooks->calls().at(0), "emit auth-expired null");
  EXPECT_TRUE(hooks->saw("notify member-login-required"));

  add("dovize_member");
  // Text with the AUTH_EXPIRED marker is passed on unchanged, while an ordinary error such as
  // "socket closed" gets the member prefix.
  script->connect_error = "AUTH_EXPIRED: session gone";
  r.call.session_token = "tok";
  start(r);
  EXPECT_EQ(std::get<StreamingFailure>(result()).message, "AUTH_EXPIRED: session gone");
  script->connect_error = "socket closed";
  start(r);
  EXPECT_EQ(std::get<StreamingFailure>(result()).message, "Dovize member ASR connection failed: socket closed");
}

TEST(StreamingRequest, BuiltFromTheSettings) {
  config::AppConfig c;
  c.asr.provider = "soniox";
  c.language = "zh";
  c.asr.soniox.api_key = "sk";
  auto r = build_streaming_request(c, std::string("tok"), nlohmann::ordered_json{{"k", 1}});
  EXPECT_EQ(r.settings, c);
  EXPECT_EQ(r.call.session_token, "tok");
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(r.call.correction_context, (nlohmann::ordered_json{{"k", 1}}));
  EXPECT_FALSE(r.call.for_test);
  r = build_streaming_request(c, std::string(""), std::nullopt);
  EXPECT_FALSE(r.call.session_token);
}

// Each live recogniser's opening reads its own section and the dictionary's
// terms; the speed test's opening leaves out what its road does without.
TEST(StreamingRequest, EachOpeningReadsItsSettings) {
  ScopedDictionary dictionary({"a", "b"});
  config::AppConfig c;
  c.language = "zh";
  c.asr.soniox.api_key = " sk ";
  c.asr.volcengine.api_key = "vk";
  c.asr.volcengine.model = "bigmodel";
  c.asr.aliyun.api_key = " ak ";
  c.asr.aliyun.model = "fun-asr-realtime";
  c.asr.dovize_member.model = "m1";
  c.asr.elevenlabs.api_key = "ek";
  cloud::LiveCall call;
  call.session_token = "tok";
  call.correction_context = nlohmann::ordered_json{{"k", 1}};
  // Sets provider and test flag on the shared config and call, then builds the opening without
  // connecting. On an error it returns a default request, so the checks that follow fail instead
  // of reading a missing value.
  auto open = [&](const std::string& id, bool for_test) {
    c.asr.provider = id;
    call.for_test = for_test;
    auto o = cloud::find_cloud_asr_info(id)->live_opening(c, call);
    EXPECT_TRUE(o.ok()) << id;
    return o ? o->connect : cloud::LiveConnectRequest{};
  };
  auto soniox = open("soniox", false);
  EXPECT_EQ(soniox.provider, "soniox");
  EXPECT_EQ(soniox.language, "zh");
  EXPECT_EQ(soniox.api_key, "sk");
  EXPECT_EQ(soniox.model, "stt-rt-v5");
  EXPECT_EQ(soniox.terms, (std::vector<std::string>{"a", "b"}));
  // The speed test drops the dictionary for Soniox but keeps it for ElevenLabs, so the choice is
  // made per recogniser and not in one common place.
  EXPECT_TRUE(open("soniox", true).terms.empty());
  EXPECT_EQ(open("elevenlabs", true).terms, (std::vector<std::string>{"a", "b"}));  // the speed test's too
  auto volcengine = open("volcengine", false);
  EXPECT_EQ(volcengine.volcengine, cloud::VolcengineCredentials(cloud::VolcengineApiKey{"vk"}));
  EXPECT_EQ(volcengine.hotwords, load_hotwords({"a", "b"}));
  EXPECT_TRUE(volcengine.volcengine_streaming);
  EXPECT_EQ(volcengine.endpoint, kVolcengineAsyncEndpoint);
  auto aliyun = open("aliyun_qwen", false);
  EXPECT_EQ(aliyun.api_key, " ak ");  // as configured
  EXPECT_EQ(aliyun.aliyun_kind, cloud::AliyunSessionKind::fun_asr_realtime);
  EXPECT_EQ(aliyun.terms, (std::vector<std::string>{"a", "b"}));
  auto member = open("dovize_member", false);
  EXPECT_EQ(member.session_token, "tok");
  EXPECT_EQ(member.model_id, "m1");
  EXPECT_EQ(member.language, "zh");
  EXPECT_EQ(member.hotwords, load_hotwords({"a", "b"}));
  EXPECT_EQ(member.correction_context, (nlohmann::ordered_json{{"k", 1}}));
  // For the member service the speed test keeps what is needed to connect, the token and the
  // model, and drops language, hotwords and correction context.
  auto member_test = open("dovize_member", true);
  EXPECT_EQ(member_test.session_token, "tok");
  EXPECT_EQ(member_test.model_id, "m1");
  EXPECT_FALSE(member_test.language);
  EXPECT_FALSE(member_test.hotwords);
  EXPECT_FALSE(member_test.correction_context);
  // The recognisers of finished recordings only have no live opening.
  for (std::string id : {"mimo", "stepfun", "custom_asr_provider_x"})
    EXPECT_FALSE(cloud::find_cloud_asr_info(id)->live_opening) << id;
}

// Three outcomes: a refused access becomes fixed advice, a message that already starts with the
// service's name stays as it is, and anything else gets a prefix, with timeouts reworded on the
// way.
TEST(StreamingTexts, VolcengineErrorText) {
  EXPECT_EQ(volcengine_asr_error_text("HTTP 403"),
            "Volcengine access denied. Check your key, resource permissions, service status, or account status");
  EXPECT_EQ(volcengine_asr_error_text("Forbidden"),
            "Volcengine access denied. Check your key, resource permissions, service status, or account status");
  EXPECT_EQ(volcengine_asr_error_text("Volcengine quota used up"), "Volcengine quota used up");
  EXPECT_EQ(volcengine_asr_error_text("WebSocket connection lost"),
            "Volcengine transcription failed: WebSocket connection lost");
  EXPECT_EQ(volcengine_asr_error_text("read timeout"),
            "Volcengine transcription failed: Connection timed out. Check your network");
}

TEST(StreamingCleanup, OrderAndPendingAssistantRecord) {
  FakeHooks hooks;
  // The first cleanup step reports an error. It must only be logged: the remaining four steps
  // still have to run, or the mute and the recording flag would stay set.
  hooks.stop_streaming_status = err("AudioThread unresponsive while stopping streaming");
  log::ScopedCapture capture;
  recording::cleanup_streaming_resources(hooks, "Streaming ASR Error");
  EXPECT_EQ(hooks.calls(), (std::vector<std::string>{"stop_capture_streaming", "release_bluetooth", "restore_mute",
                                                     "clear_recording_flag", "reset_session_slots"}));
  EXPECT_TRUE(capture.contains(
      "[Streaming ASR Error] Failed to stop streaming: AudioThread unresponsive while stopping streaming"));
  EXPECT_TRUE(capture.contains("[Streaming ASR Error] Streaming resources cleaned up"));

  Runtime rt(2);
  auto with_id = std::make_shared<FakeHooks>();
  with_id->pending_assistant_id = "va-1";
  ASSERT_TRUE(
      rt.spawn(recording::finalize_pending_assistant_record("ZI Vavev was interrupted. Please try again", with_id))
          .join(5s));
  EXPECT_EQ(
      with_id->calls(),
      (std::vector<std::string>{"take_pending", "finalize_assistant va-1 ZI Vavev was interrupted. Please try again"}));
  // Taking the id also clears it, so the same record cannot be finalised a second time.
  EXPECT_FALSE(with_id->pending_assistant_id);
  auto without = std::make_shared<FakeHooks>();
  ASSERT_TRUE(rt.spawn(recording::finalize_pending_assistant_record("m", without)).join(5s));
  EXPECT_EQ(without->calls(), std::vector<std::string>{"take_pending"});
}

// A live session's failure is settled by the same step as a finished
// recording's: each of its three endings, in the order the session runs it.
TEST(StreamingOutcome, FailureEndingsThroughTheOutcomeStep) {
  const std::vector<std::string> cleanup = {"stop_capture_streaming", "release_bluetooth", "restore_mute",
                                            "clear_recording_flag", "reset_session_slots"};
  // Places the five cleanup steps between the calls expected before and after them. Their position
  // differs by ending: an ordinary failure settles its record before cleanup, an expired sign-in
  // or a silent recording does so afterwards.
  auto with_cleanup = [&](std::vector<std::string> before, std::vector<std::string> after) {
    before.insert(before.end(), cleanup.begin(), cleanup.end());
    before.insert(before.end(), after.begin(), after.end());
    return before;
  };
  struct Case {
    std::string name;
    std::string error;
    std::vector<int16_t> samples;
    bool has_protected;
    std::vector<std::string> calls;
  };
  const std::string expired = "AUTH_EXPIRED: Login expired. Please sign in again";
  // A protected record is updated as p1; without one, a new record r1 is added. The two "socket
  // closed" cases with a protected record mark the border of silence: 48,000 samples of value 9
  // give the microphone notice, while 47,999 zeros are still an ordinary failure.
  const std::vector<Case> cases = {
      {"expired sign-in keeps the audio in a new record", expired, std::vector<int16_t>(100, 500), false,
       with_cleanup(
           {"emit auth-expired null"},
           {"finalize_protected " + expired, "save_error " + expired + " editor",
            R"(emit_to main transcription-added {"id":"r1","status":"error"})",
            R"(notify member-login-required {"message":"Your sign-in expired. Sign in again to keep using member-only models.","reason":"expired"})",
            R"(emit recording-status-changed "idle")", "park"})},
      {"one silent second shows the microphone notice", "socket closed", std::vector<int16_t>(48000, 9), true,
       with_cleanup({}, {"finalize_protected socket closed",
                         R"(emit_to main transcription-updated {"id":"p1","status":"error"})", "position_overlay",
                         "notify microphone-error Auto Select", R"(emit recording-status-changed "idle")", "park",
                         "rebind cloud_asr_silent_capture_error"})},
      {"a failure after one sample short of a silent second keeps the protected record", "socket closed",
       std::vector<int16_t>(47999, 0), true,
       with_cleanup(
           {"finalize_protected socket closed", R"(emit_to main transcription-updated {"id":"p1","status":"error"})"},
           {R"(notify asr-error {"errorMessage":"socket closed","recordId":"p1"})", R"(emit asr-error "socket closed")",
            R"(emit recording-status-changed "idle")", "park"})},
      {"a failure without a protected record saves one with the audio", "socket closed", std::vector<int16_t>(100, 500),
       false,
       with_cleanup({"finalize_protected socket closed", "save_error socket closed <none>",
                     R"(emit_to main transcription-added {"id":"r1","status":"error"})"},
                    {R"(notify asr-error {"errorMessage":"socket closed","recordId":"r1"})",
                     R"(emit asr-error "socket closed")", R"(emit recording-status-changed "idle")", "park"})},
  };
  Runtime rt(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh hooks for each case, since the whole call list is compared and leftovers would break
    // the match.
    auto hooks = std::make_shared<FakeHooks>();
    hooks->has_protected = c.has_protected;
    recording::RecognitionEnd ended = recording::StreamingFailure{c.error, c.samples};
    ASSERT_TRUE(rt.spawn(recording::settle_recognition_outcome(std::move(ended), "", hooks)).join(5s));
    EXPECT_EQ(hooks->calls(), c.calls);
  }
}

// ---------------------------------------------------------------- event pump

class PumpTest : public ::testing::Test {
 protected:
  void TearDown() override { script->gate.release(); }
  // Two layers of result meet here: the expectation covers the task itself, while a pump's own
  // failure is part of the returned value and is left to the caller.
  template <class T>
  T run(Task<T> t) {
    auto r = rt.spawn(std::move(t)).join(10s);
    EXPECT_TRUE(r && r->ok());
    return std::move(**r);
  }
  Runtime rt{2};
  std::shared_ptr<SessionScript> script = std::make_shared<SessionScript>();
  // Bound to the script above for its whole life. A test that replaces script must build its own
  // session to go with it.
  AsyncSession session{std::make_unique<testing::ScriptedSession>(script)};
  FrontTimings timings;
};

// The keepalive goes out before the budget is looked at, so even a budget of zero sends one, but
// no read is started.
TEST_F(PumpTest, ZeroBudgetKeepsAliveOnceAndReadsNothing) {
  auto st = run(streaming_result_loop(0ns, session, cloud::kSonioxPump, timings));
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(script->calls_of("keepalive").size(), 1u);
  EXPECT_TRUE(script->calls_of("next_event").empty());
}

TEST_F(PumpTest, FailuresCarryThePumpsTexts) {
  script->keepalive_error = "连接超时";
  auto st = run(streaming_result_loop(10ms, session, cloud::kMemberPump, timings));
  EXPECT_EQ(st.error(), "Failed to send member ASR keepalive: Request timed out. Check your network and try again");
  // Must be cleared, or the next pump would stop at its keepalive and never reach the queued
  // event.
  script->keepalive_error.reset();
  // The braces in the text check that a provider's message is inserted as data and not interpreted
  // as a format string.
  script->events.push_back(std::optional(AsrStreamEvent{AsrStreamEvent::Kind::Error, "bad {} key"}));
  st = run(streaming_result_loop(100ms, session, cloud::kElevenLabsPump, timings));
  EXPECT_EQ(st.error(), "ElevenLabs ASR error: bad {} key");
  // A read that fails is worded differently from an error event the provider delivers: this one
  // gets "Failed to read" and a translated cause.
  script->events.push_back(err("socket timeout"));
  st = run(streaming_result_loop(100ms, session, cloud::kFunAsrPump, timings));
  EXPECT_EQ(st.error(), "Failed to read Aliyun ASR result: Connection timed out. Check your network");
  script->events.push_back(std::optional(AsrStreamEvent::completed("x")));
  st = run(streaming_result_loop(100ms, session, cloud::kOpenAiRealtimePump, timings));
  EXPECT_EQ(st.error(), "OpenAI Realtime ASR ended before recording finished");
  // Partials are dropped and the budget ends the pump in slices.
  script->events.push_back(std::optional(AsrStreamEvent{AsrStreamEvent::Kind::Partial, "p"}));
  // The log still contains the reads of the earlier pumps, so only those from this index on are
  // judged. A budget of 60 ms in slices of at most 25 ms needs at least three: 25, 25 and 10.
  const auto before = script->calls_of("next_event").size();
  st = run(streaming_result_loop(60ms, session, cloud::kSonioxPump, timings));
  EXPECT_TRUE(st.ok());
  auto reads = script->calls_of("next_event");
  EXPECT_GE(reads.size() - before, 3u);
  for (size_t i = before; i < reads.size(); ++i) EXPECT_LE(*reads[i].allowance, 25ms);
}

TEST_F(PumpTest, UnpacedReplay) {
  std::vector<int16_t> second(48000, 7);
  // The returned number counts samples as sent: 48,000 at 48 kHz become 16,000, which are five
  // sends of 3,200.
  EXPECT_EQ(run(send_recorded_audio_and_finish(session, second, 48000, timings)).value(), 16000u);
  auto sends = script->calls_of("send");
  ASSERT_EQ(sends.size(), 5u);
  for (const auto& s : sends) EXPECT_EQ(s.samples, 3200u);
  EXPECT_EQ(script->calls_of("finish").size(), 1u);

  script = std::make_shared<SessionScript>();
  AsyncSession empty_session(std::make_unique<testing::ScriptedSession>(script));
  // An empty recording sends no audio but must still finish the stream, and it reports 0 as a
  // success.
  EXPECT_EQ(run(send_recorded_audio_and_finish(empty_session, {}, 48000, timings)).value(), 0u);
  EXPECT_TRUE(script->calls_of("send").empty());
  EXPECT_EQ(script->calls_of("finish").size(), 1u);

  script = std::make_shared<SessionScript>();
  AsyncSession slow(std::make_unique<testing::ScriptedSession>(script));
  std::vector<int16_t> three{1, 2, 3};
  // At a rate of 4 per second, 200 ms is less than one sample, so the chunk must come out as one
  // or the loop would make no progress. Each sample then becomes 16,000 / 4 = 4,000, and three
  // give 12,000.
  EXPECT_EQ(run(send_recorded_audio_and_finish(slow, three, 4, timings)).value(), 12000u);
  EXPECT_EQ(script->calls_of("send").size(), 3u);  // one-sample chunks, 4,000 samples each at 16 kHz

  script->finish_error = "closed";
  AsyncSession failing(std::make_unique<testing::ScriptedSession>(script));
  EXPECT_EQ(run(send_recorded_audio_and_finish(failing, three, 48000, timings)).error(),
            "Failed to finish audio stream: closed");
}

// A session whose next event comes after a given time.
class LateEvents final : public StreamingAsrSession {
 public:
  explicit LateEvents(std::chrono::microseconds delay) : delay_(delay) {}
  Task<Status> send_audio(std::span<const int16_t>) override { co_return Status{}; }
  Task<Status> finish() override { co_return Status{}; }
  // Ignores the limit it is given, so the time limit in the test below has to be kept by
  // AsyncSession itself.
  Task<Result<std::optional<AsrStreamEvent>>> next_event(std::optional<std::chrono::milliseconds>) override {
    // Waits on the coroutine's own executor, which suspends the read without blocking a runtime
    // thread.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay_);
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return std::optional(AsrStreamEvent::completed("late"));
  }
  Task<Status> close() override { co_return Status{}; }

 private:
  std::chrono::microseconds delay_;
};

// An event read whose limit passes stays pending, and the next read gets
// the event however its arrival falls around the two reads.
TEST(AsyncSessionReads, AReadAgainAfterItsLimitGetsTheEvent) {
  Runtime rt(4);
  // Delays run from 0 to 300 µs and limits from 0 to 240 µs. As 7 and 5 share no factor, 35 rounds
  // go through all pairs, and 2,000 rounds repeat each at least 57 times. In round 1 the delay is
  // 50 against a limit of 60, in round 6 it is 300 against 60.
  for (int i = 0; i < 2000; ++i) {
    auto h = rt.spawn([i]() -> Task<std::string> {
      AsyncSession session(std::make_unique<LateEvents>(std::chrono::microseconds(i % 7 * 50)));
      auto first = co_await session.next_event(std::chrono::microseconds(i % 5 * 60));
      // An empty first result means the limit passed. The second read has no limit, so an event
      // lost between the two would leave it waiting for good, which the join below turns into a
      // failure.
      if (!first) first = co_await session.next_event(std::nullopt);
      // Three layers are opened in turn: whether the read ended in time, whether it succeeded, and
      // whether it brought an event.
      co_return first && first->ok() && **first ? (**first)->text : std::string("none");
    });
    auto r = h.join(10s);
    ASSERT_TRUE(r) << "the read never ended, round " << i;
    ASSERT_TRUE(r->ok()) << r->error();
    ASSERT_EQ(**r, "late") << "round " << i;
  }
}

}  // namespace
}  // namespace dovize::asr
