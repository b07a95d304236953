// The six tools of a learning run: read_episode, read_memory_document,
// write_episode_summary, learn_dictionary, read_knowledge_note (its learning
// form, not the voice assistant's) and update_knowledge_note, with the
// dictionary tool's back end and the learning registry in that order. The
// learning run builds its registry from them.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tool_api.hpp"
#include "core/result.hpp"
#include "veziz_avovaz/learning/records.hpp"
#include "veziz_avovaz/learning/tool_args.hpp"

namespace dovize::veziz_avovaz {

// The episode document of a learning segment (the learning run provides it).
using LearningEpisodeReader =
    std::function<Result<std::string>(const std::filesystem::path& data_dir, const ReadEpisodeArgs&)>;

// A dictionary candidate of the learning tools: "dictionary", "用户词典", the
// learning agent's role, an empty status.
VezizAvovazLearningCandidate dictionary_candidate(std::optional<std::string> claim,
                                                  std::vector<std::string> evidence_ids,
                                                  std::optional<float> confidence, std::optional<std::string> risk,
                                                  std::optional<std::string> reason, std::string new_content);

struct DictionarySubmission {
  std::vector<VezizAvovazLearningCandidate> candidates;
  std::vector<VezizAvovazLearningMemoryWrite> memory_writes;
};
// Applies the candidates to the dictionary and appends them to the segment's
// candidates file, each read-modify-write under the memory-learning lock.
Result<DictionarySubmission> submit_dictionary_candidates(const std::filesystem::path& data_dir,
                                                          std::string_view segment_id,
                                                          std::vector<VezizAvovazLearningCandidate> candidates);

std::shared_ptr<const agent::Tool> make_read_episode_tool(LearningEpisodeReader reader);
std::shared_ptr<const agent::Tool> make_read_memory_document_tool();
std::shared_ptr<const agent::Tool> make_write_episode_summary_tool();
std::shared_ptr<const agent::Tool> make_learn_dictionary_tool();
std::shared_ptr<const agent::Tool> make_learning_read_knowledge_note_tool();
std::shared_ptr<const agent::Tool> make_update_knowledge_note_tool();

// The learning registry's tool names, in registration order.
const std::vector<std::string_view>& learning_agent_tool_names();
// Its own read_knowledge_note shares the voice assistant's name, so the
// registry is built from these factories, not from the catalogue by name.
std::shared_ptr<agent::ToolRegistry> build_learning_agent_registry(LearningEpisodeReader reader,
                                                                   const Clock& clock = SystemClock::instance());

}  // namespace dovize::veziz_avovaz
