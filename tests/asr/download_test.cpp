// Model download against a loopback file server: stages and progress
// texts, resume with ranges and validators, scripted failures and retry
// pauses, the too-slow rule, free space, cancel, the folder swap and the
// stale staging folder.
#include "asr/model_download.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "asr/app_events.hpp"
#include "core/log.hpp"
#include "peers/file_server.hpp"
#include "support/temp_dir.hpp"

namespace dovize::asr {
namespace {

namespace fs = std::filesystem;
using dovize::testing::FileAction;
using dovize::testing::FileServer;
using dovize::testing::Gate;
using dovize::testing::ReceivedRequest;
using dovize::testing::ServedFile;
using dovize::testing::TempDir;

// Runs model downloads end to end against a loopback file server and checks the files on disk, the
// requests received, the emitted events and the download state. The fixture substitutes the hub
// address, the free space query, the sleep and the clock, so retry pauses are recorded instead of
// waited for. Events reach one process-wide sink, which is cleared before each test of the
// fixture. Tests that act in mid-transfer run the task on a second thread, hold the server at a
// byte count with a gate, wait until the partial file has that size, act, and only then open the
// gate and join.
struct Event {
  std::string name;
  nlohmann::ordered_json payload;
};

// Every event of the process-wide emitter, for the test that runs.
struct EventSink {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Event> events;
  void add(const std::string& n, const nlohmann::ordered_json& p) {
    {
      std::lock_guard lock(mutex);
      events.push_back({n, p});
    }
    cv.notify_all();
  }
  // Returns a copy made under the lock, so a test can walk the events while a download thread
  // still adds to them.
  std::vector<Event> all() {
    std::lock_guard lock(mutex);
    return events;
  }
  void clear() {
    std::lock_guard lock(mutex);
    events.clear();
  }
};
EventSink& sink() {
  static EventSink s;
  return s;
}
// The lambda holds no state and finds the sink through the function, so the global emitter and the
// one run_task passes in fill the same list, in order of arrival.
EventEmitter sink_emitter() {
  return [](const std::string& n, const nlohmann::ordered_json& p) -> Status {
    sink().add(n, p);
    return {};
  };
}

// Rebuilds the body the server generates for a seed. The seed comes first here, while the entries
// given to server.add start with the size: {300'000, 7, ...} is matched by pattern(7, 300'000).
std::string pattern(uint32_t seed, uint64_t size) {
  std::string s(size, '\0');
  for (uint64_t i = 0; i < size; ++i) s[i] = dovize::testing::generated_byte(seed, i);
  return s;
}

// A missing file reads as an empty string, so a comparison with non-empty content also proves that
// the file exists.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Uses the real steady clock, not the fixture's fake one. The last check after the deadline keeps
// a slow thread wake-up from being reported as a failure.
bool wait_until(const std::function<bool()>& cond, std::chrono::seconds deadline = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

constexpr const char* kSvPath = "/dovize/sensevoice-small-quant/resolve/main/model.onnx";
std::string parakeet_path(const std::string& f) { return "/dovize/parakeet-tdt-0.6b-v3-int8/resolve/main/" + f; }

class Download : public ::testing::Test {
 protected:
  // tokens.json and config.yaml come from these bundled texts and not from the server, which is
  // why the SenseVoice tests serve model.onnx alone.
  static void SetUpTestSuite() {
    set_global_event_emitter(sink_emitter());
    set_bundled_model_file("tokens.json", "[\"<unk>\"]\r\n");
    set_bundled_model_file("config.yaml", "model: SenseVoiceSmall\r\n");
  }
  void SetUp() override {
    sink().clear();
    manager = ModelManager::create(make_download_state(), tmp / "models");
    auto& o = manager->download_options;
    o.hub_base = server.base() + "/dovize";
    // Returns at once, so retries follow each other without delay. The lock is needed because the
    // download may run on a test's second thread.
    o.sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mutex);
      pauses.push_back(d.count());
    };
    o.free_space = [](const fs::path&) -> std::optional<uint64_t> { return 100'000'000'000ull; };
    o.clock = &clock;
  }

  fs::path staging() const { return model_staging_dir(manager->models_root, kSenseVoiceId); }
  fs::path model_folder() const { return model_dir(manager->models_root, kSenseVoiceId); }
  // Gives no value while the file does not exist, so comparing it with a size is simply false
  // until then. The error_code form keeps the polling from throwing.
  std::optional<uint64_t> partial_size() const {
    std::error_code ec;
    auto n = fs::file_size(staging() / "model.onnx.part", ec);
    if (ec) return std::nullopt;
    return n;
  }
  std::vector<Event> status_events() {
    std::vector<Event> out;
    for (auto& e : sink().all())
      if (e.name == kDownloadStatusEvent) out.push_back(e);
    return out;
  }
  // Calls the download directly, for tests that read the failure text or path from the result.
  // run_task returns nothing, so its outcome is read from the events and the state.
  DownloadResult<fs::path> run(const std::string& id = kSenseVoiceId) {
    return download_model(*manager, id, std::nullopt, std::nullopt);
  }
  // Runs the background task the way the start command does.
  void run_task(const std::string& id = kSenseVoiceId) {
    emit_model_download_status(sink_emitter(), id, std::nullopt, std::nullopt, manager);
  }

  TempDir tmp;
  FileServer server;
  // Declared before manager, which is given a pointer to it: members are destroyed in reverse
  // order, so the fixture lets go of the manager first.
  FakeClock clock{std::chrono::system_clock::now()};
  std::shared_ptr<ModelManager> manager;
  std::mutex mutex;
  std::vector<int64_t> pauses;
};

TEST_F(Download, SuccessfulDownloadReportsEveryStageAndHoldsTheServedBytes) {
  server.add(kSvPath, {300'000, 7, "\"sv1\"", ""});
  run_task();
  EXPECT_EQ(read_all(model_folder() / "model.onnx"), pattern(7, 300'000));
  EXPECT_TRUE(fs::exists(model_folder() / "tokens.json"));
  EXPECT_TRUE(fs::exists(model_folder() / "config.yaml"));
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_FALSE(fs::exists(model_folder() / "model.onnx.part.validator"));

  auto events = sink().all();
  ASSERT_GE(events.size(), 6u);
  EXPECT_EQ(events.back().name, kDownloadCompletedEvent);
  EXPECT_EQ(events.back().payload, nlohmann::ordered_json({{"modelType", "sensevoice-small"}}));
  std::vector<std::string> stages;
  // Runs of the same stage collapse into one entry, since the number of "downloading" events
  // depends on how the bytes arrive.
  for (auto& e : status_events())
    if (stages.empty() || stages.back() != e.payload["stage"]) stages.push_back(e.payload["stage"]);
  EXPECT_EQ(stages, (std::vector<std::string>{"checking", "downloading", "verifying", "completed"}));

  auto st = status_events();
  EXPECT_EQ(st[0].payload["message"], "Checking model...");
  EXPECT_EQ(st[1].payload["message"], "Preparing to download model.onnx");
  EXPECT_EQ(st[1].payload["progress"], 0.0);
  const auto& mid = st[2].payload;
  EXPECT_EQ(mid["message"].get<std::string>().rfind("Downloading model.onnx (", 0), 0u) << mid.dump();
  // The end of the list is addressed from the back because the number of progress events in the
  // middle is not fixed.
  EXPECT_EQ(st[st.size() - 3].payload["message"], "Completed model.onnx");
  EXPECT_EQ(st[st.size() - 3].payload["progress"], 99.0);
  // Progress steps back here, from 99.0 for the finished file to 98.5 for the verification, so
  // these events stay out of the rising check below.
  EXPECT_EQ(st[st.size() - 2].payload["progress"], 98.5);
  EXPECT_EQ(st[st.size() - 2].payload["message"], "Verifying file integrity...");
  EXPECT_EQ(st.back().payload["progress"], 100.0);
  EXPECT_EQ(st.back().payload["message"], "Model is ready");
  EXPECT_EQ(st.back().payload["inProgress"], false);
  // Progress never goes down while bytes arrive and stays under the cap.
  float last = 0;
  // With 10 status events this covers indexes 2 to 6 and leaves out the last three. Adding 3 to i,
  // rather than subtracting it from the unsigned size, cannot wrap around.
  for (size_t i = 2; i + 3 < st.size(); ++i) {
    float p = st[i].payload["progress"].get<float>();
    EXPECT_GE(p, last);
    EXPECT_LE(p, 98.0f);
    last = p;
  }
  EXPECT_EQ(st[st.size() - 4].payload["message"], "Downloading model.onnx (100.0%)");

  auto heads = server.requests("HEAD");
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_EQ(heads[0].header("referer"), "https://huggingface.co/");
  EXPECT_EQ(heads[0].header("user-agent").rfind("DarovorurevuDesktop/0.2 (+", 0), 0u);
  auto gets = server.requests("GET");
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].header("range"), "");
}

TEST_F(Download, CompleteModelIsReportedReadyWithoutTheNetwork) {
  fs::create_directories(model_folder());
  // One byte in each of the three files is enough for the model to count as complete; no size is
  // compared with the hub.
  for (const char* f : {"model.onnx", "tokens.json", "config.yaml"}) std::ofstream(model_folder() / f) << "x";
  auto r = run();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r.value, model_folder() / "model.onnx");
  EXPECT_TRUE(server.requests().empty());
  auto st = status_events();
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0].payload["stage"], "checking");
  EXPECT_EQ(st[1].payload["stage"], "completed");
}

TEST_F(Download, PauseKeepsThePartialFileAndTheNextRunResumesWithRangeAndValidator) {
  server.add(kSvPath, {400'000, 3, "\"v1\"", ""});
  auto gate = std::make_shared<Gate>();
  std::atomic<int> gets{0};
  server.set_script([&](const ReceivedRequest& r) {
    FileAction a;
    // The method is tested first, so a HEAD does not use up the count. Only the first GET is held;
    // the resumed one runs through.
    if (r.method == "GET" && gets++ == 0) {
      a.hold_after = 100'000;
      a.gate = gate;
    }
    return a;
  });
  std::thread t([&] { run_task(); });
  // Waiting for the size on disk, not just for the request, fixes the point of the pause: all
  // 100,000 released bytes have been written.
  ASSERT_TRUE(wait_until([&] { return partial_size() == 100'000u; }));
  // Must be set before the gate opens, or the remaining 300,000 bytes could arrive and complete
  // the download first.
  exchange_download_control(*manager, DownloadControl::Pause);
  gate->open();
  t.join();
  EXPECT_EQ(partial_size(), 100'000u);
  auto state = manager->download_state->snapshot();
  EXPECT_EQ(state.stage, "paused");
  EXPECT_FALSE(state.in_progress);
  EXPECT_GT(state.progress, 0.0f);
  for (auto& e : sink().all()) {
    EXPECT_NE(e.name, kDownloadCompletedEvent);
    if (e.name == kDownloadStatusEvent) {
      EXPECT_NE(e.payload["stage"], "error");
    }
  }

  run_task();
  auto all_gets = server.requests("GET");
  ASSERT_EQ(all_gets.size(), 2u);
  // Offsets start at 0, so with 100,000 bytes on disk the first missing byte is number 100,000.
  EXPECT_EQ(all_gets[1].header("range"), "bytes=100000-");
  // If-Range asks for the rest only while the file still has this validator; after a change the
  // server answers with the whole file.
  EXPECT_EQ(all_gets[1].header("if-range"), "\"v1\"");
  EXPECT_EQ(read_all(model_folder() / "model.onnx"), pattern(3, 400'000));
  EXPECT_EQ(manager->download_state->snapshot().stage, "completed");
}

TEST_F(Download, WholeFileAnswerToARangedRequestStartsTheFileAgain) {
  // Partial bytes from an earlier version of the file: the validator no
  // longer matches (first case) or the server ignores ranges (second).
  for (bool ignore_range : {false, true}) {
    SCOPED_TRACE(ignore_range);
    // The first pass leaves a complete model behind, with which the second would finish without
    // any request.
    fs::remove_all(manager->models_root);
    fs::create_directories(staging());
    // Filler that is not part of the served file: if the new body were appended to it, the final
    // comparison would fail.
    std::ofstream(staging() / "model.onnx.part", std::ios::binary) << std::string(5'000, 'J');
    std::ofstream(staging() / "model.onnx.part.validator", std::ios::binary) << "\"old\"";
    server.add(kSvPath, {50'000, 11, ignore_range ? "\"old\"" : "\"new\"", ""});
    server.set_script([&](const ReceivedRequest&) {
      FileAction a;
      a.ignore_range = ignore_range;
      return a;
    });
    // The server's list of requests keeps growing over both passes, so only the increase is
    // checked.
    size_t before = server.requests("GET").size();
    auto r = run();
    ASSERT_TRUE(r.ok()) << r.failure.text;
    auto gets = server.requests("GET");
    // Just one more GET: the whole-file answer is used to start over, with no further attempt.
    ASSERT_EQ(gets.size(), before + 1);
    EXPECT_EQ(gets.back().header("range"), "bytes=5000-");
    EXPECT_EQ(read_all(model_folder() / "model.onnx"), pattern(11, 50'000));
  }
}

TEST_F(Download, RangeNotSatisfiableDeletesThePartialAndRetriesFromZero) {
  server.add(kSvPath, {20'000, 5, "", ""});
  fs::create_directories(staging());
  // As long as the file: not removed before the first attempt, refused by the range.
  std::ofstream(staging() / "model.onnx.part", std::ios::binary) << std::string(20'000, 'J');
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.failure.text;
  auto gets = server.requests("GET");
  ASSERT_EQ(gets.size(), 2u);
  // The file's last byte is number 19,999, so a range from 20,000 cannot be satisfied. The second
  // attempt carries no range because the partial file is gone.
  EXPECT_EQ(gets[0].header("range"), "bytes=20000-");
  EXPECT_EQ(gets[1].header("range"), "");
  EXPECT_EQ(read_all(model_folder() / "model.onnx"), pattern(5, 20'000));
  EXPECT_EQ(pauses, (std::vector<int64_t>{1200}));
}

TEST_F(Download, FiveServiceUnavailableAnswersGiveTheRetryPausesAndTwoEqualErrorEvents) {
  server.add(kSvPath, {30'000, 1, "", ""});
  server.set_script([](const ReceivedRequest& r) {
    FileAction a;
    // HEAD still answers normally, so the 30,000 byte length is known and the file gets the five
    // attempts of a small one.
    if (r.method == "GET") a.status = 503;
    return a;
  });
  fs::create_directories(staging());
  std::ofstream(staging() / "model.onnx.part", std::ios::binary) << std::string(1'000, 'p');
  run_task();
  EXPECT_EQ(server.requests("GET").size(), 5u);
  // The pause after attempt n is n times 1200 ms. Nothing follows the fifth attempt, so there are
  // four pauses.
  EXPECT_EQ(pauses, (std::vector<int64_t>{1200, 2400, 3600, 4800}));
  const std::string text = "model.onnx download failed: HTTP 503 Service Unavailable";
  auto state = manager->download_state->snapshot();
  EXPECT_EQ(state.stage, "error");
  EXPECT_EQ(state.last_error, text);
  EXPECT_EQ(state.message, text);
  std::vector<nlohmann::ordered_json> errors;
  for (auto& e : status_events())
    if (e.payload["stage"] == "error") errors.push_back(e.payload);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], errors[1]);
  EXPECT_EQ(errors[0]["error"], text);
  EXPECT_EQ(errors[0]["inProgress"], false);
  // The partial file stays for the next start.
  EXPECT_EQ(partial_size(), 1'000u);
}

TEST_F(Download, LargeFileGetsThreeAttempts) {
  // 2,000,000 bytes is above 1 MiB (1,048,576), which lowers the attempts from five to three and
  // the pauses to two.
  server.add(kSvPath, {2'000'000, 1, "", ""});
  server.set_script([](const ReceivedRequest& r) {
    FileAction a;
    if (r.method == "GET") a.status = 500;
    return a;
  });
  auto r = run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure.text, "model.onnx download failed: HTTP 500 Internal Server Error");
  EXPECT_EQ(server.requests("GET").size(), 3u);
  EXPECT_EQ(pauses, (std::vector<int64_t>{1200, 2400}));
}

TEST_F(Download, UnreachableHubGivesTheNetworkText) {
  // Normally nothing listens on port 1, so the connection is refused at once and no time-out has
  // to pass.
  manager->download_options.hub_base = "http://127.0.0.1:1/dovize";
  auto r = run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure.text, "Download failed. Please check your network connection and try again.");
  // No length from the hub: the estimate of model.onnx (above 1 MiB) gives three attempts.
  EXPECT_EQ(pauses, (std::vector<int64_t>{1200, 2400}));
}

TEST_F(Download, TrickleBelowTheMinimumSpeedRetriesFromThePartialFile) {
  server.add(kSvPath, {300'000, 9, "\"t\"", ""});
  auto gate = std::make_shared<Gate>();
  std::atomic<int> gets{0};
  server.set_script([&](const ReceivedRequest& r) {
    FileAction a;
    if (r.method == "GET" && gets++ == 0) {
      a.hold_after = 60'000;
      a.gate = gate;
    }
    return a;
  });
  std::thread t([&] { run_task(); });
  ASSERT_TRUE(wait_until([&] { return partial_size() == 60'000u; }));
  // 60,000 bytes in 31 seconds is about 1,935 bytes per second, below the minimum. The clock moves
  // while the server is held, so the transfer sees the elapsed time once the gate opens.
  clock.advance(std::chrono::seconds(31));
  gate->open();
  t.join();
  auto gets_seen = server.requests("GET");
  ASSERT_EQ(gets_seen.size(), 2u);
  // The exact offset is left open: more bytes may be written between the opening of the gate and
  // the end of the slow attempt.
  EXPECT_EQ(gets_seen[1].header("range").rfind("bytes=", 0), 0u);
  EXPECT_NE(gets_seen[1].header("range"), "bytes=0-");
  EXPECT_EQ(pauses, (std::vector<int64_t>{1200}));
  EXPECT_EQ(read_all(model_folder() / "model.onnx"), pattern(9, 300'000));
  EXPECT_EQ(manager->download_state->snapshot().stage, "completed");
}

TEST_F(Download, InsufficientFreeSpaceFailsBeforeTheStagingFolderExists) {
  manager->download_options.free_space = [](const fs::path&) -> std::optional<uint64_t> {
    // Divided by 1,073,741,824 this is 1.397, which also rounds to the 1.4 GB of the message, yet
    // it counts as too little.
    return 1'499'999'999ull;
  };
  server.add(kSvPath, {1'000, 1, "", ""});
  auto r = run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure.text,
            "Insufficient disk space: at least 1.4 GB required. Please free up disk space and try again.");
  EXPECT_FALSE(fs::exists(staging()));
  // Not even a HEAD was sent: the space check comes before the first contact with the hub.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(manager->download_state->snapshot().stage, "error");

  // A failing query lets the download go on.
  manager->download_options.free_space = [](const fs::path&) -> std::optional<uint64_t> { return std::nullopt; };
  EXPECT_TRUE(run().ok());
}

TEST_F(Download, CancelRemovesTheStagingFolderAndReturnsToIdle) {
  server.add(kSvPath, {200'000, 2, "", ""});
  auto gate = std::make_shared<Gate>();
  server.set_script([&](const ReceivedRequest& r) {
    FileAction a;
    if (r.method == "GET") {
      a.hold_after = 50'000;
      a.gate = gate;
    }
    return a;
  });
  std::thread t([&] { run_task(); });
  ASSERT_TRUE(wait_until([&] { return partial_size() == 50'000u; }));
  // As with the pause, the control is set while the server is held, so the transfer cannot finish
  // first. Unlike a pause, a cancel leaves no partial file to resume.
  exchange_download_control(*manager, DownloadControl::Cancel);
  gate->open();
  t.join();
  EXPECT_FALSE(fs::exists(staging()));
  auto state = manager->download_state->snapshot();
  EXPECT_EQ(state.stage, "idle");
  EXPECT_EQ(state.progress, 0.0f);
  EXPECT_FALSE(fs::exists(model_folder() / "model.onnx"));
  for (auto& e : sink().all()) EXPECT_NE(e.name, kDownloadCompletedEvent);
}

TEST_F(Download, UnannouncedLengthIsNotFailedAgainstTheEstimate) {
  server.add(kSvPath, {70'000, 4, "", ""});
  server.set_script([](const ReceivedRequest&) {
    FileAction a;
    // Neither HEAD nor GET states a length. That leaves the estimate for model.onnx, 241,172,480
    // bytes, against which these 70,000 would look far too short.
    a.omit_length = true;
    return a;
  });
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.failure.text;
  EXPECT_EQ(read_all(model_folder() / "model.onnx"), pattern(4, 70'000));
}

TEST_F(Download, AnnouncedLengthMismatchDeletesThePartialAndFails) {
  // The server announces 80,000 bytes in HEAD but the body closes early.
  server.add(kSvPath, {80'000, 4, "", ""});
  server.set_script([](const ReceivedRequest& r) {
    FileAction a;
    if (r.method == "GET") {
      // Without a length in the GET answer the early close looks like the normal end of the body.
      // Only the 80,000 from HEAD shows that bytes are missing.
      a.omit_length = true;
      a.hold_after = 30'000;
      a.close_at_hold = true;
    }
    return a;
  });
  auto r = run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure.text,
            "File model.onnx downloaded but size mismatch (expected: 80000 bytes, actual: 30000 bytes), "
            "auto-deleted, please retry");
  EXPECT_FALSE(partial_size().has_value());
}

TEST_F(Download, FilesArriveSmallestFirstAndFinishedFilesAreKept) {
  const std::vector<std::pair<std::string, uint64_t>> files{{"encoder-model.int8.onnx", 90'000},
                                                           {"decoder_joint-model.int8.onnx", 40'000},
                                                           {"nemo128.onnx", 60'000},
                                                           {"vocab.txt", 5'000},
                                                           {"config.json", 5'000}};
  uint32_t seed = 20;
  for (auto& [f, n] : files) server.add(parakeet_path(f), {n, seed++, "", ""});
  const fs::path st = model_staging_dir(manager->models_root, kParakeetV3Id);
  fs::create_directories(st);
  // Seeds count up from 20 in list order, so nemo128.onnx, the third entry, has 22. The finished
  // file must hold these bytes to pass the comparison at the end.
  std::ofstream(st / "nemo128.onnx", std::ios::binary) << pattern(22, 60'000);
  auto r = run(kParakeetV3Id);
  ASSERT_TRUE(r.ok()) << r.failure.text;
  std::vector<std::string> order;
  for (auto& g : server.requests("GET")) order.push_back(g.target.substr(g.target.rfind('/') + 1));
  // nemo128.onnx is absent because its finished copy was kept. The two 5,000 byte files tie, and
  // vocab.txt is expected first.
  EXPECT_EQ(order, (std::vector<std::string>{"vocab.txt", "config.json", "decoder_joint-model.int8.onnx",
                                             "encoder-model.int8.onnx"}));
  // Starts the count again so that each file meets the seed it was served with.
  seed = 20;
  const fs::path dir = model_dir(manager->models_root, kParakeetV3Id);
  for (auto& [f, n] : files) EXPECT_EQ(read_all(dir / f), pattern(seed++, n)) << f;
  EXPECT_EQ(*r.value, dir / "model.onnx");
}

TEST_F(Download, OldModelFolderIsReplacedOnlyOnceTheNewOneIsComplete) {
  server.add(kSvPath, {10'000, 6, "", ""});
  fs::create_directories(model_folder());
  // Belongs to no model, so its disappearance shows that the folder was swapped as a whole and not
  // filled file by file.
  std::ofstream(model_folder() / "old-marker") << "old";
  std::ofstream(model_folder() / "model.onnx") << "";  // incomplete model
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.failure.text;
  EXPECT_FALSE(fs::exists(model_folder() / "old-marker"));
  EXPECT_EQ(read_all(model_folder() / "model.onnx"), pattern(6, 10'000));
  for (auto& e : fs::directory_iterator(manager->models_root))
    EXPECT_EQ(e.path().filename().string().find(".replaced"), std::string::npos) << e.path();
}

TEST_F(Download, FolderLeftAsideByAnInterruptedSwapIsPutBack) {
  // Stands for a run that stopped after moving the old folder aside and before the new one took
  // its place. The copy is complete, so once it is back no request is needed.
  const fs::path aside = manager->models_root / "sensevoice-small.replaced";
  fs::create_directories(aside);
  for (const char* f : {"model.onnx", "tokens.json", "config.yaml"}) std::ofstream(aside / f) << "x";
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.failure.text;
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(read_all(model_folder() / "model.onnx"), "x");
  EXPECT_FALSE(fs::exists(aside));
}

TEST_F(Download, StagingFolderOlderThanSevenDaysIsDiscarded) {
  server.add(kSvPath, {8'000, 8, "", ""});
  // 604,800 seconds is exactly 7 days (7 x 24 x 3,600). The limit itself is still kept; one second
  // more is stale.
  for (int64_t age : {604'800, 604'801}) {
    SCOPED_TRACE(age);
    fs::remove_all(manager->models_root);
    fs::create_directories(staging());
    // A finished file from the old run: kept only when the folder is kept.
    std::ofstream(staging() / "model.onnx", std::ios::binary) << std::string(8'000, 'o');
    struct timespec times[2];
    // Set after the file is written, because creating an entry updates the folder's modification
    // time. The age is counted from the fake clock that the download is given.
    times[0].tv_sec = times[1].tv_sec = clock.unix_seconds() - age;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, staging().c_str(), times, 0), 0);
    log::ScopedCapture capture;
    auto r = run();
    ASSERT_TRUE(r.ok()) << r.failure.text;
    const bool stale = age > 604'800;
    // The old file has the served length but other bytes, so the content tells whether it was kept
    // or fetched again.
    EXPECT_EQ(read_all(model_folder() / "model.onnx"), stale ? pattern(8, 8'000) : std::string(8'000, 'o'));
    EXPECT_EQ(capture.contains("not updated for 7 days, auto-cleaning"), stale);
  }
}

TEST(DownloadHelpers, ContentLengthAndEstimates) {
  EXPECT_EQ(parse_content_length("123"), 123u);
  EXPECT_EQ(parse_content_length("+5"), 5u);
  // The largest 64-bit value, 2^64 - 1, still parses; one more, in the list below, is refused
  // instead of wrapping to 0.
  EXPECT_EQ(parse_content_length("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "+", "-1", "1 2", "18446744073709551616", "++1", "0x10"})
    EXPECT_FALSE(parse_content_length(bad).has_value()) << bad;
  // The estimates are in units of 1,048,576 bytes: 652, 20, 230 and one half.
  EXPECT_EQ(estimated_file_size("encoder-model.int8.onnx"), 683'671'552u);
  EXPECT_EQ(estimated_file_size("decoder_joint-model.int8.onnx"), 20'971'520u);
  EXPECT_EQ(estimated_file_size("model.onnx"), 241'172'480u);
  EXPECT_EQ(estimated_file_size("vocab.txt"), 524'288u);
}

}  // namespace
}  // namespace dovize::asr
