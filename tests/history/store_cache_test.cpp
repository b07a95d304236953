// The history kept in memory: a change made on disk behind the process is
// seen whatever form it takes, an edit that is not written leaves the file's
// records, a delete of an unknown id writes nothing, and the kept answer
// follows the document and the agent runs it names, and is never written over
// while a reply holds it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "core/atomic_file.hpp"
#include "history/commands.hpp"
#include "history/store.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

namespace dovize::history {
namespace {

namespace fs = std::filesystem;
using testing::write_file_text;

std::string doc(const std::string& text) {
  return R"({"version":"1.0","records":[{"id":"a","text":")" + text +
         R"(","timestamp":1,"audio_file":"recordings/a.wav","duration_ms":1}]})";
}

// Sets the file's modification time far back, as a file written long ago.
void age(const fs::path& p) {
  const struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

std::string first_text(const fs::path& path) {
  auto store = read_transcription_store(path);
  EXPECT_TRUE(store.ok()) << store.error();
  return store.ok() && !store->records.empty() ? store->records[0].text : "(none)";
}

TEST(KeptHistory, EveryChangeOnDiskIsSeen) {
  testing::TempDir dir;
  const fs::path path = dir / "transcriptions.json";
  write_file_text(path, doc("one"));
  age(path);
  EXPECT_EQ(first_text(path), "one");
  EXPECT_EQ(first_text(path), "one");

  // Rewritten in place, same size, the old modification time put back: the
  // change time still tells.
  write_file_text(path, doc("two"));
  age(path);
  EXPECT_EQ(first_text(path), "two");

  // Replaced by another file through a rename.
  write_file_text(dir / "other.json", doc("three"));
  age(dir / "other.json");
  fs::rename(dir / "other.json", path);
  EXPECT_EQ(first_text(path), "three");

  // Written just now, within a tick of the file times, twice in a row.
  write_file_text(path, doc("four"));
  EXPECT_EQ(first_text(path), "four");
  write_file_text(path, doc("five"));
  EXPECT_EQ(first_text(path), "five");

  // Gone, then damaged.
  fs::remove(path);
  auto missing = read_transcription_store(path);
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->records.empty());
  EXPECT_EQ(read_existing_transcription_store(path).error(), "Transcriptions file not found");
  write_file_text(path, "{");
  EXPECT_TRUE(read_transcription_store(path).error().starts_with("Failed to parse transcriptions: "));
}

TEST(KeptHistory, AnEditNotWrittenLeavesTheFileRecords) {
  testing::TempDir dir;
  const fs::path path = dir / "transcriptions.json";
  write_file_text(path, doc("kept"));
  age(path);
  {
    auto edit = edit_existing_transcription_store(path);
    ASSERT_TRUE(edit.ok()) << edit.error();
    edit->store().records[0].text = "changed, never written";
  }
  EXPECT_EQ(first_text(path), "kept");
  {
    auto edit = edit_transcription_store(path);
    ASSERT_TRUE(edit.ok());
    edit->store().records[0].text = "written";
    ASSERT_TRUE(write_transcription_store(path, edit->store()).ok());
  }
  EXPECT_EQ(first_text(path), "written");
  EXPECT_EQ(parse_transcription_store(*read_file(path))->records[0].text, "written");

  // A write that fails (no folder to write in) drops the changed records.
  const fs::path nowhere = dir / "gone" / "transcriptions.json";
  fs::create_directories(nowhere.parent_path());
  write_file_text(nowhere, doc("on disk"));
  age(nowhere);
  {
    auto edit = edit_transcription_store(nowhere);
    ASSERT_TRUE(edit.ok());
    edit->store().records[0].text = "lost";
    fs::permissions(nowhere.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    const bool failed = !write_transcription_store(nowhere, edit->store()).ok();
    fs::permissions(nowhere.parent_path(), fs::perms::owner_all);
    if (!failed) GTEST_SKIP() << "the folder stays writable for this user";
  }
  EXPECT_EQ(first_text(nowhere), "on disk");
}

TEST(KeptHistory, DeletingAnUnknownIdWritesNothing) {
  testing::TempDir dir;
  const fs::path path = dir / "transcriptions.json";
  write_file_text(path, doc("stays"));
  age(path);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_TRUE(delete_transcription_in(dir.path(), "not-there").ok());
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  ASSERT_TRUE(delete_transcription_in(dir.path(), "a").ok());
  EXPECT_TRUE(read_transcription_store(path)->records.empty());
  EXPECT_TRUE(parse_transcription_store(*read_file(path))->records.empty());
}

void write_run(const fs::path& data, const std::string& images) {
  fs::create_directories(data / "agent_runs");
  write_file_text(data / "agent_runs/run_1_ab.json",
                  R"({"run_id":"run_1_ab","created_at":"2026-01-01T00:00:00+00:00","model":"m","provider":"p",)"
                  R"("iterations":0,"usage":{"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,)"
                  R"("tool_calls":0,"tool_duration_ms":0,"llm_calls":0,"retries":0},)"
                  R"("messages":[{"role":"user","images":[)" +
                      images + "]}]}");
}

TEST(KeptHistory, TheAnswerFollowsTheDocumentAndItsRuns) {
  testing::TempDir dir;
  const fs::path data = dir.path();
  const fs::path path = transcriptions_path(data);
  write_file_text(path, R"({"version":"1.0","records":[{"id":"a","text":"t","timestamp":1,)"
                        R"("audio_file":"","duration_ms":1,"screenshot_path":"screenshots/own.jpg",)"
                        R"("agent_run_id":"run_1_ab"},{"id":"b","text":"u","timestamp":0,"audio_file":"",)"
                        R"("duration_ms":1,"agent_run_id":"run_1_ab","screenshot_paths":["screenshots/kept.jpg"]}]})");
  age(path);
  write_run(data, R"("screenshots/a.jpg")");
  age(data / "agent_runs/run_1_ab.json");

  auto expected = [&] { return store_compact_text(*load_transcriptions_in(data)); };
  auto answer = [&] {
    auto text = transcriptions_answer_text(data);
    EXPECT_TRUE(text.ok()) << text.error();
    return text.ok() ? **text : std::string();
  };
  const std::string first = answer();
  EXPECT_NE(first.find(R"("screenshot_paths":["screenshots/own.jpg","screenshots/a.jpg"])"), std::string::npos)
      << first;
  EXPECT_EQ(first, expected());
  EXPECT_EQ(answer(), first);
  // The kept records themselves never take the gathered list.
  EXPECT_TRUE(read_transcription_store(path)->records[0].screenshot_paths.empty());

  write_run(data, R"("screenshots/b.jpg")");
  const std::string second = answer();
  EXPECT_NE(second.find(R"("screenshot_paths":["screenshots/own.jpg","screenshots/b.jpg"])"), std::string::npos)
      << second;
  EXPECT_EQ(second, expected());

  fs::remove(data / "agent_runs/run_1_ab.json");
  const std::string third = answer();
  EXPECT_NE(third.find(R"("screenshot_paths":["screenshots/own.jpg"])"), std::string::npos) << third;

  write_file_text(path, R"({"version":"1.0","records":[]})");
  EXPECT_EQ(answer(), R"({"version":"1.0","records":[]})");
  fs::remove(path);
  EXPECT_EQ(answer(), R"({"version":"1.0","records":[]})");
}

// A new answer after a change takes the storage of the last one only when
// no reply holds it any more, and lets go of what a much longer one needed.
TEST(KeptHistory, AnAnswerStillHeldIsNeverWrittenOver) {
  testing::TempDir dir;
  const fs::path data = dir.path();
  const fs::path path = transcriptions_path(data);
  auto store_of = [](int records, const std::string& text) {
    TranscriptionStore store;
    for (int i = 0; i < records; ++i) {
      TranscriptionRecord r;
      r.id = "r" + std::to_string(i);
      r.text = text;
      store.records.push_back(r);
    }
    return store;
  };
  auto answer = [&] {
    auto text = transcriptions_answer_text(data);
    EXPECT_TRUE(text.ok()) << text.error();
    return text.ok() ? *text : std::make_shared<const std::string>();
  };
  auto expected = [&] { return store_compact_text(*load_transcriptions_in(data)); };

  const std::string long_text(400, 'x');
  ASSERT_TRUE(write_transcription_store(path, store_of(8000, long_text)).ok());
  auto held = answer();
  const std::string first = *held;
  EXPECT_EQ(first, expected());

  // A reply still sends the first answer while the history changes.
  ASSERT_TRUE(write_transcription_store(path, store_of(8000, std::string(400, 'y'))).ok());
  auto second = answer();
  EXPECT_EQ(*held, first);
  EXPECT_EQ(*second, expected());
  held.reset();
  const std::string second_text = *second;
  second.reset();

  // Nothing holds the last answer: the next one, built where it lay, is
  // whole and right.
  ASSERT_TRUE(write_transcription_store(path, store_of(7999, long_text)).ok());
  auto third = answer();
  EXPECT_EQ(*third, expected());
  EXPECT_NE(*third, second_text);
  third.reset();

  // A history cleared does not keep the storage of the long answer.
  ASSERT_TRUE(write_transcription_store(path, TranscriptionStore{}).ok());
  auto empty = answer();
  EXPECT_EQ(*empty, R"({"version":"1.0","records":[]})");
  EXPECT_LT(empty->capacity(), std::size_t{1} << 21);
}

// The answer is the text the value tree of the document's compact text
// writes, number forms included (the tree writes some magnitudes its own way).
TEST(KeptHistory, TheAnswerIsTheTreeForm) {
  testing::TempDir dir;
  const fs::path data = dir.path();
  TranscriptionStore store;
  const double credits[] = {0.00005, 1e21, 123456789012345678.0, 0.1, 3.0, 1e-300, 2.5e-7, 1234567.125};
  int n = 0;
  for (double c : credits) {
    TranscriptionRecord r;
    r.id = "r" + std::to_string(n++);
    r.text = "credits,\"credits\":1 \u0001\u007f";
    r.audio_file = "";
    r.ai_token_usage = TokenUsage{1, 2, 3, c};
    store.records.push_back(r);
  }
  ASSERT_TRUE(write_transcription_store(transcriptions_path(data), store).ok());
  auto text = transcriptions_answer_text(data);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(**text, nlohmann::ordered_json::parse(store_compact_text(*load_transcriptions_in(data))).dump());
  EXPECT_NE((*text)->find("\"credits\":5e-05}"), std::string::npos) << **text;
}

}  // namespace
}  // namespace dovize::history
