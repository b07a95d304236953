// A learning run: one segment of captured activity shown to the user's
// vision model in an agent run with the six learning tools, the summary
// required, the candidates the tools wrote taken over, every stage kept in
// the segment's run record; the segment's learning detail returned.
//
// Everything the run reaches outside itself comes in `LearningRunServices`,
// so tests hand it a scripted agent runner, a fixed model and a test clock.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "agent/run_api.hpp"
#include "agent/tool_api.hpp"
#include "core/clock.hpp"
#include "core/read_budget.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "veziz_avovaz/learning/detail.hpp"
#include "veziz_avovaz/learning/records.hpp"
#include "veziz_avovaz/learning/run_model.hpp"

namespace dovize::veziz_avovaz {

// The segments being learned in this process; the lock is held only to
// insert or remove one id.
struct LearningInProgress {
  std::mutex mutex;
  std::set<std::string> ids;
  bool contains(const std::string& id) {
    std::lock_guard lock(mutex);
    return ids.count(id) > 0;
  }
};
std::shared_ptr<LearningInProgress> process_learning_in_progress();

// Removes its id from the set when dropped.
class LearningRunGuard {
 public:
  LearningRunGuard(std::shared_ptr<LearningInProgress> set, std::string id)
      : set_(std::move(set)), id_(std::move(id)) {}
  ~LearningRunGuard() {
    std::lock_guard lock(set_->mutex);
    set_->ids.erase(id_);
  }
  LearningRunGuard(const LearningRunGuard&) = delete;
  LearningRunGuard& operator=(const LearningRunGuard&) = delete;

 private:
  std::shared_ptr<LearningInProgress> set_;
  std::string id_;
};

struct LearningRunServices {
  std::function<Result<std::filesystem::path>()> data_dir;
  std::shared_ptr<LearningInProgress> in_progress = process_learning_in_progress();
  std::function<Result<LearningModelChoice>()> choose_model;
  agent::AgentRunner run_agent;
  // A fresh tool context for the run (its data folder set).
  std::function<Result<agent::ToolContext>()> new_tool_context;
  // The knowledge index of the system prompt; none by default.
  std::function<std::optional<std::string>(const std::filesystem::path&)> knowledge_index;
  // Sends an event to the pages with its payload as JSON text.
  std::function<void(std::string_view event, std::string payload_json)> emit;
  platform::AppHandle app;
  const Clock* clock = &SystemClock::instance();
};

inline constexpr std::string_view kNoScreenshotsError =
    "No readable screenshots are available, so direct learning cannot run";
inline constexpr std::string_view kNoSummaryError =
    "The memory learning Agent did not write an episode summary with write_episode_summary";

Task<Result<VezizAvovazLearningDetail>> run_segment_learning(const LearningRunServices& services,
                                                             LearningSegment segment, bool retry);

// "recall://summary/<file id>.md" when the run wrote a summary with a body.
Result<std::string> check_episode_summary(const std::filesystem::path& data_dir, std::string_view file_id);

// The six learning tools in their order, `read_episode` reading through
// read_episode_for_learning.
std::shared_ptr<agent::ToolRegistry> build_learning_tool_registry();
const std::vector<std::string_view>& learning_tool_names();

// The learning detail of a segment as the commands return it, counted from
// the segment's events (read with `budget`, core/read_budget.hpp).
Result<VezizAvovazLearningDetail> segment_learning_detail(const std::filesystem::path& data_dir,
                                                          const LearningSegment& segment, ReadBudget* budget);

}  // namespace dovize::veziz_avovaz
