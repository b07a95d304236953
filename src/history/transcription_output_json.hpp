// The JSON descriptors of the output-history records (record engine of
// core/json); kept apart from transcription_output.hpp so that its users do
// not pull in the JSON headers.
#pragma once

#include "core/json/record.hpp"
#include "history/transcription_output.hpp"

namespace dovize::history {

const json::Record<KnowledgeReference>& describe_json(json::Tag<KnowledgeReference>);
const json::Record<GeneratedCopy>& describe_json(json::Tag<GeneratedCopy>);
const json::Record<MetadataOnly>& describe_json(json::Tag<MetadataOnly>);
const json::Record<StoredOutputAttachment>& describe_json(json::Tag<StoredOutputAttachment>);
const json::Record<StoredOutputManifest>& describe_json(json::Tag<StoredOutputManifest>);

}  // namespace dovize::history

namespace dovize::json {

// An object tagged by its key "type", written first.
template <>
struct Codec<history::StoredOutputStorage> {
  static constexpr bool kNullable = false;
  static Status read(TextReader& r, const Token& first, history::StoredOutputStorage& out);
  static Status read(const Value& v, history::StoredOutputStorage& out);
  static void write(TextWriter& w, const history::StoredOutputStorage& v);
  static Value to_value(const history::StoredOutputStorage& v);
};

}  // namespace dovize::json
