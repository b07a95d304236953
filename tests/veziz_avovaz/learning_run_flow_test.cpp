// The learning run end to end with a scripted agent runner that makes the
// calls a model's tools would (reading the segment, writing the summary and
// an applied candidate), and automatic learning on a test clock.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <openssl/crypto.h>

#include "config/app_config.hpp"
#include "config/outgoing_records.hpp"
#include "core/atomic_file.hpp"
#include "core/json/record.hpp"
#include "core/log.hpp"
#include "support/run_sync.hpp"
#include "support/temp_dir.hpp"
#include "veziz_avovaz/episodes/episode_queries.hpp"
#include "veziz_avovaz/episodes/episode_store.hpp"
#include "veziz_avovaz/episodes/learning_reading.hpp"
#include "veziz_avovaz/learning/auto_learning.hpp"
#include "veziz_avovaz/learning/run.hpp"
#include "veziz_avovaz/learning/run_commands.hpp"
#include "veziz_avovaz/learning/store.hpp"

namespace dovize::veziz_avovaz {
namespace {

namespace fs = std::filesystem;
using Trigger = VezizAvovazTrigger;
using nlohmann::json;

constexpr int64_t T = 1772330400000;

// The crypto library loads its configuration once, on the first thread that
// hashes; done here on the main thread, its state is freed at exit instead
// of staying with a runtime thread.
const bool kCryptoReady = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;

VezizAvovazEvent ev(std::string id, int64_t ts, Trigger trigger = Trigger::click, std::string app = "Lark") {
  VezizAvovazEvent e;
  e.id = std::move(id);
  e.timestamp_ms = ts;
  e.trigger = trigger;
  e.app = std::move(app);
  e.screenshot_path = "memory/.veziz-avovaz/assets/" + e.id + ".jpg";
  e.thumb_path = "memory/.veziz-avovaz/thumbs/" + e.id + ".jpg";
  e.width = e.height = 8;
  e.file_size = 4;
  e.capture_role = "anchor";
  return e;
}

void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(write_file_atomic(p, text));
}

// A tiny JPEG-looking file per event (the run sends the bytes as stored).
void add_captures(const fs::path& data, const std::vector<VezizAvovazEvent>& events, bool with_pictures = true) {
  for (const auto& e : events) {
    ASSERT_TRUE(append_event(data, e));
    if (with_pictures) put(data / e.screenshot_path, std::string("\xFF\xD8\xFF\xE0", 4) + e.id + "\xFF\xD9");
  }
}

struct Emitted {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<std::string> names() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& e : events) out.push_back(e.first);
    return out;
  }
};

// What the scripted model does in the run: its tools' effects.
enum class Script { summary_and_candidate, no_summary, fail, broken_candidates };

class LearningRunFlow : public ::testing::Test {
 protected:
  LearningRunFlow() {
    services_.data_dir = [this]() -> Result<fs::path> { return dir_.path(); };
    services_.in_progress = std::make_shared<LearningInProgress>();
    services_.choose_model = [] {
      LearningModelChoice c;
      c.base_url = "http://127.0.0.1:9";
      c.model = "vision-1";
      c.provider = "openai";
      c.api_key = "k";
      return Result<LearningModelChoice>(c);
    };
    services_.new_tool_context = [] { return Result<agent::ToolContext>(agent::ToolContext{}); };
    services_.emit = [this](std::string_view e, std::string payload) {
      std::lock_guard lock(emitted_.mu);
      emitted_.events.emplace_back(std::string(e), std::move(payload));
    };
    services_.clock = &clock_;
    services_.run_agent = [this](agent::AgentRunRequest request) -> Task<Result<agent::AgentRunOutcome>> {
      ++calls_;
      requests_.push_back(request);
      const fs::path data = dir_.path();
      const std::string id = learning_file_id(segment_.segment_id);
      auto reading = read_episode_for_learning(data, segment_);
      EXPECT_TRUE(reading);
      clock_.advance(std::chrono::milliseconds(1500));
      if (script_ == Script::fail) co_return err("HTTP 500: upstream exploded");
      if (script_ != Script::no_summary)
        put(summary_path(data, id), "---\nepisode_id: " + segment_.segment_id + "\n---\n\nChatted about the launch.\n");
      if (script_ == Script::broken_candidates) {
        put(candidates_path(data, id), "{not json");
      } else if (script_ == Script::summary_and_candidate) {
        VezizAvovazLearningCandidate c;
        c.type = "dictionary";
        c.status = "applied";
        c.target_document = std::string(kDictionaryTarget);
        c.new_content = "张三\n";
        c.evidence_ids = {"e2", "e4"};
        EXPECT_TRUE(save_candidates(data, id, {c}));
      }
      agent::AgentRunOutcome out;
      out.run_id = "agent-run-7";
      out.usage.input_tokens = input_tokens_;
      out.usage.output_tokens = 20;
      out.usage.llm_calls = 2;
      out.usage.tool_calls = 3;
      out.usage.tool_duration_ms = 40;
      co_return out;
    };
    segment_ = LearningSegment{"Lark:" + std::to_string(T), {}, T, T + 5000};
  }

  void six_captures(bool pictures = true) {
    add_captures(dir_.path(),
                 {ev("e1", T, Trigger::app_switch), ev("e2", T + 1000, Trigger::voice_input_paste),
                  ev("e3", T + 2000, Trigger::typing_pause), ev("e4", T + 3000, Trigger::enter_send),
                  ev("e5", T + 4000), ev("e6", T + 5000, Trigger::voice_input_paste)},
                 pictures);
    std::string records;
    for (auto [id, text, seconds] : {std::tuple{"r1", "张三", T / 1000 + 1}, {"r2", "hello", T / 1000 + 5}}) {
      config::TranscriptionRecord r;
      r.id = id;
      r.text = text;
      r.timestamp = seconds;
      records += (records.empty() ? "" : ",") + dovize::json::to_text(r);
    }
    put(dir_ / "transcriptions.json", R"({"version":"1.0","records":[)" + records + "]}");
  }

  Result<VezizAvovazLearningDetail> run(bool retry = false) {
    return testing::run_sync(run_segment_learning(services_, segment_, retry));
  }
  std::optional<StoredLearningRun> record() {
    auto r = load_learning_run(dir_.path(), learning_file_id(segment_.segment_id));
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }

  testing::TempDir dir_;
  FakeClock clock_;
  LearningRunServices services_;
  LearningSegment segment_;
  Emitted emitted_;
  Script script_ = Script::summary_and_candidate;
  uint64_t input_tokens_ = 100;
  std::atomic<int> calls_{0};
  std::vector<agent::AgentRunRequest> requests_;
};

TEST_F(LearningRunFlow, CompletedRun) {
  ASSERT_TRUE(kCryptoReady);
  six_captures();
  auto detail = run();
  ASSERT_TRUE(detail) << detail.error();
  EXPECT_EQ(detail->status, "completed");
  auto rec = record();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->status, "completed");
  EXPECT_EQ(rec->run_id, "learn_" + std::to_string(clock_.unix_millis() - 1500));
  EXPECT_EQ(rec->agent_run_id, "agent-run-7");
  EXPECT_EQ(rec->duration_ms, 1500u);
  ASSERT_EQ(rec->steps.size(), 5u);
  EXPECT_EQ(rec->steps[2].status, "completed");
  EXPECT_EQ(rec->steps[2].detail, "Submitted 6 image(s) to the vision model");
  EXPECT_EQ(rec->steps[4].status, "completed");
  EXPECT_EQ(rec->steps[4].detail, "Wrote 1 long-term memory item(s)");
  EXPECT_EQ(rec->summary_uri, summary_uri(learning_file_id(segment_.segment_id)));
  ASSERT_TRUE(rec->usage);
  EXPECT_EQ(rec->usage->total_tokens, 120u);
  EXPECT_EQ(rec->input_stats->frames_used, 6u);
  EXPECT_EQ(emitted_.names(), (std::vector<std::string>{"memory-changed", "veziz-avovaz-updated"}));
  EXPECT_EQ(emitted_.events[0].second, "{}");

  ASSERT_EQ(requests_.size(), 1u);
  const auto& req = requests_[0];
  EXPECT_EQ(req.event_profile, agent::AgentEventProfile::veziz_avovaz_learning);
  EXPECT_FALSE(req.wrap_visual_context);
  EXPECT_FALSE(req.show_log_window);
  EXPECT_EQ(req.model, "vision-1");
  EXPECT_EQ(req.endpoint, "http://127.0.0.1:9");
  EXPECT_EQ(req.system_prompt.rfind("# Identity\n", 0), 0u);
  EXPECT_EQ(req.request_text.rfind("Learning mode: direct learning\nrun_id: " + rec->run_id +
                                       "\nsegment_id: " + segment_.segment_id +
                                       "\ntime range: 1772330400000 - 1772330405000\n"
                                       "event count: 6\nimage count: 6\n\nPlease distill memory",
                                   0),
            0u)
      << req.request_text;
  const auto episode = json::parse(req.request_text.substr(req.request_text.find("# Episode\n\n") + 11));
  EXPECT_EQ(episode["voice_drafts"].dump(),
            R"([{"draft_text":"张三","event_id":"e2","record_id":"r1","truncated":false},)"
            R"({"draft_text":"hello","event_id":"e6","record_id":"r2","truncated":false}])");
  ASSERT_EQ(req.context_images.size(), 6u);
  EXPECT_EQ(req.context_images[1].description,
            "Veziz Avovaz evidence: event_id=e2 trigger=VoiceInputPaste time_ms=1772330401000 role=anchor");
  ASSERT_TRUE(req.registry);
  EXPECT_EQ(req.registry->names(),
            (std::vector<std::string>{"read_episode", "read_memory_document", "write_episode_summary",
                                      "learn_dictionary", "read_knowledge_note", "update_knowledge_note"}));
  EXPECT_FALSE(services_.in_progress->contains(segment_.segment_id));
}

TEST_F(LearningRunFlow, UnreadableScreenshotsAreLeftOut) {
  std::vector<VezizAvovazEvent> events;
  for (int i = 0; i < 16; ++i) events.push_back(ev("e" + std::to_string(i), T + i, Trigger::click));
  add_captures(dir_.path(), events);
  fs::remove(dir_ / events[3].screenshot_path);
  segment_.end_ms = T + 15;
  ASSERT_TRUE(run());
  ASSERT_EQ(requests_.size(), 1u);
  const auto& req = requests_[0];
  EXPECT_NE(req.request_text.find("\nimage count: 15\n"), std::string::npos);
  ASSERT_EQ(req.context_images.size(), 15u);
  EXPECT_EQ(req.context_images[3].path, events[4].screenshot_path);
  const auto episode = json::parse(req.request_text.substr(req.request_text.find("# Episode\n\n") + 11));
  ASSERT_EQ(episode["image_evidence"].size(), 15u);
  EXPECT_EQ(episode["image_evidence"][3].dump(), R"({"event_id":"e4","image_index":4,"trigger":"Click"})");
  EXPECT_EQ(episode["image_evidence"][14]["image_index"], 15);
}

TEST_F(LearningRunFlow, NoScreenshotsFailsWithoutCallingTheModel) {
  six_captures(false);
  auto detail = run();
  ASSERT_TRUE(detail) << detail.error();
  EXPECT_EQ(detail->status, "failed");
  EXPECT_EQ(detail->failure_reason, std::string(kNoScreenshotsError));
  EXPECT_EQ(calls_, 0);
  auto rec = record();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->status, "failed");
  EXPECT_EQ(rec->input_stats->frames_used, 0u);
  EXPECT_EQ(rec->steps[2].status, "failed");
  EXPECT_EQ(emitted_.names(), std::vector<std::string>{"veziz-avovaz-updated"});
}

TEST_F(LearningRunFlow, NoSummaryFailsStepFourAndKeepsTheUsage) {
  six_captures();
  script_ = Script::no_summary;
  input_tokens_ = UINT64_MAX;  // the total saturates
  auto detail = run();
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->status, "failed");
  auto rec = record();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->steps[2].status, "completed");
  EXPECT_EQ(rec->steps[3].status, "failed");
  EXPECT_EQ(rec->steps[3].detail, std::string(kNoSummaryError));
  ASSERT_TRUE(rec->usage);
  EXPECT_EQ(rec->usage->total_tokens, UINT64_MAX);
  EXPECT_EQ(rec->agent_run_id, "agent-run-7");
}

TEST_F(LearningRunFlow, AgentErrorsAndBrokenCandidatesEndTheRecord) {
  six_captures();
  script_ = Script::fail;
  auto failed = run();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, "failed");
  EXPECT_EQ(record()->steps[2].status, "failed");

  // Candidates that cannot be read after a good run: the error comes back
  // and the record no longer says "learning".
  script_ = Script::broken_candidates;
  auto broken = run();
  ASSERT_FALSE(broken);
  auto rec = record();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->status, "failed");
  EXPECT_EQ(rec->steps[3].status, "failed");
  EXPECT_EQ(rec->steps[3].detail, broken.error());
}

TEST_F(LearningRunFlow, ADuplicateTriggerReturnsTheCurrentDetail) {
  six_captures();
  services_.in_progress->ids.insert(segment_.segment_id);
  log::ScopedCapture logs;
  auto detail = run();
  ASSERT_TRUE(detail) << detail.error();
  EXPECT_EQ(calls_, 0);
  EXPECT_TRUE(emitted_.names().empty());
  EXPECT_TRUE(logs.contains("[VezizAvovaz] segment " + segment_.segment_id +
                            " is already learning; skipping duplicate trigger"));
  EXPECT_TRUE(services_.in_progress->contains(segment_.segment_id));  // the running run keeps its id
}

TEST_F(LearningRunFlow, ARefusedModelWritesNothing) {
  six_captures();
  services_.choose_model = [] {
    return Result<LearningModelChoice>(Error{"Configure the X model on the Intelligence page first"});
  };
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Configure the X model on the Intelligence page first");
  EXPECT_FALSE(record());
  EXPECT_TRUE(emitted_.names().empty());
}

// ---- the episode flow ---------------------------------------------------------------

TEST_F(LearningRunFlow, EpisodeLearningClosesMarksAndRecords) {
  six_captures();
  for (auto id : {"e1", "e2", "e3", "e4", "e5", "e6"}) {
    auto e = ev(id, T);
    (void)e;
  }
  // The captures make one open episode.
  auto all = list_recent_events(dir_.path(), 0, kUnlimitedRead);
  ASSERT_TRUE(all);
  std::reverse(all->begin(), all->end());
  for (const auto& e : *all) ASSERT_TRUE(record_episode_event(dir_.path(), e));
  auto detail = testing::run_sync(run_episode_learning(services_, segment_.segment_id, false));
  ASSERT_TRUE(detail) << detail.error();
  auto view = find_recall_episode(dir_.path(), segment_.segment_id, kUnlimitedRead);
  ASSERT_TRUE(view && *view);
  EXPECT_EQ((*view)->status, "completed");
  EXPECT_EQ((*view)->closed_reason, "manual_learning");
  EXPECT_EQ((*view)->summary_uri, detail->summary_uri);
  EXPECT_EQ((*view)->run_id, detail->run_id);
  EXPECT_EQ(emitted_.names(), (std::vector<std::string>{"veziz-avovaz-episode-updated", "memory-changed",
                                                        "veziz-avovaz-updated", "veziz-avovaz-episode-updated"}));
  EXPECT_NE(emitted_.events[0].second.find(R"("status":"learning")"), std::string::npos);

  script_ = Script::fail;
  emitted_.events.clear();
  services_.choose_model = [] { return Result<LearningModelChoice>(Error{"refused"}); };
  auto failed = testing::run_sync(run_episode_learning(services_, segment_.segment_id, true));
  ASSERT_FALSE(failed);
  EXPECT_EQ(emitted_.names(),
            (std::vector<std::string>{"veziz-avovaz-episode-updated", "veziz-avovaz-episode-updated"}));
  EXPECT_NE(emitted_.events[1].second.find(R"("status":"failed")"), std::string::npos);

  emitted_.events.clear();
  auto unknown = testing::run_sync(run_episode_learning(services_, "nope", false));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Recall episode not found");
  EXPECT_TRUE(emitted_.names().empty());
}

// ---- automatic learning ---------------------------------------------------------------

VezizAvovazEvent capture(std::string id, int64_t ts, Trigger trigger = Trigger::click, std::string app = "Lark") {
  return ev(std::move(id), ts, trigger, std::move(app));
}

TEST(AutoLearningTracker, BoundariesAndTimeouts) {
  AutoLearning tracker;
  std::vector<Task<void>> workers;
  AutoLearningServices s;
  s.spawn = [&](Task<void> t) { workers.push_back(std::move(t)); };
  tracker.set_services(std::move(s));

  tracker.on_capture(capture("a", T));
  tracker.on_capture(capture("b", T + 180000));  // exactly three minutes: same segment
  EXPECT_EQ(tracker.current()->event_ids, (std::vector<std::string>{"a", "b"}));
  tracker.on_capture(capture("c", T + 180000 + 29999, Trigger::window_focus));
  EXPECT_EQ(tracker.current()->event_ids.size(), 3u);
  tracker.on_capture(capture("d", T + 180000 + 29999 + 30000, Trigger::window_focus));
  ASSERT_EQ(tracker.queued().size(), 1u);
  EXPECT_EQ(tracker.queued()[0].reason, "closure");
  EXPECT_EQ(tracker.queued()[0].segment.id, "Lark:" + std::to_string(T));
  EXPECT_EQ(workers.size(), 1u);                                         // one worker started
  tracker.on_capture(capture("e", T + 240000, Trigger::click, "Mail"));  // another activity: closed at once
  EXPECT_EQ(tracker.queued().size(), 2u);
  EXPECT_EQ(workers.size(), 1u);

  // Leaving the targets: 9999 ms closes nothing, a later tick does.
  const int64_t open_end = T + 240000;
  tracker.mark_left(open_end + 100);
  EXPECT_FALSE(tracker.segment_tick(open_end + 100 + 9999));
  auto left = tracker.segment_tick(open_end + 100 + 10000);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->reason, "app_leave_timeout");
  EXPECT_FALSE(tracker.app_left());
  EXPECT_FALSE(tracker.current());

  // Quiet: 89999 ms stays open, 90000 closes.
  tracker.on_capture(capture("f", T + 1000000));
  EXPECT_FALSE(tracker.segment_tick(T + 1000000 + 89999));
  auto quiet = tracker.segment_tick(T + 1000000 + 90000);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->reason, "quiet_timeout");

  // A segment already queued is pushed once.
  tracker.push_segment(*quiet);
  tracker.push_segment(*quiet);
  EXPECT_EQ(tracker.queued().size(), 3u);

  tracker.reset();
  EXPECT_FALSE(tracker.current());
  EXPECT_TRUE(tracker.queued().empty());
  EXPECT_TRUE(tracker.in_flight().empty());
  EXPECT_FALSE(tracker.segment_tick(T + 9000000));
}

TEST(AutoLearningTracker, TheQueueKeeps256) {
  AutoLearning tracker;
  AutoLearningServices s;
  s.spawn = [](Task<void>) {};
  tracker.set_services(std::move(s));
  log::ScopedCapture logs;
  for (int i = 0; i < 257; ++i)
    tracker.push_segment(QueuedSegment{PendingSegment{"k", "k:" + std::to_string(i), {"x"}, i, i}, "closure"});
  EXPECT_EQ(tracker.queued().size(), 256u);
  EXPECT_EQ(tracker.queued().front().segment.id, "k:1");
  EXPECT_TRUE(logs.contains("[VezizAvovaz][AutoLearning] dropped pending segment k:0 because queue exceeded 256"));
  EXPECT_FALSE(tracker.in_flight().count("k:0"));
}

TEST(AutoLearningWorker, LearnsOneAtATimeAndSkipsStoredRuns) {
  testing::TempDir dir;
  const fs::path data = dir.path();
  // Two episodes on disk; the first already has a stored run.
  ASSERT_TRUE(record_episode_event(data, capture("a", T)));
  ASSERT_TRUE(record_episode_event(data, capture("b", T + 1, Trigger::click, "Mail")));
  ASSERT_TRUE(record_episode_event(data, capture("c", T + 2, Trigger::click, "Code")));
  const std::string lark = "Lark:" + std::to_string(T), mail = "Mail:" + std::to_string(T + 1),
                    code = "Code:" + std::to_string(T + 2);
  StoredLearningRun stored;
  stored.run_id = "learn_1";
  stored.status = "failed";
  ASSERT_TRUE(save_learning_run(data, learning_file_id(lark), stored));

  AutoLearning tracker;
  std::atomic<int> running{0}, most{0}, learned{0};
  std::vector<std::string> emitted;
  std::mutex mu;
  std::vector<TaskHandle<void>> handles;
  AutoLearningServices s;
  s.settings = [] {
    auto c = dovize::json::from_text<config::AppConfig>(
        R"({"ai":{"memory_learning":{"veziz_avovaz_enabled":true,"veziz_avovaz_confirmed":true}}})");
    return std::optional<config::AppConfig>(*c);
  };
  s.data_dir = [data]() -> Result<fs::path> { return data; };
  s.learn = [&](LearningSegment seg) -> Task<Result<VezizAvovazLearningDetail>> {
    most = std::max(most.load(), ++running);
    co_await sleep_for(std::chrono::milliseconds(20));
    --running;
    ++learned;
    VezizAvovazLearningDetail d;
    d.episode_id = seg.segment_id;
    d.status = "completed";
    d.run_id = "learn_" + seg.segment_id;
    d.summary_uri = "recall://summary/x.md";
    co_return d;
  };
  s.emit = [&](std::string_view e, std::string payload) {
    std::lock_guard lock(mu);
    emitted.push_back(std::string(e) + " " + payload);
  };
  s.spawn = [&](Task<void> t) { handles.push_back(testing::sync_runtime().spawn(std::move(t))); };
  tracker.set_services(std::move(s));

  for (const auto& [id, key] : {std::pair{lark, "Lark"}, {mail, "Mail"}, {code, "Code"}})
    tracker.push_segment(QueuedSegment{PendingSegment{key, id, {}, T, T + 2}, "closure"});
  ASSERT_EQ(handles.size(), 1u);
  ASSERT_TRUE(handles[0].join(std::chrono::seconds(30)));
  EXPECT_EQ(learned, 2);
  EXPECT_EQ(most, 1);
  EXPECT_FALSE(tracker.worker_running());
  EXPECT_TRUE(tracker.in_flight().empty());

  auto episodes = load_episode_logs(data);
  ASSERT_TRUE(episodes);
  for (const auto& e : *episodes) {
    if (e.id == lark) {
      EXPECT_EQ(e.status, "failed");  // the stored run's status, nothing learned
      EXPECT_FALSE(e.run_id);
    } else {
      EXPECT_EQ(e.status, "completed") << e.id;
      EXPECT_EQ(e.closed_reason, "closure") << e.id;
      EXPECT_EQ(e.run_id, "learn_" + e.id);
    }
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(emitted.size(), 5u);  // stored status; learning and the outcome for each of two
}

TEST(AutoLearningWorker, ObservationOffSkipsWithoutTouchingEpisodes) {
  testing::TempDir dir;
  ASSERT_TRUE(record_episode_event(dir.path(), capture("a", T)));
  AutoLearning tracker;
  std::vector<TaskHandle<void>> handles;
  int learned = 0;
  AutoLearningServices s;
  s.settings = [] { return std::optional<config::AppConfig>(config::AppConfig{}); };
  s.data_dir = [&]() -> Result<fs::path> { return dir.path(); };
  s.learn = [&](LearningSegment) -> Task<Result<VezizAvovazLearningDetail>> {
    ++learned;
    co_return err("unused");
  };
  s.spawn = [&](Task<void> t) { handles.push_back(testing::sync_runtime().spawn(std::move(t))); };
  tracker.set_services(std::move(s));
  tracker.push_segment(
      QueuedSegment{PendingSegment{"Lark", "Lark:" + std::to_string(T), {"a"}, T, T}, "quiet_timeout"});
  ASSERT_EQ(handles.size(), 1u);
  ASSERT_TRUE(handles[0].join(std::chrono::seconds(30)));
  EXPECT_EQ(learned, 0);
  auto episodes = load_episode_logs(dir.path());
  ASSERT_TRUE(episodes);
  EXPECT_EQ((*episodes)[0].status, "open");
}

TEST(AutoLearningTimer, TicksOnTheTestClock) {
  AutoLearning tracker;
  AutoLearningServices s;
  s.spawn = [](Task<void>) {};
  tracker.set_services(std::move(s));
  FakeClock clock{std::chrono::system_clock::time_point(std::chrono::milliseconds(T))};
  tracker.on_capture(capture("a", T));
  std::atomic<int> sleeps{0};
  auto timer =
      testing::sync_runtime().spawn(segment_timer_loop(tracker, clock, [&](std::chrono::milliseconds d) -> Task<void> {
        EXPECT_EQ(d, std::chrono::milliseconds(10000));
        clock.advance(d);
        ++sleeps;
        co_await sleep_for(std::chrono::milliseconds(1));  // a real pause, so an abort gets through
      }));
  for (int i = 0; i < 2000 && tracker.queued().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  timer.abort();
  (void)timer.join(std::chrono::seconds(10));
  ASSERT_EQ(tracker.queued().size(), 1u);
  EXPECT_EQ(tracker.queued()[0].reason, "quiet_timeout");
  EXPECT_GE(sleeps, 10);  // 90 s of quiet is the tenth check
}

}  // namespace
}  // namespace dovize::veziz_avovaz
