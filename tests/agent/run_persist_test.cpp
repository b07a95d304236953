// The run store on a real data folder: ids, the record file, loading,
// removal and the delivery update.
#include "agent/run_persist.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/atomic_file.hpp"
#include "core/data_folder_lock.hpp"
#include "support/temp_dir.hpp"

namespace dovize::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// A golden record: every list filled, keys in declared order, free values
// with sorted keys.
constexpr std::string_view kGolden =
    R"({"run_id":"run_1767225600123_0000abcd","created_at":"2026-01-01T00:00:00.123+00:00","model":"gpt-4o","provider":"openai","iterations":1,)"
    R"("usage":{"input_tokens":10,"output_tokens":5,"cache_read_tokens":0,"credits":0.5,"tool_calls":1,"tool_duration_ms":12,"llm_calls":1,"retries":0},)"
    R"("messages":[{"role":"user","text":"hi","images":["screenshots/a.jpg"]},{"role":"assistant","iteration":1,"tool_calls":[{"id":"c1","name":"plan","arguments_json":"{}"}]},{"role":"tool","iteration":1,"text":"ok","tool_call_id":"c1","tool_name":"plan"}],)"
    R"("config_snapshot":{"provider":"openai","model":"gpt-4o","base_endpoint_redacted":"https://api.example.test/v1","event_profile":"VoiceAssistant","wrap_visual_context":true,"tool_count":12,"context_image_paths":["screenshots/a.jpg"],"proxy_mode":"none","http_route":"direct"},)"
    R"("llm_calls":[{"phase":"agent_loop","iteration":1,"attempt":1,"provider":"openai","model":"gpt-4o","url_redacted":"https://api.example.test/v1/chat/completions","request_body":{"messages":[],"model":"gpt-4o"},"status":200,"duration_ms":800,"response_body":{"id":"x"},"proxy_mode":"none","http_route":"direct"}],)"
    R"("tool_executions":[{"iteration":1,"call_id":"c1","tool_name":"plan","arguments":{},"status":"ok","title":"plan","output":"ok","preview":"0/1 steps completed","truncated":false,"duration_ms":12,"screenshot_paths":[]}],)"
    R"("runtime_events":[{"event":"iteration_start","iteration":1}],)"
    R"("codex_events":[{"method":"initialize","direction":"client_request","params":{"a":1}}]})";

// gtest builds a new fixture for each TEST_F, so no record or lock file passes from one test to
// the next. Nothing here creates the Dovize folder itself, which lets tests also start from a data
// folder that does not exist yet.
class RunStore : public ::testing::Test {
 protected:
  testing::TempDir dir;
  fs::path data() const { return dir.path() / "Dovize"; }
  // Writes raw bytes straight to a record's place, without the id check, the codec or the folder
  // lock, so a test can plant text that save_agent_run would not produce.
  void put(std::string_view id, std::string_view bytes) {
    fs::create_directories(data() / "agent_runs");
    std::ofstream(data() / "agent_runs" / (std::string(id) + ".json"), std::ios::binary) << bytes;
  }
  // A failed read becomes the text "<missing>", so one string comparison covers both the bytes of
  // a record and its absence.
  std::string file(std::string_view id) {
    auto text = read_file(data() / "agent_runs" / (std::string(id) + ".json"));
    return text.ok() ? *text : "<missing>";
  }
};

TEST(RunId, MillisecondsAndEightHexDigits) {
  FakeClock clock(system_clock::time_point{milliseconds{42}});
  // 42 ms after the epoch is written in plain decimal, while the random 255 is 0xff, padded with
  // zeros to 000000ff.
  EXPECT_EQ(new_agent_run_id(clock, [] { return 255u; }), "run_42_000000ff");
  FakeClock before_epoch(system_clock::time_point{} - seconds{5});
  // A clock five seconds before the epoch gives 0 rather than -5000, since a minus sign would not
  // fit the shape of an id.
  EXPECT_EQ(new_agent_run_id(before_epoch, [] { return 0xdeadbeefu; }), "run_0_deadbeef");
  // The real clock and random source cannot be predicted, so only the form of the id is checked.
  const std::string fresh = new_agent_run_id();
  EXPECT_TRUE(is_valid_agent_run_id(fresh)) << fresh;
}

TEST(RunId, CreatedAtFractionDigits) {
  // 1767225600 seconds is the start of 2026 in UTC. The fraction has no digits, or three, six or
  // nine, whichever is the shortest group that loses nothing: 123400 microseconds is .1234 s,
  // which three digits cannot hold, so it becomes .123400. The last offset, 37 hours, carries into
  // the next day at 13:04:05.
  const auto base = system_clock::time_point{seconds{1767225600}};
  struct Case {
    system_clock::duration offset;
    const char* text;
  } cases[] = {
      {seconds{0}, "2026-01-01T00:00:00+00:00"},
      {milliseconds{123}, "2026-01-01T00:00:00.123+00:00"},
      {microseconds{123400}, "2026-01-01T00:00:00.123400+00:00"},
      {nanoseconds{5}, "2026-01-01T00:00:00.000000005+00:00"},
      {hours{37} + minutes{4} + seconds{5}, "2026-01-02T13:04:05+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_created_at(base + c.offset), c.text);
  // Times before the epoch are formatted as real dates here, unlike in the id, where they are held
  // at 0.
  EXPECT_EQ(format_created_at(system_clock::time_point{} - seconds{1}), "1969-12-31T23:59:59+00:00");
}

TEST_F(RunStore, GoldenRecordRoundTripsByteForByte) {
  auto run = read_run_record(kGolden);
  ASSERT_TRUE(run.ok()) << run.error();
  ASSERT_TRUE(save_agent_run(data(), *run).ok());
  const std::string id = "run_1767225600123_0000abcd";
  // Equal bytes demand more than equal values: key order, number form and left-out keys must all
  // survive the read and the save.
  EXPECT_EQ(file(id), kGolden);
  struct stat st {};
  ASSERT_EQ(::stat((data() / "agent_runs" / (id + ".json")).c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. Record and folder are open to their owner
  // only, as records hold prompts, replies and tool output.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((data() / "agent_runs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto loaded = load_agent_run(data(), id);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(*loaded, *run);
  EXPECT_TRUE(run->created_at.ends_with("+00:00"));
  EXPECT_EQ(write_run_record(*loaded), kGolden);
}

TEST_F(RunStore, MalformedIdsTouchNoFile) {
  // A neighbouring record with a well-formed name, which must still be there after all the refused
  // calls.
  put("run_x", "{}");
  // These fail in different ways: no run_ prefix, the bare word without its underscore, a dot,
  // path separators after a good prefix, a capital R, and nothing at all.
  for (const char* id : {"../x", "run", "run_a.b", "run_/../../etc", "Run_1", ""}) {
    auto loaded = load_agent_run(data(), id);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), "Invalid Agent run id") << id;
    auto updated = update_agent_run_delivery(data(), id, false, 1, true);
    ASSERT_FALSE(updated.ok());
    EXPECT_EQ(updated.error(), "Invalid Agent run id") << id;
    // The delete gives this test no result to compare, so the untouched neighbour at the end is
    // its evidence.
    delete_agent_run(data(), id);
  }
  EXPECT_EQ(file("run_x"), "{}");
}

// A record that cannot be written is answered, so that no caller names it.
TEST_F(RunStore, AFailedSaveIsAnsweredAndLeavesNoRecord) {
  auto run = read_run_record(kGolden);
  ASSERT_TRUE(run.ok()) << run.error();
  std::filesystem::create_directories(data());
  // A plain file under the folder's name makes creating the folder fail even for root, whom
  // permission bits would not stop.
  std::ofstream(data() / "agent_runs") << "a file where the folder goes";
  auto saved = save_agent_run(data(), *run);
  ASSERT_FALSE(saved.ok());
  EXPECT_TRUE(saved.error().starts_with("Failed to create agent_runs dir: ")) << saved.error();
  run->run_id = "../x";
  // The obstacle is cleared first, so the second failure can come only from the bad id. The id is
  // repeated in the message just as it was given.
  std::filesystem::remove(data() / "agent_runs");
  saved = save_agent_run(data(), *run);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "Failed to serialize run ../x: Invalid Agent run id");
}

TEST_F(RunStore, LoadErrors) {
  // Neither the folder nor the record exists yet; both cases reach the caller as the system's
  // error 2.
  auto missing = load_agent_run(data(), "run_1_00000000");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "无法读取 Agent 链路记录: No such file or directory (os error 2)");
  // The text is 14 characters long and column 14 is its closing brace: a missing key is noticed
  // only when the object ends, and the first one in declared order is named.
  put("run_2_00000000", R"({"run_id":"x"})");
  auto bad = load_agent_run(data(), "run_2_00000000");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Agent 链路记录格式错误: missing field `created_at` at line 1 column 14");
}

TEST_F(RunStore, DeliveryUpdateKeepsOneOutcomeLast) {
  auto run = read_run_record(kGolden);
  ASSERT_TRUE(run.ok());
  // An event of another name, which the updates must leave in place. Only an earlier
  // reply_bundle_delivery_outcome is replaced.
  run->runtime_events.push_back({"final_delivery", 1, std::nullopt, std::nullopt});
  ASSERT_TRUE(save_agent_run(data(), *run).ok());
  const std::string id = run->run_id;
  ASSERT_TRUE(update_agent_run_delivery(data(), id, true, 2, false).ok());
  // The second update drops the outcome of the first and appends its own: attachment_count ends as
  // 3, with no trace of the 2. The expected tail also shows that codex_events, written after the
  // events, is kept.
  ASSERT_TRUE(update_agent_run_delivery(data(), id, false, 3, true).ok());
  const std::string text = file(id);
  EXPECT_TRUE(text.ends_with(
      R"("runtime_events":[{"event":"iteration_start","iteration":1},{"event":"final_delivery","iteration":1},)"
      R"({"event":"reply_bundle_delivery_outcome","metadata":{"attachment_count":3,"status":"paste_triggered","text_ready":true}}],)"
      R"("codex_events":[{"method":"initialize","direction":"client_request","params":{"a":1}}]})"))
      << text;
  EXPECT_FALSE(fs::exists(data() / "agent_runs" / (id + ".json.delivery.tmp")));

  auto missing = update_agent_run_delivery(data(), "run_9_00000000", false, 0, true);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Failed to read Agent run: No such file or directory (os error 2)");
  // An empty array is valid JSON and is taken as a record given by position, so the complaint is
  // about its length, 0 of 12, and not its type. The prefix differs from the one load_agent_run
  // uses.
  put("run_8_00000000", "[]");
  auto bad = update_agent_run_delivery(data(), "run_8_00000000", false, 0, true);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(),
            "Failed to parse Agent run: invalid length 0, expected struct AgentRunDetail with 12 elements at line 1 "
            "column 2");
}

// Takes the place of the rename step in update_agent_run_delivery. The check inside is an EXPECT
// because gtest's ASSERT macros return without a value, which a function returning int cannot do.
int failing_rename(const char* from, const char* to) {
  // The temporary is in place under its fixed name when the rename comes.
  EXPECT_TRUE(std::string_view(from).ends_with("run_1767225600123_0000abcd.json.delivery.tmp")) << from;
  (void)to;
  // The caller builds its message from errno, so it must be set before returning -1. EXDEV is 18
  // on Linux, the number expected in the error text.
  errno = EXDEV;
  return -1;
}

TEST_F(RunStore, FailedRenameLeavesTheOldRecordAndNoTemporary) {
  auto run = read_run_record(kGolden);
  ASSERT_TRUE(run.ok());
  ASSERT_TRUE(save_agent_run(data(), *run).ok());
  auto updated = update_agent_run_delivery(data(), run->run_id, false, 1, true, &failing_rename);
  ASSERT_FALSE(updated.ok());
  EXPECT_EQ(updated.error(), "Failed to finalize Agent run update: Invalid cross-device link (os error 18)");
  EXPECT_EQ(file(run->run_id), kGolden);
  // Counting the entries catches a leftover under any name: one entry means the old record and
  // nothing else.
  EXPECT_EQ(std::distance(fs::directory_iterator(data() / "agent_runs"), fs::directory_iterator{}), 1);
}

TEST_F(RunStore, DeleteAndClear) {
  clear_agent_runs(data());  // nothing there: nothing happens
  delete_agent_run(data(), "run_1_00000000");
  // Two records, so that the removal of one can be seen to spare the other.
  put("run_1_00000000", "{}");
  put("run_2_00000000", "{}");
  delete_agent_run(data(), "run_1_00000000");
  EXPECT_EQ(file("run_1_00000000"), "<missing>");
  EXPECT_EQ(file("run_2_00000000"), "{}");
  clear_agent_runs(data());
  // Clearing takes the agent_runs folder itself, not just its contents, but stops short of the
  // data folder above it.
  EXPECT_FALSE(fs::exists(data() / "agent_runs"));
  EXPECT_TRUE(fs::exists(data()));
}

// Another holder of the data folder's write lock (an open file description
// of its own, which excludes this process's as another process's would).
struct HeldFolder {
  // -1 means the lock is not held; tests assert on this before they rely on the folder being busy.
  int fd = -1;
  explicit HeldFolder(const fs::path& data) {
    fs::create_directories(data);
    fd = ::open((data / ".write.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Zeroed on purpose: a start and length of 0 cover the whole file, and locks tied to an open
    // file description require l_pid to be 0.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &fl) != 0) fd = -1;
  }
  // Closing the descriptor releases the lock. Setting fd back to -1 makes a second call harmless,
  // so a test may let go early and the destructor still runs.
  void let_go() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~HeldFolder() { let_go(); }
};

// While another program holds the folder, a record is saved at once, kept
// beside its place; it reads as the record, its delivery update goes into
// it, and once the folder is free it is put in place as it last stood, the
// kept file gone. A removal takes the kept record too.
TEST_F(RunStore, ARecordSavedWhileTheFolderIsHeldIsKeptAndPutInPlaceOnceItIsFree) {
  auto run = read_run_record(kGolden);
  ASSERT_TRUE(run.ok());
  const std::string id = run->run_id;
  const fs::path kept = data() / "agent_runs" / (id + ".kept.json");
  HeldFolder held(data());
  ASSERT_GE(held.fd, 0);
  // The save and the update together must take less than one full wait for the folder, which shows
  // that neither sat out the lock.
  const auto start = steady_clock::now();
  ASSERT_TRUE(save_agent_run(data(), *run).ok());
  ASSERT_TRUE(update_agent_run_delivery(data(), id, false, 1, true).ok());
  EXPECT_LT(steady_clock::now() - start, data_folder_wait()) << "the save waited for the folder";
  EXPECT_EQ(file(id), "<missing>");
  auto kept_text = read_file(kept);
  ASSERT_TRUE(kept_text.ok()) << kept_text.error();
  EXPECT_NE(kept_text->find(R"({"event":"reply_bundle_delivery_outcome","metadata":{"attachment_count":1,)"),
            std::string::npos)
      << *kept_text;
  auto loaded = load_agent_run(data(), id);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(write_run_record(*loaded), *kept_text);
  // Placing does not get round the holder: it fails, and data_folder_busy tells this failure apart
  // from others by its text.
  auto placed = place_kept_agent_runs(data());
  ASSERT_FALSE(placed.ok());
  EXPECT_TRUE(data_folder_busy(placed.error())) << placed.error();

  held.let_go();
  ASSERT_TRUE(place_kept_agent_runs(data()).ok());
  EXPECT_EQ(file(id), *kept_text);
  EXPECT_FALSE(fs::exists(kept));

  // Kept again, then removed: neither file stays, and nothing is put back.
  HeldFolder again(data());
  ASSERT_GE(again.fd, 0);
  // The update starts from the record in place but writes its result to a new kept file, so for
  // now the two differ.
  ASSERT_TRUE(update_agent_run_delivery(data(), id, true, 2, false).ok());
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_EQ(file(id), *kept_text) << "the record in place changed while the folder was held";
  delete_agent_run(data(), id);
  again.let_go();
  // If the kept file had outlived the removal, this call would bring the record back.
  ASSERT_TRUE(place_kept_agent_runs(data()).ok());
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_EQ(file(id), "<missing>");
}

// The thread of a run puts in place what an earlier run kept, and what this
// one keeps, as soon as the folder is free.
TEST_F(RunStore, TheKeptRecordsReachTheirPlacesOnceTheFolderFrees) {
  auto run = read_run_record(kGolden);
  ASSERT_TRUE(run.ok());
  auto later = *run;
  later.run_id = "run_1767225600999_0000abcd";
  HeldFolder held(data());
  ASSERT_GE(held.fd, 0);
  // One record is kept before the placing thread starts and one after, so both an old leftover and
  // a new arrival are covered.
  ASSERT_TRUE(save_agent_run(data(), *run).ok());
  auto placing = start_placing_kept_agent_runs(data());
  ASSERT_TRUE(save_agent_run(data(), later).ok());
  // Two retry intervals give the thread time to try while the lock is still held; the record must
  // not appear in that time.
  std::this_thread::sleep_for(kKeptRunRetry * 2);
  EXPECT_EQ(file(run->run_id), "<missing>");
  held.let_go();
  // Placement happens on another thread, so the test polls: at most 600 rounds of 50 ms, about 30
  // seconds, and it stops as soon as both records are there.
  for (int i = 0; i < 600 && (file(run->run_id) == "<missing>" || file(later.run_id) == "<missing>"); ++i)
    std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(file(run->run_id), kGolden);
  EXPECT_NE(file(later.run_id), "<missing>");
  placing.reset();
  for (const auto& e : fs::directory_iterator(data() / "agent_runs"))
    EXPECT_FALSE(e.path().string().ends_with(".kept.json")) << e.path();
}

TEST(RunRecordIterations, CountsAssistantMessages) {
  // Three of the seven messages have the role assistant. The last has no role at all and must be
  // passed over without an error.
  std::vector<nlohmann::json> conversation = {{{"role", "system"}}, {{"role", "user"}},      {{"role", "assistant"}},
                                              {{"role", "tool"}},   {{"role", "assistant"}}, {{"role", "assistant"}},
                                              {{"content", "x"}}};
  EXPECT_EQ(count_assistant_messages(conversation), 3u);
}

}  // namespace
}  // namespace dovize::agent
