// Knowledge-note learning: the learning agent reads an existing note under
// memory/knowledge/, submits an update (append a section, replace a
// same-heading section, or replace the whole body), and every submission is
// recorded as a candidate of the segment whatever its outcome. Also the one
// controlled memory document the agent may read (the dictionary) and the
// learning-history entry of an applied candidate.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "veziz_avovaz/learning/records.hpp"

namespace dovize::veziz_avovaz {

struct KnowledgeTarget {
  std::string title;     // the file stem
  std::string location;  // "memory/knowledge/<title>.md"
  std::string uri;       // "memory://knowledge/<title>.md"
  bool operator==(const KnowledgeTarget&) const = default;
};
// "memory/knowledge/<stem>.md" or "memory://knowledge/<stem>.md" (trimmed),
// the stem 1 to 60 characters, not starting with ".", without line breaks,
// "/", ":", "\" or "..".
std::optional<KnowledgeTarget> normalize_knowledge_target(std::string_view raw);

struct ModelText {
  std::string text;
  bool truncated = false;
};
// At most `limit` characters; a longer text keeps limit - 71 characters and
// the truncation marker.
ModelText truncate_for_model(std::string_view text, std::size_t limit);

struct MarkdownHeading {
  int level = 0;
  std::string text;
};
// 1 to 6 leading "#" (no space needed); the text trimmed, closing "#" removed.
std::optional<MarkdownHeading> parse_markdown_heading(std::string_view line);

// The JSON text the read tool hands the model.
Result<std::string> read_knowledge_note_for_learning(const std::filesystem::path& data_dir,
                                                     std::string_view target_document);

struct KnowledgeNoteUpdate {
  VezizAvovazLearningCandidate candidate;
  std::vector<VezizAvovazLearningMemoryWrite> memory_writes;
};
// Checks, applies (with a backup when text is overwritten) and records the
// submission in the segment's candidates file, under the memory-learning lock.
Result<KnowledgeNoteUpdate> update_knowledge_note_apply(const std::filesystem::path& data_dir,
                                                        std::string_view segment_id,
                                                        VezizAvovazLearningCandidate candidate);

// Only "dictionary": the dictionary's text, or "dictionary.md 为空。".
Result<std::string> read_memory_document_for_learning(const std::filesystem::path& data_dir, std::string_view name);

// One learning-history entry for an applied candidate with an episode id;
// a failure is logged.
void record_candidate_learning_history(const std::filesystem::path& data_dir,
                                       const VezizAvovazLearningCandidate& candidate);

}  // namespace dovize::veziz_avovaz
