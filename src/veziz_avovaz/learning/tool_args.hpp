// The argument records of the six learning tools, decoded strictly from the
// model's JSON value (object by key, array by position) with the JSON
// reader's own failure texts; the tools prefix them with
// "Invalid <tool> arguments: ".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/record.hpp"

namespace dovize::veziz_avovaz {

// Plain value types that carry one tool call's arguments from the JSON decoder to the tool's
// execute method. Each struct has a describe_json overload that names its fields for the decoder.
// Optional members keep "not given" apart from an empty or zero value, which the dictionary tool
// needs for its fallbacks. Strings with a fixed set of meanings, such as a mode or type, are
// stored as received and compared later.
struct ReadEpisodeArgs {
  std::string segment_id;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  std::vector<std::string> event_ids;
  bool operator==(const ReadEpisodeArgs&) const = default;
};
const json::Record<ReadEpisodeArgs>& describe_json(json::Tag<ReadEpisodeArgs>);

struct ReadKnowledgeNoteArgs {
  std::string target_document;
  bool operator==(const ReadKnowledgeNoteArgs&) const = default;
};
const json::Record<ReadKnowledgeNoteArgs>& describe_json(json::Tag<ReadKnowledgeNoteArgs>);

struct ReadMemoryDocumentArgs {
  // Any string decodes; the schema offers the model just "dictionary".
  std::string document;
  bool operator==(const ReadMemoryDocumentArgs&) const = default;
};
const json::Record<ReadMemoryDocumentArgs>& describe_json(json::Tag<ReadMemoryDocumentArgs>);

struct LearnDictionaryOpArgs {
  std::string type;
  std::optional<std::string> term;
  std::optional<std::string> from;
  std::optional<std::string> to;
  // When empty, the list of the enclosing call is used instead.
  std::vector<std::string> evidence_ids;
  // Absent means "take the call's value"; a given 0 is kept as 0.
  std::optional<float> confidence;
  std::optional<std::string> risk;
  std::optional<std::string> reason;
  bool operator==(const LearnDictionaryOpArgs&) const = default;
};
const json::Record<LearnDictionaryOpArgs>& describe_json(json::Tag<LearnDictionaryOpArgs>);

struct LearnDictionaryArgs {
  std::string segment_id;
  std::vector<LearnDictionaryOpArgs> ops;
  // Used as one candidate when `ops` yields none.
  std::optional<std::string> new_content;
  std::vector<std::string> evidence_ids;
  std::optional<float> confidence;
  std::optional<std::string> risk;
  std::optional<std::string> reason;
  bool operator==(const LearnDictionaryArgs&) const = default;
};
const json::Record<LearnDictionaryArgs>& describe_json(json::Tag<LearnDictionaryArgs>);

struct UpdateKnowledgeNoteArgs {
  std::string segment_id;
  std::string target_document;
  std::optional<std::string> matched_title;
  // Compared with "append" and "replace" to choose which content field is taken.
  std::string mode;
  std::optional<std::string> append_content;
  std::optional<std::string> new_content;
  std::vector<std::string> evidence_ids;
  std::optional<float> confidence;
  std::optional<std::string> risk;
  std::optional<std::string> reason;
  bool operator==(const UpdateKnowledgeNoteArgs&) const = default;
};
const json::Record<UpdateKnowledgeNoteArgs>& describe_json(json::Tag<UpdateKnowledgeNoteArgs>);

struct WriteEpisodeSummaryArgs {
  std::string segment_id;
  std::string run_id;
  std::string summary;
  bool operator==(const WriteEpisodeSummaryArgs&) const = default;
};
const json::Record<WriteEpisodeSummaryArgs>& describe_json(json::Tag<WriteEpisodeSummaryArgs>);

}  // namespace dovize::veziz_avovaz
