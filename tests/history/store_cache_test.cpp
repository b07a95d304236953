// The history kept in memory: a change made on disk behind the process is
// seen whatever form it takes, an edit that is not written leaves the file's
// records, a delete of an unknown id writes nothing, and the kept answer
// follows the document and the agent runs it names, is never written over
// while a reply holds it, and the copy of it kept on disk stands only for
// what it was built from.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <thread>

#include "core/atomic_file.hpp"
#include "core/file_stamp.hpp"
#include "history/commands.hpp"
#include "history/list_snapshot.hpp"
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

// Waits until the file's last change (its change time too, which no one can
// set back) lies far enough behind for its stamp to stand for its content.
void settle(const fs::path& p) {
  while (!file_stamp_settled(*file_stamp(p))) std::this_thread::sleep_for(std::chrono::milliseconds(10));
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
  auto damaged = read_transcription_store(path);
  ASSERT_TRUE(damaged.ok()) << damaged.error();
  EXPECT_TRUE(damaged->records.empty());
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

// The answer kept on disk stands for the document and the run records it
// was built from, as they were, and for nothing else.
TEST(KeptHistory, TheAnswerKeptOnDiskStandsOnlyForWhatItWasBuiltFrom) {
  using Edit = std::function<std::string(const std::string& kept)>;
  using Change = std::function<void(const fs::path& data)>;
  auto with = [](std::string from, std::string to) -> Edit {
    return [from, to](const std::string& kept) {
      std::string text = kept;
      const auto at = text.rfind(from);
      EXPECT_NE(at, std::string::npos) << from;
      if (at != std::string::npos) text.replace(at, from.size(), to);
      return text;
    };
  };
  const Edit as_kept = [](const std::string& kept) { return kept; };
  const Change nothing = [](const fs::path&) {};
  const struct {
    const char* name;
    Edit file = nullptr;
    Change change = nullptr;
    bool taken = false;
  } cases[] = {
      {"as it was kept", as_kept, nothing, true},
      {"another answer of its length", with("\"text\":\"t\"", "\"text\":\"x\""), nothing},
      {"another form", with(" transcriptions.list ", " transcriptions.list0 "), nothing},
      {"one byte more of answer", [](const std::string& kept) { return "{" + kept; }, nothing},
      {"the last line cut", [](const std::string& kept) { return kept.substr(0, kept.size() - 1); }, nothing},
      {"a damaged last line", with(" agent_runs/run_1_ab.json ", " agent_runs/../run_1_ab.json "), nothing},
      {"a run that is not a run record", with(" agent_runs/run_1_ab.json ", " agent_runs/x.json "), nothing},
      {"nothing but the answer", [](const std::string& kept) { return kept.substr(0, kept.find('\n')); }, nothing},
      {"a run record changed", as_kept, [](const fs::path& data) { write_run(data, R"("screenshots/b.jpg")"); }},
      {"a run record gone", as_kept, [](const fs::path& data) { fs::remove(data / "agent_runs/run_1_ab.json"); }},
      {"a run record that was not there come", as_kept,
       [](const fs::path& data) {
         fs::copy_file(data / "agent_runs/run_1_ab.json", data / "agent_runs/run_2_cd.json");
       }},
      {"the document changed", as_kept,
       [](const fs::path& data) {
         const fs::path path = transcriptions_path(data);
         write_file_text(path, *read_file(path));
         settle(path);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path data = dir.path();
    const fs::path path = transcriptions_path(data);
    const fs::path kept = data / "transcriptions.list.cache";
    write_file_text(path, R"({"version":"1.0","records":[{"id":"a","text":"t","timestamp":1,"audio_file":"",)"
                          R"("duration_ms":1,"agent_run_id":"run_1_ab"},{"id":"b","text":"u","timestamp":0,)"
                          R"("audio_file":"","duration_ms":1,"agent_run_id":"run_2_cd"}]})");
    write_run(data, R"("screenshots/a.jpg")");
    settle(path);
    settle(data / "agent_runs/run_1_ab.json");
    auto built = transcriptions_answer_text(data);
    ASSERT_TRUE(built.ok()) << built.error();
    const std::string answer = **built;
    keep_transcriptions_answer_now();
    const std::string on_disk = *read_file(kept);
    ASSERT_TRUE(on_disk.starts_with(answer + "\n"));
    EXPECT_EQ(on_disk.find('\n'), answer.size());
    EXPECT_EQ(on_disk.back(), '\n');

    const std::string planted = c.file(on_disk);
    write_file_text(kept, planted);
    c.change(data);
    auto snapshot = current_list_snapshot(data, path, *file_stamp(path));
    ASSERT_EQ(snapshot.has_value(), c.taken);
    if (c.taken) {
      EXPECT_EQ(*snapshot->answer, planted.substr(0, planted.find('\n')));
    }
  }
}

// A document changed a moment ago may change again within the same tick of
// the file clock and keep its stamp: nothing kept is taken for it yet.
TEST(KeptHistory, NoKeptAnswerForADocumentJustChanged) {
  testing::TempDir dir;
  const fs::path data = dir.path();
  const fs::path path = transcriptions_path(data);
  const fs::path kept = data / "transcriptions.list.cache";
  write_file_text(path, doc("one"));
  settle(path);
  ASSERT_TRUE(transcriptions_answer_text(data).ok());
  keep_transcriptions_answer_now();
  const std::string on_disk = *read_file(kept);
  const std::size_t cut = on_disk.find('\n');
  // The document written again with the same bytes and its answer kept for
  // it at once: not taken until the document's stamp has settled.
  write_file_text(path, doc("one"));
  const FileStamp stamp = *file_stamp(path);
  const std::string_view body[] = {std::string_view(on_disk).substr(0, cut)};
  ASSERT_TRUE(derived::write_derived_file(kept, list_snapshot_form(), {{"transcriptions.json", stamp}}, body).ok());
  EXPECT_FALSE(current_list_snapshot(data, path, stamp).has_value());
  settle(path);
  ASSERT_EQ(*file_stamp(path), stamp);
  EXPECT_TRUE(current_list_snapshot(data, path, stamp).has_value());
}

// Writing the document takes the kept answer off the disk, a write of it
// still waiting included: a deleted record's text never stays there.
TEST(KeptHistory, WritingTheDocumentTakesTheKeptAnswerAway) {
  testing::TempDir dir;
  const fs::path data = dir.path();
  const fs::path path = transcriptions_path(data);
  const fs::path kept = data / "transcriptions.list.cache";
  TranscriptionStore store;
  TranscriptionRecord secret;
  secret.id = "gone";
  secret.text = "said once, deleted at once";
  store.records.push_back(secret);
  ASSERT_TRUE(write_transcription_store(path, store).ok());
  ASSERT_TRUE(transcriptions_answer_text(data).ok());
  keep_transcriptions_answer_now();
  ASSERT_TRUE(fs::exists(kept));
  ASSERT_TRUE(write_transcription_store(path, TranscriptionStore{}).ok());
  EXPECT_FALSE(fs::exists(kept));
  // Built again for the document as it is now, a while later (here: at the
  // end of the run), without what was deleted.
  keep_transcriptions_answer_now();
  ASSERT_TRUE(fs::exists(kept));
  EXPECT_EQ(read_file(kept)->find("said once"), std::string::npos);
  EXPECT_EQ(read_file(kept)->rfind("{\"version\":\"1.0\",\"records\":[]}\n", 0), 0u);

  // Built again, its write waiting, then the document written.
  ASSERT_TRUE(write_transcription_store(path, store).ok());
  ASSERT_TRUE(transcriptions_answer_text(data).ok());
  ASSERT_TRUE(write_transcription_store(path, TranscriptionStore{}).ok());
  EXPECT_FALSE(fs::exists(kept));
  keep_transcriptions_answer_now();
  EXPECT_EQ(read_file(kept)->find("said once"), std::string::npos);
}

}  // namespace
}  // namespace dovize::history
