// The history page's commands: list, save, delete and clear records; the
// audio, screenshots and agent run traces behind them; opening the
// recordings folder; and the retry of a saved recording.
#pragma once

#include <filesystem>
#include <functional>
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

// The bodies, for callers that hold the data folder already.
Status delete_transcription_in(const std::filesystem::path& data_dir, std::string_view id);
Status clear_transcriptions_in(const std::filesystem::path& data_dir);

// A file named by a path relative to the data folder, read whole; the
// resolved path (links followed) must lie inside the data folder.
struct MediaTexts {
  std::string_view not_found;     // + the argument as given
  std::string_view read_failure;  // + the system error
};
Result<std::string> read_data_file(const std::filesystem::path& data_dir, std::string_view argument,
                                   const MediaTexts& texts);

}  // namespace dovize::history
