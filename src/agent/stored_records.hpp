// Records other subsystems keep as JSON text with the agent's codecs: the
// stored activity episode and the capture trigger, and the manifest of a
// history record's stored output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/record.hpp"
#include "core/json/tagged_union.hpp"
#include "veziz_avovaz/vocabulary.hpp"

namespace dovize::agent {

struct StoredEpisode {
  std::string id;
  std::string activity_key;
  std::string app;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::vector<std::string> event_ids;
  std::string status;
  std::optional<std::string> closed_reason;
  std::optional<std::string> run_id;
  std::optional<std::string> summary_uri;
  bool operator==(const StoredEpisode&) const = default;
};
const json::Record<StoredEpisode>& describe_json(json::Tag<StoredEpisode>);

// The capture trigger is activity capture's own vocabulary.
using veziz_avovaz::VezizAvovazTrigger;

// ---- stored output manifest ---------------------------------------------------------
struct KnowledgeReferenceStorage {
  std::string relative_path;
  std::optional<std::string> sha256;
  bool operator==(const KnowledgeReferenceStorage&) const = default;
};
const json::Record<KnowledgeReferenceStorage>& describe_json(json::Tag<KnowledgeReferenceStorage>);

struct GeneratedCopyStorage {
  std::string file_name;
  std::string sha256;
  std::optional<std::string> source_temp_path;
  bool operator==(const GeneratedCopyStorage&) const = default;
};
const json::Record<GeneratedCopyStorage>& describe_json(json::Tag<GeneratedCopyStorage>);

struct MetadataOnlyStorage {
  std::string reason;
  bool operator==(const MetadataOnlyStorage&) const = default;
};
const json::Record<MetadataOnlyStorage>& describe_json(json::Tag<MetadataOnlyStorage>);

// "knowledge_reference", "generated_copy", "metadata_only".
using StoredOutputStorage = std::variant<KnowledgeReferenceStorage, GeneratedCopyStorage, MetadataOnlyStorage>;
const json::TaggedUnion<StoredOutputStorage>& describe_json(json::Tag<StoredOutputStorage>);

struct StoredOutputAttachment {
  std::string asset_id;
  std::string display_name;
  std::string media_type;
  std::string kind;
  std::uint64_t size_bytes = 0;
  StoredOutputStorage storage;
  bool operator==(const StoredOutputAttachment&) const = default;
};
const json::Record<StoredOutputAttachment>& describe_json(json::Tag<StoredOutputAttachment>);

struct StoredOutputManifest {
  std::uint8_t schema_version = 0;
  std::string record_id;
  std::string generated_text;
  std::string output_mode;
  std::string text_delivery;
  std::string attachment_delivery;
  std::string send_verification;
  std::optional<std::string> user_notice;
  std::vector<StoredOutputAttachment> attachments;
  bool operator==(const StoredOutputManifest&) const = default;
};
const json::Record<StoredOutputManifest>& describe_json(json::Tag<StoredOutputManifest>);

}  // namespace dovize::agent
