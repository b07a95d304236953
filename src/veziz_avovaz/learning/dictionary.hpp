// Dictionary learning: merges the terms and correction rules the learning
// agent proposes into memory/dictionary.md, each candidate checked against
// its evidence and the dictionary-target rules, new items at the top of
// today's section, the replaced text backed up, the outcome written into the
// candidate, the file written once at the end.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "veziz_avovaz/event_log.hpp"
#include "veziz_avovaz/learning/records.hpp"

namespace dovize::veziz_avovaz {

// <data>/memory/.veziz-avovaz/agent/backups/core
std::filesystem::path core_backup_dir(const std::filesystem::path& data_dir);

// Changes the candidates in place (status, target, content, backup); the
// memory write of the dictionary when anything was added. Holds the
// memory-learning lock throughout.
Result<std::vector<VezizAvovazLearningMemoryWrite>> learn_dictionary_apply(
    const std::filesystem::path& data_dir, std::vector<VezizAvovazLearningCandidate>& candidates,
    const Clock& clock = SystemClock::instance());

// None when a voice draft is followed by a final text in the same context;
// else "rejected_no_voice_draft", "rejected_no_final_evidence" or
// "rejected_unrelated_edit".
std::optional<std::string> check_dictionary_evidence(const std::vector<VezizAvovazEvent>& events,
                                                     const std::vector<std::string>& evidence_ids);

// Keeps the five newest "dictionary.<n>.backup.md" files of the folder.
void prune_dictionary_backups(const std::filesystem::path& folder);

}  // namespace dovize::veziz_avovaz
