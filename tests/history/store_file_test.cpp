// The document written from kept texts: after any mix of new, changed and
// removed records, changes on disk behind the process and changes of the
// known secrets, the file holds exactly the bytes of the whole-document
// writer (masked as the store masks them).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <random>

#include "core/atomic_file.hpp"
#include "core/known_secrets.hpp"
#include "history/store.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace dovize::history {
namespace {

namespace fs = std::filesystem;
using testing::write_file_text;

constexpr std::string_view kSecret = "sk-kept-texts-secret-0042";

// What the file must hold for `model`.
std::string expected_bytes(const TranscriptionStore& model) {
  return secrets::mask_known_secrets_in_json(store_file_text(model));
}

std::string file_bytes(const fs::path& path) {
  auto bytes = read_file(path);
  EXPECT_TRUE(bytes.ok()) << bytes.error();
  return bytes.ok() ? *bytes : std::string();
}

// Records of every shape the codec writes: strings that need escapes, text
// beyond ASCII, nested objects, lists, optional members present and absent.
TranscriptionRecord make_record(std::mt19937& rng, int n) {
  static const char* kTexts[] = {
      "plain words",     "你好，世界 — \"quoted\"\n\t\x01", "emoji \xF0\x9F\x8E\x99 and \\ backslash", "", "a\r\nb",
      "trailing space ",
  };
  TranscriptionRecord r;
  r.id = "rec-" + std::to_string(n);
  r.text = kTexts[rng() % std::size(kTexts)];
  r.timestamp = 1767000000 - n;
  r.audio_file = "recordings/" + r.id + ".wav";
  r.duration_ms = rng() % 30000;
  if (rng() % 2) r.original_text = kTexts[rng() % std::size(kTexts)];
  if (rng() % 3 == 0) r.ai_token_usage = TokenUsage{1, 2, 3, rng() % 2 ? std::optional<double>(0.5 * n) : std::nullopt};
  if (rng() % 2) r.asr_provider = "local";
  if (rng() % 4 == 0) {
    FocusInfo focus;
    focus.app_name = "code";
    focus.app_pid = rng() % 5000;
    focus.window_title = "main.cpp — project";
    r.focus_info = focus;
  }
  if (rng() % 5 == 0) {
    r.record_type = "voice_assistant";
    r.output_summary = TranscriptionOutputSummary{1, 2, "pasted", "pending", "unknown", "available"};
    r.screenshot_paths = {"screenshots/" + r.id + ".jpg", "screenshots/b.jpg"};
  }
  if (rng() % 7 == 0) r.status = "error";
  return r;
}

class KeptTextsTest : public ::testing::Test {
 protected:
  void TearDown() override { secrets::set_known_secrets(secrets::SecretSource::settings, {}); }
  testing::TempDir dir_;
  fs::path path_ = dir_ / "transcriptions.json";
};

TEST_F(KeptTextsTest, EveryWriteHoldsTheWholeDocumentBytes) {
  std::mt19937 rng(7);
  int next_id = 0;
  TranscriptionStore model;
  for (int i = 0; i < 12; ++i) model.records.push_back(make_record(rng, next_id++));
  ASSERT_TRUE(write_transcription_store(path_, model).ok());
  ASSERT_EQ(file_bytes(path_), expected_bytes(model));

  enum Op {
    insert,
    change_one,
    change_last,
    erase_one,
    untracked,
    outside_rename,
    outside_in_place,
    secrets_on,
    secrets_off,
    erase_all
  };
  // Long runs of tracked changes, broken now and then by the cases that must
  // make the store render everything again.
  std::vector<Op> ops;
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 25; ++i) ops.push_back(static_cast<Op>(rng() % 4));
    const std::vector<Op> breaks[] = {{untracked}, {outside_rename},          {outside_in_place},
                                      {erase_all}, {secrets_on, secrets_off}, {untracked}};
    ops.insert(ops.end(), breaks[round].begin(), breaks[round].end());
  }
  for (std::size_t step = 0; step < ops.size(); ++step) {
    SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(ops[step]));
    const Op op = ops[step];
    if (op == outside_rename || op == outside_in_place) {
      // Another program writes the document in its own (compact) form.
      model.records.insert(model.records.begin() + static_cast<std::ptrdiff_t>(model.records.size() / 2),
                           make_record(rng, next_id++));
      if (!model.records.empty()) model.records.back().text += " (edited outside)";
      if (op == outside_rename) {
        write_file_text(dir_ / "other.json", store_compact_text(model));
        fs::rename(dir_ / "other.json", path_);
      } else {
        write_file_text(path_, store_compact_text(model));
      }
    }
    auto edit = edit_transcription_store(path_);
    ASSERT_TRUE(edit.ok()) << edit.error();
    ASSERT_EQ(edit->view(), model) << "the kept records are the file's";
    const std::size_t n = model.records.size();
    switch (op) {
      case insert: {
        auto record = make_record(rng, next_id++);
        model.records.insert(model.records.begin(), record);
        edit->insert_front(record);
        break;
      }
      case change_one:
      case change_last: {
        if (n == 0) break;
        const std::size_t at = op == change_last ? n - 1 : rng() % n;
        model.records[at].text += " +";
        model.records[at].ai_duration_ms = step;
        TranscriptionRecord* record =
            at == 0 || op == change_last ? &edit->change_at(at) : edit->change(model.records[at].id);
        ASSERT_NE(record, nullptr);
        record->text += " +";
        record->ai_duration_ms = step;
        break;
      }
      case erase_one: {
        if (n == 0) break;
        const std::size_t at = rng() % n;
        EXPECT_EQ(edit->erase(at), model.records[at]);
        model.records.erase(model.records.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      }
      case untracked:
        if (n == 0) break;
        model.records[n / 2].status = "empty";
        edit->store().records[n / 2].status = "empty";
        break;
      case secrets_on:
        // Said while nobody knew it was a secret.
        if (n == 0) {
          model.records.push_back(make_record(rng, next_id++));
          edit->insert_front(model.records.back());
        }
        model.records.front().text = "the key " + std::string(kSecret) + " was said";
        edit->change_at(0).text = model.records.front().text;
        break;
      case secrets_off:
        secrets::set_known_secrets(secrets::SecretSource::settings, {});
        break;
      case erase_all:
        while (!model.records.empty()) {
          model.records.pop_back();
          edit->erase(edit->view().records.size() - 1);
        }
        break;
      case outside_rename:
      case outside_in_place:
        if (n == 0) break;
        model.records.front().text = "after the outside change";
        edit->change_at(0).text = "after the outside change";
        break;
    }
    ASSERT_TRUE(write_transcription_store(path_, edit->view()).ok());
    ASSERT_EQ(file_bytes(path_), expected_bytes(model));
    if (op == secrets_on) {
      // Known from now on: the record, kept unchanged, is masked as well.
      secrets::set_known_secrets(secrets::SecretSource::settings, {std::string(kSecret)});
      auto again = edit_transcription_store(path_);
      ASSERT_TRUE(again.ok());
      model.records.back().text += " +";
      again->change_at(model.records.size() - 1).text += " +";
      ASSERT_TRUE(write_transcription_store(path_, again->view()).ok());
      ASSERT_EQ(file_bytes(path_), expected_bytes(model));
      EXPECT_EQ(file_bytes(path_).find(kSecret), std::string::npos);
    }
    // Known no more: the records are written as they are again.
    if (op == secrets_off) EXPECT_NE(file_bytes(path_).find(kSecret), std::string::npos);
  }

  // From nothing again, record by record.
  for (int i = 0; i < 3; ++i) {
    auto edit = edit_transcription_store(path_);
    ASSERT_TRUE(edit.ok());
    auto record = make_record(rng, next_id++);
    model.records.insert(model.records.begin(), record);
    edit->insert_front(record);
    ASSERT_TRUE(write_transcription_store(path_, edit->view()).ok());
    ASSERT_EQ(file_bytes(path_), expected_bytes(model));
  }
}

// A document not written by this process (here the golden file) is taken
// as read: its own bytes are never copied, the first write renders it all.
TEST_F(KeptTextsTest, AFileReadFromDiskIsWrittenInTheStoreForm) {
  TranscriptionStore model;
  TranscriptionRecord a;
  a.id = "a";
  a.text = "first";
  TranscriptionRecord b = a;
  b.id = "b";
  b.text = "second";
  model.records = {a, b};
  // The same records in another layout, aged so that the stamp is trusted.
  write_file_text(path_, "{ \"version\" : \"1.0\", \"records\" : [\n" + record_compact_text(a) + " ,\n" +
                             record_compact_text(b) + "]}");
  const struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  {
    auto edit = edit_transcription_store(path_);
    ASSERT_TRUE(edit.ok());
    ASSERT_EQ(edit->view(), model);
    edit->change_at(1).text = "changed";
    model.records[1].text = "changed";
    ASSERT_TRUE(write_transcription_store(path_, edit->view()).ok());
  }
  EXPECT_EQ(file_bytes(path_), store_file_text(model));
  {
    auto edit = edit_transcription_store(path_);
    ASSERT_TRUE(edit.ok());
    edit->insert_front(a);
    model.records.insert(model.records.begin(), a);
    ASSERT_TRUE(write_transcription_store(path_, edit->view()).ok());
  }
  EXPECT_EQ(file_bytes(path_), store_file_text(model));
}

}  // namespace
}  // namespace dovize::history
