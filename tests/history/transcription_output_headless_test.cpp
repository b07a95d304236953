// The output-history commands through `dovize-headless --ipc-stdio` on a
// temporary data folder prepared with the store's own staging and publishing.
#include "app/child_process.hpp"
#include "core/json/record.hpp"
#include "input/output_image_fixture.hpp"
#include "history/transcription_output_fixture.hpp"

#include <nlohmann/json.hpp>

namespace dovize::history::testing {
namespace {

// The image fixtures (PNG, JPEG, WebP bytes) are shared with the image codec's tests.
using namespace input::testing;

using nlohmann::ordered_json;

// Each test prepares the history in this process, then starts the real program on the same folder
// and compares its answers. Nothing is shared with the child but the files on disk, so all set-up
// has to be written before run() is called.
class HeadlessOutputTest : public ::testing::Test {
 protected:
  HeadlessOutputTest() {
    fs::create_directories(home_ / "home");
    fs::create_directories(data());
  }
  // Has to match what the child works out from the XDG_CONFIG_HOME given in run(); with another
  // folder here the child would find no records.
  fs::path data() const { return home_ / "config" / "Dovize"; }

  // Publishes `input` for `id` and adds a record whose summary says `state`.
  StoredOutputManifest publish(const std::string& id, const OutputHistoryInput& input, const std::string& state) {
    // Staging comes first, then publishing, and the record is added last, so the store file names
    // an output that is already in place.
    auto staged = write_output_history(data(), id, input);
    EXPECT_TRUE(staged.ok());
    EXPECT_TRUE(publish_output_history(data(), id, *staged).ok());
    add_record(id, state);
    return **inspect_output_history(data(), id);
  }
  // Without a state the record is a plain voice input with no summary. Each call rewrites the
  // whole transcriptions.json from records_, so records added earlier in the test stay in it.
  void add_record(const std::string& id, std::optional<std::string> state, std::string text = "record text",
                  std::optional<std::string> error_message = std::nullopt) {
    config::TranscriptionRecord r;
    r.id = id;
    r.text = std::move(text);
    r.status = "success";
    r.record_type = state ? "voice_assistant" : "voice_input";
    r.error_message = std::move(error_message);
    if (state) {
      config::TranscriptionOutputSummary s;
      s.schema_version = 1;
      // These values differ on purpose from those in reply(), "failed" against "delivered" for the
      // text, so an answer shows whether it was built from the manifest or from the record's
      // summary.
      s.attachment_count = 1;
      s.text_delivery = "failed";
      s.attachment_delivery = "not_applicable";
      s.send_verification = "unknown";
      s.detail_state = *state;
      r.output_summary = s;
    }
    records_.push_back(r);
    std::string text_doc = R"({"version":"1.0","records":[)";
    for (std::size_t i = 0; i < records_.size(); ++i) text_doc += (i ? "," : "") + json::to_text(records_[i]);
    write_file_text(data() / "transcriptions.json", text_doc + "]}");
  }
  // Writes the file into the managed folder before describing it, with its true size. The media
  // type is image/png whatever the name says.
  OutputAttachmentInput image(const std::string& name, const std::string& bytes) {
    write_file_text(managed_image_dir(data()) / name, bytes);
    return OutputAttachmentInput{name, "image/png", "image", GeneratedFile{managed_image_dir(data()) / name},
                                 bytes.size()};
  }
  static OutputHistoryInput reply(std::vector<OutputAttachmentInput> attachments = {}) {
    OutputHistoryInput in;
    in.generated_text = "Delivered";
    in.output_mode = "paste";
    in.text_delivery = "delivered";
    in.attachment_delivery = "delivered";
    in.send_verification = "verified";
    in.attachments = std::move(attachments);
    return in;
  }

  // What one child process printed. raw and lines run in parallel: raw[i] is the exact text from
  // which lines[i] was parsed.
  struct Run {
    dovize::testing::ChildResult child;
    std::vector<std::string> raw;
    std::vector<ordered_json> lines;
    // Finds an answer by its id, since answers may come in another order than the calls, and
    // events carry no such id. The pointer refers into lines and is valid as long as this Run;
    // nullptr means that no answer came.
    const ordered_json* answer(int id) const {
      for (const auto& l : lines)
        if (l.contains("id") && l["id"] == id) return &l;
      return nullptr;
    }
    // Gives the answer's text as printed, so that tests can pin the key order and the exact
    // wording. Without an answer it is empty, which fails the comparison with any expected text.
    std::string raw_answer(int id) const {
      for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].contains("id") && lines[i]["id"] == id) return raw[i];
      return "";
    }
  };
  // Starts a new child for these calls and sends them all at once, one JSON object per line. State
  // the child keeps in memory ends with it, while changes on disk are seen by the next run.
  Run run(const std::vector<ordered_json>& calls) {
    std::string input;
    for (const auto& c : calls) input += c.dump() + "\n";
    Run r;
    r.child = dovize::testing::run_child(DOVIZE_HEADLESS_OUTPUT_PATH, {"--ipc-stdio"}, input,
                                         {{"XDG_CONFIG_HOME", (home_ / "config").string()},
                                          {"HOME", (home_ / "home").string()},
                                          {"DOVIZE_LOG", std::nullopt},
                                          {"NO_COLOR", "1"}});
    for (const auto& l : r.child.out_lines()) {
      // Parsing without exceptions marks a line that is not JSON as discarded. Such a line is
      // skipped before either list grows, which keeps raw and lines in step.
      auto j = ordered_json::parse(l, nullptr, false);
      if (j.is_discarded()) continue;
      r.raw.push_back(l);
      r.lines.push_back(std::move(j));
    }
    return r;
  }
  static ordered_json call(int id, const std::string& cmd, ordered_json args) {
    return ordered_json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}};
  }

  dovize::testing::TempDir home_;
  std::vector<config::TranscriptionRecord> records_;
};

// Three previews of the same thumbnail are requested in one go, and the child's start and end
// events show how they overlapped.
TEST_F(HeadlessOutputTest, AtMostTwoPreviewsRunAtOnce) {
  const auto m = publish("r1", reply({image("a.png", gray_png(40, 20))}), "available");
  const std::string asset = m.attachments.at(0).asset_id;
  std::vector<ordered_json> calls;
  for (int id = 1; id <= 3; ++id)
    calls.push_back(
        call(id, "get_transcription_output_asset", {{"recordId", "r1"}, {"assetId", asset}, {"variant", "thumbnail"}}));
  auto r = run(calls);
  ASSERT_FALSE(r.child.timed_out) << r.child.err;
  std::vector<std::string> phases;
  for (const auto& l : r.lines)
    if (l.contains("event") && l["event"] == "test-output-preview") phases.push_back(l["payload"]);
  // Three previews with a start and an end each make six events.
  ASSERT_EQ(phases.size(), 6u) << r.child.out;
  // Two start together; the third waits for one of them to end, so no more
  // than two ever run at once.
  EXPECT_EQ(phases[0], "start");
  EXPECT_EQ(phases[1], "start");
  EXPECT_EQ(phases[2], "end");
  // Replays the events as a counter. After start, start, end the rest may come as start, end, end
  // or as end, start, end; the counter then runs 1, 2, 1, 2, 1, 0 or 1, 2, 1, 0, 1, 0. Both peak
  // at 2 and finish at 0.
  int running = 0, most = 0;
  for (const auto& p : phases) {
    running += p == "start" ? 1 : -1;
    most = std::max(most, running);
  }
  EXPECT_EQ(most, 2);
  EXPECT_EQ(running, 0);
  // The answers are looked up by id because the previews may finish in any order.
  for (int id = 1; id <= 3; ++id) {
    const auto* a = r.answer(id);
    ASSERT_NE(a, nullptr) << r.child.out;
    ASSERT_TRUE(a->contains("ok")) << a->dump();
    EXPECT_EQ((*a)["ok"]["media_type"], "image/png");
    // Position 8 is the first character after {"id":1, so this checks that the result follows the
    // id directly and that data_url is its first key.
    EXPECT_EQ(r.raw_answer(id).find(R"("ok":{"data_url":"data:image/png;base64,)"), 8u) << r.raw_answer(id);
  }
}

// Covers one record for each way a detail request can end: from the manifest, null, from the
// record itself, a lost manifest and a malformed id.
TEST_F(HeadlessOutputTest, DetailAnswers) {
  const auto m = publish("avail", reply({image("a.png", gray_png(8, 8))}), "available");
  publish("gone", reply(), "available");
  // The record still says "available" while its folder is gone, which has to give an error and not
  // fall back to the record's text.
  fs::remove_all(data() / "history_outputs" / "gone");
  add_record("dictation", std::nullopt);
  add_record("plain", "summary_only", "The record's own text", "It failed");
  const auto& a = m.attachments.at(0);
  // The kept copy has a file name of its own, so it is taken from the manifest and not from the
  // display name.
  const fs::path copy = data() / "history_outputs" / "avail" / std::get<GeneratedCopy>(a.storage).file_name;

  auto r = run({call(1, "get_transcription_output_detail", {{"recordId", "avail"}}),
                call(2, "get_transcription_output_detail", {{"recordId", "dictation"}}),
                call(3, "get_transcription_output_detail", {{"recordId", "plain"}}),
                call(4, "get_transcription_output_detail", {{"recordId", "gone"}}),
                call(5, "get_transcription_output_detail", {{"recordId", "bad id"}})});
  ASSERT_FALSE(r.child.timed_out) << r.child.err;
  // The whole text is compared, so key order counts. The delivery values are those of the
  // manifest, not the "failed" of the record's summary, and user_notice is left out because the
  // reply has none. Asset id and size differ from run to run or with the encoder, so they are
  // spliced in.
  EXPECT_EQ(r.raw_answer(1),
            R"({"id":1,"ok":{"schema_version":1,"generated_text":"Delivered","output_mode":"paste",)"
            R"("text_delivery":"delivered","attachment_delivery":"delivered","send_verification":"verified",)"
            R"("attachments":[{"asset_id":")" +
                a.asset_id + R"(","display_name":"a.png","media_type":"image/png","kind":"image","size_bytes":)" +
                std::to_string(a.size_bytes) + R"(,"availability":"available","previewable":true}]}})");
  // A record without an output summary is no error: its detail is null.
  EXPECT_EQ(r.raw_answer(2), R"({"id":2,"ok":null})");
  // With "summary_only" the record's text and error message become generated_text and user_notice,
  // and the delivery values come from the summary. The mode is not recorded there, so it reads
  // "unknown". The attachment list is empty even though the summary counts 1.
  EXPECT_EQ(r.raw_answer(3),
            R"({"id":3,"ok":{"schema_version":1,"generated_text":"The record's own text","output_mode":"unknown",)"
            R"("text_delivery":"failed","attachment_delivery":"not_applicable","send_verification":"unknown",)"
            R"("user_notice":"It failed","attachments":[]}})");
  EXPECT_EQ(r.raw_answer(4), R"({"id":4,"err":"Output history manifest is unavailable"})");
  // The space makes the id malformed, and it is refused as such rather than reported as a record
  // that was not found.
  EXPECT_EQ(r.raw_answer(5), R"({"id":5,"err":"Invalid record id"})");

  // An edited copy: changed, not previewable, and its reveal refused.
  write_file_text(copy, gray_png(9, 8));
  // A second child reads the edited copy from disk, with the manifest unchanged.
  auto e = run({call(1, "get_transcription_output_detail", {{"recordId", "avail"}}),
                call(2, "reveal_transcription_output_asset", {{"recordId", "avail"}, {"assetId", a.asset_id}})});
  ASSERT_FALSE(e.child.timed_out) << e.child.err;
  const auto* d = e.answer(1);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ((*d)["ok"]["attachments"][0]["availability"], "changed");
  EXPECT_EQ((*d)["ok"]["attachments"][0]["previewable"], false);
  EXPECT_EQ(e.raw_answer(2), R"({"id":2,"err":"The stored output attachment has changed"})");
}

TEST_F(HeadlessOutputTest, RevealShowsTheVerifiedFileOrSaysWhyNot) {
  OutputHistoryInput in = reply({image("good.png", gray_png(3, 3))});
  // x.gif is never written, yet publishing succeeds: the attachment stays listed in the manifest,
  // but there is no kept file to show.
  in.attachments.push_back({"anim.gif", "image/gif", "image", GeneratedFile{managed_image_dir(data()) / "x.gif"}, 5});
  const auto m = publish("r1", in, "available");
  const std::string good = m.attachments.at(0).asset_id;
  const std::string kept_nothing = m.attachments.at(1).asset_id;
  // A kept copy is named after its asset id, with the extension of its type.
  const fs::path copy = data() / "history_outputs" / "r1" / (good + ".png");

  // Of the three reveals just the first may reach the file manager, so the list of revealed paths
  // read by the last call has to hold exactly one entry.
  auto r = run({call(1, "reveal_transcription_output_asset", {{"recordId", "r1"}, {"assetId", good}}),
                call(2, "reveal_transcription_output_asset", {{"recordId", "r1"}, {"assetId", kept_nothing}}),
                call(3, "reveal_transcription_output_asset", {{"recordId", "r1"}, {"assetId", "nope"}}),
                call(4, "test_revealed_paths", {{"count", 1}})});
  ASSERT_FALSE(r.child.timed_out) << r.child.err;
  EXPECT_EQ(r.raw_answer(1), R"({"id":1,"ok":null})");
  EXPECT_EQ(r.raw_answer(2), R"({"id":2,"err":"The original output attachment was not retained"})");
  EXPECT_EQ(r.raw_answer(3), R"({"id":3,"err":"Output attachment does not belong to this record"})");
  const auto* paths = r.answer(4);
  ASSERT_NE(paths, nullptr);
  // The temporary folder may itself be reached through a symbolic link, so the expected path is
  // resolved before it is compared.
  EXPECT_EQ((*paths)["ok"], ordered_json::array({fs::canonical(copy).string()}));

  // The switch that makes revealing fail has to come first and in the same child, since the reveal
  // after it depends on it.
  auto f = run({call(1, "test_fail_reveal", ordered_json::object()),
                call(2, "reveal_transcription_output_asset", {{"recordId", "r1"}, {"assetId", good}})});
  ASSERT_FALSE(f.child.timed_out) << f.child.err;
  EXPECT_EQ(f.raw_answer(2), R"({"id":2,"err":"Unable to show this output attachment in its folder"})");
}

// A note's attachment in the knowledge store, delivered by an assistant
// reply: the application checks it through the notes subsystem, so while the
// file stays as it was kept it is available, previews and shows in its
// folder; edited it reads as changed, removed as missing.
TEST_F(HeadlessOutputTest, KnowledgeAttachmentsAreCheckedByTheNotesSubsystem) {
  // This is the folder the child's own notes subsystem uses; it is not the one the in-process fake
  // of the other tests works with.
  const fs::path assets = data() / "memory" / "knowledge" / "assets";
  const fs::path photo = assets / "photo one.png";
  const std::string bytes = gray_png(30, 20);
  write_file_text(photo, bytes);
  // The reference is relative and percent-encoded: %20 stands for the space in "photo one.png", so
  // the child has to decode it to find the file.
  const std::string rel = "./assets/photo%20one.png";
  // The record is written as the application writes it: the reference
  // passes the notes subsystem's own inspection.
  set_knowledge_attachment_inspector([&](const fs::path&, const std::string& r) -> Result<KnowledgeAttachmentInfo> {
    if (r != rel) return err(std::string(kKnowledgeAttachmentMissing));
    return KnowledgeAttachmentInfo{photo, bytes.size(), "image/png", KnowledgeAttachmentKind::image};
  });
  const auto m =
      publish("k1", reply({{"photo one.png", "image/png", "image", KnowledgeAsset{rel}, bytes.size()}}), "available");
  set_knowledge_attachment_inspector({});
  const auto& a = m.attachments.at(0);
  // A knowledge attachment is kept as a reference with no copy of the file, so later edits to the
  // note's file show up in the history.
  ASSERT_TRUE(std::holds_alternative<KnowledgeReference>(a.storage));
  // The fingerprint is what lets the later runs tell an edited file from the one that was
  // delivered.
  ASSERT_TRUE(std::get<KnowledgeReference>(a.storage).sha256);

  auto r = run({call(1, "get_transcription_output_detail", {{"recordId", "k1"}}),
                call(2, "get_transcription_output_asset",
                     {{"recordId", "k1"}, {"assetId", a.asset_id}, {"variant", "original"}}),
                call(3, "reveal_transcription_output_asset", {{"recordId", "k1"}, {"assetId", a.asset_id}}),
                call(4, "test_revealed_paths", {{"count", 1}})});
  ASSERT_FALSE(r.child.timed_out) << r.child.err;
  const auto* d = r.answer(1);
  ASSERT_NE(d, nullptr) << r.child.out;
  ASSERT_TRUE(d->contains("ok")) << d->dump();
  EXPECT_EQ((*d)["ok"]["attachments"][0]["availability"], "available") << d->dump();
  EXPECT_EQ((*d)["ok"]["attachments"][0]["previewable"], true);
  const auto* preview = r.answer(2);
  ASSERT_NE(preview, nullptr);
  ASSERT_TRUE(preview->contains("ok")) << preview->dump();
  EXPECT_EQ((*preview)["ok"]["media_type"], "image/png");
  EXPECT_EQ(r.raw_answer(2).find(R"("ok":{"data_url":"data:image/png;base64,)"), 8u);
  EXPECT_EQ(r.raw_answer(3), R"({"id":3,"ok":null})");
  const auto* paths = r.answer(4);
  ASSERT_NE(paths, nullptr);
  // The path shown is that of the note's own file, since there is no copy.
  EXPECT_EQ((*paths)["ok"], ordered_json::array({fs::canonical(photo).string()}));

  // Still a valid PNG under the same name, one pixel wider, so it is the comparison with the kept
  // state that has to notice it.
  write_file_text(photo, gray_png(31, 20));
  auto e = run({call(1, "get_transcription_output_detail", {{"recordId", "k1"}}),
                call(2, "get_transcription_output_asset",
                     {{"recordId", "k1"}, {"assetId", a.asset_id}, {"variant", "original"}})});
  ASSERT_FALSE(e.child.timed_out) << e.child.err;
  ASSERT_NE(e.answer(1), nullptr);
  EXPECT_EQ((*e.answer(1))["ok"]["attachments"][0]["availability"], "changed");
  // A preview speaks of the "original" attachment, whereas a refused reveal of an edited copy says
  // "stored"; the two texts are not interchangeable.
  EXPECT_EQ(e.raw_answer(2), R"({"id":2,"err":"The original output attachment has changed"})");

  fs::remove(photo);
  auto g = run({call(1, "get_transcription_output_detail", {{"recordId", "k1"}}),
                call(2, "reveal_transcription_output_asset", {{"recordId", "k1"}, {"assetId", a.asset_id}})});
  ASSERT_FALSE(g.child.timed_out) << g.child.err;
  ASSERT_NE(g.answer(1), nullptr);
  EXPECT_EQ((*g.answer(1))["ok"]["attachments"][0]["availability"], "missing");
  // The notes subsystem's own error text reaches the caller unchanged.
  EXPECT_EQ(g.raw_answer(2), R"({"id":2,"err":"Knowledge attachment does not exist"})");
}

}  // namespace
}  // namespace dovize::history::testing
