/*
 * Answers the history view's reads: the delivery detail of a record, an image preview as a data
 * URL, and the path of one attachment. Each starts by loading the record from the transcription
 * store, and the state in its summary decides whether a manifest is consulted. A preview then runs
 * through a chain of checks, from the manifest entry over file size and hash to image format,
 * dimensions and decoding, and the first failure ends it with an error text. Nothing read from
 * disk is kept between calls.
 */
#include "history/transcription_output_preview.hpp"

#include "config/outgoing_records.hpp"
#include "core/atomic_file.hpp"
#include "core/base64.hpp"
#include "core/json/record.hpp"
#include "core/os_error.hpp"
#include "history/store.hpp"
#include "platform/output_image.hpp"
#include "history/transcription_output_fs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>

namespace dovize::history {

const json::Record<OutputAttachmentDetail>& describe_json(json::Tag<OutputAttachmentDetail>) {
  using S = OutputAttachmentDetail;
  static const json::Record<S> record{"OutputAttachmentDetail",
                                      json::field("asset_id", &S::asset_id),
                                      json::field("display_name", &S::display_name),
                                      json::field("media_type", &S::media_type),
                                      json::field("kind", &S::kind),
                                      json::field("size_bytes", &S::size_bytes),
                                      json::field("availability", &S::availability),
                                      json::field("previewable", &S::previewable)};
  return record;
}

const json::Record<TranscriptionOutputDetail>& describe_json(json::Tag<TranscriptionOutputDetail>) {
  using S = TranscriptionOutputDetail;
  static const json::Record<S> record{"TranscriptionOutputDetail",
                                      json::field("schema_version", &S::schema_version),
                                      json::field("generated_text", &S::generated_text),
                                      json::field("output_mode", &S::output_mode),
                                      json::field("text_delivery", &S::text_delivery),
                                      json::field("attachment_delivery", &S::attachment_delivery),
                                      json::field("send_verification", &S::send_verification),
                                      json::field("user_notice", &S::user_notice, json::kWriteIfPresent),
                                      json::field("attachments", &S::attachments)};
  return record;
}

const json::Record<OutputAssetPreview>& describe_json(json::Tag<OutputAssetPreview>) {
  using S = OutputAssetPreview;
  static const json::Record<S> record{"OutputAssetPreview", json::field("data_url", &S::data_url),
                                      json::field("media_type", &S::media_type)};
  return record;
}

namespace {

// 10 * 1024 * 1024 bytes, counted on the file and not on the data URL: base64 turns a file of
// exactly this size into 13,981,016 characters.
constexpr std::uint64_t kMaxPreviewBytes = 10'485'760;
constexpr std::uint32_t kThumbWidth = 360;
constexpr std::uint32_t kThumbHeight = 240;
constexpr std::array<std::string_view, 5> kPreviewTypes = {"image/png", "image/jpeg", "image/gif", "image/webp",
                                                           "image/bmp"};

bool has_available_output(const config::TranscriptionRecord& r) {
  return r.output_summary && r.output_summary->detail_state == "available";
}

// The manifest of an "available" record; "Output history is unavailable" otherwise.
Result<StoredOutputManifest> available_manifest(const fs::path& data_dir, std::string_view record_id) {
  // The record comes first: a manifest is not looked at unless the record's summary calls it
  // available. A missing manifest gives the same message as a summary in another state.
  DOVIZE_TRY_ASSIGN(const auto record, load_transcription_record(data_dir, record_id));
  if (!has_available_output(record)) return err("Output history is unavailable");
  DOVIZE_TRY_ASSIGN(auto manifest, inspect_output_history(data_dir, record_id));
  if (!manifest) return err("Output history is unavailable");
  return std::move(*manifest);
}

// Returns a copy, so the result does not depend on the manifest's lifetime. Should two entries
// share an id, the first one wins.
Result<StoredOutputAttachment> find_attachment(const StoredOutputManifest& m, std::string_view asset_id) {
  for (const auto& a : m.attachments)
    if (a.asset_id == asset_id) return a;
  return err("Output attachment does not belong to this record");
}

// The bytes of the kept file, proven to be the ones that were kept.
Result<std::string> verified_bytes(const fs::path& data_dir, std::string_view record_id,
                                   const StoredOutputAttachment& a) {
  // The storage type decides where the file and its expected hash come from. A knowledge reference
  // stored without a sha256 has nothing to compare with and ends in the last branch, like
  // metadata-only storage.
  fs::path file;
  std::string expected;
  if (const auto* k = std::get_if<KnowledgeReference>(&a.storage); k && k->sha256) {
    DOVIZE_TRY_ASSIGN(auto info, inspect_knowledge_attachment(data_dir, k->relative_path));
    // Compares the current file's size, media type and kind with the manifest before any content
    // is read or hashed.
    if (info.size_bytes != a.size_bytes || info.media_type != a.media_type || knowledge_kind_name(info.kind) != a.kind)
      return err("The original output attachment has changed");
    file = info.path;
    expected = *k->sha256;
  } else if (const auto* g = std::get_if<GeneratedCopy>(&a.storage)) {
    DOVIZE_TRY_ASSIGN(file, resolve_stored_output_file(data_dir, record_id, a.asset_id, g->file_name));
    expected = g->sha256;
  } else {
    return err("The original output attachment was not retained");
  }
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return err("Output attachment is unavailable");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Refuses an empty file, one above the limit and one whose size differs from the manifest. At
  // most 10,485,760 bytes are thus reserved for the read.
  if (size < 1 || size > kMaxPreviewBytes || size != a.size_bytes)
    return err("The original output attachment has changed");
  const int fd = output_fs::open_nofollow(file);
  if (fd < 0) return err("Output attachment is unavailable");
  // The result is tested only after the descriptor is closed, so a failed read does not leak it.
  auto bytes = output_fs::read_all(fd, static_cast<std::size_t>(size));
  ::close(fd);
  // The file may have grown since its size was taken, so the limit is applied again to what was
  // actually read.
  if (!bytes.ok() || bytes->size() > kMaxPreviewBytes) return err("Output attachment is unavailable");
  // The hash covers the very bytes that are returned; callers work on them and need not read the
  // file again.
  if (hash_output_bytes(*bytes) != expected) return err("The original output attachment has changed");
  return std::move(*bytes);
}

}  // namespace

std::string detail_text(const TranscriptionOutputDetail& detail) { return json::to_text(detail); }
std::string preview_text(const OutputAssetPreview& preview) { return json::to_text(preview); }

// Looks only at the manifest's fields, never at the file, and matches media types exactly,
// including case. Whether the content is really such an image is settled in
// get_output_asset_preview.
bool is_previewable(const StoredOutputAttachment& a) {
  if (a.kind != "image" || a.size_bytes > kMaxPreviewBytes) return false;
  for (auto t : kPreviewTypes)
    if (a.media_type == t) return true;
  return false;
}

// The id is checked before any file is touched. The store is read and parsed anew on each call,
// which is why the matching record can be moved out of it.
Result<config::TranscriptionRecord> load_transcription_record(const fs::path& data_dir, std::string_view record_id) {
  if (!is_valid_output_id(record_id)) return err("Invalid record id");
  auto text = read_file(history::transcriptions_path(data_dir));
  if (!text.ok()) return err("Failed to read transcription history: " + text.error());
  auto store = history::parse_transcription_store(*text);
  if (!store.ok()) return err("Failed to parse transcription history: " + store.error());
  for (auto& r : store->records)
    if (r.id == record_id) return std::move(r);
  return err("Transcription record not found");
}

// Four outcomes: no summary gives an empty optional, "available" builds the detail from the
// manifest, "unavailable" is an error, and any other state falls back to the summary and the
// record.
Result<std::optional<TranscriptionOutputDetail>> get_output_detail(const fs::path& data_dir,
                                                                   std::string_view record_id) {
  DOVIZE_TRY_ASSIGN(const auto record, load_transcription_record(data_dir, record_id));
  if (!record.output_summary) return std::optional<TranscriptionOutputDetail>();
  const auto& summary = *record.output_summary;
  TranscriptionOutputDetail d;
  if (summary.detail_state == "available") {
    DOVIZE_TRY_ASSIGN(auto manifest, inspect_output_history(data_dir, record_id));
    if (!manifest) return err("Output history manifest is unavailable");
    d.schema_version = manifest->schema_version;
    d.generated_text = manifest->generated_text;
    d.output_mode = manifest->output_mode;
    d.text_delivery = manifest->text_delivery;
    d.attachment_delivery = manifest->attachment_delivery;
    d.send_verification = manifest->send_verification;
    d.user_notice = manifest->user_notice;
    for (const auto& a : manifest->attachments) {
      std::string availability = attachment_availability(data_dir, record_id, a);
      // The availability test comes first, so an image whose file cannot be used now is not
      // offered for preview, even if its type and size would allow it.
      const bool previewable = availability == "available" && is_previewable(a);
      d.attachments.push_back(OutputAttachmentDetail{a.asset_id, a.display_name, a.media_type, a.kind, a.size_bytes,
                                                     std::move(availability), previewable});
    }
    return std::optional<TranscriptionOutputDetail>(std::move(d));
  }
  if (summary.detail_state == "unavailable") return err("Output history detail is unavailable");
  // Without a manifest the text and notice come from the record itself, the output mode is
  // reported as "unknown" and the attachment list stays empty.
  d.schema_version = summary.schema_version;
  d.generated_text = record.text;
  d.output_mode = "unknown";
  d.text_delivery = summary.text_delivery;
  d.attachment_delivery = summary.attachment_delivery;
  d.send_verification = summary.send_verification;
  d.user_notice = record.error_message;
  return std::optional<TranscriptionOutputDetail>(std::move(d));
}

Result<OutputAssetPreview> get_output_asset_preview(const fs::path& data_dir, std::string_view record_id,
                                                    std::string_view asset_id, std::string_view variant) {
  namespace img = platform::output_image;
  if (!is_valid_output_id(asset_id)) return err("Invalid asset id");
  if (variant != "original" && variant != "thumbnail") return err("Unsupported output preview variant");
  DOVIZE_TRY_ASSIGN(const auto manifest, available_manifest(data_dir, record_id));
  DOVIZE_TRY_ASSIGN(const auto a, find_attachment(manifest, asset_id));
  if (!is_previewable(a)) return err("This output attachment cannot be previewed");
  DOVIZE_TRY_ASSIGN(const std::string bytes, verified_bytes(data_dir, record_id, a));

  const auto format = img::recognise(bytes);
  if (!format) return err("Output attachment is not a supported image");
  // The format is recognised from the bytes and must agree with the recorded media type, because
  // that type is what labels the data URL of an original.
  if (img::media_type(*format) != a.media_type) return err("Output attachment type does not match its content");
  auto dims = img::read_dimensions(*format, bytes);
  if (!dims.ok()) return err("Output attachment image is invalid");
  // Checked before decoding, so an image with huge dimensions is refused before its pixels are
  // unpacked. The product is formed in 64 bits: 65,536 x 65,536 would wrap to 0 in 32 bits and
  // pass.
  if (static_cast<std::uint64_t>(dims->width) * dims->height > img::kMaxPixels)
    return err("Output attachment dimensions exceed the safety limit");
  // Decoding also runs for "original", where the pixels are not used: an image that cannot be
  // decoded is reported as invalid in both variants.
  auto decoded = img::decode(*format, bytes);
  if (!decoded.ok()) return err("Output attachment image is invalid");

  // The original goes out byte for byte under its own media type, whereas a thumbnail is
  // re-encoded as PNG whatever the source format was.
  if (variant == "original")
    return OutputAssetPreview{"data:" + a.media_type + ";base64," + base64_encode(bytes), a.media_type};
  const auto size = img::fit_within({decoded->width, decoded->height}, kThumbWidth, kThumbHeight);
  auto thumb = img::resize(*decoded, size);
  if (!thumb.ok()) return err("Failed to render output attachment thumbnail");
  auto png = img::encode_png(*thumb);
  if (!png.ok()) return err("Failed to render output attachment thumbnail");
  return OutputAssetPreview{"data:image/png;base64," + base64_encode(*png), "image/png"};
}

// Has no is_previewable test, so attachments that are not images or exceed the preview limit can
// be located too. The final path, or the reason there is none, comes from
// resolve_output_attachment_path.
Result<fs::path> locate_output_attachment(const fs::path& data_dir, std::string_view record_id,
                                          std::string_view asset_id) {
  if (!is_valid_output_id(asset_id)) return err("Invalid asset id");
  DOVIZE_TRY_ASSIGN(const auto manifest, available_manifest(data_dir, record_id));
  DOVIZE_TRY_ASSIGN(const auto a, find_attachment(manifest, asset_id));
  return resolve_output_attachment_path(data_dir, record_id, a);
}

}  // namespace dovize::history
