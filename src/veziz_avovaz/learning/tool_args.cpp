/*
 * Binds each tool's argument struct to its JSON keys, so that one generic decoder can fill them
 * all. Each overload is chosen by its Tag type and returns a function-local static record, built
 * on first use and valid for the rest of the program. The order of the fields is part of the
 * contract, because array input is matched by position; moving or inserting a field changes what
 * such input means. Fields without kOrDefault must be present, and checks that depend on their
 * values are left to the tools.
 */
#include "veziz_avovaz/learning/tool_args.hpp"

namespace dovize::veziz_avovaz {

// Optional members take kOrDefault so that an array that ends early leaves
// them absent instead of failing.

const json::Record<ReadEpisodeArgs>& describe_json(json::Tag<ReadEpisodeArgs>) {
  using A = ReadEpisodeArgs;
  // The segment and both time bounds are required; leaving out `event_ids` gives an empty list.
  static const json::Record<A> record{"ReadEpisodeArgs", json::field("segment_id", &A::segment_id),
                                      json::field("start_ms", &A::start_ms), json::field("end_ms", &A::end_ms),
                                      json::field("event_ids", &A::event_ids, json::kOrDefault)};
  return record;
}

const json::Record<ReadKnowledgeNoteArgs>& describe_json(json::Tag<ReadKnowledgeNoteArgs>) {
  static const json::Record<ReadKnowledgeNoteArgs> record{
      "ReadKnowledgeNoteArgs", json::field("target_document", &ReadKnowledgeNoteArgs::target_document)};
  return record;
}

const json::Record<ReadMemoryDocumentArgs>& describe_json(json::Tag<ReadMemoryDocumentArgs>) {
  static const json::Record<ReadMemoryDocumentArgs> record{"ReadMemoryDocumentArgs",
                                                           json::field("document", &ReadMemoryDocumentArgs::document)};
  return record;
}

const json::Record<LearnDictionaryOpArgs>& describe_json(json::Tag<LearnDictionaryOpArgs>) {
  using A = LearnDictionaryOpArgs;
  // Only `type` is required here, because the other fields needed depend on it.
  // dictionary_candidates_of checks them, so an "add_term" without a term decodes and is refused
  // there.
  static const json::Record<A> record{"LearnDictionaryOpArgs",
                                      json::field("type", &A::type),
                                      json::field("term", &A::term, json::kOrDefault),
                                      json::field("from", &A::from, json::kOrDefault),
                                      json::field("to", &A::to, json::kOrDefault),
                                      json::field("evidence_ids", &A::evidence_ids, json::kOrDefault),
                                      json::field("confidence", &A::confidence, json::kOrDefault),
                                      json::field("risk", &A::risk, json::kOrDefault),
                                      json::field("reason", &A::reason, json::kOrDefault)};
  return record;
}

const json::Record<LearnDictionaryArgs>& describe_json(json::Tag<LearnDictionaryArgs>) {
  using A = LearnDictionaryArgs;
  // `ops` may be missing, which lets a call that carries just `new_content` decode. The elements
  // of `ops` are read through the LearnDictionaryOpArgs record above.
  static const json::Record<A> record{"LearnDictionaryArgs",
                                      json::field("segment_id", &A::segment_id),
                                      json::field("ops", &A::ops, json::kOrDefault),
                                      json::field("new_content", &A::new_content, json::kOrDefault),
                                      json::field("evidence_ids", &A::evidence_ids, json::kOrDefault),
                                      json::field("confidence", &A::confidence, json::kOrDefault),
                                      json::field("risk", &A::risk, json::kOrDefault),
                                      json::field("reason", &A::reason, json::kOrDefault)};
  return record;
}

const json::Record<UpdateKnowledgeNoteArgs>& describe_json(json::Tag<UpdateKnowledgeNoteArgs>) {
  using A = UpdateKnowledgeNoteArgs;
  // Decoding is looser than the schema shown to the model: evidence, confidence, risk and reason
  // are required there but may be absent here. By position, the third element is `matched_title`
  // and the fourth is `mode`.
  static const json::Record<A> record{"UpdateKnowledgeNoteArgs",
                                      json::field("segment_id", &A::segment_id),
                                      json::field("target_document", &A::target_document),
                                      json::field("matched_title", &A::matched_title, json::kOrDefault),
                                      json::field("mode", &A::mode),
                                      json::field("append_content", &A::append_content, json::kOrDefault),
                                      json::field("new_content", &A::new_content, json::kOrDefault),
                                      json::field("evidence_ids", &A::evidence_ids, json::kOrDefault),
                                      json::field("confidence", &A::confidence, json::kOrDefault),
                                      json::field("risk", &A::risk, json::kOrDefault),
                                      json::field("reason", &A::reason, json::kOrDefault)};
  return record;
}

const json::Record<WriteEpisodeSummaryArgs>& describe_json(json::Tag<WriteEpisodeSummaryArgs>) {
  using A = WriteEpisodeSummaryArgs;
  // All three fields are required, so a summary cannot be submitted without its segment and run.
  static const json::Record<A> record{"WriteEpisodeSummaryArgs", json::field("segment_id", &A::segment_id),
                                      json::field("run_id", &A::run_id), json::field("summary", &A::summary)};
  return record;
}

}  // namespace dovize::veziz_avovaz
