// The memory-learning history: one JSON line per change that activity
// learning applied to a target (me, dictionary, or one knowledge note).
#pragma once

#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovize::memory {

namespace fs = std::filesystem;

struct LearningHistoryTarget {
  enum class Kind { me, dictionary, knowledge } kind = Kind::me;
  std::string title;  // knowledge only
};

struct LearningHistoryRecord {
  std::string at;  // UTC, whole seconds, "Z"
  std::string summary;
  std::string episode_id;
};

fs::path learning_history_path(const fs::path& data_folder, const LearningHistoryTarget& target);
Result<LearningHistoryRecord> append_learning_history(const fs::path& data_folder, const LearningHistoryTarget& target,
                                                      std::string_view summary, std::string_view episode_id);
// Newest first; a malformed line is skipped with one warning.
Result<std::vector<LearningHistoryRecord>> read_learning_history(const fs::path& data_folder,
                                                                 const LearningHistoryTarget& target);
Status move_knowledge_learning_history(const fs::path& data_folder, std::string_view old_title,
                                       std::string_view new_title);
// The records as the command answers them.
nlohmann::ordered_json learning_history_json(const std::vector<LearningHistoryRecord>& records);
// The target of the command's arguments, or its error text.
Result<LearningHistoryTarget> learning_history_target(std::string_view target, const std::optional<std::string>& title);

}  // namespace dovize::memory
