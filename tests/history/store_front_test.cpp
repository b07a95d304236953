// The first record written in a launch: put in front of the others without
// reading them where the document's index tells where they lie, and the
// answer kept on disk built again after the last change.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "core/atomic_file.hpp"
#include "core/derived_file.hpp"
#include "core/file_stamp.hpp"
#include "core/known_secrets.hpp"
#include "history/list_snapshot.hpp"
#include "history/store.hpp"
#include "history/store_file.hpp"
#include "history/store_index.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace dovize::history {
namespace {

namespace fs = std::filesystem;
using testing::write_file_text;

void settle(const fs::path& p) {
  while (!file_stamp_settled(*file_stamp(p))) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TranscriptionRecord record(const std::string& id, const std::string& text, std::uint32_t duration_ms) {
  TranscriptionRecord r;
  r.id = id;
  r.text = text;
  r.timestamp = 1700000000;
  r.audio_file = "recordings/" + id + ".wav";
  r.duration_ms = duration_ms;
  return r;
}

TranscriptionStore older_history() {
  TranscriptionStore store;
  store.records = {record("b", "café au lait", 300), record("c", "second", 200), record("d", "third", 100)};
  store.records[1].status = "error";
  return store;
}

// The writer's form of `store`, with one text spelled as the writer never
// spells it (an escaped letter): a record rendered again loses the escape.
constexpr std::string_view kPlain = "caf\xc3\xa9";
constexpr std::string_view kEscaped = "caf\\u00e9";
std::string as_found(const TranscriptionStore& store) {
  std::string text = store_file_text(store);
  const auto at = text.find(kPlain);
  if (at != std::string::npos) text.replace(at, kPlain.size(), kEscaped);
  return text;
}

// What a start finds: the document as the previous run left it, settled,
// and its index, as `plant` leaves it.
void leave_history(const fs::path& path, const std::string& text,
                   const std::function<void(StoreIndex&, std::string&)>& plant = nullptr) {
  write_file_text(path, text);
  settle(path);
  auto store = parse_transcription_store(text);
  ASSERT_TRUE(store.ok());
  StoreIndex index = store_index_of(*store, *file_stamp(path));
  index.records_begin = text.find("\n    {") + 5;
  index.records_end = text.size() - std::string_view("\n  ]\n}").size();
  std::string tail;
  if (plant) plant(index, tail);
  ASSERT_TRUE(write_store_index(path, index).ok());
  if (!tail.empty()) {
    std::string file = *read_file(store_index_path(path));
    file[file.size() / 2] ^= 1;
    write_file_text(store_index_path(path), file);
  }
}

Status put_in_front(const fs::path& path, const TranscriptionRecord& r) {
  std::lock_guard lock(transcription_store_lock());
  DOVIZE_TRY_ASSIGN(auto edit, edit_transcription_store(path, EditReach::front));
  edit.insert_front(r);
  return edit.save(path);
}

TEST(FirstWriteOfALaunch, CopiesTheOthersAsTheyStandOnlyWhereTheIndexIsFoundTrue) {
  const struct {
    const char* name;
    std::function<void(StoreIndex&, std::string&)> plant;
    std::function<void(const fs::path&)> after;
    bool copied;
  } cases[] = {
      {"the index as written", nullptr, nullptr, true},
      {"another version", [](StoreIndex& i, std::string&) { i.version = "2.0"; }, nullptr, false},
      {"the records end a byte early", [](StoreIndex& i, std::string&) { --*i.records_end; }, nullptr, false},
      {"the records begin a byte late", [](StoreIndex& i, std::string&) { ++*i.records_begin; }, nullptr, false},
      {"no places", [](StoreIndex& i, std::string&) { i.records_begin.reset(); }, nullptr, false},
      {"a changed byte", [](StoreIndex&, std::string& damage) { damage = "x"; }, nullptr, false},
      {"the document written again since", nullptr,
       [](const fs::path& path) {
         write_file_text(path, *read_file(path));
         settle(path);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path path = transcriptions_path(dir.path());
    const TranscriptionStore before = older_history();
    const std::string found = as_found(before);
    leave_history(path, found, c.plant);
    if (c.after) c.after(path);

    const TranscriptionRecord added = record("a", "new one", 400);
    ASSERT_TRUE(put_in_front(path, added).ok());
    TranscriptionStore expected = before;
    expected.records.push_front(added);
    const std::string written = *read_file(path);
    if (c.copied) {
      // The others' bytes as they were, the escape included.
      const std::string head = "{\n  \"version\": \"1.0\",\n  \"records\": [\n    ";
      const std::string rendered = store_file_text(TranscriptionStore{"1.0", {added}});
      const std::string new_text = rendered.substr(head.size(), rendered.size() - head.size() - 6);
      EXPECT_EQ(written, head + new_text + ",\n    " + found.substr(head.size()));
    } else {
      EXPECT_EQ(written, store_file_text(expected));
    }
    auto read = parse_transcription_store(written);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, expected);
    // The index written after describes the new document and its sums.
    wait_for_store_index_writes();
    auto index = current_store_index(path);
    ASSERT_TRUE(index.has_value());
    StoreIndex whole = store_index_of(expected, index->document);
    whole.records_begin = written.find("\n    {") + 5;
    whole.records_end = written.size() - 6;
    EXPECT_EQ(*index, whole);
    auto totals = transcription_totals_in(dir.path());
    ASSERT_TRUE(totals.ok());
    EXPECT_EQ(totals->total_duration_ms, 800u);

    // The next write of the launch, and the one after that of the next.
    ASSERT_TRUE(put_in_front(path, record("z", "later", 10)).ok());
    expected.records.push_front(record("z", "later", 10));
    auto again = read_transcription_store(path);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, expected);
    keep_transcriptions_answer_now();
  }
}

TEST(FirstWriteOfALaunch, AChangeOfAnOlderRecordReadsTheOthers) {
  testing::TempDir dir;
  const fs::path path = transcriptions_path(dir.path());
  TranscriptionStore expected = older_history();
  leave_history(path, as_found(expected));
  {
    std::lock_guard lock(transcription_store_lock());
    auto edit = edit_existing_transcription_store(path, EditReach::front);
    ASSERT_TRUE(edit.ok());
    auto* changed = edit->change("d");
    ASSERT_NE(changed, nullptr);
    changed->text = "third, corrected";
    EXPECT_EQ(edit->change("nobody"), nullptr);
    ASSERT_TRUE(edit->save(path).ok());
  }
  expected.records[2].text = "third, corrected";
  EXPECT_EQ(*read_file(path), store_file_text(expected));
  keep_transcriptions_answer_now();
}

// A start's warm-up of the answer reads no document once the launch has
// written the history without reading it: the next write still copies the
// records it never read, as they stand.
TEST(FirstWriteOfALaunch, AWarmUpAfterItReadsNothing) {
  testing::TempDir dir;
  const fs::path path = transcriptions_path(dir.path());
  const std::string found = as_found(older_history());
  leave_history(path, found);
  ASSERT_TRUE(put_in_front(path, record("a", "new one", 400)).ok());
  auto warm = transcriptions_answer_text(dir.path(), AnswerAsk::warm_up);
  ASSERT_TRUE(warm.ok());
  EXPECT_EQ(*warm, nullptr);
  ASSERT_TRUE(put_in_front(path, record("z", "later", 10)).ok());
  EXPECT_NE(read_file(path)->find(kEscaped), std::string::npos);
  // A page's call is answered, from every record.
  auto page = transcriptions_answer_text(dir.path());
  ASSERT_TRUE(page.ok());
  ASSERT_NE(*page, nullptr);
  EXPECT_NE((*page)->find("\"id\":\"d\""), std::string::npos);
  EXPECT_EQ((*page)->find("\"id\":\"z\""), (*page)->find("\"records\":[{") + 12);
  keep_transcriptions_answer_now();
}

// Another program's write between the read and the save (in place, by a
// rename, or a document put where there was none): the save fails as a
// changed document and leaves the other program's bytes as they are.
TEST(FirstWriteOfALaunch, FailsOverAnotherProgramsWriteAndKeepsIt) {
  const std::string theirs = store_file_text(TranscriptionStore{"1.0", {record("o", "other program", 5)}});
  const struct {
    const char* name;
    bool there_before;
    std::function<void(const fs::path&)> other;
  } cases[] = {
      {"rewritten in place", true,
       [&](const fs::path& path) {
         std::ofstream out(path, std::ios::binary | std::ios::trunc);
         out << theirs;
       }},
      {"replaced by a rename", true,
       [&](const fs::path& path) {
         write_file_text(path.parent_path() / "theirs.json", theirs);
         fs::rename(path.parent_path() / "theirs.json", path);
       }},
      {"put where there was none", false, [&](const fs::path& path) { write_file_text(path, theirs); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path path = transcriptions_path(dir.path());
    if (c.there_before) leave_history(path, as_found(older_history()));
    {
      std::lock_guard lock(transcription_store_lock());
      auto edit = edit_transcription_store(path, EditReach::front);
      ASSERT_TRUE(edit.ok()) << edit.error();
      edit->insert_front(record("a", "new one", 400));
      c.other(path);
      auto saved = edit->save(path);
      ASSERT_FALSE(saved.ok());
      EXPECT_NE(saved.error().find(kHistoryChangedText), std::string::npos) << saved.error();
    }
    EXPECT_EQ(*read_file(path), theirs);
    // The next write starts from the other program's document.
    ASSERT_TRUE(put_in_front(path, record("b", "after", 1)).ok());
    auto read = read_transcription_store(path);
    ASSERT_TRUE(read.ok());
    ASSERT_EQ(read->records.size(), 2u);
    EXPECT_EQ(read->records[1].id, "o");
    keep_transcriptions_answer_now();
  }
}

class KnownSecret : public ::testing::Test {
 protected:
  void TearDown() override { secrets::set_known_secrets(secrets::SecretSource::settings, {}); }
};

TEST_F(KnownSecret, OneInTheRecordsCopiedIsMaskedSoonAfter) {
  testing::TempDir dir;
  const fs::path path = transcriptions_path(dir.path());
  TranscriptionStore before = older_history();
  const std::string secret = "sk-front-write-0123456789";
  before.records[1].text = "my key is " + secret;
  leave_history(path, as_found(before));
  // The key was not known when the record was written.
  secrets::set_known_secrets(secrets::SecretSource::settings, {secret});
  ASSERT_TRUE(put_in_front(path, record("a", "new one", 400)).ok());
  keep_transcriptions_answer_now();
  const std::string written = *read_file(path);
  EXPECT_EQ(written.find(secret), std::string::npos);
  EXPECT_NE(written.find("my key is ***"), std::string::npos);
  auto read = read_transcription_store(path);
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(read->records.size(), 4u);
  EXPECT_EQ(read->records[0].id, "a");
  const auto kept = *read_file(list_snapshot_path(path));
  EXPECT_EQ(kept.find(secret), std::string::npos);
}

// Records that still hold a key the process knows (copied before it was
// known, by a launch that ended before it masked them): a launch that reads
// the document whole answers them masked, as the write puts them down, and
// the key never goes into the answer kept on disk.
TEST_F(KnownSecret, NeverGoesIntoTheKeptAnswer) {
  testing::TempDir dir;
  const fs::path path = transcriptions_path(dir.path());
  TranscriptionStore before = older_history();
  const std::string secret = "sk-kept-answer-0123456789";
  before.records[2].text = "the key " + secret;
  leave_history(path, as_found(before));
  secrets::set_known_secrets(secrets::SecretSource::settings, {secret});
  auto answer = transcriptions_answer_text(dir.path());
  ASSERT_TRUE(answer.ok());
  ASSERT_NE(*answer, nullptr);
  EXPECT_EQ((*answer)->find(secret), std::string::npos);
  EXPECT_NE((*answer)->find("the key ***"), std::string::npos);
  keep_transcriptions_answer_now();
  if (fs::exists(list_snapshot_path(path))) {
    EXPECT_EQ(read_file(list_snapshot_path(path))->find(secret), std::string::npos);
  }
  fs::remove(list_snapshot_path(path));
  // Without the key known, it is kept as before.
  secrets::set_known_secrets(secrets::SecretSource::settings, {});
  write_list_snapshot(path, ListSnapshot{*answer, *file_stamp(path), {}});
  EXPECT_TRUE(fs::exists(list_snapshot_path(path)));
}

// The answer a start finds after a session that ended with a write is the
// one a reading of the whole document gives.
TEST(KeptAnswer, IsBuiltAgainAfterTheLastWrite) {
  for (const bool read_first : {false, true}) {
    SCOPED_TRACE(read_first ? "the records read before" : "the records not read");
    testing::TempDir dir;
    const fs::path data = dir.path();
    const fs::path path = transcriptions_path(data);
    leave_history(path, as_found(older_history()));
    if (read_first) {
      ASSERT_TRUE(read_transcription_store(path).ok());
    }
    ASSERT_TRUE(put_in_front(path, record("a", "new one", 400)).ok());
    ASSERT_TRUE(put_in_front(path, record("z", "last", 10)).ok());
    EXPECT_FALSE(fs::exists(list_snapshot_path(path)));
    keep_transcriptions_answer_now();
    settle(path);
    const FileStamp stamp = *file_stamp(path);
    auto kept = current_list_snapshot(data, path, stamp);
    ASSERT_TRUE(kept.has_value());

    // The document replaced by a copy of itself: the answer is built from it.
    write_file_text(data / "copy.json", *read_file(path));
    fs::rename(data / "copy.json", path);
    settle(path);
    auto built = transcriptions_answer_text(data);
    ASSERT_TRUE(built.ok());
    EXPECT_EQ(*kept->answer, **built);
    keep_transcriptions_answer_now();
  }
}

}  // namespace
}  // namespace dovize::history
