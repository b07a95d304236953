#include "memory/commands.hpp"

#include "config/app_state.hpp"
#include "config/dictionary_entry.hpp"
#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "memory/core_memory.hpp"
#include "memory/learning_history.hpp"
#include "memory/note_listing.hpp"
#include "memory/notes.hpp"
#include "memory/assets/commands.hpp"
#include "memory/skills/commands.hpp"
#include "memory/storage.hpp"

#include <nlohmann/json.hpp>

namespace dovize::memory {

using commands::ArgType;
using commands::CommandContext;
using commands::RunMode;
using commands::arg::managed;
using commands::arg::optional;
using commands::arg::required;

namespace {

void memory_changed(const CommandContext& c) {
  if (c.app().valid()) c.app().emit("memory-changed", Json::object());
}

// A store change: the event after a successful write, then the document.
Result<Json> changed(const CommandContext& c, Result<NoteDocument> doc) {
  if (!doc.ok()) return std::move(doc).take_error();
  memory_changed(c);
  return note_metadata_json(*doc);
}

Result<MemoryType> memory_type_arg(const CommandContext& c) {
  const std::string text = c.str("memoryType");
  if (auto t = memory_type_from_text(text)) return *t;
  return err(c.invalid_arg("memoryType", "unknown variant `" + text +
                                             "`, expected one of `dictionary`, `style`, `user`, `preference`, `note`"));
}

Result<Json> entries_json(const std::vector<config::DictionaryEntry>& entries) {
  return Json::parse(config::dictionary_entries_to_text(entries, json::Style::kCompact));
}

Result<Json> save_user_dictionary(CommandContext& c) {
  auto entries = config::dictionary_entries_from_value(c.value("entries"));
  if (!entries.ok()) return err(c.invalid_arg("entries", entries.error()));
  DOVIZE_TRY_ASSIGN(auto data, config_dir());
  const fs::path path = data / "dictionary.json";
  const std::string text = config::dictionary_entries_to_text(*entries, json::Style::kPretty);
  if (auto st = atomic_write_file(path, text); !st) return err("Failed to write dictionary file: " + st.error());
  log::debug("[Memory] Dictionary saved to: {}", quoted_path(path));
  auto state = c.state<config::AppState>();
  if (state) state->session_dictionary->set(std::move(*entries));
  return Json(nullptr);
}

}  // namespace

void register_commands(commands::CommandTable& t) {
  using commands::must;
  register_skill_commands(t);
  register_asset_commands(t);
  must(t.add("get_note", RunMode::task, {required("id", ArgType::string)}, [](CommandContext& c) -> Result<Json> {
    DOVIZE_TRY_ASSIGN(auto doc, get_note_by_id(c.str("id")));
    return note_metadata_json(doc);
  }));
  must(t.add("create_note", RunMode::task, {required("title", ArgType::string)},
             [](CommandContext& c) { return changed(c, create_note_file(c.str("title"))); }));
  must(t.add("delete_note", RunMode::task, {required("id", ArgType::string)}, [](CommandContext& c) -> Result<Json> {
    DOVIZE_TRY(delete_note_file(c.str("id")));
    memory_changed(c);
    return Json(nullptr);
  }));
  must(t.add("save_note_content", RunMode::task,
             {required("id", ArgType::string), required("content", ArgType::string)},
             [](CommandContext& c) { return changed(c, note_content_update(c.str("id"), c.str("content"))); }));
  must(t.add("save_note_with_metadata", RunMode::task,
             {required("id", ArgType::string), required("content", ArgType::string),
              optional("description", ArgType::string), optional("expectedRevision", ArgType::string)},
             [](CommandContext& c) {
               return changed(c, set_note_front_matter(c.str("id"), c.str("content"), c.opt_str("description"),
                                                       c.opt_str("expectedRevision")));
             }));
  must(t.add("save_knowledge_note_snapshot", RunMode::task,
             {required("id", ArgType::string), required("title", ArgType::string), required("content", ArgType::string),
              optional("description", ArgType::string), required("expectedRevision", ArgType::string)},
             [](CommandContext& c) -> Result<Json> {
               auto saved = save_note_snapshot(c.str("id"), c.str("title"), c.str("content"), c.opt_str("description"),
                                               c.str("expectedRevision"));
               // A failed rename comes after the content was written: the store changed.
               if (!saved.ok() && saved.error().starts_with("Failed to rename note: ")) memory_changed(c);
               return changed(c, std::move(saved));
             }));
  // The answer is the kept text of the list, written again only after a
  // listed file or the folder changed.
  must(t.add_text("list_notes", RunMode::task, {}, [](CommandContext&) -> Result<std::shared_ptr<const std::string>> {
    return note_list_answer_text();
  }));
  must(t.add("get_core_memory", RunMode::task, {required("memoryType", ArgType::string)},
             [](CommandContext& c) -> Result<Json> {
               DOVIZE_TRY_ASSIGN(auto type, memory_type_arg(c));
               DOVIZE_TRY_ASSIGN(auto doc, get_core_memory_document(type));
               return note_metadata_json(doc);
             }));
  must(t.add("save_core_memory_content", RunMode::task,
             {required("memoryType", ArgType::string), required("content", ArgType::string)},
             [](CommandContext& c) -> Result<Json> {
               DOVIZE_TRY_ASSIGN(auto type, memory_type_arg(c));
               return changed(c, save_core_memory_document(type, c.str("content")));
             }));
  must(t.add("get_user_dictionary", RunMode::task, {managed<config::AppState>("state")},
             [](CommandContext& c) -> Result<Json> {
               auto state = c.state<config::AppState>();
               return entries_json(state ? state->session_dictionary->get() : std::vector<config::DictionaryEntry>{});
             }));
  must(t.add("save_user_dictionary", RunMode::task,
             {managed<config::AppState>("state"), required("entries", ArgType::array)}, save_user_dictionary));
  must(t.add("list_memory_learning_history", RunMode::task,
             {required("target", ArgType::string), optional("title", ArgType::string)},
             [](CommandContext& c) -> Result<Json> {
               DOVIZE_TRY_ASSIGN(auto data, config_dir());
               DOVIZE_TRY_ASSIGN(auto target, learning_history_target(c.str("target"), c.opt_str("title")));
               DOVIZE_TRY_ASSIGN(auto records, read_learning_history(data, target));
               return learning_history_json(records);
             }));
}

}  // namespace dovize::memory
