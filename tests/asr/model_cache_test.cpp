/*
 * Checks how a LocalAsrEngine fills, keeps and empties its caches of loaded models, through
 * dictation sessions, the unload call, the start-up warm-up and the warm-up command. Each test
 * gets a models folder, a manager, an engine and an event recorder of its own. The count of built
 * inference sessions is shared by the process, so tests take its value first and compare the
 * difference: no growth means that the cache was used. Log lines and emitted events show which
 * path a warm-up took.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "asr/local/model_cache.hpp"
#include "core/log.hpp"
#include "fixtures.hpp"
#include "support/run_sync.hpp"

namespace dovize::asr {
namespace {

using dovize::testing::run_sync;

namespace fs = std::filesystem;
using dovize::testing::TempDir;

// Records emitted events in order, each with its payload as JSON text. The mutex lets an emitter
// be called from another thread while get() copies the list. Emitters hold a pointer to this
// object, so it must outlive them.
struct Events {
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> list;
  EventEmitter emitter() {
    return [this](const std::string& e, const nlohmann::ordered_json& p) -> Status {
      std::lock_guard lock(m);
      // dump() turns an absent payload into the text "null" and leaves a string in its quotes,
      // which is why the expectations below compare with "null" or parse the text first.
      list.emplace_back(e, p.dump());
      return {};
    };
  }
  std::vector<std::pair<std::string, std::string>> get() {
    std::lock_guard lock(m);
    return list;
  }
};

using EventList = std::vector<std::pair<std::string, std::string>>;

// The order of the members matters: the manager takes its folder from tmp, and the engine takes
// the manager.
class ModelCacheTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::install_test_companions(); }
  // Debug level lets ScopedCapture see the low-level lines that the tests compare.
  void SetUp() override { log::set_level(log::Level::debug); }
  TempDir tmp;
  std::shared_ptr<ModelManager> manager = ModelManager::create(make_download_state(), tmp / "models");
  LocalAsrEngine engine{manager};
  Events events;
  // No delay and no callback for current settings, so a warm-up starts at once and goes by the
  // settings passed to it.
  WarmupOptions now{std::chrono::milliseconds(0), {}};
};

TEST_F(ModelCacheTest, RouteAndModelChoice) {
  auto r = local_asr_route(std::string("zh"), kParakeetV2Id);
  EXPECT_EQ(r.route_key, "local");
  EXPECT_EQ(r.engine_label, "local-onnx");
  EXPECT_EQ(r.model, kParakeetV2Id);
  EXPECT_EQ(r.model_id, kParakeetV2Id);
  EXPECT_EQ(r.language, "zh");
  EXPECT_EQ(r.intra_op_threads, 4u);
  EXPECT_EQ(r.sample_rate, 48000u);
  EXPECT_EQ(r.use_gpu, true);
  EXPECT_FALSE(r.keep_emotion_tags || r.keep_event_tags);
  // For "local" the configured model "x" has no effect. For "local_parakeet" a configured id
  // counts, and an empty string is treated like no id.
  EXPECT_EQ(local_model_id_for({"local", std::string("x"), std::nullopt}), kSenseVoiceId);
  EXPECT_EQ(local_model_id_for({"local_parakeet", std::string(""), std::nullopt}), kParakeetV3Id);
  EXPECT_EQ(local_model_id_for({"local_parakeet", std::nullopt, std::nullopt}), kParakeetV3Id);
  EXPECT_EQ(local_model_id_for({"local_parakeet", std::string(kParakeetV2Id), std::nullopt}), kParakeetV2Id);
}

// Unloading drops the engine's references only; a session made earlier holds on to its model and
// can still recognise.
TEST_F(ModelCacheTest, UnloadKeepsLiveSessionsWorking) {
  testing::install_ctc_model(tmp / "models");
  auto s = create_local_session(engine, local_asr_route(std::string("en"), kSenseVoiceId));
  ASSERT_TRUE(s.ok()) << s.error();
  {
    log::ScopedCapture cap;
    unload_model_caches(engine);
    EXPECT_TRUE(cap.contains("[ASR] Unloaded all model caches"));
  }
  EXPECT_EQ(engine.sensevoice_models.size(), 0u);
  EXPECT_EQ(engine.token_tables.size(), 0u);
  // Sent after the caches were emptied, so the recognition below cannot lean on them.
  ASSERT_TRUE(run_sync((*s)->send_audio(std::vector<int16_t>(4800, 100))).ok());
  auto ev = run_sync((*s)->next_event());
  ASSERT_TRUE(ev.ok()) << ev.error();
  EXPECT_EQ((*ev)->text, "hello world");
  // The next session loads the model again.
  const auto before = onnx_sessions_built();
  ASSERT_TRUE(create_local_session(engine, local_asr_route(std::string("en"), kSenseVoiceId)).ok());
  EXPECT_EQ(onnx_sessions_built(), before + 1);

  log::ScopedCapture empty;
  // The first call has the reloaded model to drop and the second finds nothing, yet each logs the
  // same single line.
  unload_model_caches(engine);
  unload_model_caches(engine);
  EXPECT_EQ(empty.lines(), (std::vector<std::string>(2, "[ASR] Unloaded all model caches")));
}

// The unload may fall before, during or after the recognition, as nothing orders the two threads.
// The text has to be the same in each case. Three seconds of audio make an overlap more likely.
TEST_F(ModelCacheTest, UnloadWhileARecognitionRuns) {
  testing::install_ctc_model(tmp / "models");
  auto s = create_local_session(engine, local_asr_route(std::string("zh"), kSenseVoiceId));
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(run_sync((*s)->send_audio(std::vector<int16_t>(48000 * 3, 100))).ok());
  // Starts as an error, so that a worker which stores nothing fails the test. The main thread
  // reads it only after join().
  Result<std::optional<AsrStreamEvent>> result = err("not run");
  std::thread worker([&] { result = run_sync((*s)->next_event()); });
  unload_model_caches(engine);
  worker.join();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ((*result)->text, "你好");
}

TEST_F(ModelCacheTest, WarmupSkipsCloudProvider) {
  log::ScopedCapture cap;
  warmup_local_model({"volcengine", std::nullopt, std::nullopt}, events.emitter(), engine, now);
  EXPECT_TRUE(events.get().empty());
  EXPECT_EQ(cap.lines(), std::vector<std::string>{"[Warmup] Skipping - non-local ASR provider configured: volcengine"});
}

// The start-up warm-up notices the missing model before it emits anything, so no "started" event
// is seen. It still writes the companion files into the model's folder.
TEST_F(ModelCacheTest, WarmupOfAMissingModelPreparesTheFolderOnly) {
  log::ScopedCapture cap;
  const auto before = onnx_sessions_built();
  warmup_local_model({"local", std::nullopt, std::nullopt}, events.emitter(), engine, now);
  EXPECT_TRUE(events.get().empty());
  EXPECT_TRUE(fs::exists(tmp / "models" / kSenseVoiceId / "tokens.json"));
  EXPECT_TRUE(fs::exists(tmp / "models" / kSenseVoiceId / "config.yaml"));
  EXPECT_TRUE(cap.contains("[Warmup] Local model 'sensevoice-small' not downloaded yet, skipping warmup"));
  EXPECT_EQ(onnx_sessions_built(), before);
}

TEST_F(ModelCacheTest, WarmupLoadsTheModelOnceAndReportsIt) {
  testing::install_transducer(tmp / "models");
  // The current settings win over the snapshot given at start.
  WarmupOptions opts{std::chrono::milliseconds(0), [] {
                       return std::optional<LocalAsrSettings>({"local_parakeet", std::nullopt, std::nullopt});
                     }};
  const auto before = onnx_sessions_built();
  warmup_local_model({"soniox", std::nullopt, std::nullopt}, events.emitter(), engine, opts);
  EXPECT_EQ(events.get(), (EventList{{"model-warmup-started", "null"}, {"model-warmup-completed", "null"}}));
  // A transducer model is three inference sessions: preprocessor, encoder and joint decoder. A
  // Sense Voice model is one.
  EXPECT_EQ(onnx_sessions_built(), before + 3);
  EXPECT_EQ(engine.parakeet_models.size(), 1u);
  // A dictation afterwards builds no inference session.
  ASSERT_TRUE(create_local_session(engine, local_asr_route(std::nullopt, kParakeetV3Id)).ok());
  EXPECT_EQ(onnx_sessions_built(), before + 3);
}

TEST_F(ModelCacheTest, WarmupFailureIsReportedWithTheText) {
  testing::install_ctc_model(tmp / "models");
  // The file is overwritten, not removed, so the model still counts as downloaded and the failure
  // comes from loading it.
  testing::write_file_text(tmp / "models" / kSenseVoiceId / "model.onnx", "garbage");
  log::ScopedCapture cap;
  warmup_local_model({"local", std::nullopt, std::nullopt}, events.emitter(), engine, now);
  auto ev = events.get();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0], (std::pair<std::string, std::string>{"model-warmup-started", "null"}));
  EXPECT_EQ(ev[1].first, "model-warmup-failed");
  // The payload is a JSON string; parsing takes off the quotes and escapes before the comparison.
  auto text = nlohmann::json::parse(ev[1].second).get<std::string>();
  // The model named, with its folder and what to do; the loader's text in the log.
  EXPECT_EQ(text, local_model_not_loading_text(kSenseVoiceId, tmp / "models" / kSenseVoiceId));
  EXPECT_TRUE(cap.contains("[Warmup] Failed to warmup model: " + text));
  EXPECT_TRUE(cap.contains("does not load: Failed to create session: "));
  // A failed load leaves no entry behind that a later session could pick up.
  EXPECT_EQ(engine.sensevoice_models.size(), 0u);
}

// The blocks build on each other through one engine and one event list. The cloud provider adds no
// event, the missing model one and the two loads two each, which makes the five counted at the
// end.
TEST_F(ModelCacheTest, WarmupCommand) {
  {
    log::ScopedCapture cap;
    EXPECT_TRUE(warmup_model_command(engine, {"volcengine", std::nullopt, std::nullopt}, std::nullopt, events.emitter())
                    .is_null());
    EXPECT_TRUE(events.get().empty());
    EXPECT_TRUE(cap.contains("[Warmup] Skipping - non-local ASR provider selected: volcengine"));
  }
  {
    log::ScopedCapture cap;
    EXPECT_TRUE(
        warmup_model_command(engine, {"local", std::nullopt, std::nullopt}, std::nullopt, events.emitter()).is_null());
    // Unlike the start-up warm-up, the command emits "started" before it finds that the model is
    // missing, and no closing event follows.
    EXPECT_EQ(events.get(), (EventList{{"model-warmup-started", "null"}}));
    EXPECT_TRUE(cap.contains("[Warmup] Skipping - local model not downloaded"));
  }
  testing::install_ctc_model(tmp / "models");
  testing::install_transducer(tmp / "models");
  // Sense Voice cached; switching to the transducer frees it.
  ASSERT_TRUE(create_local_session(engine, local_asr_route(std::nullopt, kSenseVoiceId)).ok());
  {
    log::ScopedCapture cap;
    EXPECT_TRUE(
        warmup_model_command(engine, {"local_parakeet", std::string(""), std::nullopt}, std::nullopt, events.emitter())
            .is_null());
    // Only one model family stays cached after a switch: the Sense Voice model goes together with
    // its token table.
    EXPECT_TRUE(cap.contains("[ASR] Unloaded 1 model(s), keeping: parakeet-tdt-0.6b-v3-int8"));
    EXPECT_EQ(engine.sensevoice_models.size(), 0u);
    EXPECT_EQ(engine.token_tables.size(), 0u);
    EXPECT_EQ(engine.parakeet_models.size(), 1u);
  }
  {
    log::ScopedCapture cap;
    EXPECT_TRUE(warmup_model_command(engine, {"local", std::nullopt, std::string("en")}, std::nullopt, events.emitter())
                    .is_null());
    EXPECT_TRUE(cap.contains("[ASR] Unloaded 1 Parakeet model cache(s), keeping: sensevoice-small"));
    EXPECT_EQ(engine.parakeet_models.size(), 0u);
    EXPECT_EQ(engine.sensevoice_models.size(), 1u);
  }
  auto ev = events.get();
  ASSERT_EQ(ev.size(), 5u);
  // Entry 0 is the lone start of the missing model, 1 and 2 belong to the transducer, 3 and 4 to
  // Sense Voice.
  EXPECT_EQ(ev[1], (std::pair<std::string, std::string>{"model-warmup-started", "null"}));
  EXPECT_EQ(ev[2], (std::pair<std::string, std::string>{"model-warmup-completed", "null"}));
  EXPECT_EQ(ev[4], (std::pair<std::string, std::string>{"model-warmup-completed", "null"}));
}

TEST_F(ModelCacheTest, WarmupCommandLoadFailureStillAnswersNull) {
  testing::install_transducer(tmp / "models");
  testing::write_file_text(tmp / "models" / kParakeetV3Id / "nemo128.onnx", "garbage");
  // The command's answer is null on failure as on success; only the event tells them apart.
  EXPECT_TRUE(
      warmup_model_command(engine, {"local_parakeet", std::nullopt, std::nullopt}, std::nullopt, events.emitter())
          .is_null());
  auto ev = events.get();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].first, "model-warmup-failed");
}

}  // namespace
}  // namespace dovize::asr
