// Launches on a file system that keeps file times in whole seconds (ext4
// with 128-byte inodes, loop-mounted; skipped with its reason where the test
// may not mount): there a change in the second of another keeps the file's
// stamp, so no file kept to answer faster may stand for what it was built
// from. Every launch answers as a launch without those files: a fresh home
// lists its built-in notes from its first launch on, and a note and a
// history text edited in the second of the launch that read or wrote them
// are answered as they now stand.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "memory/headless_support.hpp"
#include "support/whole_second_fs.hpp"

namespace dovize::testing {
namespace {

using memory::testing::answer_to;
using memory::testing::answered;
using memory::testing::Headless;
using memory::testing::json;
using memory::testing::ordered_json;
using memory::testing::read_file_text;
using memory::testing::request;
using memory::testing::wav_bytes;
namespace fs = std::filesystem;

// The files kept only to answer faster: each ends in the line that names it
// so.
std::vector<fs::path> derived_files(const fs::path& data) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(data)) {
    if (!e.is_regular_file()) continue;
    const std::string text = read_file_text(e.path());
    const std::size_t line = text.size() < 2 ? std::string::npos : text.rfind('\n', text.size() - 2);
    if (line != std::string::npos && text.compare(line + 1, 15, "dovize-derived ") == 0) out.push_back(e.path());
  }
  return out;
}

// Replaces `from` by `to` (of the same length) in the file, in place: the
// same file, the same size.
void edit_in_place(const fs::path& path, const std::string& from, const std::string& to) {
  ASSERT_EQ(from.size(), to.size());
  std::string text = read_file_text(path);
  const std::size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from << " not in " << path;
  text.replace(at, from.size(), to);
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::set<std::string> note_files(const fs::path& knowledge) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(knowledge))
    if (e.path().extension() == ".md") names.insert(e.path().stem().string());
  return names;
}

// The knowledge notes a list answer shows (the core memory beside them
// aside).
std::set<std::string> listed_notes(const ordered_json& answer) {
  std::set<std::string> titles;
  for (const auto& n : answer["ok"])
    if (n.value("type", "") != "style" && n.value("type", "") != "dictionary") titles.insert(n.value("title", ""));
  return titles;
}

std::int64_t whole_second_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_mtim.tv_sec;
}

// Waits for the start of a wall-clock second.
void wait_for_second_start() {
  using namespace std::chrono;
  const auto now = system_clock::now().time_since_epoch();
  std::this_thread::sleep_for(duration_cast<nanoseconds>(seconds(1) - (now % seconds(1))));
}

const std::vector<std::pair<std::string, json>> kList = {{"list_notes", json::object()},
                                                         {"get_transcriptions", json::object()}};

TEST(WholeSeconds, EveryLaunchAnswersAsOneWithoutTheFilesKeptToAnswerFaster) {
  WholeSecondFs disk;
  if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
  // How many edits came within the second of the write they follow.
  int note_same = 0, doc_same = 0;
  for (int trial = 0; trial < 6 && (note_same == 0 || doc_same == 0); ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    Headless h(disk.path());
    // Three launches of a fresh home: the built-in notes the first writes
    // are listed by the next ones (the first answers while it writes them).
    for (int launch = 0; launch < 3; ++launch) {
      auto r = h.run(kList, "info");
      ASSERT_EQ(r.child.exit_code, 0) << r.child.err.substr(0, 4000);
      ASSERT_TRUE(r.answer(1).contains("ok")) << r.answer(1).dump();
      const auto on_disk = note_files(h.knowledge());
      ASSERT_FALSE(on_disk.empty());
      if (launch > 0) {
        EXPECT_EQ(listed_notes(r.answer(1)), on_disk) << "launch " << launch;
      }
    }
    // A note written and a record saved, read and listed by a launch, then
    // both edited in place within the same second, before that launch ends.
    const fs::path note = h.knowledge() / "Plan.md";
    const fs::path doc = h.data() / "transcriptions.json";
    {
      BackgroundChild app(DOVIZE_HEADLESS_PATH, {"--ipc-stdio"}, h.env("info"));
      ASSERT_TRUE(app.started());
      app.write_input(request(1, "get_user_id", json::object()));
      ASSERT_TRUE(answered(app, 1));
      wait_for_second_start();
      app.write_input(request(2, "save_transcription", {{"text", "first take"}, {"audioData", wav_bytes(2000)}}));
      ASSERT_TRUE(answered(app, 2));
      memory::testing::write_file_text(note, "first plan\n");
      // Read a tenth of a second and more after it was written.
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      app.write_input(request(3, "list_notes", json::object()) + request(4, "get_transcriptions", json::object()));
      ASSERT_TRUE(answered(app, 3) && answered(app, 4));
      const std::int64_t note_second = whole_second_of(note), doc_second = whole_second_of(doc);
      edit_in_place(note, "first plan", "final plan");
      edit_in_place(doc, "first take", "final take");
      note_same += whole_second_of(note) == note_second;
      doc_same += whole_second_of(doc) == doc_second;
      const std::string out = app.out();
      EXPECT_TRUE(answer_to(out, 2).contains("ok")) << out.substr(0, 2000);
      EXPECT_NE(answer_to(out, 3).dump().find("first plan"), std::string::npos);
      app.close_input();
      ASSERT_EQ(app.wait_exit(std::chrono::seconds(60)), std::optional<int>(0)) << app.err().substr(0, 4000);
    }

    auto after = h.run(kList, "info");
    ASSERT_EQ(after.child.exit_code, 0) << after.child.err.substr(0, 4000);
    const std::string notes = after.answer(1).dump(), history = after.answer(2).dump();
    EXPECT_NE(notes.find("final plan"), std::string::npos) << notes.substr(0, 2000);
    EXPECT_NE(history.find("final take"), std::string::npos) << history.substr(0, 2000);
    // The same answers, byte for byte, as a launch without the kept files.
    for (const auto& kept : derived_files(h.data())) fs::remove(kept);
    auto plain = h.run(kList, "info");
    ASSERT_EQ(plain.child.exit_code, 0) << plain.child.err.substr(0, 4000);
    EXPECT_EQ(after.answer(1).dump(), plain.answer(1).dump());
    EXPECT_EQ(after.answer(2).dump(), plain.answer(2).dump());
  }
  if (note_same == 0 && doc_same == 0) GTEST_SKIP() << "no edit came within the second of the write it follows";
}

}  // namespace
}  // namespace dovize::testing
