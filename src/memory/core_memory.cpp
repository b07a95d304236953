#include "memory/core_memory.hpp"
#include "memory/learning_lock.hpp"

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/unicode.hpp"
#include "memory/storage.hpp"

#include <optional>

namespace dovize::memory {

Result<fs::path> fixed_memory_file_name(MemoryType type) {
  DOVIZE_TRY_ASSIGN(auto root, ensure_memory_dir());
  switch (type) {
    case MemoryType::dictionary:
      return root / "dictionary.md";
    case MemoryType::style:
      return root / "style.md";
    case MemoryType::user:
      return root / "user.md";
    case MemoryType::preference:
      return root / "preference.md";
    case MemoryType::note:
      break;
  }
  return err("Memory type " + std::string(memory_type_debug_name(type)) + " does not have a fixed filename");
}

NoteMeta default_memory_meta(MemoryType type) {
  NoteMeta meta;
  meta.id = type == MemoryType::note ? "untitled" : std::string(memory_type_text(type));
  meta.title = type == MemoryType::note ? "Other" : std::string(memory_type_title(type));
  meta.type = type;
  meta.created_at = meta.updated_at = now_utc();
  return meta;
}

Result<NoteDocument> get_core_memory_document(MemoryType type) {
  // A note has no fixed file: the error comes before the folder is touched.
  if (type == MemoryType::note)
    return err("Memory type " + std::string(memory_type_debug_name(type)) + " does not have a fixed filename");
  DOVIZE_TRY_ASSIGN(auto path, fixed_memory_file_name(type));
  if (exists_follow(path)) return read_note(path, type);
  NoteDocument doc{default_memory_meta(type), {}, {}};
  DOVIZE_TRY(write_memory_file(path, doc));
  log::info("[Memory] Created default core memory file: {}", quoted_path(path));
  return read_note(path, type);
}

Result<NoteDocument> save_core_memory_document(MemoryType type, std::string_view content) {
  if (type == MemoryType::note)
    return err("Memory type " + std::string(memory_type_debug_name(type)) + " does not have a fixed filename");
  DOVIZE_TRY_ASSIGN(auto path, fixed_memory_file_name(type));
  // Learning rewrites the dictionary too: one writer at a time, of this
  // process and of any other on the data folder.
  std::optional<StoreWriteHold<std::mutex>> learning;
  if (type == MemoryType::dictionary) {
    DOVIZE_TRY_ASSIGN(auto data, config_dir_path());
    DOVIZE_TRY_ASSIGN(auto held, hold_learning_memory_write(data));
    learning.emplace(std::move(held));
  }
  NoteDocument doc;
  if (!exists_follow(path)) {
    doc.meta = default_memory_meta(type);
  } else {
    DOVIZE_TRY_ASSIGN(doc, read_note(path, type));
  }
  doc.content = std::string(content);
  doc.meta.updated_at = now_utc();
  DOVIZE_TRY(write_memory_file(path, doc));
  return read_note(path, type);
}

bool is_inlined_core_memory_file(const fs::path& path, const fs::path& data_folder) {
  fs::path normal;
  for (const auto& c : path)
    if (c != ".") normal /= c;
  if (!normal.has_parent_path()) return false;
  if (!paths_equal(normal.parent_path(), data_folder / "memory")) return false;
  const std::string name = normal.filename().string();
  return name == "style.md" || name == "dictionary.md";
}

std::vector<std::string> load_dictionary_terms() {
  auto doc = get_core_memory_document(MemoryType::dictionary);
  if (!doc.ok()) return {};
  return dictionary_terms_from_text(doc->content);
}

std::string dictionary_text() {
  auto doc = get_core_memory_document(MemoryType::dictionary);
  return doc.ok() ? doc->content : std::string();
}

std::optional<std::string> style_preference_text() {
  auto doc = get_core_memory_document(MemoryType::style);
  if (!doc.ok()) return std::nullopt;
  const std::string_view t = unicode::trim(doc->content);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace dovize::memory
