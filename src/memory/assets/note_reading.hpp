// A knowledge note read for the agent: one Markdown file of the knowledge
// folder, its body rendered for the model and the managed attachments it
// references.
#pragma once

#include "core/result.hpp"
#include "memory/assets/attachments.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace dovize::memory {

struct KnowledgeNoteRead {
  std::string location;                     // "memory/knowledge/" + file name
  std::string content;                      // the body as render_note_for_model gives it
  std::vector<KnowledgeAsset> attachments;  // first reference wins, one per relativePath
  std::vector<std::string> warnings;
};

Result<KnowledgeNoteRead> load_knowledge_note_with_attachments(const std::filesystem::path& data,
                                                               std::string_view location);

}  // namespace dovize::memory
