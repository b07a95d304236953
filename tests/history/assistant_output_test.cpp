// Finalising voice-assistant records with their output history, on a
// temporary data folder.
#include "asr/front/front_context.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "history/assistant_output.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace dovize::history {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using dovize::testing::read_file_text;
using dovize::testing::write_file_text;

// Each test follows one path: store_with writes the document, finalize runs the real coroutine to
// its end, and stored reads the document back from disk, so the checks are on what was written and
// not on what the call returned.
class AssistantOutputTest : public ::testing::Test {
 protected:
  AssistantOutputTest() { fs::create_directories(data()); }
  fs::path data() const { return home_.data_dir(); }
  fs::path outputs() const { return data() / "history_outputs"; }

  // The ASSERT leaves this helper and not the test that called it; a failed write still marks the
  // test as failed.
  void store_with(std::deque<TranscriptionRecord> records) {
    TranscriptionStore s;
    s.records = std::move(records);
    ASSERT_TRUE(write_transcription_store(transcriptions_path(data()), s).ok());
  }
  // A record as it stands before its reply is known: placeholder text and no output summary. The
  // audio path is a name alone, since no WAV is written here.
  static TranscriptionRecord processing(const std::string& id, const std::string& status = "processing") {
    TranscriptionRecord r;
    r.id = id;
    r.text = "Thinking...";
    r.status = status;
    r.record_type = "voice_assistant";
    r.audio_file = "recordings/" + id + ".wav";
    return r;
  }
  TranscriptionRecord stored(const std::string& id) {
    auto s = read_existing_transcription_store(transcriptions_path(data()));
    EXPECT_TRUE(s.ok());
    // An id that is not in the document gives a default record, so the caller's field checks fail
    // with readable values instead of reading through a null pointer.
    const auto* r = find_record(*s, id);
    return r ? *r : TranscriptionRecord{};
  }
  // The attachments name a source path the tests never create. The first test still expects the
  // detail to be "available", so a missing source file must not make publishing fail.
  static history::OutputHistoryInput reply(std::size_t attachments = 0) {
    history::OutputHistoryInput in;
    in.generated_text = "Done";
    in.output_mode = "paste";
    in.text_delivery = "delivered";
    in.attachment_delivery = "partial";
    in.send_verification = "verified";
    for (std::size_t i = 0; i < attachments; ++i)
      in.attachments.push_back({"a.gif", "image/gif", "image", history::GeneratedFile{"/nowhere/a.gif"}, 3});
    return in;
  }
  // Success has two shapes: a record when something was written, and an empty optional when the
  // record was already final. Tests pass their own writer to make the last step, the store edit,
  // fail.
  Result<std::optional<TranscriptionRecord>> finalize(const std::string& id, AssistantOutcome outcome,
                                                      StoreWriter writer = save_store_edit) {
    auto task = rt_.spawn(finalize_voice_assistant_record_output(id, std::move(outcome), pool_, std::move(writer)));
    auto r = task.join(30s);
    EXPECT_TRUE(r.has_value());
    // Two layers are taken apart here: the outer one says whether the task ended within 30
    // seconds, the inner one is the result of the finalisation itself.
    if (!r) return err("timed out");
    if (!r->ok()) return err(r->error());
    return std::move(*r).value();
  }
  std::size_t staging_entries() const {
    std::error_code ec;
    // A staging folder that was never made counts as empty, as does an output root that is a plain
    // file. Zero therefore means that nothing is left behind, not that staging took place.
    if (!fs::exists(outputs() / ".staging", ec)) return 0;
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(outputs() / ".staging"), fs::directory_iterator()));
  }

  // Members are destroyed in reverse order, so the temporary home goes last, after the runtime and
  // the pool whose work uses its files.
  dovize::testing::IsolatedHome home_;
  Runtime rt_{2};
  std::shared_ptr<asr::BlockingPool> pool_ = std::make_shared<asr::BlockingPool>();
};

TEST_F(AssistantOutputTest, PublishedOutputAndTheAvailableSummary) {
  store_with({processing("a1")});
  auto r = finalize("a1", {"Done", "success", std::nullopt, {}, reply(1)});
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->has_value());
  const auto rec = stored("a1");
  // The whole record is compared, so a field that is returned but not saved, or saved but not
  // returned, fails here.
  EXPECT_EQ(rec, **r);
  EXPECT_EQ(rec.status, "success");
  EXPECT_EQ(rec.text, "Done");
  ASSERT_TRUE(rec.output_summary.has_value());
  EXPECT_EQ(rec.output_summary->detail_state, "available");
  EXPECT_EQ(rec.output_summary->attachment_count, 1u);
  EXPECT_EQ(rec.output_summary->attachment_delivery, "partial");
  auto m = history::inspect_output_history(data(), "a1");
  ASSERT_TRUE(m.ok() && m->has_value());
  EXPECT_EQ(staging_entries(), 0u);
}

TEST_F(AssistantOutputTest, StagingFailureGivesTheUnavailableSummary) {
  store_with({processing("a1")});
  // A directory cannot be created below a regular file, which makes staging fail without relying
  // on permissions, and those would not stop a run as root.
  write_file_text(outputs(), "a plain file where the output root belongs");
  log::ScopedCapture logs;
  auto r = finalize("a1", {"Done", "success", std::nullopt, {}, reply(2)});
  ASSERT_TRUE(r.ok()) << r.error();
  const auto rec = stored("a1");
  ASSERT_TRUE(rec.output_summary.has_value());
  // The count of 2 and the three delivery states come from reply(2) unchanged; losing the stored
  // detail shows in the last field alone.
  EXPECT_EQ(*rec.output_summary, (TranscriptionOutputSummary{1, 2, "delivered", "partial", "verified", "unavailable"}));
  EXPECT_TRUE(
      logs.contains("[Transcription] Failed to stage multimodal output history: "
                    "Failed to create output history directory: "))
      << logs.joined();
  EXPECT_EQ(read_file_text(outputs()), "a plain file where the output root belongs");
}

TEST_F(AssistantOutputTest, AnExistingFolderIsLeftAloneAndTheStagedOneRemoved) {
  store_with({processing("a1")});
  // Here staging can succeed, and the clash comes at publishing, because a folder named after the
  // record is already there. Its content must survive, and the staged copy must not stay.
  write_file_text(outputs() / "a1" / "keep.txt", "kept");
  log::ScopedCapture logs;
  auto r = finalize("a1", {"Done", "success", std::nullopt, {}, reply()});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(stored("a1").output_summary->detail_state, "unavailable");
  EXPECT_TRUE(
      logs.contains("[Transcription] Failed to publish multimodal output history: "
                    "Output history already exists for this record"));
  EXPECT_EQ(read_file_text(outputs() / "a1" / "keep.txt"), "kept");
  EXPECT_EQ(staging_entries(), 0u);
}

TEST_F(AssistantOutputTest, AFailedWriteAfterPublishingRollsTheFolderBack) {
  store_with({processing("a1")});
  const std::string before = read_file_text(transcriptions_path(data()));
  // This writer fails without touching the file, so its own message must come back, the document
  // must keep its bytes, and the output folder must be gone again.
  auto r = finalize("a1", {"Done", "success", std::nullopt, {}, reply()},
                    [](const fs::path&, StoreEdit&) -> Status { return err("Disk full"); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Disk full");
  EXPECT_FALSE(fs::exists(outputs() / "a1"));
  EXPECT_EQ(staging_entries(), 0u);
  EXPECT_EQ(read_file_text(transcriptions_path(data())), before);
}

TEST_F(AssistantOutputTest, LateSuccessMergesOnlyMetadataIntoACancelledRecord) {
  auto cancelled = processing("a1", "cancelled");
  cancelled.text = "Cancelled by the user";
  // The cancelled record already has its own text and summary. Both are compared after the late
  // reply, which brings a different text, status and attachment count.
  cancelled.output_summary = history::text_only_output_summary(cancelled.text, "cancelled");
  store_with({cancelled});
  // The screenshot path expected below stands nowhere in the outcome: it is taken from the images
  // of this run's user message, found through the agent_run_id that the late reply sets.
  write_file_text(
      data() / "agent_runs" / "run_1_ab.json",
      R"({"run_id":"run_1_ab","created_at":"2026-01-01T00:00:00+00:00","model":"m","provider":"p","iterations":0,)"
      R"("usage":{"input_tokens":0,"output_tokens":0,"cache_read_tokens":0,"tool_calls":0,"tool_duration_ms":0,"llm_calls":0,"retries":0},"messages":[{"role":"user","images":["screenshots/s1.png"]}]})");
  AssistantOutcome late{"Late reply", "success", std::nullopt, {}, reply(1)};
  late.updates.ai_model = "model-x";
  late.updates.agent_run_id = "run_1_ab";
  log::ScopedCapture logs;
  auto r = finalize("a1", late);
  ASSERT_TRUE(r.ok()) << r.error();
  // A merge is a write, so the record is returned, unlike the second finalisation in the next
  // test, which gives an empty optional.
  ASSERT_TRUE(r->has_value());
  const auto rec = stored("a1");
  EXPECT_EQ(rec.status, "cancelled");
  EXPECT_EQ(rec.text, "Cancelled by the user");
  EXPECT_EQ(rec.output_summary, cancelled.output_summary);
  EXPECT_EQ(rec.ai_model, "model-x");
  EXPECT_EQ(rec.agent_run_id, "run_1_ab");
  EXPECT_EQ(rec.screenshot_paths, std::vector<std::string>{"screenshots/s1.png"});
  EXPECT_TRUE(logs.contains("[Transcription] Merged late voice assistant metadata into cancelled record a1"));
  EXPECT_FALSE(fs::exists(outputs() / "a1"));
  EXPECT_EQ(staging_entries(), 0u);
}

TEST_F(AssistantOutputTest, ASecondFinalisationWritesNothing) {
  store_with({processing("a1")});
  ASSERT_TRUE(finalize("a1", {"Done", "success", std::nullopt, {}, std::nullopt}).ok());
  const std::string before = read_file_text(transcriptions_path(data()));
  log::ScopedCapture logs;
  // Status, text, error and output all differ from the first call, so if any one of them were
  // applied, the byte comparison of the document would fail.
  auto r = finalize("a1", {"Failed", "error", "Timed out", {}, reply()});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(read_file_text(transcriptions_path(data())), before);
  EXPECT_TRUE(logs.contains("[Transcription] Voice assistant record a1 already finalized as success"));
  EXPECT_FALSE(fs::exists(outputs() / "a1"));
  EXPECT_EQ(staging_entries(), 0u);
}

TEST_F(AssistantOutputTest, TextOnlySummaryWithoutOutputAndMissingStoreOrRecord) {
  store_with({processing("a1"), processing("a2")});
  // Blank text counts as nothing to deliver and gives "not_applicable". The "error" outcome for a2
  // has text to deliver and gives "failed".
  auto r = finalize("a1", {"  ", "success", std::nullopt, {}, std::nullopt});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*stored("a1").output_summary,
            (TranscriptionOutputSummary{1, 0, "not_applicable", "not_applicable", "unknown", "summary_only"}));
  ASSERT_TRUE(finalize("a2", {"Sorry", "error", "boom", {}, std::nullopt}).ok());
  EXPECT_EQ(stored("a2").output_summary->text_delivery, "failed");
  EXPECT_EQ(stored("a2").error_message, "boom");

  // The call carries an output on purpose: an unknown record must leave no staged folder behind.
  auto missing = finalize("nobody", {"x", "success", std::nullopt, {}, reply()});
  EXPECT_EQ(missing.error(), "Record not found: nobody");
  EXPECT_EQ(staging_entries(), 0u);

  // Without a document the call must fail and must not create a new one holding nothing but this
  // record.
  fs::remove(transcriptions_path(data()));
  auto none = finalize("a1", {"x", "success", std::nullopt, {}, std::nullopt});
  EXPECT_EQ(none.error(), "Transcriptions file not found");
  EXPECT_FALSE(fs::exists(transcriptions_path(data())));
}

}  // namespace
}  // namespace dovize::history
