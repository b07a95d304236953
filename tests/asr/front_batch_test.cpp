/*
 * Runs whole recordings through the batch recognition road and checks what comes out as text,
 * error record, notice or log line. BatchTest::run spawns testing::recognise_and_settle on the
 * runtime and waits for it; on-device audio goes to FakeEngine sessions and cloud audio to
 * FakeProvider entries in the registry. FakeHooks takes the effects down in one ordered list,
 * which the tests compare. Samples carry their chunk number, so the text shows which audio reached
 * which session. One second of time limit is scaled to 1 ms. The last test puts a LocalAsrEngine
 * with the CTC fixture model in place of the fake engine.
 */
#include <gtest/gtest.h>

#include <thread>

#include "asr/front/batch.hpp"
#include "asr/local/model_catalog.hpp"
#include "core/log.hpp"
#include "fixtures.hpp"
#include "front_fakes.hpp"

namespace dovize::asr {
namespace {

using namespace std::chrono_literals;
using testing::FakeHooks;
using testing::FakeProvider;
using testing::Gate;
using testing::SessionScript;

// An on-device engine stand-in: each session reports the chunk it was given
// (its first sample holds the chunk number) and counts sessions alive.
struct FakeEngine {
  // Atomic because a test polls it while the runtime may still be ending sessions.
  std::atomic<int> alive{0};
  // Highest value `alive` has reached. It is not reset between runs, so it covers every run of one
  // test.
  std::atomic<int> most_alive{0};
  std::atomic<int> opened{0};
  // Guards the two vectors below. Chunks run side by side and push in whatever order they are
  // scheduled, so the entries do not follow the recording.
  std::mutex mu;
  std::vector<size_t> sizes;                          // samples per session
  std::vector<std::chrono::milliseconds> allowances;  // next_event allowances
  // Called without the lock, so a replacement may sleep or fail without holding up the other
  // sessions' bookkeeping.
  std::function<Result<std::optional<AsrStreamEvent>>(int chunk)> answer = [](int chunk) {
    return std::optional(AsrStreamEvent::completed("c" + std::to_string(chunk)));
  };
  // When set, next_event waits at `gate` before it answers; the session then stays alive until the
  // gate is released.
  bool hang = false;
  Gate gate;
  // Time a session takes before it answers. A longer value makes parallel sessions overlap for
  // certain enough to measure `most_alive`.
  std::chrono::milliseconds work{5};

  // Holds the engine by reference, so the engine must outlive its sessions.
  struct Session : StreamingAsrSession {
    FakeEngine& e;
    std::vector<int16_t> held;
    explicit Session(FakeEngine& e) : e(e) {
      int now = ++e.alive;
      int prev = e.most_alive.load();
      // A failed exchange reloads `prev`, so the loop ends once this session has stored its count
      // or another has stored one at least as high.
      while (now > prev && !e.most_alive.compare_exchange_weak(prev, now)) {
      }
    }
    ~Session() override { --e.alive; }
    Task<Status> send_audio(std::span<const int16_t> s) override {
      // The span does not own its samples, hence the copy. Each call adds one entry to `sizes`, so
      // the exact lists in the tests also show that a chunk arrives in a single call.
      held.assign(s.begin(), s.end());
      std::lock_guard lock(e.mu);
      e.sizes.push_back(s.size());
      co_return Status{};
    }
    Task<Status> finish() override { co_return Status{}; }
    Task<Result<std::optional<AsrStreamEvent>>> next_event(std::optional<std::chrono::milliseconds> a) override {
      {
        // The inner block gives the lock back before the first co_await; a coroutine may resume on
        // another thread, and a std::mutex must be unlocked by the thread that locked it.
        std::lock_guard lock(e.mu);
        if (a) e.allowances.push_back(*a);
      }
      if (e.hang) co_await e.gate.wait_async();
      co_await sleep_for(e.work);
      // The first sample names the chunk; a session that was sent no audio answers for chunk -1.
      co_return e.answer(held.empty() ? -1 : held.front());
    }
    Task<Status> close() override { co_return Status{}; }
  };

  LocalSessionFactory factory() {
    // Captures the engine's address, so the engine must stay where it is while the factory is in
    // use.
    return [this](const LocalModelOptions&) -> Result<std::unique_ptr<StreamingAsrSession>> {
      ++opened;
      return std::unique_ptr<StreamingAsrSession>(std::make_unique<Session>(*this));
    };
  }
};

// `seconds` of audio whose 60-second chunks hold their chunk number.
std::vector<int16_t> recording(double seconds) {
  std::vector<int16_t> s(static_cast<size_t>(seconds * 48000));
  // 2'880'000 is 60 s at 48 kHz. In 130 s of audio the samples hold 0 for the first minute, 1 for
  // the second and 2 for the last 10 s; a 70 s chunk starting at 60 s still answers as chunk 1,
  // since its first sample counts.
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<int16_t>(i / 2'880'000);
  return s;
}

class BatchTest : public ::testing::Test {
 protected:
  // The context keeps its own shared pointer to the hooks. A test that replaces `hooks` has to
  // assign `ctx.hooks` as well, or it would look at a fake that receives nothing.
  void SetUp() override {
    ctx.hooks = hooks;
    ctx.local_sessions = engine.factory();
    ctx.blocking = std::make_shared<BlockingPool>();
    ctx.registry = &registry;
    ctx.timings.second = 1ms;  // 120 s of limit is 120 ms here
  }
  // Opens both gates so that a call still waiting at one can go on and end.
  void TearDown() override {
    engine.gate.release();
    script->gate.release();
  }
  // An ok status means that the recognition was settled, not that it gave text: a failed one is ok
  // here and shows up in the hooks' error records. Errors that come back are those
  // transcribe_batch returned itself, or a run that did not end.
  Status run(config::AppConfig settings, std::vector<int16_t> samples, std::string trigger = "keyboard_presshold") {
    auto h = rt.spawn(testing::recognise_and_settle(std::move(settings), std::move(samples), std::move(trigger), ctx));
    auto r = h.join(20s);
    // Three layers are unwrapped: no value after 20 s, an error of the task, and then the status
    // the task returned.
    if (!r) return err("did not end");
    if (!*r) return err("task: " + r->error());
    return std::move(**r);
  }
  Runtime rt{4};
  std::shared_ptr<FakeHooks> hooks = std::make_shared<FakeHooks>();
  FakeEngine engine;
  cloud::CloudAsrRegistry registry;
  std::shared_ptr<SessionScript> script = std::make_shared<SessionScript>();
  FrontContext ctx;
};

// The road goes by whole seconds: 60.9 s counts as 60 and stays in one session. The limit is 2 x
// 60 = 120, while the session still gets all 60.9 x 48000 = 2'923'200 samples.
TEST_F(BatchTest, SingleSessionUpToSixtyWholeSeconds) {
  ASSERT_TRUE(run({}, recording(60.9)).ok());
  EXPECT_EQ(engine.opened, 1);
  EXPECT_EQ(engine.sizes, std::vector<size_t>{2'923'200});
  EXPECT_EQ(engine.allowances, std::vector<std::chrono::milliseconds>{120ms});
  ASSERT_EQ(hooks->handovers().size(), 1u);
  EXPECT_EQ(hooks->handovers()[0].text, "c0");
  EXPECT_EQ(hooks->handovers()[0].samples, 2'923'200u);
  EXPECT_EQ(hooks->handovers()[0].trigger, "keyboard_presshold");
  // The session goes with the session task's last call, which may end just
  // after the result was handed over.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (engine.alive != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(engine.alive, 0);
}

TEST_F(BatchTest, ChunkedRoadSplitsAndLimitsChunksInFlight) {
  struct Case {
    double seconds;
    std::vector<size_t> sizes;
    std::vector<std::chrono::milliseconds> limits;
    std::string text;
  };
  // A short rest joins the chunk before it: 61 s is one chunk, and 130 s is 60 + 70. A rest of 20
  // s stands alone, so 140 s is 60 + 60 + 20, with limits 120, 120 and 40.
  const std::vector<Case> cases{
      {61, {2'928'000}, {122ms}, "c0"},
      {130, {2'880'000, 3'360'000}, {120ms, 140ms}, "c0 c1"},
      {140, {2'880'000, 2'880'000, 960'000}, {120ms, 120ms, 40ms}, "c0 c1 c2"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.seconds);
    engine.sizes.clear();
    engine.allowances.clear();
    // The engine's lists are cleared for each case but the hooks' are not, so the hand-over is
    // counted from here.
    auto before = hooks->handovers().size();
    ASSERT_TRUE(run({}, recording(k.seconds)).ok());
    auto sizes = engine.sizes;
    // Both sides are sorted because the arrival order of parallel chunks is not fixed. The text
    // below is compared unsorted: it must follow the recording.
    std::sort(sizes.begin(), sizes.end());
    auto want = k.sizes;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(sizes, want);
    auto limits = engine.allowances;
    std::sort(limits.begin(), limits.end());
    auto want_limits = k.limits;
    std::sort(want_limits.begin(), want_limits.end());
    EXPECT_EQ(limits, want_limits);  // max(30, 2 x whole chunk seconds)
    ASSERT_EQ(hooks->handovers().size(), before + 1);
    EXPECT_EQ(hooks->handovers().back().text, k.text);
  }
  // Eight chunks, each slow: never more than three sessions alive.
  engine.work = 30ms;
  // 480 s is eight chunks of 60 s.
  ASSERT_TRUE(run({}, recording(480)).ok());
  // Equality checks both ends: three sessions do run at once, and a fourth does not start beside
  // them.
  EXPECT_EQ(engine.most_alive, 3);
  EXPECT_EQ(hooks->handovers().back().text, "c0 c1 c2 c3 c4 c5 c6 c7");
}

// 240 s makes four chunks, of which 2 and 3 fail in different ways. The text of the chunks that
// succeeded must not be handed over in part.
TEST_F(BatchTest, AFailedChunkIsRecordedNotDelivered) {
  engine.answer = [](int chunk) -> Result<std::optional<AsrStreamEvent>> {
    if (chunk == 2) return err("model exploded");
    // The call succeeds here and the event carries the error; the log line for the chunk then has
    // "ASR error: " before its text.
    if (chunk == 3) return std::optional(AsrStreamEvent{AsrStreamEvent::Kind::Error, "bad audio"});
    return std::optional(AsrStreamEvent::completed("c" + std::to_string(chunk)));
  };
  log::ScopedCapture capture;
  ASSERT_TRUE(run({}, recording(240)).ok());
  EXPECT_TRUE(hooks->handovers().empty());
  // The first failed chunk in recording order names the failure.
  ASSERT_EQ(hooks->error_records().size(), 1u);
  // The record keeps the whole recording, 11'520'000 samples, not just the failed chunk.
  EXPECT_EQ(hooks->error_records()[0], (std::pair<std::string, size_t>("model exploded", 240 * 48000)));
  EXPECT_TRUE(capture.contains("Chunk 2 transcription failed: model exploded"));
  EXPECT_TRUE(capture.contains("Chunk 3 transcription failed: ASR error: bad audio"));
  EXPECT_TRUE(hooks->saw("emit recording-status-changed \"idle\""));
}

TEST_F(BatchTest, AChunkThatTimesOutFailsTheRecognition) {
  engine.answer = [this](int chunk) -> Result<std::optional<AsrStreamEvent>> {
    // 61 s is one chunk with a limit of 122 ms, so a 300 ms answer comes too late. This blocks the
    // thread instead of suspending the coroutine.
    if (chunk == 0) std::this_thread::sleep_for(300ms);
    return std::optional(AsrStreamEvent::completed("c" + std::to_string(chunk)));
  };
  ASSERT_TRUE(run({}, recording(61)).ok());
  ASSERT_EQ(hooks->error_records().size(), 1u);
  EXPECT_EQ(hooks->error_records()[0].first, "Chunk transcription timed out");
}

TEST_F(BatchTest, ASingleSessionThatNeverAnswersTimesOutAtItsLimit) {
  engine.hang = true;
  log::ScopedCapture capture;
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(run({}, recording(10)).ok());
  const auto took = std::chrono::steady_clock::now() - t0;
  // 10 s of audio gets at least 60 ms, although twice its length would be 20. The upper bound
  // shows that the limit ended the run, well before the 20 s that run() waits.
  EXPECT_GE(took, 60ms);
  EXPECT_LT(took, 2s);
  ASSERT_EQ(hooks->error_records().size(), 1u);
  EXPECT_EQ(hooks->error_records()[0].first, "Transcription timed out. Please try again.");
  EXPECT_TRUE(capture.contains("ASR transcription timed out"));
  // The abandoned recognition still holds its session; letting it go ends it.
  engine.gate.release();
  // Sessions end on the runtime's threads, so the count is polled for up to about 200 x 5 ms = 1
  // s.
  for (int i = 0; i < 200 && engine.alive > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(engine.alive, 0);
}

// In a single session the event's text is the reason as it stands, without the "ASR error: " that
// the chunked road logs. The second half shows that a partial event is accepted as the text when
// no completed one comes.
TEST_F(BatchTest, LocalErrorEventIsAFailureNotText) {
  engine.answer = [](int) -> Result<std::optional<AsrStreamEvent>> {
    return std::optional(AsrStreamEvent{AsrStreamEvent::Kind::Error, "decoder error"});
  };
  ASSERT_TRUE(run({}, recording(3)).ok());
  EXPECT_TRUE(hooks->handovers().empty());
  ASSERT_EQ(hooks->error_records().size(), 1u);
  EXPECT_EQ(hooks->error_records()[0].first, "decoder error");
  engine.answer = [](int) -> Result<std::optional<AsrStreamEvent>> {
    return std::optional(AsrStreamEvent{AsrStreamEvent::Kind::Partial, "partial counts"});
  };
  ASSERT_TRUE(run({}, recording(3)).ok());
  ASSERT_EQ(hooks->handovers().size(), 1u);
  EXPECT_EQ(hooks->handovers()[0].text, "partial counts");
}

// Compares whole call lists, so the order of the effects is checked along with their content. The
// ids "r1" and "p1" and the application "editor" come from FakeHooks.
TEST_F(BatchTest, FailureRecordAndIdleCondition) {
  engine.answer = [](int) -> Result<std::optional<AsrStreamEvent>> { return err("boom"); };
  // Under 5 s: no protected record, so a new error record through "main".
  ASSERT_TRUE(run({}, recording(3)).ok());
  // The failure is told with its reason and the record that keeps the audio.
  EXPECT_EQ(hooks->calls(),
            (std::vector<std::string>{"finalize_protected boom", "save_error boom editor",
                                      R"(emit_to main transcription-added {"id":"r1","status":"error"})",
                                      R"(notify asr-error {"errorMessage":"boom","recordId":"r1"})",
                                      R"(emit asr-error "boom")", "clear_processing",
                                      "emit recording-status-changed \"idle\"", "park"}));
  // From 5 s: the protected record is finalised instead.
  hooks = std::make_shared<FakeHooks>();
  // Makes the fake return a protected record, which takes the place of save_error and turns
  // transcription-added into transcription-updated.
  hooks->has_protected = true;
  ctx.hooks = hooks;
  ASSERT_TRUE(run({}, recording(6)).ok());
  EXPECT_EQ(hooks->calls(),
            (std::vector<std::string>{
                "finalize_protected boom", R"(emit transcription-updated {"id":"p1","status":"error"})",
                R"(notify asr-error {"errorMessage":"boom","recordId":"p1"})", R"(emit asr-error "boom")",
                "clear_processing", "emit recording-status-changed \"idle\"", "park"}));
  // Reason, provider and model, as FakeHooks joins them.
  EXPECT_EQ(hooks->finalized(), std::vector<std::string>{"boom | local | sensevoice"});
  // A new recording already running: no idle, the overlay left alone.
  hooks = std::make_shared<FakeHooks>();
  hooks->recording = true;
  ctx.hooks = hooks;
  ASSERT_TRUE(run({}, recording(3)).ok());
  EXPECT_FALSE(hooks->saw("emit recording-status-changed \"idle\""));
  EXPECT_FALSE(hooks->saw("park"));
  hooks = std::make_shared<FakeHooks>();
  // A current session without a running recording is enough to keep the overlay from being parked.
  hooks->current_session = true;
  ctx.hooks = hooks;
  ASSERT_TRUE(run({}, recording(3)).ok());
  EXPECT_FALSE(hooks->saw("park"));
  // A failed save emits nothing.
  hooks = std::make_shared<FakeHooks>();
  hooks->save_fails = true;
  ctx.hooks = hooks;
  ASSERT_TRUE(run({}, recording(3)).ok());
  // Searches inside the calls because an emit_to entry also holds the window and the payload.
  for (const auto& c : hooks->calls()) EXPECT_EQ(c.find("transcription-added"), std::string::npos);
}

// Default settings with just the provider changed, so no provider has a key unless the test sets
// one.
config::AppConfig provider(std::string id) {
  config::AppConfig c;
  c.asr.provider = std::move(id);
  return c;
}

TEST_F(BatchTest, MissingCredentials) {
  auto c = provider("soniox");
  // A key made of blanks counts as missing.
  c.asr.soniox.api_key = "   ";
  log::ScopedCapture capture;
  ASSERT_TRUE(run(c, recording(3)).ok());
  EXPECT_TRUE(capture.contains("[CloudASR] Missing credentials for soniox"));
  const std::string text = "Speech recognition is not configured or credentials are invalid. Check settings.";
  EXPECT_EQ(hooks->calls(),
            (std::vector<std::string>{"finalize_protected " + text, "clear_processing", "notify asr-error",
                                      "emit recording-status-changed \"idle\"", "park"}));
  // With missing credentials the audio is not saved and no engine session is opened.
  EXPECT_TRUE(hooks->error_records().empty());
  EXPECT_EQ(engine.opened, 0);

  // Tests that pass the first check and fail at dispatch come back as errors.
  auto a = provider("aliyun_qwen");
  a.asr.aliyun.api_key = "   ";
  // This provider passes the road's first check with a blank key, so the failure comes back from
  // run() as an error and is not settled through the hooks.
  auto r = run(a, recording(3));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Alibaba Cloud API Key is not configured");

  // A custom id names no configured recogniser: missing credentials.
  hooks = std::make_shared<FakeHooks>();
  ctx.hooks = hooks;
  ASSERT_TRUE(run(provider("custom_asr_provider_gone"), recording(3)).ok());
  EXPECT_TRUE(hooks->saw("notify asr-error"));

  // Each of the other named providers without a key takes the same road.
  for (std::string id : {"mimo", "stepfun", "elevenlabs", "openai_realtime", "volcengine", "dovize_member"}) {
    // A fresh fake for each id, so that a notice from the round before cannot satisfy the check.
    hooks = std::make_shared<FakeHooks>();
    ctx.hooks = hooks;
    ASSERT_TRUE(run(provider(id), recording(1)).ok());
    EXPECT_TRUE(hooks->saw(id == "dovize_member" ? "notify member-login-required" : "notify asr-error")) << id;
  }
  // A provider id that names nothing is recognised locally.
  ASSERT_TRUE(run(provider("whisper"), recording(1)).ok());
  // The runs before this one opened no engine session, so the single one belongs to "whisper".
  EXPECT_EQ(engine.opened, 1);
}

TEST_F(BatchTest, CustomRecogniserMissingAtDispatch) {
  // Configured, then taken away between the road's test and the dispatch is
  // not reachable from here; a disabled one is missing credentials.
  auto c = provider("custom_asr_provider_a");
  config::CustomAsrProviderConfig p;
  p.id = "custom_asr_provider_a";
  p.api_key = "k";
  p.endpoint = "http://127.0.0.1:1";
  // One model name that is not blank is enough for the cloud road; below, a list with just a blank
  // name counts as missing credentials.
  p.models = {" ", "m"};
  c.asr.custom_providers.push_back(p);
  EXPECT_EQ(batch_road(c, std::nullopt), BatchRoad::cloud);
  c.asr.custom_providers[0].enabled = false;
  EXPECT_EQ(batch_road(c, std::nullopt), BatchRoad::missing_credentials);
  c.asr.custom_providers[0].enabled = true;
  c.asr.custom_providers[0].models = {" "};
  EXPECT_EQ(batch_road(c, std::nullopt), BatchRoad::missing_credentials);
}

TEST_F(BatchTest, MemberWithoutSignIn) {
  hooks->token = "tok";  // signed in when the recording stopped
  auto c = provider("dovize_member");
  EXPECT_EQ(batch_road(c, hooks->token), BatchRoad::cloud);
  // Signed out by the time the road runs: the member road asks to sign in.
  struct SignedOutLater : FakeHooks {
    int reads = 0;
    // The first read finds a token, which picks the cloud road; later reads find none, as after a
    // sign-out in between.
    std::optional<std::string> session_token() override {
      return ++reads == 1 ? std::optional<std::string>("t") : std::nullopt;
    }
  };
  auto later = std::make_shared<SignedOutLater>();
  ctx.hooks = later;
  ASSERT_TRUE(run(c, recording(3)).ok());
  auto calls = later->calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], "emit auth-expired null");
  EXPECT_EQ(calls[1], "notify member-login-required");
  ASSERT_EQ(later->error_records().size(), 1u);
  EXPECT_EQ(later->error_records()[0].first, "Cloud transcription failed: Please sign in");
}

TEST_F(BatchTest, MemberExpiredSignIn) {
  auto entry = std::make_shared<FakeProvider>("dovize_member", script);
  // The AUTH_EXPIRED prefix leads to its own ending: the protected record is finalised with a
  // request to sign in again, and no error record is saved.
  entry->recorded = err("AUTH_EXPIRED: token expired");
  registry.add(entry);
  hooks->token = "tok";
  // The settings given to run() keep their default language, so "zh" in the request can come just
  // from current_settings().
  hooks->settings.language = "zh";
  ASSERT_TRUE(run(provider("dovize_member"), recording(2), "mouse_middle").ok());
  ASSERT_EQ(entry->recorded_requests.size(), 1u);
  const auto& req = entry->recorded_requests[0];
  // The recording as it was taken: the member body brings it to 16 kHz.
  EXPECT_EQ(req.sample_rate, 48000u);
  // 2 s x 48000, so the samples reach the provider without resampling.
  EXPECT_EQ(entry->recorded_sizes[0], 96000u);
  EXPECT_EQ(req.session_token, "tok");
  EXPECT_EQ(req.language, "zh");  // the current settings, not the snapshot
  EXPECT_EQ(req.model_id, "dovize-asr");
  EXPECT_EQ(req.correction_context, (nlohmann::ordered_json{{"trigger", "mouse_middle"}}));
  // The notice may come after run() has returned, so it is awaited for up to about 500 ms and its
  // place in the list is not checked.
  for (int i = 0; i < 100 && !hooks->saw("notify member-login-required"); ++i) std::this_thread::sleep_for(5ms);
  auto calls = hooks->calls();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[0], "emit auth-expired null");
  EXPECT_EQ(calls[1], "finalize_protected Your sign-in has expired. Please sign in again");
  EXPECT_EQ(calls[2], "clear_processing");
  EXPECT_EQ(calls[3], "emit recording-status-changed \"idle\"");
  EXPECT_TRUE(hooks->saw("notify member-login-required"));
  EXPECT_FALSE(hooks->saw("park"));
  EXPECT_TRUE(hooks->error_records().empty());
}

TEST_F(BatchTest, CloudRoadThroughTheRegistry) {
  auto c = provider("soniox");
  c.asr.soniox.api_key = "k";
  // Nothing registered: the failure record with the audio.
  ASSERT_TRUE(run(c, recording(2)).ok());
  ASSERT_EQ(hooks->error_records().size(), 1u);
  EXPECT_EQ(
      hooks->error_records()[0],
      (std::pair<std::string, size_t>("Cloud transcription failed: Unsupported cloud ASR provider: soniox", 96000)));

  auto entry = std::make_shared<FakeProvider>("soniox", script);
  // The context points at this registry, so the next run sees the new entry without further setup.
  registry.add(entry);
  log::ScopedCapture capture;
  ASSERT_TRUE(run(c, recording(2)).ok());
  ASSERT_EQ(hooks->handovers().size(), 1u);
  EXPECT_EQ(hooks->handovers()[0].text, "cloud text");
  EXPECT_EQ(entry->recorded_sizes, std::vector<size_t>{96000});
  EXPECT_EQ(entry->recorded_requests[0].sample_rate, 48000u);
  EXPECT_TRUE(capture.contains("[CloudASR] Transcription took "));
  EXPECT_TRUE(capture.contains("s for 2s audio (provider: soniox)"));

  // A provider failure is made English and recorded.
  entry->recorded = err("连接超时");
  ASSERT_TRUE(run(c, recording(2)).ok());
  // rfind with position 0 tests for the prefix alone; the translated rest is left open.
  EXPECT_EQ(hooks->error_records().back().first.rfind("Cloud transcription failed: ", 0), 0u);

  // Volcengine gets the checked credentials, the custom body its recogniser.
  auto v = provider("volcengine");
  // The blanks must be gone when the provider gets the key: " vk " arrives as "vk".
  v.asr.volcengine.api_key = " vk ";
  registry.add(std::make_shared<FakeProvider>("volcengine", script));
  ASSERT_TRUE(run(v, recording(1)).ok());
  auto ventry = std::dynamic_pointer_cast<FakeProvider>(registry.find("volcengine"));
  ASSERT_EQ(ventry->recorded_requests.size(), 1u);
  EXPECT_EQ(ventry->recorded_requests[0].volcengine, cloud::VolcengineCredentials(cloud::VolcengineApiKey{"vk"}));
}

// Goes through model files, model manager and engine instead of the scripted sessions, so it
// covers the join between the front and the on-device engine.
TEST(BatchFixtureModel, TheCtcFixtureReachesTheHandOver) {
  asr::testing::install_test_companions();
  dovize::testing::TempDir tmp;
  asr::testing::install_ctc_model(tmp / "models");
  auto manager = ModelManager::create(make_download_state(), tmp / "models");
  auto engine = std::make_shared<LocalAsrEngine>(manager);
  auto hooks = std::make_shared<FakeHooks>();
  Runtime rt(4);
  auto ctx = make_front_context(hooks, engine);
  config::AppConfig c;
  c.language = "en";
  std::vector<int16_t> ten_seconds(480000);
  // A repeatable signal between -1000 and 999: sample 0 is -1000, sample 1 is -963, and sample 55
  // wraps round to -965.
  for (size_t i = 0; i < ten_seconds.size(); ++i) ten_seconds[i] = static_cast<int16_t>((i * 37) % 2000 - 1000);
  auto r = rt.spawn(testing::recognise_and_settle(c, ten_seconds, "keyboard_presshold", ctx)).join(60s);
  ASSERT_TRUE(r && r->ok() && (*r)->ok());
  ASSERT_EQ(hooks->handovers().size(), 1u);
  EXPECT_EQ(hooks->handovers()[0].text, "hello world");

  c.language = "auto";  // the fixture decodes nothing then
  // An empty result counts as a failure: the hand-over count stays at 1, and the whole 10 s
  // recording goes into an error record.
  auto r2 = rt.spawn(testing::recognise_and_settle(c, ten_seconds, "keyboard_presshold", ctx)).join(60s);
  ASSERT_TRUE(r2 && r2->ok() && (*r2)->ok());
  EXPECT_EQ(hooks->handovers().size(), 1u);
  ASSERT_EQ(hooks->error_records().size(), 1u);
  EXPECT_EQ(hooks->error_records()[0].second, 480000u);
}

}  // namespace
}  // namespace dovize::asr
