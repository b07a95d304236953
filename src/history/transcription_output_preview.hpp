// What the history view reads of a record's output history: the record
// itself, the delivery detail with each attachment's current state, a
// preview of one image attachment, and the verified file of one attachment.
// Blocking file and image work; the commands run it on worker threads.
#pragma once

#include "core/result.hpp"
#include "history/transcription_output.hpp"

#include <optional>
#include <string>

namespace dovize::history {

// The record with this id from transcriptions.json.
Result<config::TranscriptionRecord> load_transcription_record(const fs::path& data_dir, std::string_view record_id);

struct OutputAttachmentDetail {
  std::string asset_id;
  std::string display_name;
  std::string media_type;
  std::string kind;
  std::uint64_t size_bytes = 0;
  std::string availability;
  bool previewable = false;
};

struct TranscriptionOutputDetail {
  std::uint8_t schema_version = 0;
  std::string generated_text;
  std::string output_mode;
  std::string text_delivery;
  std::string attachment_delivery;
  std::string send_verification;
  std::optional<std::string> user_notice;  // left out when there is none
  std::vector<OutputAttachmentDetail> attachments;
};

struct OutputAssetPreview {
  std::string data_url;
  std::string media_type;
};

// Compact JSON, keys in declared order.
std::string detail_text(const TranscriptionOutputDetail& detail);
std::string preview_text(const OutputAssetPreview& preview);

// Kind "image", one of the five image media types, at most 10 MiB.
bool is_previewable(const StoredOutputAttachment& attachment);

// None when the record has no output summary.
Result<std::optional<TranscriptionOutputDetail>> get_output_detail(const fs::path& data_dir,
                                                                   std::string_view record_id);
// `variant` is "original" or "thumbnail" (a PNG inside 360 x 240).
Result<OutputAssetPreview> get_output_asset_preview(const fs::path& data_dir, std::string_view record_id,
                                                    std::string_view asset_id, std::string_view variant);
// The verified file of one attachment of an "available" record.
Result<fs::path> locate_output_attachment(const fs::path& data_dir, std::string_view record_id,
                                          std::string_view asset_id);

}  // namespace dovize::history
