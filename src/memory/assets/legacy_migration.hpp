// Start-up move of attachments from the older hidden folder
// memory/knowledge/.assets into memory/knowledge/assets, never overwriting,
// with the notes' links to the moved files rewritten.
#pragma once

#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dovize::memory {

struct AttachmentMigrationReport {
  std::uint64_t moved = 0;
  std::uint64_t notes_updated = 0;
  std::uint64_t remaining = 0;
};

Result<AttachmentMigrationReport> migrate_knowledge_attachment_dirs(const std::filesystem::path& data);

// The attachment half of the start-up migrations, with its log lines.
void run_attachment_migrations();

// A note's text with each link or image whose destination is an old
// reference rewritten to its new one; every occurrence is replaced once.
std::string rewrite_attachment_links(std::string_view text,
                                     const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace dovize::memory
