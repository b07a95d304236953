// Start-up work on the memory tree: the legacy dictionary conversion before
// the application state is built, and the note migrations thread that brings
// older layouts into the current one, ending with the default templates.
#pragma once

#include "core/result.hpp"
#include "platform/shell.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace dovize::memory {

namespace fs = std::filesystem;

// The steps of the note migrations thread, in their order.
Result<std::size_t> ensure_memory_tree();
Result<std::size_t> move_notes_into_folder(const fs::path& source, const fs::path& destination,
                                           const std::string& label);
Result<std::size_t> rename_legacy_note_files(const fs::path& folder);
Result<std::size_t> strip_legacy_front_matter();
Result<bool> strip_front_matter_file(const fs::path& path);
std::vector<fs::path> list_markdown_files(const fs::path& folder);
Result<std::size_t> clean_retired_learning_front_matter();
Result<bool> migrate_dedirezu_markers();
Result<std::size_t> relocate_core_backups();
std::optional<std::pair<std::uint64_t, fs::path>> parse_core_backup_entry(std::string_view kind, const fs::path& entry);
Result<bool> move_user_md_to_knowledge();
// The default knowledge templates; the one note this call wrote, if any.
Result<std::optional<fs::path>> init_memory_store(const fs::path& data_folder);

// The agent persona file memory/.system/darovorurevu.md, created once.
Result<fs::path> ensure_agent_soul_file(const fs::path& data_folder);
// The trimmed persona text for the chat prompt; nothing when `skip`.
std::optional<std::string> load_agent_soul(const fs::path& data_folder, bool skip);
// The built-in persona text.
std::string_view default_agent_soul();

// The seven steps with their log lines; "memory-changed" after a seeded note.
void run_startup_note_migrations(const platform::AppHandle& app);

// The start-up migrations of the memory tree: legacy attachments move into
// the managed folder, then dictionary.json becomes memory/dictionary.md once
// and is retired as dictionary.json.bak.
void run_memory_migrations();
Result<bool> migrate_legacy_dictionary();

}  // namespace dovize::memory
