// The learning artefact store: per learning segment a run record, a
// candidates file and a recall summary under
// <data>/memory/.veziz-avovaz/agent/{runs,candidates,summaries}, named by the
// segment's learning file id. Nothing is held in memory; every operation
// reads or writes its files directly, through the atomic writer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "veziz_avovaz/learning/records.hpp"
#include "veziz_avovaz/learning/usage_totals.hpp"

namespace dovize::veziz_avovaz {

namespace fs = std::filesystem;

// Slug of the segment id ("-" for anything but ASCII letters, digits, "_"
// and "-", edges trimmed, "episode" when empty, at most 60 characters), "-",
// and the first 8 hex digits of its SHA-256.
std::string learning_file_id(std::string_view segment_id);

fs::path run_path(const fs::path& data_dir, std::string_view file_id);
fs::path candidates_path(const fs::path& data_dir, std::string_view file_id);
fs::path summary_path(const fs::path& data_dir, std::string_view file_id);
// "recall://summary/<file id>.md"
std::string summary_uri(std::string_view file_id);

// The file forms: two-space indent, no final line feed.
std::string learning_run_file_text(const StoredLearningRun& run);
std::string candidates_file_text(const std::vector<VezizAvovazLearningCandidate>& candidates);

Status save_learning_run(const fs::path& data_dir, std::string_view file_id, const StoredLearningRun& run);
// None when the file does not exist.
Result<std::optional<StoredLearningRun>> load_learning_run(const fs::path& data_dir, std::string_view file_id);
// Supported types only, blank statuses "reinforcing", the last applied
// knowledge-note candidate per key; empty when the file does not exist.
Result<std::vector<VezizAvovazLearningCandidate>> load_candidates(const fs::path& path);
Status save_candidates(const fs::path& data_dir, std::string_view file_id,
                       std::vector<VezizAvovazLearningCandidate> candidates);
// Turns every "applied" candidate of the file into "superseded".
Status supersede_applied_candidates(const fs::path& data_dir, std::string_view file_id);
// The body after the front matter, trimmed; none when the file does not exist.
Result<std::optional<std::string>> read_summary_body(const fs::path& path);
// Removes the run, summary and candidates files of the segment; failures are logged.
void delete_learning_artefacts(const fs::path& data_dir, std::string_view segment_id);
// delete_learning_artefacts in the form the event log's deletion calls
// (set_segment_files_remover); it never fails.
Status remove_segment_learning_files(const fs::path& data_dir, std::string_view segment_id);
// Rewrites runs left "learning" or "in_progress" as "failed"; the number rewritten.
Result<uint64_t> cleanup_stale_learning_runs(const fs::path& data_dir);
// The candidates file (other than `exclude`) citing most of the events.
Result<std::optional<std::string>> find_alternate_learning_id(const fs::path& data_dir,
                                                              const std::vector<std::string>& event_ids,
                                                              std::string_view exclude);

// The key under which applied knowledge-note candidates replace each other;
// none without a target document.
std::optional<std::string> knowledge_candidate_key(const VezizAvovazLearningCandidate& candidate);

inline constexpr std::string_view kInterruptedRunDetail =
    "The previous process did not exit cleanly. Trigger learning again.";

}  // namespace dovize::veziz_avovaz
