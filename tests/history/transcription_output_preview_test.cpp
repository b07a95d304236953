// Previews and the detail of a record's output history, in process, on a
// temporary data folder with a real transcriptions.json.
#include "core/base64.hpp"
#include "core/json/record.hpp"
#include "platform/output_image.hpp"
#include "input/output_image_fixture.hpp"
#include "history/transcription_output_fixture.hpp"
#include "history/transcription_output_preview.hpp"

#include <openssl/evp.h>

namespace dovize::history::testing {
namespace {

// The image fixtures (PNG, JPEG, WebP bytes) are shared with the image codec's tests.
using namespace input::testing;

// Decodes valid base64 whose length is a multiple of four. EVP_DecodeBlock writes three bytes for
// each four characters and counts padding as zero bytes, so the padding has to be taken off
// afterwards: "QQ==" gives 3 bytes, 2 of them padding, which leaves "A".
std::string unbase64(std::string_view text) {
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// Adds a real transcriptions.json to the shared set-up, because previews and details look up the
// record's state there before they turn to the manifest.
class PreviewTest : public OutputHistoryTest {
 protected:
  // Writes transcriptions.json with these records.
  void write_store(const std::vector<config::TranscriptionRecord>& records) {
    // Replaces the whole file, so a record missing from the list is gone from the store.
    std::string text = R"({"version":"1.0","records":[)";
    for (std::size_t i = 0; i < records.size(); ++i) text += (i ? "," : "") + json::to_text(records[i]);
    write_file_text(data() / "transcriptions.json", text + "]}");
  }
  // Publishes one generated image for record `id` whose summary says `state`.
  StoredOutputAttachment publish_image(const std::string& id, const std::string& bytes,
                                       const std::string& media_type = "image/png",
                                       const std::string& state = "available") {
    OutputHistoryInput in = text_input();
    // The extension follows the declared media type and not the bytes, so a test can store content
    // under a false type.
    const std::string name = id + (media_type == "image/jpeg" ? ".jpg" : ".png");
    in.attachments.push_back(generated_input(generated(name, bytes), bytes.size(), media_type, name));
    const auto m = publish(id, in);
    // Records pile up over the calls in one test, so images published earlier can still be asked
    // for after the store is rewritten.
    records_.push_back(record_with(id, state));
    write_store(records_);
    return m.attachments.at(0);
  }
  // Reads the size from the PNG inside the data URL, so what is checked is the image delivered and
  // not a size reported beside it.
  static platform::output_image::Dimensions thumbnail_size(const OutputAssetPreview& p) {
    const std::string prefix = "data:image/png;base64,";
    EXPECT_EQ(p.data_url.substr(0, prefix.size()), prefix);
    EXPECT_EQ(p.media_type, "image/png");
    const std::string png = unbase64(std::string_view(p.data_url).substr(prefix.size()));
    auto d = platform::output_image::read_dimensions(platform::output_image::Format::png, png);
    EXPECT_TRUE(d.ok());
    return d.ok() ? *d : platform::output_image::Dimensions{};
  }
  std::vector<config::TranscriptionRecord> records_;
};

TEST_F(PreviewTest, ThumbnailsFitTheBox) {
  struct Case {
    std::string id;
    std::uint32_t w, h, tw, th;
  } cases[] = {{"wide", 100, 50, 360, 180},
               {"exact", 3600, 2400, 360, 240},
               {"tall", 1, 10000, 1, 240},
               {"limit", 8000, 5000, 360, 225}};
  for (const auto& c : cases) {
    const auto a = publish_image(c.id, gray_png(c.w, c.h));
    auto p = get_output_asset_preview(data(), c.id, a.asset_id, "thumbnail");
    ASSERT_TRUE(p.ok()) << c.id << ": " << p.error();
    const auto d = thumbnail_size(*p);
    EXPECT_EQ(d.width, c.tw) << c.id;
    EXPECT_EQ(d.height, c.th) << c.id;
  }
}

// "original" hands out the stored bytes without encoding them again, so a JPEG stays a JPEG,
// whereas thumbnails are PNG.
TEST_F(PreviewTest, OriginalIsTheStoredBytesInKeyOrder) {
  const std::string jpeg = rgb_jpeg(16, 8);
  const auto a = publish_image("r1", jpeg, "image/jpeg");
  auto p = get_output_asset_preview(data(), "r1", a.asset_id, "original");
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->media_type, "image/jpeg");
  EXPECT_EQ(p->data_url, "data:image/jpeg;base64," + base64_encode(jpeg));
  EXPECT_EQ(preview_text(*p), R"({"data_url":")" + p->data_url + R"(","media_type":"image/jpeg"})");
}

TEST_F(PreviewTest, RefusalsAndTheirTexts) {
  const auto good = publish_image("r1", gray_png(10, 10));
  // Taken before the oversized image is published, so the comparison below covers publishing as
  // well as the preview.
  const auto before = platform::output_image::decode_count();
  // One pixel wider than the 8000x5000 image that the thumbnail test accepts. There is no image
  // data behind the header, so an attempt to decode it could not succeed.
  const auto huge = publish_image("huge", png_header_only(8001, 5000));
  EXPECT_EQ(get_output_asset_preview(data(), "huge", huge.asset_id, "thumbnail").error(),
            "Output attachment dimensions exceed the safety limit");
  EXPECT_EQ(platform::output_image::decode_count(), before);  // refused from the header alone

  // Valid PNG bytes declared as JPEG: the content is compared with the declared type, even though
  // the image itself could be shown.
  const auto disguised = publish_image("disguised", gray_png(4, 4), "image/jpeg");
  EXPECT_EQ(get_output_asset_preview(data(), "disguised", disguised.asset_id, "original").error(),
            "Output attachment type does not match its content");
  const auto text = publish_image("text", "not an image at all", "image/png");
  EXPECT_EQ(get_output_asset_preview(data(), "text", text.asset_id, "original").error(),
            "Output attachment is not a supported image");
  // A PNG's signature and header chunk take 8 + 25 = 33 bytes, so the first 60 still show the type
  // and dimensions while the rest of the image is cut off. That gives a different error from
  // content that is no image at all.
  const auto broken = publish_image("broken", gray_png(50, 50).substr(0, 60));
  EXPECT_EQ(get_output_asset_preview(data(), "broken", broken.asset_id, "original").error(),
            "Output attachment image is invalid");
  // The image is published in full, but the state in the record decides: while it says "pending"
  // nothing is served.
  const auto pending = publish_image("pending", gray_png(2, 2), "image/png", "pending");
  EXPECT_EQ(get_output_asset_preview(data(), "pending", pending.asset_id, "thumbnail").error(),
            "Output history is unavailable");

  // Each case changes one argument of a request that would otherwise work. The variant is
  // case-sensitive, a space or a dot makes an id malformed, and well-formed but unknown ids get
  // errors of their own.
  struct Case {
    std::string record, asset, variant, error;
  } cases[] = {
      {"r1", good.asset_id, "Original", "Unsupported output preview variant"},
      {"r1", "bad id", "original", "Invalid asset id"},
      {"r.1", good.asset_id, "original", "Invalid record id"},
      {"nobody", good.asset_id, "original", "Transcription record not found"},
      {"r1", "other-asset", "original", "Output attachment does not belong to this record"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(get_output_asset_preview(data(), c.record, c.asset, c.variant).error(), c.error) << c.variant;

  // An edited copy is never served.
  const fs::path copy = outputs() / "r1" / std::get<GeneratedCopy>(good.storage).file_name;
  std::string edited = read_file_text(copy);
  // Flipping one bit keeps the length the same, so comparing sizes would not notice this edit; the
  // content has to be checked.
  edited.back() ^= 1;
  write_file_text(copy, edited);
  EXPECT_EQ(get_output_asset_preview(data(), "r1", good.asset_id, "original").error(),
            "The original output attachment has changed");
  // This time the length differs as well, and the error text stays the same.
  write_file_text(copy, edited + "x");
  EXPECT_EQ(get_output_asset_preview(data(), "r1", good.asset_id, "original").error(),
            "The original output attachment has changed");
  // A deleted copy is reported as missing, not as changed.
  fs::remove(copy);
  EXPECT_EQ(get_output_asset_preview(data(), "r1", good.asset_id, "original").error(), "Stored output file is missing");
}

TEST_F(PreviewTest, KnowledgeAttachmentsPreviewOnlyWithAFingerprint) {
  // Has to live to the end of the test, because previews and details inspect the knowledge file
  // again and not just publishing.
  FakeKnowledge knowledge(data());
  const std::string small = gray_png(20, 10);
  knowledge.add("img/small.png", small, "image/png", KnowledgeAttachmentKind::image);
  // Starts with a valid PNG, so neither type nor header is the reason for the refusal. 10 MiB is
  // 10,485,760 bytes, and the zeros alone are one more than that.
  const std::string big = gray_png(3, 3) + std::string(10'485'761, '\0');
  knowledge.add("img/big.png", big, "image/png", KnowledgeAttachmentKind::image);
  knowledge.add("doc.pdf", "pdf", "application/pdf", KnowledgeAttachmentKind::document);
  OutputHistoryInput in = text_input();
  in.attachments.push_back({"small.png", "image/png", "image", KnowledgeAsset{"img/small.png"}, small.size()});
  in.attachments.push_back({"big.png", "image/png", "image", KnowledgeAsset{"img/big.png"}, big.size()});
  in.attachments.push_back({"doc.pdf", "application/pdf", "document", KnowledgeAsset{"doc.pdf"}, 3});
  const auto m = publish("k1", in);
  write_store({record_with("k1", "available")});

  auto p = get_output_asset_preview(data(), "k1", m.attachments[0].asset_id, "thumbnail");
  ASSERT_TRUE(p.ok()) << p.error();
  // 20x10 grows 18 times to the full width of the box, giving 360x180.
  EXPECT_EQ(thumbnail_size(*p).width, 360u);
  EXPECT_EQ(get_output_asset_preview(data(), "k1", m.attachments[1].asset_id, "original").error(),
            "This output attachment cannot be previewed");  // above 10 MiB
  EXPECT_EQ(get_output_asset_preview(data(), "k1", m.attachments[2].asset_id, "original").error(),
            "This output attachment cannot be previewed");

  auto detail = get_output_detail(data(), "k1");
  ASSERT_TRUE(detail.ok()) << detail.error();
  ASSERT_TRUE(detail->has_value());
  const auto& att = (*detail)->attachments;
  ASSERT_EQ(att.size(), 3u);
  EXPECT_EQ(att[0].availability, "available");
  EXPECT_TRUE(att[0].previewable);
  // Above the size limit no fingerprint is kept, so the file is known to be there but cannot be
  // confirmed as unchanged, and it is not previewed.
  EXPECT_EQ(att[1].availability, "available_unverified");
  EXPECT_FALSE(att[1].previewable);
  // Being available and being previewable are separate: the small document is verified, but it is
  // not an image.
  EXPECT_EQ(att[2].availability, "available");
  EXPECT_FALSE(att[2].previewable);
  // Written straight to disk and not through add(). The registered type and kind stay the same, so
  // the changed content is the one thing left to refuse.
  write_file_text(data() / "knowledge" / "img" / "small.png", gray_png(21, 10));
  EXPECT_EQ(get_output_asset_preview(data(), "k1", m.attachments[0].asset_id, "original").error(),
            "The original output attachment has changed");
}

// The state in the record's summary decides where the detail comes from, so the records here cover
// each outcome before the store is written once for all of them.
TEST_F(PreviewTest, DetailFromTheManifestOrFromTheRecord) {
  const auto a = publish_image("avail", gray_png(5, 5));
  OutputHistoryInput noticed = text_input("Delivered text");
  noticed.user_notice = "Pasted into the wrong window";
  publish("noticed", noticed);
  auto summary_only = record_with("plain", "summary_only");
  summary_only.text = "Record text";
  summary_only.error_message = "Timed out";
  records_.push_back(summary_only);
  records_.push_back(record_with("dictation", std::nullopt));
  // Nothing was ever published for this id, so the record promises a manifest that does not exist.
  records_.push_back(record_with("gone", "available"));
  // This state is refused with a text of its own, different from that for a manifest that cannot
  // be found.
  records_.push_back(record_with("unavail", "unavailable"));
  records_.push_back(record_with("noticed", "available"));
  write_store(records_);

  auto d = get_output_detail(data(), "avail");
  ASSERT_TRUE(d.ok() && d->has_value()) << (d.ok() ? "null" : d.error());
  // No user_notice key appears, because the published output has none.
  EXPECT_EQ(detail_text(**d),
            R"({"schema_version":1,"generated_text":"Reply","output_mode":"paste","text_delivery":"delivered",)"
            R"("attachment_delivery":"delivered","send_verification":"verified","attachments":[{"asset_id":")" +
                a.asset_id + R"(","display_name":"avail.png","media_type":"image/png","kind":"image","size_bytes":)" +
                std::to_string(a.size_bytes) + R"(,"availability":"available","previewable":true}]})");
  auto n = get_output_detail(data(), "noticed");
  ASSERT_TRUE(n.ok() && n->has_value());
  EXPECT_EQ((*n)->user_notice, "Pasted into the wrong window");

  auto plain = get_output_detail(data(), "plain");
  ASSERT_TRUE(plain.ok() && plain->has_value());
  // The text and notice are those of the record and the delivery values those of its summary. A
  // notice, when there is one, stands between send_verification and attachments.
  EXPECT_EQ(detail_text(**plain),
            R"({"schema_version":1,"generated_text":"Record text","output_mode":"unknown","text_delivery":"delivered",)"
            R"("attachment_delivery":"delivered","send_verification":"verified","user_notice":"Timed out",)"
            R"("attachments":[]})");
  // Success without a value: a record with no output summary has no detail, which callers have to
  // tell apart from an error.
  auto none = get_output_detail(data(), "dictation");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(get_output_detail(data(), "gone").error(), "Output history manifest is unavailable");
  EXPECT_EQ(get_output_detail(data(), "unavail").error(), "Output history detail is unavailable");
  EXPECT_EQ(get_output_detail(data(), "absent").error(), "Transcription record not found");

  // Edited copy: changed, not previewable; locating it for a reveal fails.
  const fs::path copy = outputs() / "avail" / std::get<GeneratedCopy>(a.storage).file_name;
  write_file_text(copy, gray_png(6, 5));
  auto changed = get_output_detail(data(), "avail");
  ASSERT_TRUE(changed.ok() && changed->has_value());
  EXPECT_EQ((*changed)->attachments.at(0).availability, "changed");
  EXPECT_FALSE((*changed)->attachments.at(0).previewable);
  EXPECT_EQ(locate_output_attachment(data(), "avail", a.asset_id).error(), "The stored output attachment has changed");
  // The asset id belongs to another record, but the state is checked first, so the answer is about
  // the history and not about the attachment.
  EXPECT_EQ(locate_output_attachment(data(), "plain", a.asset_id).error(), "Output history is unavailable");
}

TEST_F(PreviewTest, RecordLoadingErrors) {
  // No store has been written yet, so reading fails. rfind with position 0 tests for a prefix; the
  // rest of the message depends on the system and is left open.
  EXPECT_EQ(load_transcription_record(data(), "r1").error().rfind("Failed to read transcription history: ", 0), 0u);
  // The array is opened but never closed, so the file can be read but not parsed.
  write_file_text(data() / "transcriptions.json", "{\"version\":\"1.0\",\"records\":[}");
  EXPECT_EQ(load_transcription_record(data(), "r1").error().rfind("Failed to parse transcription history: ", 0), 0u);
  // The malformed store is still in place, so this answer also shows that the id is checked before
  // the file is parsed.
  EXPECT_EQ(load_transcription_record(data(), "r 1").error(), "Invalid record id");
}

}  // namespace
}  // namespace dovize::history::testing
