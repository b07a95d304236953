// Takes kept beside their recordings until the history takes them: the
// folding of a start (idempotent, a damaged file set aside with its WAV),
// the session's writer while another holder has the data folder, every road
// of the history finding a take where it is kept, removals that wait for the
// folder, and a start during a hold.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <tuple>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/atomic_file.hpp"
#include "history/commands.hpp"
#include "history/kept_takes.hpp"
#include "history/reconcile.hpp"
#include "history/store.hpp"
#include "history/writers.hpp"
#include "support/temp_dir.hpp"

namespace dovize::history {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TranscriptionRecord take(std::string id, std::string status, std::string text) {
  TranscriptionRecord r;
  r.id = std::move(id);
  r.text = std::move(text);
  r.timestamp = 1767000000;
  r.audio_file = "recordings/1767000000_" + r.id + ".wav";
  r.record_type = "voice_input";
  r.status = std::move(status);
  if (r.status == "processing") r.error_message = std::string(kRecognitionInterrupted);
  return r;
}

std::string one_record_text(const TranscriptionRecord& r) {
  TranscriptionStore one;
  one.records.push_back(r);
  return store_file_text(one);
}

// Another holder of the data folder's write lock while it lives: an open
// file description of its own, which excludes this process's as another
// process's would.
class FolderHolder {
 public:
  explicit FolderHolder(const fs::path& data_dir) {
    fs::create_directories(data_dir);
    fd_ = ::open((data_dir / ".write.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd_, 0);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    EXPECT_EQ(::fcntl(fd_, F_OFD_SETLK, &fl), 0);
  }
  ~FolderHolder() { let_go(); }
  void let_go() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Polls `done` for up to ten seconds.
template <class Done>
bool eventually(Done done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

const std::vector<std::uint8_t> kWav(44 + 48000 * 2, 0);

Result<TranscriptionRecord> keep_in(KeptTakes& takes, TakeRecordKind kind) {
  return keep_take_record(
      kind, kWav, "local", "sensevoice", std::nullopt,
      [&](const fs::path& data_dir, const TranscriptionRecord& r) { return takes.add(data_dir, r); });
}

// The ids of the history's list, in its order.
std::vector<std::string> listed_ids(const fs::path& data_dir) {
  auto text = history_list_text(data_dir);
  EXPECT_TRUE(text.ok()) << text.error();
  std::vector<std::string> ids;
  if (!text.ok()) return ids;
  const auto listed = nlohmann::json::parse(**text);
  for (const auto& r : listed["records"]) ids.push_back(r["id"]);
  return ids;
}

bool pending_removals_in(const fs::path& data_dir) {
  if (!fs::exists(data_dir / "recordings")) return false;
  for (const auto& e : fs::directory_iterator(data_dir / "recordings"))
    if (e.path().filename().string().ends_with(".pending.json")) return true;
  return false;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A start folds the take files before it settles what is "processing": a
// take the document holds already is replaced by its file, a new one goes
// in front; folding the same file again (a kill between the document's
// write and the file's removal) changes nothing more. A take file that does
// not read is set aside byte for byte, and its WAV stays.
TEST(KeptTakes, AStartFoldsTheTakeFilesOnceAndSetsADamagedOneAside) {
  testing::IsolatedHome home;
  const fs::path data = home.data_dir();
  const fs::path recordings = data / "recordings";
  fs::create_directories(recordings);
  TranscriptionStore store;
  store.records = {take("held", "processing", "Transcribing..."), take("old", "success", "older text")};
  ASSERT_TRUE(write_transcription_store(transcriptions_path(data), store).ok());
  const auto settled = take("held", "success", "the held take's text");
  const auto fresh = take("fresh", "processing", "Transcribing...");
  for (const auto& id : {"held", "old", "fresh", "torn"})
    std::ofstream(recordings / ("1767000000_" + std::string(id) + ".wav")) << "RIFF";
  const std::string torn = "{\"version\": \"1.0\", \"records\": [{\"id\":";
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "the first start" : "the same files again");
    std::ofstream(recordings / "1767000000_held.take.json") << one_record_text(settled);
    std::ofstream(recordings / "1767000000_fresh.take.json") << one_record_text(fresh);
    if (start == 0) std::ofstream(recordings / "1767000000_torn.take.json") << torn;
    // The sweep of recordings looks at WAVs older than a moment only.
    if (start == 0) std::this_thread::sleep_for(2200ms);
    std::vector<std::string> failures;
    run_startup_repairs(RecordsAfterRepairs::keep_for_list,
                        [&](std::size_t step, const std::string& e) { failures.push_back(std::to_string(step) + e); });
    EXPECT_TRUE(failures.empty());
    auto after = read_transcription_store(transcriptions_path(data));
    ASSERT_TRUE(after.ok()) << after.error();
    ASSERT_EQ(after->records.size(), 3u);
    EXPECT_EQ(after->records[0].id, "fresh");
    EXPECT_EQ(after->records[0].status, "error");
    EXPECT_EQ(after->records[0].text, "Transcription failed: The program ended before the recording was transcribed");
    EXPECT_EQ(after->records[1], settled);
    EXPECT_EQ(after->records[2].id, "old");
    const auto names = names_in(recordings);
    ASSERT_EQ(names.size(), 5u) << ::testing::PrintToString(names);
    EXPECT_EQ(names[0], "1767000000_fresh.wav");
    EXPECT_EQ(names[1], "1767000000_held.wav");
    EXPECT_EQ(names[2], "1767000000_old.wav");
    EXPECT_TRUE(names[3].starts_with("1767000000_torn.take.broken-") && names[3].ends_with(".json")) << names[3];
    EXPECT_EQ(names[4], "1767000000_torn.wav");
    EXPECT_EQ(*read_file(recordings / names[3]), torn);
  }
  EXPECT_EQ(take_file_stem("1767000000_torn.take.broken-17.json"), "1767000000_torn");
  EXPECT_EQ(take_file_stem("1767000000_torn.take.json"), "1767000000_torn");
  EXPECT_EQ(take_file_stem(".1767000000_torn.take.json.ab12cd.tmp"), "");
  EXPECT_EQ(take_file_stem("1767000000_torn.wav"), "");
}

// Another holder of the data folder's write lock (an open file description
// of its own, which excludes this process's as another process's would):
// the takes and their changes are written beside their recordings at once,
// the writer says it waits, and once the lock is let go the history holds
// each take as it last stood, the files gone. A take the history never held
// is removed with its WAV.
TEST(KeptTakes, TakesWaitBesideTheirRecordingsWhileTheFolderIsHeld) {
  testing::IsolatedHome home;
  const fs::path data = home.data_dir();
  fs::create_directories(data);
  FolderHolder held(data);

  KeptTakes takes;
  std::atomic<int> told{0}, over{0};
  takes.on_waiting([&] { ++told; });
  takes.on_waiting_over([&] { ++over; });
  const auto started = std::chrono::steady_clock::now();
  auto first = keep_in(takes, TakeRecordKind::voice_input);
  ASSERT_TRUE(first.ok()) << first.error();
  auto second = keep_in(takes, TakeRecordKind::voice_assistant);
  ASSERT_TRUE(second.ok()) << second.error();
  auto dropped = keep_in(takes, TakeRecordKind::voice_input);
  ASSERT_TRUE(dropped.ok()) << dropped.error();
  // Flushed beside, whatever holds the folder; a take not kept here waits
  // for nothing.
  EXPECT_TRUE(takes.wait_on_disk(first->id).ok());
  EXPECT_TRUE(takes.wait_on_disk("no-such-take").ok());
  EXPECT_EQ(first->status, "processing");
  EXPECT_EQ(first->error_message, std::string(kRecognitionInterrupted));
  EXPECT_EQ(second->text, "ZI Vavev is processing...");
  auto settled = takes.change(first->id, [](TranscriptionRecord& r) -> Result<bool> {
    r.status = "success";
    r.text = "hello world";
    r.error_message.reset();
    return true;
  });
  ASSERT_TRUE(settled && settled->ok() && **settled);
  const TranscriptionRecord done = ***settled;
  EXPECT_TRUE(takes.fold_if_free().ok());  // the folder is busy: nothing to tell
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(*read_file(take_file_path(data, done)), one_record_text(done));
  EXPECT_TRUE(takes.remove(data, dropped->id).ok());
  EXPECT_FALSE(fs::exists(take_file_path(data, *dropped)));
  EXPECT_FALSE(fs::exists(data / dropped->audio_file));
  for (int i = 0; i < 1000 && told.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(told.load(), 1);
  EXPECT_EQ(over.load(), 0);
  EXPECT_FALSE(fs::exists(transcriptions_path(data)));

  held.let_go();
  std::optional<TranscriptionStore> store;
  for (int i = 0; i < 1000; ++i) {
    if (auto r = read_transcription_store(transcriptions_path(data)); r.ok() && r->records.size() == 2) {
      store = std::move(*r);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(store);
  for (int i = 0; i < 1000 && (fs::exists(take_file_path(data, done)) || fs::exists(take_file_path(data, *second)));
       ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(store->records[0], *second);
  EXPECT_EQ(store->records[1], done);
  // The wait is told over once the takes are in.
  for (int i = 0; i < 1000 && over.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(over.load(), 1);
  // Settled and in the history: the history's from now on.
  EXPECT_FALSE(takes.change(first->id, [](TranscriptionRecord&) -> Result<bool> { return true; }));
  EXPECT_TRUE(takes.finish(1s));
  EXPECT_FALSE(fs::exists(take_file_path(data, done)));
  EXPECT_FALSE(fs::exists(take_file_path(data, *second)));
  EXPECT_TRUE(fs::exists(data / first->audio_file));
  EXPECT_FALSE(pending_removals_in(data));
  EXPECT_EQ(told.load(), 1);
  EXPECT_EQ(over.load(), 1);
}

// While another program holds the folder, every road of the history finds
// the takes kept beside their recordings as it finds the document's
// records: the session's finalisation and the retry's write change the
// take's file, the list shows them newest first, a delete and a clear take
// their files and WAVs at once and keep the rest of the removal on disk, and
// a removed take is not found again. Once the folder is let go nothing of
// them comes back.
TEST(KeptTakes, EveryRoadOfTheHistoryFindsAKeptTake) {
  testing::IsolatedHome home;
  const fs::path data = home.data_dir();
  FolderHolder held(data);
  std::vector<TranscriptionRecord> takes;
  for (int i = 0; i < 3; ++i) {
    auto kept = keep_take(TakeRecordKind::voice_input, kWav, "local", "sensevoice", std::nullopt);
    ASSERT_TRUE(kept.ok()) << kept.error();
    takes.push_back(*kept);
  }
  const auto& [a, b, c] = std::tie(takes[0], takes[1], takes[2]);
  auto found = kept_takes().find(a.id);
  ASSERT_TRUE(found && found->ok());
  EXPECT_EQ(**found, a);

  RecordOutcome text;
  text.text = "hello world";
  text.status = "success";
  auto finalized = finalize_voice_input_record(a.id, text);
  ASSERT_TRUE(finalized.ok()) << finalized.error();
  ASSERT_TRUE(*finalized);
  EXPECT_EQ(*read_file(take_file_path(data, a)), one_record_text(**finalized));
  RecordOutcome failed;
  failed.text = "Transcription failed: no network";
  failed.status = "error";
  failed.error_message = "no network";
  auto retried = update_transcription_text(b.id, failed);
  ASSERT_TRUE(retried.ok()) << retried.error();
  EXPECT_EQ(retried->text, failed.text);
  EXPECT_EQ(*read_file(take_file_path(data, b)), one_record_text(*retried));
  EXPECT_EQ(listed_ids(data), (std::vector<std::string>{c.id, b.id, a.id}));

  ASSERT_TRUE(delete_transcription_in(data, a.id).ok());
  EXPECT_FALSE(fs::exists(take_file_path(data, a)));
  EXPECT_FALSE(fs::exists(data / a.audio_file));
  EXPECT_TRUE(pending_removals_in(data));
  EXPECT_EQ(listed_ids(data), (std::vector<std::string>{c.id, b.id}));
  auto refinalized = finalize_voice_input_record(a.id, text);
  ASSERT_FALSE(refinalized.ok());
  EXPECT_EQ(refinalized.error(), "Record not found: " + a.id);
  auto reretried = update_transcription_text(a.id, failed);
  ASSERT_FALSE(reretried.ok());
  EXPECT_EQ(reretried.error(), "Record not found: " + a.id);
  auto gone = kept_takes().find(a.id);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->ok());

  ASSERT_TRUE(clear_transcriptions_in(data).ok());
  for (const auto& take : {b, c}) {
    EXPECT_FALSE(fs::exists(take_file_path(data, take)));
    EXPECT_FALSE(fs::exists(data / take.audio_file));
  }
  EXPECT_EQ(listed_ids(data), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(transcriptions_path(data)));

  held.let_go();
  EXPECT_TRUE(eventually([&] { return !pending_removals_in(data); }));
  EXPECT_EQ(listed_ids(data), std::vector<std::string>{});
  run_startup_repairs(RecordsAfterRepairs::keep_for_list, {});
  EXPECT_EQ(listed_ids(data), std::vector<std::string>{});
  if (fs::exists(transcriptions_path(data))) {
    EXPECT_TRUE(read_transcription_store(transcriptions_path(data))->records.empty());
  }
}

// A delete of a record the document holds, met while another program holds
// the folder, is answered once its removal is on disk; the run ends before
// the folder frees, and the next start removes the record and its WAV
// before anything reads the history.
TEST(KeptTakes, ARemovalThatWaitsForTheFolderIsDoneByTheNextStart) {
  testing::IsolatedHome home;
  const fs::path data = home.data_dir();
  fs::create_directories(data / "recordings");
  TranscriptionStore store;
  store.records = {take("gone", "success", "deleted text"), take("stays", "success", "kept text")};
  ASSERT_TRUE(write_transcription_store(transcriptions_path(data), store).ok());
  for (const auto& r : store.records) std::ofstream(data / r.audio_file) << "RIFF";
  {
    FolderHolder held(data);
    KeptTakes takes;
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(takes.remove(data, "gone").ok());
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    EXPECT_TRUE(pending_removals_in(data));
    EXPECT_EQ(takes.listed(data).removed, (std::set<std::string, std::less<>>{"gone"}));
    EXPECT_EQ(read_transcription_store(transcriptions_path(data))->records, store.records);
    takes.finish(0ms);
  }
  EXPECT_TRUE(pending_removals_in(data));
  run_startup_repairs(RecordsAfterRepairs::keep_for_list, {});
  auto after = read_transcription_store(transcriptions_path(data));
  ASSERT_TRUE(after.ok()) << after.error();
  ASSERT_EQ(after->records.size(), 1u);
  EXPECT_EQ(after->records[0].id, "stays");
  EXPECT_FALSE(fs::exists(data / store.records[0].audio_file));
  EXPECT_TRUE(fs::exists(data / store.records[1].audio_file));
  EXPECT_FALSE(pending_removals_in(data));
}

// A start while another program holds the folder does not wait for it: the
// take files it finds are listed at once, settled as a start settles them,
// and the document stays as it is. Once the folder frees, they are folded
// and the records "processing" at the start are settled, but not a take of
// the run begun meanwhile.
TEST(KeptTakes, AStartDuringAHoldListsTheLeftTakesAndRepairsOnceTheFolderFrees) {
  testing::IsolatedHome home;
  const fs::path data = home.data_dir();
  const fs::path recordings = data / "recordings";
  fs::create_directories(recordings);
  TranscriptionStore store;
  store.records = {take("stale", "processing", "Transcribing..."), take("old", "success", "older text")};
  ASSERT_TRUE(write_transcription_store(transcriptions_path(data), store).ok());
  const auto left = take("left", "processing", "Transcribing...");
  std::ofstream(recordings / "1767000000_left.take.json") << one_record_text(left);
  for (const auto& id : {"stale", "old", "left"})
    std::ofstream(recordings / ("1767000000_" + std::string(id) + ".wav")) << "RIFF";

  FolderHolder held(data);
  std::vector<std::string> failures;
  run_startup_repairs(RecordsAfterRepairs::keep_for_list,
                      [&](std::size_t step, const std::string& e) { failures.push_back(std::to_string(step) + e); });
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(listed_ids(data), (std::vector<std::string>{"left", "stale", "old"}));
  auto shown = kept_takes().find("left");
  ASSERT_TRUE(shown && shown->ok());
  EXPECT_EQ((*shown)->status, "error");
  EXPECT_EQ((*shown)->text, "Transcription failed: The program ended before the recording was transcribed");
  EXPECT_EQ(read_transcription_store(transcriptions_path(data))->records, store.records);
  auto fresh = keep_take(TakeRecordKind::voice_input, kWav, "local", "sensevoice", std::nullopt);
  ASSERT_TRUE(fresh.ok()) << fresh.error();

  held.let_go();
  std::optional<TranscriptionStore> folded;
  ASSERT_TRUE(eventually([&] {
    auto now = read_transcription_store(transcriptions_path(data));
    if (!now.ok() || now->records.size() != 4 || find_record(*now, "stale")->status == "processing") return false;
    folded = std::move(*now);
    return true;
  }));
  EXPECT_EQ(find_record(*folded, "left")->status, "error");
  EXPECT_EQ(find_record(*folded, "stale")->status, "error");
  EXPECT_EQ(find_record(*folded, "old")->text, "older text");
  ASSERT_TRUE(find_record(*folded, fresh->id));
  EXPECT_EQ(find_record(*folded, fresh->id)->status, "processing");
  EXPECT_FALSE(fs::exists(recordings / "1767000000_left.take.json"));
  EXPECT_TRUE(fs::exists(recordings / "1767000000_left.wav"));
  EXPECT_TRUE(delete_transcription_in(data, fresh->id).ok());
}

}  // namespace
}  // namespace dovize::history
