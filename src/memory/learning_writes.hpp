// What activity learning writes to long-term memory: learned knowledge
// notes, backups of a note's previous body, and episode summaries.
#pragma once

#include "memory/document.hpp"

namespace dovize::memory {

// Credentials and codes that a learned dictionary entry must never hold.
bool contains_sensitive_words(std::string_view text);
// Writes a note changed by learning; only under the canonical memory folder
// of `root`, never through a link.
Status write_learned_knowledge_note(const fs::path& root, const fs::path& path,
                                    const std::optional<std::string>& description, std::string_view body);
// "memory://.veziz-avovaz/agent/backups/knowledge/<id>.<ms>.md"
Result<std::string> backup_knowledge_note(const fs::path& root, const NoteDocument& document);
// "recall://summary/<stem>.md"
Result<std::string> write_episode_summary_file(const fs::path& root, std::string_view episode_id,
                                               std::string_view run_id, std::string_view summary);

}  // namespace dovize::memory
