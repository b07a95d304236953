// The history page's commands: list, save, delete and clear records; the
// audio, screenshots and agent run traces behind them; opening the
// recordings folder; and the retry of a saved recording.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "commands/command_table.hpp"
#include "core/result.hpp"
#include "history/store.hpp"

namespace dovize::history {

// `notify` shows a notification of a type with its JSON payload text (the
// retry's failure notice).
struct HistoryShell {
  std::function<Status(const platform::AppHandle&, const std::string& type, const std::string& payload)> notify;
};
void register_commands(commands::CommandTable& table, HistoryShell shell = {});

// The bodies of the delete and the clear: the record (every record) gone
// wherever it is kept, in the document or beside its recording
// (KeptTakes::remove, KeptTakes::clear).
Status delete_transcription_in(const std::filesystem::path& data_dir, std::string_view id);
Status clear_transcriptions_in(const std::filesystem::path& data_dir);

// The history command's answer: the document's (transcriptions_answer_text)
// with the takes not folded yet as they stand and without the records
// pending removal.
Result<std::shared_ptr<const std::string>> history_list_text(const std::filesystem::path& data_dir);

// A file named by a path relative to the data folder, read whole; the
// resolved path (links followed) must lie inside the data folder.
struct MediaTexts {
  std::string_view not_found;     // + the argument as given
  std::string_view read_failure;  // + the system error
};
Result<std::string> read_data_file(const std::filesystem::path& data_dir, std::string_view argument,
                                   const MediaTexts& texts);

}  // namespace dovize::history
