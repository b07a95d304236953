// The voice assistant's own time around the model call, in process: from
// the recognised instruction entering the session's pipeline to the model
// request arriving at a loopback Claude peer (the "processing" record with
// its audio written to the history first; screenshots off), and from the
// peer's last byte of its answer to the paste chord reaching the keyboard,
// beyond the 50 ms between clipboard write and Ctrl+V (the agent run's record
// is written in between). The session runs on the recording tests' fakes for
// the shell, audio and recogniser, the agent's real run and model client,
// the real text delivery over an in-memory clipboard and keyboard, and the
// real history writer in a temporary data folder.
// 50 utterances after one that opens the connection (as the warm-up at the
// recording start does in the application). Goals at the median: 25 ms to
// the request, 10 ms from the answer to the chord; the run fails when one
// is missed.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "agent/run_api.hpp"
#include "agent/run_persist.hpp"
#include "agent/runner/respond.hpp"
#include "core/unicode.hpp"
#include "history/store.hpp"
#include "peers/model_peer.hpp"
#include "recording/assistant/assistant_services.hpp"
#include "recording/harness.hpp"
#include "recording/history_records.hpp"
#include "recording/timed_text.hpp"
#include "support/percentile.hpp"

namespace {

using namespace dovize;
using namespace dovize::recording;
using namespace dovize::recording::testing;
using ::bench::percentile;
using ::bench::TimedText;
using Clock = std::chrono::steady_clock;
namespace peers = dovize::testing;

constexpr double kRequestGoalMs = 25;
constexpr double kPasteGoalMs = 10;
constexpr const char* kReply = "Thanks, I will send the report on Friday.";

// The application's assistant neighbours without a shell: the agent's run
// and reply checks; no log window, no screen capture.
class BenchAssistant final : public AssistantServices {
 public:
  explicit BenchAssistant(std::shared_ptr<SessionTextOutput> text) : text_(std::move(text)) {
    run_agent = agent::run_agent;
  }
  platform::AppHandle app_handle() override { return {}; }
  Status show_agent_log_window() override { return err("Agent log window not found"); }
  void hide_agent_log_window() override {}
  Task<Result<platform::AgentScreenshot>> capture_chat_screenshot(std::filesystem::path,
                                                                  std::optional<FocusInfo>) override {
    co_return Error{"Screenshot failed: screen capture is not available in this build"};
  }
  Result<std::optional<agent::PromptActivity>> focus_info_for_recording(const std::filesystem::path&, std::int64_t,
                                                                        const std::optional<FocusInfo>&) override {
    return std::optional<agent::PromptActivity>();
  }
  bool sanitize_agent_reply(const std::string& text) override { return agent::looks_like_status_report(text); }
  std::optional<std::string> join_text_parts(const std::string& text) override {
    if (unicode::is_blank(text)) return std::nullopt;
    return std::string(unicode::trim(text));
  }
  Result<PreparedReplyBundle> prepare_reply_bundle(const std::filesystem::path& data_dir,
                                                   const std::string& terminal_text,
                                                   const agent::ReplyBundle& bundle) override {
    return prepare_checked_reply_bundle(data_dir, terminal_text, bundle);
  }
  Status update_agent_run_delivery(const std::filesystem::path& data_dir, const std::string& run_id, bool failed,
                                   std::uint64_t attachment_count, bool text_ready) override {
    return agent::update_agent_run_delivery(data_dir, run_id, failed, attachment_count, text_ready);
  }
  Task<Status> validate_attachment_bundle(std::vector<AttachmentCopyEntry> entries) override {
    std::vector<std::string> paths;
    for (const auto& e : entries) paths.push_back(e.file_path);
    co_return text_->set_clipboard_files(paths);
  }

 private:
  std::shared_ptr<SessionTextOutput> text_;
};

Samples speech(double seconds) {
  Samples s(static_cast<std::size_t>(seconds * kSampleRate), 0);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::int16_t>(i % 2 ? 900 : -900);
  return s;
}

struct Times {
  double to_request_ms = 0;
  double answer_to_chord_ms = 0;  // beyond the wait before Ctrl+V
};

struct Desk {
  Desk() {
    auto dir = std::filesystem::temp_directory_path() / ("dovize-assistant-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    ::setenv("HOME", dir.c_str(), 1);
    folder = dir;
    log::set_sinks({});
    peers::ModelReply answer;
    answer.body = peers::ModelPeer::claude_answer(kReply);
    peer.set_default(answer);
    state = config::AppState::create();
    auto c = state->config_copy();
    c.ai = config::AiConfig{};
    c.ai->input_assistant = config::InputAssistantSettings{};
    c.ai->input_assistant->provider = "claude";
    c.ai->input_assistant->model = "claude-sonnet-4-6";
    c.ai->input_assistant->use_screenshot = false;
    c.ai->providers = config::AiProviders{};
    c.ai->providers->claude = config::AiProviderConfig{};
    c.ai->providers->claude->enabled = true;
    c.ai->providers->claude->endpoint = peer.url("/v1");
    c.ai->providers->claude->api_key = "sk-ant-bench";
    state->replace_config(std::move(c));
    SessionServices s;
    s.state = state;
    s.ui = ui;
    s.audio = std::make_shared<FakeAudio>();
    s.recognition = std::make_shared<FakeRecognition>();
    s.history = make_history_records();
    s.text = text;
    s.correction = std::make_shared<FakeCorrection>();
    s.assistant = std::make_shared<BenchAssistant>(text);
    s.warmups = std::make_shared<FakeWarmups>();
    dictation = Dictation::create(std::move(s));
  }
  ~Desk() {
    dictation.reset();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }

  // One utterance to its record; nothing when it went another way.
  std::optional<Times> utter() {
    const std::size_t asked = peer.requests().size();
    text->arm();
    state->is_processing->store(true);
    const auto final_at = Clock::now();
    auto run = dictation->runtime().spawn(dictation->process_transcription_result(
        RecognitionOutcome{RecognitionOutcome::Kind::Final, "reply to Anna that the report comes on Friday"},
        ProviderExtras(), final_at, speech(2), "keyboard_presshold_assistant"));
    if (!wait_until([&] { return run.is_finished(); }, std::chrono::seconds(20))) return std::nullopt;
    if (!wait_until([&] { return text->chord().has_value(); }, std::chrono::seconds(20))) return std::nullopt;
    // The record is completed after "idle": the next utterance starts once
    // no task of the session runs but the processing timeout's.
    if (!wait_until(
            [&] {
              std::size_t parked = 0;
              if (auto t = state->processing_timeout->get(); t && !t->is_finished()) ++parked;
              return dictation->runtime().live_tasks() <= parked;
            },
            std::chrono::seconds(20)))
      return std::nullopt;
    const auto requests = peer.requests();
    const auto answers = peer.answered_at();
    if (requests.size() != asked + 1 || answers.size() != asked + 1) return std::nullopt;
    Times t;
    t.to_request_ms = std::chrono::duration<double, std::milli>(requests.back().received_at - final_at).count();
    t.answer_to_chord_ms = std::chrono::duration<double, std::milli>(*text->chord() - answers.back()).count() -
                           static_cast<double>(TimedText::before_paste_key().count());
    return t;
  }

  std::filesystem::path folder;
  peers::ModelPeer peer{peers::ModelDialect::claude};
  std::shared_ptr<FakeUi> ui = std::make_shared<FakeUi>();
  std::shared_ptr<TimedText> text = std::make_shared<TimedText>();
  std::shared_ptr<config::AppState> state;
  std::shared_ptr<Dictation> dictation;
};

bool goals_met = true;

void BM_AssistantAroundTheModelCall(benchmark::State& state) {
  static Desk desk;
  if (!desk.utter()) return state.SkipWithError("the warm-up utterance did not reach the paste");
  std::vector<double> to_request, to_chord;
  for (auto _ : state) {
    auto t = desk.utter();
    if (!t) return state.SkipWithError("the utterance did not reach the paste");
    state.SetIterationTime((t->to_request_ms + t->answer_to_chord_ms) / 1000);
    to_request.push_back(t->to_request_ms);
    to_chord.push_back(t->answer_to_chord_ms);
  }
  // Every utterance (the warm-up's too) ended as a finished record with the
  // reply, each after one request in the Messages form.
  std::size_t finished = 0;
  if (auto store = history::load_transcriptions())
    for (const auto& r : store->records)
      finished += r.record_type == "voice_assistant" && r.status == "success" && r.text == kReply;
  if (finished != to_request.size() + 1) return state.SkipWithError("not every record ended with the reply");
  for (const auto& r : desk.peer.requests())
    if (r.target != "/v1/messages") return state.SkipWithError("a request went elsewhere than /v1/messages");
  const double req50 = percentile(to_request, 0.5), req90 = percentile(to_request, 0.9);
  const double chord50 = percentile(to_chord, 0.5), chord90 = percentile(to_chord, 0.9);
  state.counters["to_request_p50_ms"] = req50;
  state.counters["to_request_p90_ms"] = req90;
  state.counters["answer_to_chord_p50_ms"] = chord50;
  state.counters["answer_to_chord_p90_ms"] = chord90;
  goals_met = req50 <= kRequestGoalMs && chord50 <= kPasteGoalMs;
  std::printf(
      "%zu utterances: recognised instruction to the request at the peer p50 %.2f ms, p90 %.2f ms (goal %.0f ms "
      "at the median)\n",
      to_request.size(), req50, req90, kRequestGoalMs);
  std::printf(
      "the peer's answer to the paste chord, beyond the %lld ms before Ctrl+V: p50 %.2f ms, p90 %.2f ms (goal "
      "%.0f ms at the median)\n",
      static_cast<long long>(TimedText::before_paste_key().count()), chord50, chord90, kPasteGoalMs);
}
BENCHMARK(BM_AssistantAroundTheModelCall)->Iterations(50)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return goals_met ? 0 : 1;
}
