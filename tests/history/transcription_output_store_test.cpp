// The output history format and store: manifests byte for byte, staging,
// publishing, reading, rolling back, deleting, clearing and pruning.
#include "core/json/record.hpp"
#include "history/transcription_output_fixture.hpp"

#include <unistd.h>

namespace dovize::history::testing {
namespace {

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again: "1" to "11" turns "1" into "11" and ends. The searched text must not be
// empty, as it would match at each step and never finish. Text without a match comes back
// unchanged and without notice.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// Adds nothing to the shared fixture; it gives these tests a suite name of their own.
class OutputStoreTest : public OutputHistoryTest {};

// Takes one output through staging and publishing and compares the manifest byte for byte, so a
// change in key order, indentation or escaping shows up here.
TEST_F(OutputStoreTest, StagedOutputPublishesTheGoldenManifestAndVerifiedCopies) {
  FakeKnowledge knowledge(data());
  knowledge.add("notes/Notes.pdf", "knowledge attachment\n", "application/pdf", KnowledgeAttachmentKind::document);
  const std::string red = read_file_text(fixture_path("red_4x2.png"));
  const std::string blue = read_file_text(fixture_path("blue_3x3.png"));
  // Text outside ASCII, and a notice below with a line break and quotes, make the golden file fix
  // how such characters are written.
  OutputHistoryInput in = text_input("Here are your images — 你好");
  in.user_notice = "Line one\nLine \"two\"";
  in.attachments.push_back(generated_input(generated("run_1/red.png", red), red.size(), "image/png", "red.png"));
  // 21 is the length of the registered content with its line break: 9 + 1 + 10 + 1. Another number
  // would be a mismatch, and the reference would not be kept.
  in.attachments.push_back(
      OutputAttachmentInput{"Notes.pdf", "application/pdf", "document", KnowledgeAsset{"notes/Notes.pdf"}, 21});
  in.attachments.push_back(generated_input(generated("blue.png", blue), blue.size(), "image/png", "blue.png"));

  const StoredOutputManifest m = publish("rec_1-A", in);
  ASSERT_EQ(m.attachments.size(), 3u);
  std::string golden = read_file_text(fixture_path("manifest_golden.json"));
  // Asset ids are new in each run, so the golden file holds placeholders such as @ASSET0@ that are
  // filled in from the returned manifest, in the order of the attachments.
  for (int i = 0; i < 3; ++i) {
    // 36 characters is the length of a UUID in its usual form with hyphens.
    EXPECT_EQ(m.attachments[i].asset_id.size(), 36u);
    golden = replace_all(golden, "@ASSET" + std::to_string(i) + "@", m.attachments[i].asset_id);
  }
  const fs::path dir = outputs() / "rec_1-A";
  EXPECT_EQ(read_file_text(dir / "manifest.json"), golden);
  EXPECT_EQ(read_file_text(dir / (m.attachments[0].asset_id + ".png")), red);
  EXPECT_EQ(read_file_text(dir / (m.attachments[2].asset_id + ".png")), blue);
  // Compares the fingerprint in the manifest with the file as it lies on disk, so the value also
  // describes the published copy.
  EXPECT_EQ(hash_output_attachment(dir / (m.attachments[0].asset_id + ".png")).value(),
            std::get<GeneratedCopy>(m.attachments[0].storage).sha256);
  EXPECT_EQ(entries(dir), 3u);                               // manifest and two copies
  EXPECT_EQ(entries(outputs() / ".staging"), 0u);            // the staged folder was moved
  EXPECT_TRUE(fs::exists(managed() / "run_1" / "red.png"));  // sources stay until deleted
  // The mask keeps the nine permission bits, which must be 0700: the folder holds private output,
  // and nobody but the owner may enter it.
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
}

// Reads the manifest from the staging folder, which shows that it is complete before anything is
// published.
TEST_F(OutputStoreTest, OutputWithoutNoticeOrAttachmentsHasNoNoticeKeyAndAnEmptyList) {
  auto staged = write_output_history(data(), "r1", text_input());
  ASSERT_TRUE(staged.ok()) << staged.error();
  EXPECT_EQ(staged->summary().attachment_count, 0u);
  EXPECT_EQ(staged->summary().detail_state, "available");
  const std::string text = read_file_text(staged->dir() / "manifest.json");
  // The absent notice has no key at all, while the empty attachment list is still written. There
  // is no line break after the closing brace.
  EXPECT_EQ(text,
            "{\n  \"schema_version\": 1,\n  \"record_id\": \"r1\",\n  \"generated_text\": \"Reply\",\n"
            "  \"output_mode\": \"paste\",\n  \"text_delivery\": \"delivered\",\n"
            "  \"attachment_delivery\": \"delivered\",\n  \"send_verification\": \"verified\",\n"
            "  \"attachments\": []\n}");
}

// Uses a mix of whole documents and documents assembled from parts, so that each row varies
// nothing but the storage object.
TEST_F(OutputStoreTest, ManifestReadingRules) {
  // Without attachments and notice.
  auto bare = parse_manifest(
      R"({"schema_version":1,"record_id":"r","generated_text":"t","output_mode":"m","text_delivery":"a",)"
      R"("attachment_delivery":"b","send_verification":"c"} )");
  // The input ends in a space after the closing brace, so white space behind the document is
  // accepted.
  ASSERT_TRUE(bare.ok()) << bare.error();
  EXPECT_TRUE(bare->attachments.empty());
  EXPECT_FALSE(bare->user_notice.has_value());
  // Stops right before the value of "storage". The loop adds a row's value and then closes the
  // attachment, the list and the document.
  const std::string head =
      R"({"schema_version":1,"record_id":"r","generated_text":"t","output_mode":"m","text_delivery":"a",)"
      R"("attachment_delivery":"b","send_verification":"c","attachments":[{"asset_id":"x","display_name":"d",)"
      R"("media_type":"image/png","kind":"image","size_bytes":1,"storage":)";
  // The first row names "type" after another field, so the tag has to be found wherever it stands
  // and the fields before it must not be lost. A storage without a tag, with a repeated one or
  // with an unknown one is an error, never a default.
  struct Case {
    std::string storage;
    std::string error;  // empty: valid
  } cases[] = {
      {R"({"relative_path":"a/b.pdf","type":"knowledge_reference"})", ""},
      {R"({"type":"generated_copy","file_name":"x.png","sha256":"00"})", ""},
      {R"({"type":"generated_copy","file_name":"x.png"})", "missing field `sha256`"},
      {R"({"type":"metadata_only"})", "missing field `reason`"},
      {R"({"reason":"copy_failed"})", "missing field `type`"},
      {R"({"type":"other"})", "unknown variant `other`"},
      {R"({"type":"metadata_only","type":"metadata_only","reason":"x"})", "duplicate field `type`"},
      {R"("metadata_only")", "invalid type: string \"metadata_only\""},
  };
  for (const auto& c : cases) {
    // The added blank and line break show again that white space may follow the document.
    auto r = parse_manifest(head + c.storage + "}]} \n");
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.storage << ": " << r.error();
    } else {
      ASSERT_FALSE(r.ok()) << c.storage;
      // Looks for the message inside the error, since a position may follow it.
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
  // Starts from the text of a manifest that was read without fault, so the extra letter is the
  // only thing to complain about.
  auto trailing = parse_manifest(manifest_text(*bare) + " x");
  ASSERT_FALSE(trailing.ok());
  EXPECT_NE(trailing.error().find("trailing characters"), std::string::npos) << trailing.error();
}

// An empty object reads as a default summary, so a summary that lacks some keys still loads.
// Writing puts down all six keys in a fixed order and without blanks.
TEST_F(OutputStoreTest, SummaryKeysAreAllOptionalWhenRead) {
  auto s = json::from_text<config::TranscriptionOutputSummary>("{}");
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(*s, config::TranscriptionOutputSummary{});
  // The state passed in is taken over as given; the other values come from the input.
  EXPECT_EQ(json::to_text(build_output_summary(text_input(), "unavailable")),
            R"({"schema_version":1,"attachment_count":0,"text_delivery":"delivered",)"
            R"("attachment_delivery":"delivered","send_verification":"verified","detail_state":"unavailable"})");
}

// Ten attachments are allowed and eleven are not. The refusal has to come first, so that it leaves
// no folder to clean up.
TEST_F(OutputStoreTest, AttachmentCountLimitIsCheckedBeforeAnythingIsCreated) {
  OutputHistoryInput in = text_input();
  // The source does not exist, which does not matter here: the number of attachments is checked
  // before any source is looked at.
  in.attachments.assign(11, generated_input(managed() / "none.png", 1));
  auto eleven = write_output_history(data(), "r1", in);
  ASSERT_FALSE(eleven.ok());
  EXPECT_EQ(eleven.error(), "Output history contains too many attachments");
  // Not even the root folder may be made for a refused output.
  EXPECT_FALSE(fs::exists(outputs()));
  in.attachments.resize(10);
  auto ten = write_output_history(data(), "r1", in);
  ASSERT_TRUE(ten.ok()) << ten.error();
  // None of the ten sources exists, yet the write succeeds and counts ten. An attachment that
  // cannot be kept stays in the manifest as metadata and does not fail the output.
  EXPECT_EQ(ten->summary().attachment_count, 10u);
}

TEST_F(OutputStoreTest, AManifestAboveTheLimitIsNeverWrittenAndLeavesNoStagingFolder) {
  // The text alone takes 1,048,576 bytes, the full 1 MiB a manifest may have, so the keys around
  // it push the document over the limit.
  OutputHistoryInput in = text_input(std::string(1'048'576, 'x'));
  auto staged = write_output_history(data(), "r1", in);
  ASSERT_FALSE(staged.ok());
  EXPECT_EQ(staged.error(), "Output history manifest exceeds the safety limit");
  // The shared staging root remains, but the folder made for this output is gone.
  EXPECT_EQ(entries(outputs() / ".staging"), 0u);
  // A root that cannot be created.
  fs::remove_all(outputs());
  // A plain file under the root's name makes creating the directory fail, whatever rights the test
  // runs with.
  write_file_text(outputs(), "file");
  auto blocked = write_output_history(data(), "r1", text_input());
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().rfind("Failed to create output history directory: ", 0), 0u) << blocked.error();
}

// Record ids become folder names, so an id that could climb out or name a nested folder has to
// stop at each entry point before a path is used.
TEST_F(OutputStoreTest, InvalidRecordIdsAreRefusedBeforeAnyPath) {
  // 129 characters are one too many, as 128 pass below. The dot is refused wherever it stands,
  // which covers ".." as well as "a.b"; slash, blank and the empty id are refused too.
  for (const std::string& id : {std::string(129, 'a'), std::string("a.b"), std::string("a/b"), std::string("a b"),
                                std::string(""), std::string("..")}) {
    EXPECT_EQ(output_history_dir(data(), id).error(), "Invalid record id") << id;
    EXPECT_EQ(write_output_history(data(), id, text_input()).error(), "Invalid record id");
    EXPECT_EQ(inspect_output_history(data(), id).error(), "Invalid record id");
    EXPECT_EQ(delete_output_history(data(), id).error(), "Invalid record id");
  }
  // None of the refused calls has created the root.
  EXPECT_FALSE(fs::exists(outputs()));
  EXPECT_TRUE(output_history_dir(data(), std::string(128, 'Z')).ok());
}

// Runs once with a folder and once with a plain file in the way, since a rename treats the two
// differently and must replace neither.
TEST_F(OutputStoreTest, PublishingNeverReplacesAnExistingEntry) {
  for (bool as_file : {false, true}) {
    const fs::path target = outputs() / "r1";
    // Clears what the first pass left, so that the second starts with a free name.
    fs::remove_all(target);
    // Staging comes before the target exists, so the clash arises only when publishing.
    auto staged = write_output_history(data(), "r1", text_input());
    ASSERT_TRUE(staged.ok());
    if (as_file)
      write_file_text(target, "plain");
    else
      write_file_text(target / "keep.txt", "kept");
    auto st = publish_output_history(data(), "r1", *staged);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "Output history already exists for this record");
    // A refused publish leaves the staged output whole and still owned by the caller, who decides
    // what becomes of it.
    EXPECT_TRUE(fs::exists(staged->dir() / "manifest.json"));
    if (as_file)
      EXPECT_EQ(read_file_text(target), "plain");
    else
      EXPECT_EQ(read_file_text(target / "keep.txt"), "kept");
    // The path is copied first, because the next step destroys the value that holds it.
    const fs::path staged_dir = staged->dir();
    staged = err("dropped");  // discarding the value removes its staging folder
    EXPECT_FALSE(fs::exists(staged_dir));
  }
}

// Puts changed manifests in place of a published one and reads them back through inspection.
TEST_F(OutputStoreTest, ManifestSizeAndOwnershipChecks) {
  publish("r1", text_input());
  const fs::path manifest = outputs() / "r1" / "manifest.json";
  const std::string base = read_file_text(manifest);
  // JSON allows white space after the document, so padding changes the size and not the meaning.
  // The total must not be below the size of the base, or the unsigned subtraction would wrap
  // around.
  auto padded = [&](std::size_t total) { return base + std::string(total - base.size(), ' '); };

  // Exactly 1 MiB is still read; the first row below has one byte more and is refused.
  write_file_text(manifest, padded(1'048'576));
  EXPECT_TRUE(inspect_output_history(data(), "r1").ok());
  // Version 2 fits the field's type, so it parses and is refused afterwards as not belonging to
  // the record. Version 256 does not fit into eight bits and already fails in the parser, hence
  // the other message.
  struct Case {
    std::string content;
    std::string error;
  } cases[] = {
      {padded(1'048'577), "Output history manifest is invalid"},
      {"", "Output history manifest is invalid"},
      {replace_all(base, "\"schema_version\": 1", "\"schema_version\": 2"),
       "Output history manifest does not belong to this record"},
      {replace_all(base, "\"record_id\": \"r1\"", "\"record_id\": \"r2\""),
       "Output history manifest does not belong to this record"},
      {replace_all(base, "\"schema_version\": 1", "\"schema_version\": 256"),
       "Failed to parse output history manifest: "},
  };
  for (const auto& c : cases) {
    write_file_text(manifest, c.content);
    auto r = inspect_output_history(data(), "r1");
    ASSERT_FALSE(r.ok());
    // Compares only as much as the row holds, because the parser's detail follows the colon in the
    // last one.
    EXPECT_EQ(r.error().substr(0, c.error.size()), c.error);
  }
  // Eleven attachments are refused by the reader although no writer makes them.
  StoredOutputManifest m = *parse_manifest(base);
  // The attachments are metadata only, so no missing file can interfere and the count alone is
  // refused.
  m.attachments.assign(11, StoredOutputAttachment{"a", "d", "image/png", "image", 1, MetadataOnly{"copy_failed"}});
  write_file_text(manifest, manifest_text(m));
  EXPECT_EQ(inspect_output_history(data(), "r1").error(), "Output history contains too many attachments");

  // A manifest that is a link to a real one elsewhere.
  write_file_text(data() / "elsewhere.json", base);
  // The old file has to go first, as a link cannot be created over an existing name.
  fs::remove(manifest);
  fs::create_symlink(data() / "elsewhere.json", manifest);
  // The content behind the link would be accepted, so the link itself is what makes the manifest
  // invalid.
  EXPECT_EQ(inspect_output_history(data(), "r1").error(), "Output history manifest is invalid");
  fs::remove(manifest);
  // The record's folder is still there without its manifest, which is an error. Below, a record
  // without a folder simply has no history.
  EXPECT_EQ(inspect_output_history(data(), "r1").error(), "Output history manifest is missing");
  // No folder at all is none, not an error.
  auto none = inspect_output_history(data(), "r9");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

// Both calls remove a record's folder. Deleting also removes the generated sources, while rolling
// back leaves them, so the output can be tried again.
TEST_F(OutputStoreTest, RollBackAndDeleteRefuseLinksAndDeleteRemovesSources) {
  const std::string red = read_file_text(fixture_path("red_4x2.png"));
  OutputHistoryInput in = text_input();
  // The source lies two folders deep, so the deletion below has emptied parents to clear as well.
  in.attachments.push_back(generated_input(generated("run_7/sub/red.png", red), red.size()));
  publish("r1", in);
  EXPECT_TRUE(fs::exists(managed() / "run_7" / "sub" / "red.png"));

  // A link in place of a record folder is refused and left alone.
  fs::create_directories(data() / "real");
  fs::create_directory_symlink(data() / "real", outputs() / "linked");
  // The id is valid and the link leads to a real directory. Following it would remove something
  // outside the history, so both calls refuse.
  EXPECT_EQ(roll_back_output_history(data(), "linked").error(), "Output history path is not a real directory");
  EXPECT_EQ(delete_output_history(data(), "linked").error(), "Output history path is not a real directory");
  // The link itself must survive the refusal, not only its target.
  EXPECT_TRUE(fs::is_symlink(outputs() / "linked"));
  EXPECT_TRUE(fs::exists(data() / "real"));

  // Nothing there: success.
  EXPECT_TRUE(roll_back_output_history(data(), "absent").ok());
  // An absent folder counts as done, so a repeated or late clean-up does not fail.
  EXPECT_TRUE(delete_output_history(data(), "absent").ok());

  ASSERT_TRUE(delete_output_history(data(), "r1").ok());
  EXPECT_FALSE(fs::exists(outputs() / "r1"));
  // The source and its emptied sub-folders are gone; the managed folder stays.
  EXPECT_FALSE(fs::exists(managed() / "run_7"));
  EXPECT_TRUE(fs::is_directory(managed()));

  // Rolling back removes the folder but not the sources.
  in.attachments[0] = generated_input(generated("again.png", red), red.size());
  // Needs a source of its own, because deleting the first record has removed the earlier one.
  publish("r2", in);
  ASSERT_TRUE(roll_back_output_history(data(), "r2").ok());
  EXPECT_FALSE(fs::exists(outputs() / "r2"));
  EXPECT_TRUE(fs::exists(managed() / "again.png"));
}

// Sets up one entry of each kind that can be found under the root, then prunes against a list of
// records.
TEST_F(OutputStoreTest, PruneKeepsOnlyFoldersOfAvailableRecords) {
  const std::string red = read_file_text(fixture_path("red_4x2.png"));
  OutputHistoryInput in = text_input();
  in.attachments.push_back(generated_input(generated("src_a.png", red), red.size()));
  publish("keep", in);
  publish("gone", text_input());
  publish("unavail", text_input());
  // The staged value is held to the end of the test. If it were dropped, its folder would vanish
  // by itself and pruning would have nothing to prove.
  auto leftover = write_output_history(data(), "x", text_input());  // a staging folder
  ASSERT_TRUE(leftover.ok());
  const fs::path leftover_dir = leftover->dir();
  write_file_text(outputs() / "stray.txt", "stray");
  write_file_text(data() / "target.txt", "target");
  // A link among the records, whose target must outlast the removal of the entry.
  fs::create_symlink(data() / "target.txt", outputs() / "link_entry");
  write_file_text(managed() / "left_by_last_run.png", "x");

  // Only "keep" has a summary that says "available". "unavail" has another state and "gone" has no
  // summary at all; for both the folder goes although the record still exists.
  const std::deque<config::TranscriptionRecord> records = {
      record_with("keep", "available"), record_with("unavail", "unavailable"), record_with("gone", std::nullopt)};
  auto removed = prune_output_history(data(), records);
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ(*removed, 5u);  // gone, unavail, .staging, stray.txt, link_entry
  EXPECT_TRUE(fs::exists(outputs() / "keep" / "manifest.json"));
  // The staging root is gone as well, and it counts as one entry however many folders it held.
  EXPECT_EQ(entries(outputs()), 1u);
  EXPECT_FALSE(fs::exists(leftover_dir));
  EXPECT_EQ(read_file_text(data() / "target.txt"), "target");  // a linked entry goes as a link
  EXPECT_FALSE(fs::exists(managed()));                         // the managed folder is emptied

  // An empty record list removes everything.
  auto all = prune_output_history(data(), {});
  ASSERT_TRUE(all.ok());
  // The folder that survived the first pass goes now, as no record speaks for it any more.
  EXPECT_EQ(*all, 1u);
  EXPECT_EQ(entries(outputs()), 0u);
  // No root at all: nothing to remove.
  fs::remove_all(outputs());
  // A missing root gives zero and not an error.
  EXPECT_EQ(prune_output_history(data(), {}).value(), 0u);
}

// Clearing takes the root itself away, where pruning leaves it in place.
TEST_F(OutputStoreTest, ClearRemovesTheRootAndTheManagedFolderButRefusesALinkedRoot) {
  publish("r1", text_input());
  write_file_text(managed() / "img.png", "x");
  ASSERT_TRUE(clear_output_history(data()).ok());
  EXPECT_FALSE(fs::exists(outputs()));
  EXPECT_FALSE(fs::exists(managed()));
  // Clearing when nothing is left succeeds, so it can be repeated.
  EXPECT_TRUE(clear_output_history(data()).ok());

  fs::create_directories(data() / "real_root");
  // Clearing has just removed the root, which frees its name for the link.
  fs::create_directory_symlink(data() / "real_root", outputs());
  EXPECT_EQ(clear_output_history(data()).error(), "Output history root is not a real directory");
  // Pruning refuses the linked root too, even with an empty record list that would otherwise
  // remove everything.
  EXPECT_EQ(prune_output_history(data(), {}).error(), "Output history root is not a real directory");
  // Both refusals leave the directory behind the link alone.
  EXPECT_TRUE(fs::exists(data() / "real_root"));
}

// The text is looked at before the status: without any text nothing could be delivered, so even an
// error is "not_applicable".
TEST_F(OutputStoreTest, TextOnlySummary) {
  // U+3000 is the ideographic space, so a text of Unicode white space counts as empty. The status
  // is compared exactly: "Success" with a capital is not success and gives "failed", as does any
  // other word used here.
  struct Case {
    std::string text, status, delivery;
  } cases[] = {{" \u3000\n", "success", "not_applicable"},
               {"", "error", "not_applicable"},
               {"hi", "success", "not_attempted"},
               {"hi", "error", "failed"},
               {"hi", "cancelled", "failed"},
               {"hi", "Success", "failed"}};
  for (const auto& c : cases) {
    const auto s = text_only_output_summary(c.text, c.status);
    EXPECT_EQ(s.text_delivery, c.delivery) << c.text << "/" << c.status;
    EXPECT_EQ(s.attachment_delivery, "not_applicable");
    EXPECT_EQ(s.send_verification, "unknown");
    EXPECT_EQ(s.detail_state, "summary_only");
    EXPECT_EQ(s.attachment_count, 0u);
    EXPECT_EQ(s.schema_version, 1);
  }
}

// The reading rules of the manifest codec: unknown keys skipped, null and
// missing optional keys, the integer ranges, duplicates and the storage tag.
std::string manifest_error(std::string_view text) {
  // The marker stands for a successful read, so a row that parses against expectation fails as an
  // ordinary mismatch that shows "<read>", and the error of a good result is never asked for.
  auto r = parse_manifest(text);
  return r.ok() ? std::string("<read>") : r.error();
}

// Compares complete messages with their positions, where the fixture tests above only look for a
// part of them.
TEST(OutputManifestCodec, ReadingRules) {
  // The object is left open so that each case can add keys and close it. Version 0 is read without
  // complaint: the parser checks the range of the number, and whether the version is the right one
  // is decided at inspection.
  const std::string head =
      R"({"schema_version":0,"record_id":"r","generated_text":"g","output_mode":"reply_bundle","text_delivery":"t","attachment_delivery":"a","send_verification":"s")";
  // A null notice reads like an absent one, and an unknown key is skipped together with the nested
  // value behind it.
  auto bare = parse_manifest(head + R"(,"user_notice":null,"x":{"y":[1]}})");
  ASSERT_TRUE(bare.ok()) << bare.error();
  EXPECT_FALSE(bare->user_notice);
  EXPECT_TRUE(bare->attachments.empty());
  auto full = parse_manifest(
      head +
      R"(,"attachments":[{"asset_id":"1","display_name":"d","media_type":"image/png","kind":"image","size_bytes":18446744073709551615,"storage":{"reason":"too big","x":1,"type":"metadata_only"}},)"
      R"({"asset_id":"2","display_name":"d","media_type":"m","kind":"k","size_bytes":0,"storage":{"type":"generated_copy","file_name":"f","sha256":"h"}}]})");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(std::get<MetadataOnly>(full->attachments[0].storage).reason, "too big");
  // 18,446,744,073,709,551,615 is 2^64 - 1, the largest size the field can hold, and has to arrive
  // without rounding.
  EXPECT_EQ(full->attachments[0].size_bytes, 18446744073709551615u);
  EXPECT_EQ(std::get<GeneratedCopy>(full->attachments[1].storage).file_name, "f");

  // Wraps a storage object in an otherwise complete attachment, so a row can fail only on its
  // storage.
  auto attachment = [](const char* storage) {
    return std::string(R"({"asset_id":"1","display_name":"d","media_type":"m","kind":"k","size_bytes":1,"storage":)") +
           storage + "}";
  };
  // The columns count from 1 and show where reading stopped. In {"schema_version":256} the number
  // fills columns 19 to 21, so the error stands at its last digit. A missing field is noticed only
  // at the closing brace, column 41 in the fourth row. 2^64 no longer fits an integer and is
  // reported as floating point. A null list is refused, although a null notice is accepted, and
  // the storage tag must match in case.
  struct Case {
    std::string in;
    const char* error;
  } cases[] = {
      {R"({"schema_version":256})", "invalid value: integer `256`, expected u8 at line 1 column 21"},
      {R"({"schema_version":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 20"},
      {R"({"record_id":"a","record_id":"a"})", "duplicate field `record_id` at line 1 column 28"},
      {R"({"schema_version":1,"generated_text":"g"})", "missing field `record_id` at line 1 column 41"},
      {head + R"(,"attachments":null})", "invalid type: null, expected a sequence at line 1 column 174"},
      {head + R"(,"attachments":[)" + attachment(R"({"relative_path":"p"})") + "]}",
       "missing field `type` at line 1 column 280"},
      {head + R"(,"attachments":[)" + attachment(R"({"type":"Metadata_only","reason":"r"})") + "]}",
       "unknown variant `Metadata_only`, expected one of `knowledge_reference`, `generated_copy`, `metadata_only` at "
       "line 1 column 282"},
      {R"({"attachments":[{"size_bytes":18446744073709551616}]})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 50"},
  };
  // The input is printed with a failure, because the messages alone do not tell which row was
  // read.
  for (const auto& c : cases) EXPECT_EQ(manifest_error(c.in), c.error) << c.in;
}

}  // namespace
}  // namespace dovize::history::testing
