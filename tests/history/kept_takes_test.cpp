// Takes kept beside their recordings until the history takes them: the
// folding of a start (idempotent, a damaged file set aside with its WAV),
// and the session's writer while another holder has the data folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/atomic_file.hpp"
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
  const int held = ::open((data / ".write.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &fl), 0);

  KeptTakes takes;
  std::atomic<int> told{0}, over{0};
  takes.on_waiting([&] { ++told; });
  takes.on_waiting_over([&] { ++over; });
  const std::vector<std::uint8_t> wav(44 + 48000 * 2, 0);
  const auto started = std::chrono::steady_clock::now();
  auto first = takes.keep(TakeRecordKind::voice_input, wav, "local", "sensevoice", std::nullopt);
  ASSERT_TRUE(first.ok()) << first.error();
  auto second = takes.keep(TakeRecordKind::voice_assistant, wav, "local", "sensevoice", std::nullopt);
  ASSERT_TRUE(second.ok()) << second.error();
  auto dropped = takes.keep(TakeRecordKind::voice_input, wav, "local", "sensevoice", std::nullopt);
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
  EXPECT_TRUE(takes.drop_unfolded(dropped->id));
  EXPECT_FALSE(fs::exists(take_file_path(data, *dropped)));
  EXPECT_FALSE(fs::exists(data / dropped->audio_file));
  for (int i = 0; i < 1000 && told.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(told.load(), 1);
  EXPECT_EQ(over.load(), 0);
  EXPECT_FALSE(fs::exists(transcriptions_path(data)));

  ::close(held);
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
  EXPECT_EQ(told.load(), 1);
  EXPECT_EQ(over.load(), 1);
}

}  // namespace
}  // namespace dovize::history
