#include "agent/stored_records.hpp"

namespace dovize::agent {

const json::Record<StoredEpisode>& describe_json(json::Tag<StoredEpisode>) {
  using E = StoredEpisode;
  // The array form may stop after `status`.
  static const json::Record<E> record{
      "StoredEpisode",
      json::field("id", &E::id),
      json::field("activity_key", &E::activity_key),
      json::field("app", &E::app),
      json::field("start_ms", &E::start_ms),
      json::field("end_ms", &E::end_ms),
      json::field("event_ids", &E::event_ids),
      json::field("status", &E::status),
      json::field("closed_reason", &E::closed_reason, json::kOrDefault, json::kWriteIfPresent),
      json::field("run_id", &E::run_id, json::kOrDefault, json::kWriteIfPresent),
      json::field("summary_uri", &E::summary_uri, json::kOrDefault, json::kWriteIfPresent)};
  return record;
}

const json::Record<KnowledgeReferenceStorage>& describe_json(json::Tag<KnowledgeReferenceStorage>) {
  using S = KnowledgeReferenceStorage;
  static const json::Record<S> record{"variant StoredOutputStorage::KnowledgeReference", json::kNoArrayForm,
                                      json::field("relative_path", &S::relative_path),
                                      json::field("sha256", &S::sha256, json::kWriteIfPresent)};
  return record;
}

const json::Record<GeneratedCopyStorage>& describe_json(json::Tag<GeneratedCopyStorage>) {
  using S = GeneratedCopyStorage;
  static const json::Record<S> record{"variant StoredOutputStorage::GeneratedCopy", json::kNoArrayForm,
                                      json::field("file_name", &S::file_name), json::field("sha256", &S::sha256),
                                      json::field("source_temp_path", &S::source_temp_path, json::kWriteIfPresent)};
  return record;
}

const json::Record<MetadataOnlyStorage>& describe_json(json::Tag<MetadataOnlyStorage>) {
  static const json::Record<MetadataOnlyStorage> record{"variant StoredOutputStorage::MetadataOnly",
                                                        json::kNoArrayForm,
                                                        json::field("reason", &MetadataOnlyStorage::reason)};
  return record;
}

const json::TaggedUnion<StoredOutputStorage>& describe_json(json::Tag<StoredOutputStorage>) {
  static const json::TaggedUnion<StoredOutputStorage> u{"StoredOutputStorage",
                                                        {"knowledge_reference", "generated_copy", "metadata_only"}};
  return u;
}

const json::Record<StoredOutputAttachment>& describe_json(json::Tag<StoredOutputAttachment>) {
  using A = StoredOutputAttachment;
  static const json::Record<A> record{"StoredOutputAttachment",
                                      json::kArrayNeedsAll,
                                      json::field("asset_id", &A::asset_id),
                                      json::field("display_name", &A::display_name),
                                      json::field("media_type", &A::media_type),
                                      json::field("kind", &A::kind),
                                      json::field("size_bytes", &A::size_bytes),
                                      json::field("storage", &A::storage)};
  return record;
}

const json::Record<StoredOutputManifest>& describe_json(json::Tag<StoredOutputManifest>) {
  using M = StoredOutputManifest;
  static const json::Record<M> record{
      "StoredOutputManifest",
      json::kArrayNeedsAll,
      json::field("schema_version", &M::schema_version),
      json::field("record_id", &M::record_id),
      json::field("generated_text", &M::generated_text),
      json::field("output_mode", &M::output_mode),
      json::field("text_delivery", &M::text_delivery),
      json::field("attachment_delivery", &M::attachment_delivery),
      json::field("send_verification", &M::send_verification),
      json::field("user_notice", &M::user_notice, json::kWriteIfPresent),
      json::field("attachments", &M::attachments, json::kOrDefault)};
  return record;
}

}  // namespace dovize::agent
