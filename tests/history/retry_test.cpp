// Recognising a saved recording again: routes, failures and the record
// update, with scripted sessions and cloud entries.
#include <gtest/gtest.h>

#include <fstream>

#include "ai/correction/correction.hpp"
#include "asr/cloud/registry.hpp"
#include "asr/front/batch.hpp"
#include "asr/front/front_context.hpp"
#include "asr/front/performance_test.hpp"
#include "asr/front/routing.hpp"
#include "asr/front_fakes.hpp"
#include "audio/audio_utils.hpp"
#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "history/recognition_failure.hpp"
#include "history/retry.hpp"
#include "history/store.hpp"
#include "history/text_finish.hpp"
#include "history/writers.hpp"
#include "platform/fake/headless_shell.hpp"
#include "support/temp_dir.hpp"
#include "asr/fixtures.hpp"
#include "asr/local/download_state.hpp"

namespace dovize::history {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An on-device session with one scripted answer; `hang` never answers.
class ScriptedSession : public asr::StreamingAsrSession {
 public:
  // `received` is shared with the fixture, so a test can still count the samples after the session
  // has been destroyed.
  ScriptedSession(std::optional<asr::AsrStreamEvent> answer, std::shared_ptr<std::vector<std::int16_t>> received)
      : answer_(std::move(answer)), received_(std::move(received)) {}
  // Appends instead of replacing, so the count is the total of the recording however many pieces
  // it arrives in.
  Task<Status> send_audio(std::span<const int16_t> s) override {
    received_->insert(received_->end(), s.begin(), s.end());
    co_return Status{};
  }
  Task<Status> finish() override { co_return Status{}; }
  // The wait passed in is ignored. With an answer set, every call returns a copy of the same
  // event; without one, the call sleeps and then returns an empty optional, so only the caller's
  // own limit can end the wait sooner.
  Task<Result<std::optional<asr::AsrStreamEvent>>> next_event(std::optional<std::chrono::milliseconds>) override {
    if (!answer_) co_await sleep_for(2s);  // longer than the shrunken limit
    co_return answer_;
  }
  Task<Status> close() override { co_return Status{}; }

 private:
  std::optional<asr::AsrStreamEvent> answer_;
  std::shared_ptr<std::vector<std::int16_t>> received_;
};

// A cloud entry that records what it was given.
class RecordingProvider : public asr::cloud::CloudAsrProvider {
 public:
  // `key` is the name the registry finds this entry by. `answer` may be a text or an error, so one
  // class serves both the success and the failure cases.
  explicit RecordingProvider(std::string key, Result<std::string> answer)
      : CloudAsrProvider(std::move(key)), answer_(std::move(answer)) {}
  // Rate and sample count are noted before the answer is returned, so they can be checked after a
  // scripted error too.
  Result<std::string> recognise_recorded(const asr::cloud::RecordedAudioRequest& r) override {
    rate = r.sample_rate;
    samples = r.samples.size();
    return answer_;
  }
  // Both stay 0 until the first call, and each further call overwrites them.
  std::uint32_t rate = 0;
  std::size_t samples = 0;

 private:
  Result<std::string> answer_;
};

// Gives each test its own home, settings, registry and shell. The usual order is add_record(),
// set_config(), run(), then stored(), updates() and notices_ to see what the retry left behind.
// Several runs in one test share all of this state.
class Retry : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_ = std::make_shared<platform::HeadlessShell>();
    state_ = config::AppState::create();
    received_ = std::make_shared<std::vector<std::int16_t>>();
  }

  // A record with a WAV of `seconds` at `rate` (16-bit unless told).
  std::string add_record(const std::string& status, double seconds = 1.0, std::uint32_t rate = 48000) {
    // 10.0 seconds at 48000 Hz give 480000 samples; fractions of a sample are cut off by the cast.
    std::vector<std::int16_t> samples(static_cast<std::size_t>(seconds * rate), 100);
    auto wav = audio::samples_to_wav(samples, rate);
    EXPECT_TRUE(wav.ok());
    // The short recording only serves to get a record with an audio file name. Its contents are
    // replaced below by the WAV of the wanted length and rate.
    auto saved = save_error_record(std::vector<std::int16_t>(480, 1), "x", std::nullopt);
    EXPECT_TRUE(saved.ok());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a retry can read it.
    std::ofstream(home_.data_dir() / saved->audio_file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(wav->data()), static_cast<std::streamsize>(wav->size()));
    // Fills the fields with recognisable old values, so a test can tell a field the retry cleared
    // or rewrote from one it left as it was.
    RecordOutcome o;
    o.text = "before";
    o.status = status;
    o.asr_provider = "old";
    o.ai_model = "old-model";
    o.original_text = "old";
    EXPECT_TRUE(update_transcription_text(saved->id, o).ok());
    return saved->id;
  }

  // Works on a copy and puts it back whole. Changes add up within a test: a key or language set by
  // an earlier call is still there when a later call only switches the provider.
  void set_config(const std::function<void(config::AppConfig&)>& change) {
    auto c = state_->config_copy();
    change(c);
    state_->replace_config(c);
  }

  // Runs one retry to its end and returns its own Status. An ok Status does not mean that speech
  // was recognised: a failure that was written into the record also comes back as ok, so tests
  // look at stored() as well.
  Status run(const std::string& id,
             std::optional<asr::AsrStreamEvent> answer = asr::AsrStreamEvent::completed("hello world"),
             std::chrono::nanoseconds second = 1s, std::shared_ptr<asr::LocalAsrEngine> engine = nullptr) {
    RetryEnvironment env;
    env.app = platform::AppHandle(shell_);
    env.state = state_;
    env.front.blocking = std::make_shared<asr::BlockingPool>();
    env.front.registry = &registry_;
    // Length of one "second" for the limits of the recognition: with 1ms, a limit of 60 seconds is
    // over after 60 ms. The join below is in real time.
    env.front.timings.second = second;
    auto received = received_;
    // Ignores the model options and makes a fresh session for each call, all with the same answer
    // and the same sample sink. The captures are copies, so the factory does not depend on this
    // function's locals.
    env.front.local_sessions =
        [answer, received](const asr::LocalModelOptions&) -> Result<std::unique_ptr<asr::StreamingAsrSession>> {
      return std::unique_ptr<asr::StreamingAsrSession>(std::make_unique<ScriptedSession>(answer, received));
    };
    // A real engine replaces the scripted factory altogether; `answer` is then unused.
    if (engine) env.front.local_sessions = asr::engine_session_factory(engine);
    // Notices are collected in order and not cleared between runs, which is why tests with several
    // runs look at notices_.back().
    env.notify = [this](const std::string& type, const std::string& payload) {
      notices_.emplace_back(type, payload);
      return ok_status();
    };
    Runtime rt(2);
    auto task = rt.spawn(retry_transcription_run(std::move(env), id));
    // Three layers come back: an empty optional if the task did not end in time, an error if the
    // task itself failed, and inside that the Status of the retry.
    auto done = task.join(60s);
    EXPECT_TRUE(done.has_value());
    // EXPECT_TRUE does not leave the function, so the empty optional has to be caught here before
    // it is dereferenced.
    if (!done) return err("not finished");
    if (!done->ok()) return std::move(*done).take_error();
    return std::move(**done);
  }

  // Reads the store from disk on each call, so it shows what was really persisted. The id must
  // exist in the store, since both results are dereferenced unchecked.
  TranscriptionRecord stored(const std::string& id) {
    auto store = read_transcription_store(home_.data_dir() / "transcriptions.json");
    return *find_record(*store, id);
  }

  // Counts over the whole test, not per run. add_record() writes to the store without the shell
  // and so adds nothing here.
  std::vector<platform::RecordedEvent> updates() {
    std::vector<platform::RecordedEvent> out;
    for (auto& e : shell_->events())
      if (e.event == "transcription-updated") out.push_back(e);
    return out;
  }

  // Declared first, so it is constructed before the other members and destroyed after them.
  testing::IsolatedHome home_;
  std::shared_ptr<platform::HeadlessShell> shell_;
  std::shared_ptr<config::AppState> state_;
  // Sum of the audio of all on-device runs in a test; run() does not empty it.
  std::shared_ptr<std::vector<std::int16_t>> received_;
  // run() hands out its plain address, so the registry has to outlive every retry; as a member it
  // does.
  asr::cloud::CloudAsrRegistry registry_;
  std::vector<std::pair<std::string, std::string>> notices_;
};

// Uses a record that failed before, so each changed field can be told from the old values
// add_record() put there.
TEST_F(Retry, LocalSuccessUpdatesTheRecordInPlace) {
  const std::string id = add_record("error", 10.0);
  // Kept to show that the retry only reads the audio file and leaves every byte of it as it was.
  const std::string wav_before = *read_file(home_.data_dir() / stored(id).audio_file);
  set_config([](config::AppConfig& c) {
    c.asr.provider = "local";
    c.language = "en";
  });
  ASSERT_TRUE(run(id).ok());
  auto r = stored(id);
  EXPECT_EQ(r.status, "success");
  EXPECT_EQ(r.text, "hello world");
  EXPECT_EQ(r.asr_provider, "local");
  EXPECT_EQ(r.asr_model, "sensevoice");
  EXPECT_FALSE(r.normalized_text.has_value());
  // The record held "old-model" before, so an empty field means the retry cleared it instead of
  // merely not setting it.
  EXPECT_FALSE(r.ai_model.has_value());
  EXPECT_FALSE(r.error_message.has_value());
  EXPECT_TRUE(r.asr_duration_ms.has_value());
  // 10 s × 48000 Hz: the whole recording reaches the session, with nothing dropped at the ends of
  // the pieces.
  EXPECT_EQ(received_->size(), 480000u);
  // One event for the whole retry, and its payload carries the id of the existing record, not that
  // of a new one.
  ASSERT_EQ(updates().size(), 1u);
  EXPECT_EQ(updates()[0].payload["id"], id);
  EXPECT_EQ(*read_file(home_.data_dir() / r.audio_file), wav_before);
  EXPECT_TRUE(notices_.empty());
}

// The same road as the scripted test, but with a real LocalAsrEngine and a small test model
// instead of a scripted session.
TEST_F(Retry, TheOnDeviceEngineRecognisesTheSavedRecording) {
  asr::testing::install_test_companions();
  // The model goes into the same directory that the model manager below is given.
  asr::testing::install_ctc_model(home_.root() / "models");
  auto engine = std::make_shared<asr::LocalAsrEngine>(
      asr::ModelManager::create(asr::make_download_state(), home_.root() / "models"));
  const std::string id = add_record("error", 10.0);
  // The fixture model hears "hello world" in any non-silent audio.
  std::vector<std::int16_t> ten_seconds(480000);
  // A sawtooth from -1000 to 999: i = 0 gives -1000, i = 1 gives -963, i = 54 gives 998, and i =
  // 55 starts over at -965. The subtraction is done in size_t and wraps below zero; the cast to 16
  // bits brings back the negative value.
  for (std::size_t i = 0; i < ten_seconds.size(); ++i)
    ten_seconds[i] = static_cast<std::int16_t>((i * 37) % 2000 - 1000);
  auto wav = audio::samples_to_wav(ten_seconds, 48000);
  // Replaces the constant samples of add_record(), which has already made the record and its file
  // name.
  std::ofstream(home_.data_dir() / stored(id).audio_file, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(wav->data()), static_cast<std::streamsize>(wav->size()));
  // Read after the replacement, so it is the sawtooth file that must come through unchanged.
  const std::string before = *read_file(home_.data_dir() / stored(id).audio_file);
  set_config([](config::AppConfig& c) {
    c.asr.provider = "local";
    c.language = "en";
  });
  // The empty answer plays no part here, because the engine's factory takes the place of the
  // scripted one.
  ASSERT_TRUE(run(id, std::nullopt, 1s, engine).ok());
  auto r = stored(id);
  EXPECT_EQ(r.status, "success");
  EXPECT_EQ(r.text, "hello world");
  EXPECT_EQ(r.asr_provider, "local");
  EXPECT_EQ(r.asr_model, "sensevoice");
  EXPECT_FALSE(r.normalized_text.has_value());
  EXPECT_EQ(*read_file(home_.data_dir() / r.audio_file), before);
  ASSERT_EQ(updates().size(), 1u);
  EXPECT_EQ(updates()[0].payload["text"], "hello world");
}

// 16000 samples at 16 kHz become 48000 at 48 kHz, three for each one in the file. The record keeps
// the exact provider id, although the route of both on-device providers is labelled "local".
TEST_F(Retry, ALocalWavAt16kIsResampledTo48k) {
  const std::string id = add_record("error", 1.0, 16000);
  set_config([](config::AppConfig& c) { c.asr.provider = "local_parakeet"; });
  ASSERT_TRUE(run(id).ok());
  EXPECT_EQ(received_->size(), 48000u);
  EXPECT_EQ(stored(id).asr_provider, "local_parakeet");
}

// A mono 8-bit WAV of `n` samples.
std::string wav_8bit(std::uint32_t n) {
  // Lowest byte first, as WAV headers need: 136 becomes 0x88 0 0 0.
  auto le32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto le16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  // A 44-byte header with its fields in fixed order: PCM, one channel, 8000 Hz, 8000 bytes per
  // second, 1 byte per frame, 8 bits. For n = 100 the RIFF size is 136 and the file has 144 bytes.
  // 0x80 is silence in unsigned 8-bit audio.
  return "RIFF" + le32(36 + n) + "WAVEfmt " + le32(16) + le16(1) + le16(1) + le32(8000) + le32(8000) + le16(1) +
         le16(8) + "data" + le32(n) + std::string(n, '\x80');
}

TEST_F(Retry, FailuresBeforeRecognitionChangeNothing) {
  // Has to come before the first add_record(), which creates the store file; after that the same
  // id gives "Record not found".
  EXPECT_EQ(run("x").error(), "Transcriptions file not found");
  const std::string id = add_record("error");
  EXPECT_EQ(run("x").error(), "Record not found: x");
  const std::string audio = stored(id).audio_file;
  // The record stays and only its file goes, so the lookup succeeds and the failure comes from
  // opening the audio.
  fs::remove(home_.data_dir() / audio);
  EXPECT_EQ(run(id).error(), "Audio file not found: " + audio);
  const std::string id8 = add_record("error");
  // The header is well formed apart from the sample size, so the parser gets as far as the bit
  // depth and complains about that.
  std::ofstream(home_.data_dir() / stored(id8).audio_file, std::ios::binary | std::ios::trunc) << wav_8bit(100);
  EXPECT_EQ(run(id8).error(), "Failed to parse WAV: Expected 16-bit audio, got 8-bit");
  // These failures come back only as the Status: no notice, no event and no change to the record,
  // even though its status was "error".
  EXPECT_TRUE(notices_.empty());
  EXPECT_TRUE(updates().empty());
  EXPECT_EQ(stored(id8).text, "before");
}

// When the record holds no success, a failed route counts as the new outcome: it is written into
// the record, the user is notified and run() returns ok.
TEST_F(Retry, ARouteFailureOnAFailedRecordIsWrittenIntoIt) {
  const std::string id = add_record("error");
  set_config([](config::AppConfig& c) {
    c.asr.provider = "soniox";
    // A key of blanks only counts as no key.
    c.asr.soniox.api_key = "   ";
  });
  ASSERT_TRUE(run(id).ok());
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0].first, "asr-error");
  EXPECT_EQ(notices_[0].second, R"({"errorMessage":"Soniox API key is not configured","recordId":""})");
  auto r = stored(id);
  EXPECT_EQ(r.status, "error");
  EXPECT_EQ(r.text, "Transcription failed: Soniox API key is not configured");
  EXPECT_EQ(r.error_message, "Soniox API key is not configured");
  // add_record() had set the provider, the AI model and the original text, so this shows that the
  // old details do not linger next to the new error.
  EXPECT_FALSE(r.asr_provider || r.asr_model || r.ai_model || r.original_text || r.asr_duration_ms);
  EXPECT_EQ(updates().size(), 1u);
}

// The counterpart for a record that holds a success: the error comes back as the Status and the
// user is still notified, but the good text must not be lost.
TEST_F(Retry, ARouteFailureOnASuccessfulRecordLeavesItAlone) {
  const std::string id = add_record("success");
  const auto before = stored(id);
  set_config([](config::AppConfig& c) { c.asr.provider = "soniox"; });
  auto result = run(id);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Soniox API key is not configured");
  EXPECT_EQ(notices_.size(), 1u);
  // Compares the whole record, so a change to any compared field would show, not just one to the
  // text.
  EXPECT_EQ(stored(id), before);
  EXPECT_TRUE(updates().empty());
}

// A record with the status "empty" is treated like a failed one: the failure is written into it.
TEST_F(Retry, MemberSignInAndUnsupportedProviders) {
  const std::string id = add_record("empty");
  set_config([](config::AppConfig& c) { c.asr.provider = "dovize_member"; });
  ASSERT_TRUE(run(id).ok());
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_EQ(notices_[0].first, "member-login-required");
  EXPECT_EQ(notices_[0].second, R"({"message":"请先登录后继续使用会员专属模型。"})");
  // The record gets a different text from the one in the notice: English here, Chinese there.
  EXPECT_EQ(stored(id).text, "Transcription failed: Please sign in before using the member-only model");

  // A configured cloud provider without a registered client.
  set_config([](config::AppConfig& c) {
    c.asr.provider = "soniox";
    // With a key the route can be planned, so the failure comes later, when the registry has no
    // entry for the provider.
    c.asr.soniox.api_key = "k";
  });
  ASSERT_TRUE(run(id).ok());
  EXPECT_EQ(stored(id).error_message, "Unsupported cloud ASR provider: soniox");
  EXPECT_EQ(notices_.back().second, R"({"errorMessage":"Unsupported cloud ASR provider: soniox","recordId":""})");
}

// The member service's entry reports its times and its text pair besides
// the text; the record keeps them as the service's correction.
class MemberDetailsProvider : public asr::cloud::CloudAsrProvider {
 public:
  // Fixed key, so the registry finds this entry for the member provider.
  MemberDetailsProvider() : CloudAsrProvider("dovize_member") {}
  Result<std::string> recognise_recorded(const asr::cloud::RecordedAudioRequest& r) override {
    rate = r.sample_rate;
    token = r.session_token.value_or("");
    // Makes the retry fail visibly if it does not pass a place for the details; otherwise the
    // times and the pair would simply be missing.
    if (!r.details) return err("no details asked for");
    // The two times differ on purpose: 321 must end up as the recognition time and 45 as the
    // correction time, so a mix-up would show.
    r.details->recognition_ms = 321;
    r.details->model_ms = 45;
    // First the text as heard, then the corrected one. The second equals the returned text and is
    // what the record shows.
    r.details->text_pair = std::make_pair(std::string("hello member"), std::string("Hello, member"));
    return std::string("Hello, member");
  }
  std::uint32_t rate = 0;
  std::string token;
};

TEST_F(Retry, TheMemberServicesCorrectionIsRecorded) {
  auto member = std::make_shared<MemberDetailsProvider>();
  registry_.add(member);
  const std::string id = add_record("error");
  set_config([](config::AppConfig& c) { c.asr.provider = "dovize_member"; });
  // Without a session token the route ends in the sign-in failure and the entry is not called.
  state_->session_token->set(std::string("tok-retry"));
  ASSERT_TRUE(run(id).ok());
  EXPECT_EQ(member->rate, 48000u);  // the file's own rate: the body brings it to 16 kHz
  EXPECT_EQ(member->token, "tok-retry");
  auto r = stored(id);
  EXPECT_EQ(r.status, "success");
  EXPECT_EQ(r.text, "Hello, member");
  EXPECT_EQ(r.original_text, "hello member");
  EXPECT_EQ(r.ai_corrected_text, "Hello, member");
  // The entry reports no model name; this one is filled in on the retry's side.
  EXPECT_EQ(r.ai_model, "dovize-fast");
  EXPECT_EQ(r.ai_duration_ms, 45u);
  EXPECT_EQ(r.asr_duration_ms, 321u);
  EXPECT_EQ(r.asr_provider, "dovize_member");
}

// Every client is given the file at its own rate (the bodies bring it to the
// rate their service takes).
TEST_F(Retry, CloudClientsGetTheFilesRate) {
  // The full stop at the end is there to be removed by remove_trailing_period: "你好。" is stored as
  // "你好".
  auto volc = std::make_shared<RecordingProvider>("volcengine", Result<std::string>(std::string("你好。")));
  auto soniox = std::make_shared<RecordingProvider>("soniox", Result<std::string>(err("WebSocket closed")));
  registry_.add(volc);
  registry_.add(soniox);
  const std::string id = add_record("error", 1.0, 16000);
  set_config([](config::AppConfig& c) {
    c.asr.provider = "volcengine";
    c.asr.volcengine.api_key = "key";
    c.remove_trailing_period = true;
    c.language = "zh_TW";
  });
  ASSERT_TRUE(run(id).ok());
  EXPECT_EQ(volc->rate, 16000u);
  // One second at 16 kHz stays 16000 samples, whereas the on-device road would turn the same file
  // into 48000.
  EXPECT_EQ(volc->samples, 16000u);
  auto r = stored(id);
  EXPECT_EQ(r.text, "你好");
  EXPECT_EQ(r.asr_provider, "volcengine");

  // A network-looking error is a network failure.
  set_config([](config::AppConfig& c) {
    c.asr.provider = "soniox";
    c.asr.soniox.api_key = "k";
  });
  // The record holds a success now: it keeps it, and the message is the answer.
  auto failed = run(id);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "WebSocket closed");
  EXPECT_EQ(soniox->rate, 16000u);
  EXPECT_EQ(soniox->samples, 16000u);
  EXPECT_EQ(stored(id).text, "你好");
}

TEST_F(Retry, EmptyTextAndCorrectionThatIsNotAvailable) {
  const std::string id = add_record("error");
  set_config([](config::AppConfig& c) { c.asr.provider = "local"; });
  // Blanks only count as no text: the retry itself is ok, but the record becomes "empty" with a
  // message in place of the text.
  ASSERT_TRUE(run(id, asr::AsrStreamEvent::completed("  ")).ok());
  EXPECT_EQ(stored(id).status, "empty");
  EXPECT_EQ(stored(id).text, "No text generated. You can retry.");
  EXPECT_EQ(stored(id).error_message, "No text generated. You can retry.");

  // Correction on with a corrector that has its key, but nothing to correct with.
  set_config([](config::AppConfig& c) {
    config::AiConfig ai;
    config::AiCorrectionSettings corr;
    corr.enabled = true;
    corr.provider = "openai";
    ai.correction = corr;
    config::AiProviders providers;
    c.ai = ai;
    c.legacy.corrector_openai_api_key = "sk-test";
  });
  // Makes sure that correction really is switched on; otherwise the run below would pass without
  // reaching that step.
  ASSERT_TRUE(ai::client_correction_enabled(state_->config_copy(), "t"));
  ASSERT_TRUE(run(id, asr::AsrStreamEvent::completed("hello world")).ok());
  auto r = stored(id);
  EXPECT_EQ(r.text, "hello world");
  // The recognised text is also kept as the original text, while all fields of a correction stay
  // empty, so the record does not claim one.
  EXPECT_EQ(r.original_text, "hello world");
  EXPECT_FALSE(r.ai_corrected_text || r.ai_model || r.ai_token_usage || r.ai_duration_ms);
}

// A corrector whose id does not parse (here with blanks around it, which
// the key lookup forgives) is skipped with the warning, and the record keeps
// the recognised text uncorrected.
TEST_F(Retry, AnUnknownCorrectorIsSkippedWithItsWarning) {
  const std::string id = add_record("error");
  set_config([](config::AppConfig& c) {
    c.asr.provider = "local";
    config::AiConfig ai;
    config::AiCorrectionSettings corr;
    corr.enabled = true;
    // The blanks are the point of the test: they pass the check for a key but not the parsing of
    // the provider id.
    corr.provider = " openai ";
    ai.correction = corr;
    c.ai = ai;
    c.legacy.corrector_openai_api_key = "sk-test";
  });
  ASSERT_TRUE(ai::client_correction_enabled(state_->config_copy(), "t"));
  // Has to exist before the run, since the warning is looked for in what it captured.
  log::ScopedCapture cap;
  ASSERT_TRUE(run(id, asr::AsrStreamEvent::completed("hello world")).ok());
  EXPECT_TRUE(
      cap.contains("[RetryTranscription] Unknown provider ' openai ': Unknown corrector provider:  openai , "
                   "skipping AI correction"))
      << cap.joined();
  // The corrector is skipped before any correction is tried, so the message of a failed attempt
  // must not appear.
  EXPECT_FALSE(cap.contains("AI correction failed"));
  auto r = stored(id);
  EXPECT_EQ(r.status, "success");
  EXPECT_EQ(r.text, "hello world");
  EXPECT_FALSE(r.ai_corrected_text || r.ai_model);
}

TEST_F(Retry, TheLocalWaitHasItsLimit) {
  // The limit is twice the whole seconds of audio, but at least 60: 20 s would give 40 and is
  // raised to 60, 31 s gives 62 and 100 s gives 200. A started second does not count: 30 s and
  // 47999 samples are still 30 s. No audio at all gives 60.
  EXPECT_EQ(local_retry_limit_seconds(20 * 48000), 60u);
  EXPECT_EQ(local_retry_limit_seconds(30 * 48000 + 47999), 60u);
  EXPECT_EQ(local_retry_limit_seconds(31 * 48000), 62u);
  EXPECT_EQ(local_retry_limit_seconds(100 * 48000), 200u);
  EXPECT_EQ(local_retry_limit_seconds(0), 60u);
  // A session that never answers: the limit (60 "seconds" of 1 ms) ends the wait.
  const std::string id = add_record("error");
  set_config([](config::AppConfig& c) { c.asr.provider = "local"; });
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(id, std::nullopt, 1ms).ok());
  // The session wakes only after 2 s, so ending before 1.9 s shows that the limit of about 60 ms
  // ended the wait and not the session.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1900ms);
  EXPECT_EQ(stored(id).error_message, "ASR timeout");
  EXPECT_EQ(notices_.back().second, R"({"errorMessage":"ASR timeout","recordId":""})");
}

TEST(RecognitionFailures, Classification) {
  EXPECT_EQ(classify_asr_error("AUTH_EXPIRED: token").category, RecognitionFailureCategory::MemberLoginRequired);
  EXPECT_EQ(classify_asr_error("AUTH_EXPIRED: token").notify_type, "member-login-required");
  // The mark must be in capitals and at the very start of the message; anywhere else it is an
  // ordinary provider error.
  EXPECT_EQ(classify_asr_error("auth_expired: x").category, RecognitionFailureCategory::ProviderError);
  EXPECT_EQ(classify_asr_error("x AUTH_EXPIRED:").category, RecognitionFailureCategory::ProviderError);
  EXPECT_EQ(start_error_notify_kind("AUTH_EXPIRED:x"), "member-login-required");
  EXPECT_EQ(start_error_notify_kind("other"), std::nullopt);
  // Letter case does not matter ("read TIMED OUT"), and Chinese messages are recognised as well.
  for (const char* net :
       {"WebSocket closed", "read TIMED OUT", "DNS failure", "连接失败", "请求超时", "Transport error",
        "Could not connect to 127.0.0.1:9. Is the service running, and reachable from here?",
        "127.0.0.1:9 did not answer in time. Check your network and try again"})
    EXPECT_TRUE(is_network_error(net)) << net;
  for (const char* other : {"Unsupported audio format", "proxy refused", "tunnel failed", "AUTH"})
    EXPECT_FALSE(is_network_error(other)) << other;
  EXPECT_EQ(classify_asr_error_text("Connection reset").category, RecognitionFailureCategory::NetworkError);
  // The text of the on-device time-out also counts as a network failure.
  EXPECT_EQ(classify_asr_error("ASR timeout").category, RecognitionFailureCategory::NetworkError);
  EXPECT_EQ(classify_asr_error("Unexpected ASR result").category, RecognitionFailureCategory::ProviderError);
  EXPECT_EQ(category_name(RecognitionFailureCategory::ConfigInvalid), "ConfigInvalid");
}

TEST(RecognitionFailures, RetryRoutes) {
  struct Case {
    std::function<void(config::AppConfig&)> set;
    std::optional<std::string> token;
    // The label if a route is expected, the message if a failure is. One column is enough, because
    // a result of the wrong kind does not match the text either.
    std::string label_or_message;
    // Compared for failures only; rows that expect a route leave the default.
    RecognitionFailureCategory category = RecognitionFailureCategory::ProviderError;
  };
  using C = config::AppConfig;
  // A blank token or key counts as missing, and both on-device providers share one route label.
  const Case cases[] = {
      {[](C& c) { c.asr.provider = "local"; }, std::nullopt, "local"},
      {[](C& c) { c.asr.provider = "local_parakeet"; }, std::nullopt, "local"},
      {[](C& c) { c.asr.provider = "dovize_member"; }, "  ", kMemberSignInMessage.data(),
       RecognitionFailureCategory::MemberLoginRequired},
      {[](C& c) { c.asr.provider = "dovize_member"; }, "tok", "dovize_member"},
      {[](C& c) { c.asr.provider = "soniox"; }, std::nullopt, "Soniox API key is not configured",
       RecognitionFailureCategory::ConfigInvalid},
      {[](C& c) {
         c.asr.provider = "stepfun";
         c.asr.stepfun.api_key = "k";
       },
       std::nullopt, "stepfun"},
      {[](C& c) { c.asr.provider = "elevenlabs"; }, std::nullopt, "ElevenLabs API key is not configured",
       RecognitionFailureCategory::ConfigInvalid},
      {[](C& c) { c.asr.provider = "openai_realtime"; }, std::nullopt, "OpenAI API key is not configured",
       RecognitionFailureCategory::ConfigInvalid},
      {[](C& c) { c.asr.provider = "aliyun_qwen"; }, std::nullopt, "Alibaba Cloud API Key is not configured",
       RecognitionFailureCategory::ConfigInvalid},
      {[](C& c) { c.asr.provider = "mimo"; }, std::nullopt, "Xiaomi MiMo API key is not configured",
       RecognitionFailureCategory::ConfigInvalid},
      {[](C& c) { c.asr.provider = "volcengine"; }, std::nullopt,
       "Please configure Volcengine API Key or App ID + Access Token", RecognitionFailureCategory::ConfigInvalid},
      {[](C& c) { c.asr.provider = "custom_asr_provider_"; }, std::nullopt,
       "Custom speech recognition provider does not exist", RecognitionFailureCategory::ConfigInvalid},
      {[](C& c) {
         c.asr.provider = "custom_asr_provider_1";
         config::CustomAsrProviderConfig p;
         p.id = "custom_asr_provider_1";
         p.enabled = true;
         p.api_key = "k";
         p.endpoint = "http://127.0.0.1:1";
         // The list is not empty, but each name in it is blank, so no usable model remains.
         p.models = {" ", ""};
         c.asr.custom_providers.push_back(p);
       },
       std::nullopt, "Custom speech recognition model is not configured", RecognitionFailureCategory::ConfigInvalid},
      {[](C& c) {
         c.asr.provider = "custom_asr_provider_1";
         config::CustomAsrProviderConfig p;
         p.id = "custom_asr_provider_1";
         p.api_key = "k";
         p.endpoint = "http://127.0.0.1:1";
         // The blank name is passed over and " m " is usable. The route is labelled "custom_asr",
         // not with the id of the provider.
         p.models = {"", " m "};
         c.asr.custom_providers.push_back(p);
       },
       std::nullopt, "custom_asr"},
      {[](C& c) { c.asr.provider = "whisper"; }, std::nullopt,
       "Current speech recognition provider is not supported: whisper"},
  };
  for (const auto& c : cases) {
    // Fresh settings for each row, so no key set by one row can help another.
    config::AppConfig settings;
    c.set(settings);
    auto planned = plan_retry_asr_route(settings, c.token);
    // get_if gives null when the plan holds a failure, which the other branch then takes out.
    if (auto* route = std::get_if<RetryAsrRoute>(&planned)) {
      EXPECT_EQ(route->label, c.label_or_message) << settings.asr.provider;
    } else {
      const auto& f = std::get<RecognitionFailure>(planned);
      EXPECT_EQ(f.message, c.label_or_message) << settings.asr.provider;
      EXPECT_EQ(f.category, c.category) << settings.asr.provider;
    }
  }
}

TEST(TextFinish, PeriodsAndScript) {
  EXPECT_EQ(strip_trailing_periods("好。。"), "好");
  // Only full stops at the very end are removed; a blank after the last one protects it.
  EXPECT_EQ(strip_trailing_periods("end. "), "end. ");
  // Western and Chinese full stops may be mixed: "a.。." loses all three.
  EXPECT_EQ(strip_trailing_periods("a.。."), "a");
  // Blanks around the language code are ignored. Only codes for traditional script convert;
  // simplified or no language leaves the text as it is.
  EXPECT_EQ(convert_script_for_language("简体中文", std::string(" zh_TW ")), "簡體中文");
  EXPECT_EQ(convert_script_for_language("简体中文", std::string("zh-Hant")), "簡體中文");
  EXPECT_EQ(convert_script_for_language("简体中文", std::string("zh-CN")), "简体中文");
  EXPECT_EQ(convert_script_for_language("简体中文", std::nullopt), "简体中文");
}

TEST(SkillsSection, JoinSortedLines) {
  std::vector<ai::SkillText> skills = {{"B", "d", "x", true, true},
                                       {"A", "", "y", true, true},
                                       {"Assist", "", "z", false, true},
                                       {"Off", "", "w", true, false},
                                       {"Blank", "  ", "   ", true, true}};
  // Entries are sorted by name, and those with either flag off or with a blank text are left out.
  // An empty description leaves no line of its own: 【A】 is followed directly by a blank line, 【B】
  // first by "d".
  EXPECT_EQ(ai::join_sorted_lines(skills), "【A】\n\ny\n\n【B】\nd\n\nx");
  std::vector<ai::SkillText> order = {{"abc", " ", " c ", true, true}, {"Zed", "", "z", true, true}};
  // Capitals sort before small letters, so "Zed" precedes "abc". The blank description counts as
  // empty, and " c " is trimmed to "c".
  EXPECT_EQ(ai::join_sorted_lines(order), "【Zed】\n\nz\n\n【abc】\n\nc");
  EXPECT_EQ(ai::join_sorted_lines({}), "");
}

// What a cloud entry was given, besides the audio (each road brings its own).
struct SeenRequest {
  // Holds copies, not pointers into the request, so it can be compared after the call has ended.
  std::string provider;
  std::optional<std::string> settings_provider;
  std::optional<std::string> language;
  std::vector<std::string> terms;
  std::optional<std::string> custom_id;
  std::optional<asr::cloud::VolcengineCredentials> volcengine;
  std::string aliyun_key;
  std::optional<std::string> token, hotwords, model_id;
  // Compares member by member, so a field added to this struct is compared between the roads
  // without further work.
  bool operator==(const SeenRequest&) const = default;
};

class CapturingProvider : public asr::cloud::CloudAsrProvider {
 public:
  explicit CapturingProvider(std::string key) : CloudAsrProvider(std::move(key)) {}
  Result<std::string> recognise_recorded(const asr::cloud::RecordedAudioRequest& r) override {
    // Filled by position, so the order must follow the declaration of SeenRequest. Several
    // neighbours have the same type, and a swap would compile.
    SeenRequest s{r.provider,
                  r.config ? std::optional(r.config->asr.provider) : std::nullopt,
                  r.language,
                  r.dictionary_terms,
                  r.custom ? std::optional(r.custom->id) : std::nullopt,
                  r.volcengine,
                  r.aliyun_key,
                  r.session_token,
                  r.hotwords,
                  r.model_id};
    // Calls may come from worker threads while the test reads the list from its own, so both sides
    // take the lock.
    std::lock_guard lock(mu);
    seen.push_back(std::move(s));
    return std::string("heard");
  }
  // Hands over what was collected and leaves an empty list behind.
  std::vector<SeenRequest> take() {
    std::lock_guard lock(mu);
    return std::exchange(seen, {});
  }

 private:
  std::mutex mu;
  std::vector<SeenRequest> seen;
};

// Every cloud recogniser is given the same request for the same settings on
// the three roads of a finished recording: the batch road after a dictation,
// the retry of a saved record and the speed test's one call (only the
// recognisers the speed test calls once).
TEST_F(Retry, EveryRecogniserGetsTheSameRequestOnEveryRoad) {
  const std::vector<std::string> terms{"Dovize", "Vezi"};
  // The reader is set outside the fixture and holds its own copy of the terms; it is taken out
  // again at the end of the test.
  asr::set_dictionary_terms_reader([terms]() -> Result<std::vector<std::string>> { return terms; });
  struct Case {
    std::string id;
    std::function<void(config::AppConfig&)> settings;
    // Whether the speed test reaches this recogniser through one request; if so, three requests
    // are expected instead of two.
    bool speed_test_one_call;
    std::function<void(const SeenRequest&)> expect;
  };
  const std::string custom_id = "custom_asr_provider_mine";
  const std::vector<Case> cases{
      {"dovize_member", [](auto& c) { c.asr.dovize_member.model = "m1"; }, false,
       [&](const SeenRequest& s) {
         EXPECT_EQ(s.token, "tok");
         EXPECT_EQ(s.model_id, "m1");
         // The member service gets the dictionary as a hotword text, and its list of terms stays
         // empty.
         EXPECT_EQ(s.hotwords, asr::load_hotwords(terms));
         EXPECT_TRUE(s.terms.empty());
       }},
      {"openai_realtime", [](auto& c) { c.asr.openai_realtime.api_key = "ok"; }, false,
       [](const SeenRequest& s) { EXPECT_TRUE(s.terms.empty()); }},
      {"elevenlabs",
       [](auto& c) {
         c.asr.elevenlabs.api_key = "ek";
         c.asr.elevenlabs.model = "scribe_v2";
       },
       true, [&](const SeenRequest& s) { EXPECT_EQ(s.terms, terms); }},
      {"soniox", [](auto& c) { c.asr.soniox.api_key = "sk"; }, false,
       [&](const SeenRequest& s) { EXPECT_EQ(s.terms, terms); }},
      {"volcengine",
       [](auto& c) {
         // The blanks must be gone in the request: " app " arrives as "app", and the Aliyun key
         // below is trimmed in the same way.
         c.asr.volcengine.app_id = " app ";
         c.asr.volcengine.access_token = "token";
       },
       true,
       [&](const SeenRequest& s) {
         EXPECT_EQ(s.volcengine, asr::cloud::VolcengineCredentials(asr::cloud::VolcengineAppIdToken{"app", "token"}));
         EXPECT_EQ(s.terms, terms);  // the body sends them as hotwords
       }},
      {"aliyun_qwen",
       [](auto& c) {
         c.asr.aliyun.api_key = " ak ";
         c.asr.aliyun.model = "fun-asr-flash-2026-06-15";
       },
       true,
       [&](const SeenRequest& s) {
         EXPECT_EQ(s.aliyun_key, "ak");
         EXPECT_EQ(s.terms, terms);
       }},
      {"mimo", [](auto& c) { c.asr.mimo.api_key = "mk"; }, true,
       [](const SeenRequest& s) { EXPECT_TRUE(s.terms.empty()); }},
      {"stepfun", [](auto& c) { c.asr.stepfun.api_key = "tk"; }, true,
       [&](const SeenRequest& s) { EXPECT_EQ(s.terms, terms); }},
      {custom_id,
       [&](auto& c) {
         config::CustomAsrProviderConfig mine;
         mine.id = custom_id;
         mine.enabled = true;
         mine.api_key = "ck";
         // Nothing has to listen here, because the capturing entry answers in place of a real
         // client.
         mine.endpoint = "https://127.0.0.1:9/v1";
         mine.model = "whisper";
         c.asr.custom_providers = {mine};
       },
       true, [&](const SeenRequest& s) { EXPECT_EQ(s.custom_id, custom_id); }},
  };
  // The table holds every recogniser of the registry.
  for (const auto& info : asr::cloud::cloud_asr_infos()) {
    // Compares registry keys, not ids, since a custom provider's id is the user's own. A
    // recogniser added to the registry without a row here fails the test.
    const bool listed = std::any_of(cases.begin(), cases.end(),
                                    [&](const Case& c) { return asr::cloud::registry_key_for(c.id) == info.key; });
    EXPECT_TRUE(listed) << info.key;
  }

  Runtime rt(2);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.id);
    auto entry = std::make_shared<CapturingProvider>(asr::cloud::registry_key_for(k.id));
    registry_.add(entry);
    // Starts from the settings the previous row left, so keys add up over the loop; the provider
    // id set next decides which recogniser is used.
    config::AppConfig settings = state_->config_copy();
    settings.asr.provider = k.id;
    settings.language = "zh";
    k.settings(settings);
    state_->replace_config(settings);
    // The retry takes its token from the state, the other two roads from the hooks below. Both
    // must hold the same value or the requests would differ.
    state_->session_token->set(std::string("tok"));

    auto hooks = std::make_shared<asr::testing::FakeHooks>();
    hooks->token = "tok";
    hooks->settings = settings;
    asr::FrontContext ctx;
    ctx.hooks = hooks;
    ctx.blocking = std::make_shared<asr::BlockingPool>();
    ctx.registry = &registry_;
    auto batch =
        rt.spawn(asr::transcribe_batch(settings, std::vector<std::int16_t>(48000, 100), "keyboard_toggle", ctx))
            .join(30s);
    // Checks the join and the task first; the Result of the transcription itself lies one layer
    // deeper and is checked next.
    ASSERT_TRUE(batch && batch->ok());
    const Result<asr::BatchOutcome>& outcome = **batch;
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    ASSERT_TRUE(std::holds_alternative<asr::BatchText>(*outcome));

    // The scripted on-device answer that run() sets by default is not used, as each row names a
    // cloud provider.
    ASSERT_TRUE(run(add_record("error")).ok());

    if (k.speed_test_one_call) {
      auto speed = rt.spawn(asr::test_asr_performance_run(settings, std::nullopt, ctx)).join(30s);
      ASSERT_TRUE(speed && speed->ok());
      const Result<std::string>& answer = **speed;
      ASSERT_TRUE(answer.ok()) << answer.error();
    }

    const auto seen = entry->take();
    // Must stop the test on a mismatch, because seen[0] is read right after it.
    ASSERT_EQ(seen.size(), k.speed_test_one_call ? 3u : 2u);
    EXPECT_EQ(seen[0].provider, k.id);
    EXPECT_EQ(seen[0].settings_provider, k.id);
    EXPECT_EQ(seen[0].language, "zh");
    k.expect(seen[0]);
    // Index 0 is the batch road, 1 the retry and 2 the speed test. Checking the first against the
    // table and the others against the first covers all of them.
    for (size_t road = 1; road < seen.size(); ++road) EXPECT_TRUE(seen[road] == seen[0]) << "road " << road;
    // Takes the entry out again, so that each round has only its own capturing entry registered.
    registry_.remove(entry->key());
  }
  asr::set_dictionary_terms_reader(nullptr);
}

}  // namespace
}  // namespace dovize::history
