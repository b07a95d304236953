// The document written from kept texts: after any mix of new, changed and
// removed records, changes on disk behind the process and changes of the
// known secrets, the file holds exactly the bytes of the whole-document
// writer (masked as the store masks them). A document read from disk lends
// the first write the texts of the records it holds in the writer's form,
// and those only.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <random>
#include <thread>

#include "core/atomic_file.hpp"
#include "core/file_stamp.hpp"
#include "core/json/record.hpp"
#include "core/known_secrets.hpp"
#include "history/store.hpp"
#include "history/store_file.hpp"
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
      // The kept record is the file's, masked: the next step checks it.
      model.records.front().text = secrets::mask_known_secrets(model.records.front().text);
    }
    // Known no more: what was written masked is never written in the clear.
    if (op == secrets_off) {
      EXPECT_EQ(file_bytes(path_).find(kSecret), std::string::npos);
    }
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

// Waits until the file's last change lies far enough back for its stamp to
// stand for its content.
void wait_settled(const fs::path& path) {
  for (;;) {
    const auto stamp = file_stamp(path);
    ASSERT_TRUE(stamp.has_value());
    if (file_stamp_settled(*stamp)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Records of every shape, one of them with a known secret and a few beyond
// ASCII, as the writer of an earlier run left them.
TranscriptionStore varied_store(int count) {
  std::mt19937 rng(11);
  TranscriptionStore model;
  for (int i = 0; i < count; ++i) model.records.push_back(make_record(rng, i));
  model.records[2].text = "the key " + std::string(kSecret) + " was said";
  model.records[3].text = "café — 你好";
  model.records[3].ai_token_usage = TokenUsage{1, 2, 3, 0.1};
  return model;
}

// The spans of the records of `text` that may be copied.
KeptTexts spans_of(const std::string& text) {
  std::vector<RecordSpan> spans;
  auto store = parse_transcription_store_at(text, spans);
  EXPECT_TRUE(store.ok()) << store.error();
  return store.ok() ? kept_texts_of_file(text, *store, std::move(spans)) : KeptTexts{};
}

TEST_F(KeptTextsTest, AFileInTheWritersFormLendsTheFirstWriteAfterALoadEveryText) {
  secrets::set_known_secrets(secrets::SecretSource::settings, {std::string(kSecret)});
  TranscriptionStore model = varied_store(40);
  const std::string before = expected_bytes(model);
  ASSERT_EQ(before.find(kSecret), std::string::npos);

  // Every record's place is found, and each is the writer's own.
  const KeptTexts spans = spans_of(before);
  ASSERT_TRUE(spans.valid);
  ASSERT_EQ(spans.spans.size(), model.records.size());
  TranscriptionStore alone;
  for (std::size_t i = 0; i < model.records.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(spans.spans[i].kept());
    alone.records = {model.records[i]};
    const std::string one = expected_bytes(alone);
    const std::string_view text(before.data() + spans.spans[i].begin, spans.spans[i].end - spans.spans[i].begin);
    EXPECT_NE(one.find(std::string(text)), std::string::npos);
  }

  // Copied indeed: a record changed behind the spans' back keeps the bytes
  // the file held for it.
  write_file_text(dir_ / "copied.json", before);
  const auto stamp = file_stamp(dir_ / "copied.json");
  ASSERT_TRUE(stamp.has_value());
  TranscriptionStore behind = model;
  behind.records[5].text = "not what the file says";
  KeptTexts written;
  FileStamp placed;
  ASSERT_FALSE(write_store_file(dir_ / "copied.json", behind, &spans, Replacing{*stamp}, written, placed).has_value());
  EXPECT_EQ(std::optional<FileStamp>(placed), file_stamp(dir_ / "copied.json"));
  EXPECT_EQ(file_bytes(dir_ / "copied.json"), before);

  // A later run reads the file, the secret masked, then writes a new record
  // and a changed one.
  model.records[2].text = "the key *** was said";
  write_file_text(path_, before);
  wait_settled(path_);
  {
    auto edit = edit_transcription_store(path_);
    ASSERT_TRUE(edit.ok()) << edit.error();
    ASSERT_EQ(edit->view(), model);
    std::mt19937 rng(3);
    auto record = make_record(rng, 100);
    record.text = "新的一条 with \"quotes\"";
    edit->insert_front(record);
    model.records.push_front(record);
    edit->change_at(20).text = "changed on the first write";
    model.records[20].text = "changed on the first write";
    ASSERT_TRUE(write_transcription_store(path_, edit->view()).ok());
  }
  EXPECT_EQ(file_bytes(path_), expected_bytes(model));
  EXPECT_EQ(file_bytes(path_), secrets::mask_known_secrets_in_json(store_file_text(*read_transcription_store(path_))));
}

// `text` with the first `from` inside the span's record made `to`.
std::string replace(std::string text, const RecordSpan& span, std::string_view from, std::string_view to) {
  std::string record = text.substr(span.begin, span.end - span.begin);
  const auto at = record.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) record.replace(at, from.size(), to);
  return text.replace(span.begin, span.end - span.begin, record);
}

// Records whose stored text is not what the writer puts down for them are
// rendered on the first write; their neighbours are still copied.
TEST_F(KeptTextsTest, TextsNotInTheWritersFormAreRenderedOnTheFirstWrite) {
  struct Case {
    const char* name;
    // The document's text with record 4 (and what precedes it) as another
    // writer left it.
    std::string (*vary)(std::string text, const RecordSpan& span, const TranscriptionRecord& record);
    bool secret_learnt_later = false;
  };
  const Case cases[] = {
      {"compact",
       [](std::string text, const RecordSpan& span, const TranscriptionRecord& r) {
         return text.replace(span.begin, span.end - span.begin, record_compact_text(r));
       }},
      {"status left to its default",
       [](std::string text, const RecordSpan& span, const TranscriptionRecord&) {
         return replace(std::move(text), span, ",\n      \"status\": \"success\"", "");
       }},
      {"an escape the writer does not use",
       [](std::string text, const RecordSpan& span, const TranscriptionRecord&) {
         return replace(std::move(text), span, "caf\xC3\xA9", "caf\\u00e9");
       }},
      {"another break before it",
       [](std::string text, const RecordSpan& span, const TranscriptionRecord&) {
         return text.replace(span.begin - 6, 6, ",\n\t   ");
       }},
      {"a secret said before it was known",
       [](std::string text, const RecordSpan&, const TranscriptionRecord&) { return text; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    secrets::set_known_secrets(secrets::SecretSource::settings, {});
    TranscriptionStore model = varied_store(8);
    model.records[4].text = c.secret_learnt_later ? "the key " + std::string(kSecret) + " again" : "café";
    model.records[4].status = "success";
    model.records[2].text = "nothing secret";
    const std::string canonical = store_file_text(model);
    const KeptTexts all = spans_of(canonical);
    ASSERT_EQ(all.spans.size(), model.records.size());
    const std::string text = c.vary(canonical, all.spans[4], model.records[4]);
    if (c.secret_learnt_later) {
      secrets::set_known_secrets(secrets::SecretSource::settings, {std::string(kSecret)});
    } else {
      ASSERT_NE(text, canonical);
    }

    const KeptTexts spans = spans_of(text);
    ASSERT_TRUE(spans.valid);
    ASSERT_EQ(spans.spans.size(), model.records.size());
    for (std::size_t i = 0; i < model.records.size(); ++i) EXPECT_EQ(spans.spans[i].kept(), i != 4) << i;

    write_file_text(path_, text);
    wait_settled(path_);
    auto edit = edit_transcription_store(path_);
    ASSERT_TRUE(edit.ok()) << edit.error();
    // A secret known now is kept masked, as the write puts it down.
    if (c.secret_learnt_later) model.records[4].text = "the key *** again";
    ASSERT_EQ(edit->view(), model);
    TranscriptionRecord record = model.records[0];
    record.id = "new";
    edit->insert_front(record);
    model.records.push_front(record);
    ASSERT_TRUE(write_transcription_store(path_, edit->view()).ok());
    EXPECT_EQ(file_bytes(path_), expected_bytes(model));
    if (c.secret_learnt_later) {
      EXPECT_EQ(file_bytes(path_).find(kSecret), std::string::npos);
    }
  }
}

// A long document read with its records' places: whatever it holds, the
// result is the one of reading it alone, the places are where the records
// lie, and a damaged one has the same fault at the same place.
TEST(LongDocument, ReadWithPlacesIsReadWhole) {
  TranscriptionStore model = varied_store(8000);
  const std::string text = store_file_text(model);
  ASSERT_GT(text.size(), std::size_t{3} << 20);

  std::vector<RecordSpan> spans;
  auto store = parse_transcription_store_at(text, spans);
  ASSERT_TRUE(store.ok());
  EXPECT_EQ(*store, model);
  ASSERT_EQ(spans.size(), model.records.size());
  std::size_t expected_begin = text.find("\n    {") + 5;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(spans[i].begin, expected_begin);
    auto one = json::from_text<TranscriptionRecord>(
        std::string_view(text).substr(spans[i].begin, spans[i].end - spans[i].begin));
    ASSERT_TRUE(one.ok()) << one.error();
    ASSERT_EQ(*one, model.records[i]);
    expected_begin = spans[i].end + std::string_view(",\n    ").size();
  }

  auto replaced = [&](std::string_view from, std::string_view to, bool last) {
    std::string out = text;
    const std::size_t at = last ? out.rfind(from) : out.find(from, out.size() / 2);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) out.replace(at, from.size(), to);
    return out;
  };
  // The records list again, as a member after it.
  const std::size_t list_begin = text.find("\"records\": [") + 11;
  const std::string list = text.substr(list_begin, text.rfind("\n  ]") + 4 - list_begin);
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"records laid out as the list in a member after it",
       replaced("\n  ]\n}", "\n  ],\n  \"x\": " + list + "\n}", true)},
      {"a wrong type late in the list", replaced("\"timestamp\": ", "\"timestamp\": \"late\", \"t\": ", true)},
      {"a missing comma between records", replaced("\n    },\n    {", "\n    }\n    {", false)},
      {"an element that is not a record", replaced("\n    },\n    {", "\n    },\n    1,\n    {", false)},
      {"a lone surrogate in a text", replaced("\"text\": \"", "\"text\": \"\\ud800", false)},
      {"the records key twice", replaced("\n  ]\n}", "\n  ],\n  \"records\": []\n}", true)},
      {"a member after the records", replaced("\n  ]\n}", "\n  ],\n  \"extra\": 1\n}", true)},
      {"trailing characters", text + "x"},
      {"cut in the middle", text.substr(0, text.size() / 2)},
      {"the key's text ending another key", "{\n  \"x\\\"records\": [],\n  " + text.substr(4)},
      {"on one line", store_compact_text(model)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RecordSpan> parts_spans;
    auto in_parts = parse_transcription_store_at(c.text, parts_spans);
    auto whole = parse_transcription_store(c.text);
    ASSERT_EQ(in_parts.ok(), whole.ok()) << (whole.ok() ? in_parts.error() : whole.error());
    if (whole.ok()) {
      EXPECT_EQ(*in_parts, *whole);
      EXPECT_EQ(parts_spans.size(), whole->records.size());
    } else {
      EXPECT_EQ(in_parts.error(), whole.error());
    }
  }
}

}  // namespace
}  // namespace dovize::history
