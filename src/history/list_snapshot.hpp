// The history command's answer kept on disk beside the document, in
// "transcriptions.list.cache", so that the first list of a launch is one
// read rather than a read of the whole document. A derived file
// (core/derived_file.hpp): the answer is its body, and its sources are the
// document and every agent run record whose images the answer shows (noted
// as absent for one that was not there). Written on a thread of its own some
// seconds after the answer it holds was built, so a run of changes writes it
// once; removed whenever the document is written. Internal to the store.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/derived_file.hpp"
#include "core/file_stamp.hpp"

namespace dovize::history {

inline constexpr std::string_view kListSnapshotFileName = "transcriptions.list.cache";

// An agent run record an answer shows images of, as its file stood then.
struct ShownRun {
  std::string id;
  std::optional<FileStamp> stamp;
  bool operator==(const ShownRun&) const = default;
};

struct ListSnapshot {
  std::shared_ptr<const std::string> answer;
  FileStamp document;
  std::vector<ShownRun> runs;
};

std::filesystem::path list_snapshot_path(const std::filesystem::path& document);

// The kept answer's form: its key is that of the answer the store builds for
// a sample history (made where the answer is built).
const derived::Form& list_snapshot_form();

// Whether every run still has the stamp noted (settled), or is still not there.
bool shown_runs_unchanged(const std::filesystem::path& data_dir, const std::vector<ShownRun>& runs);

// The kept answer for the document at `document` as it stands (`stamp`,
// settled) in the data folder `data_dir`; none when there is none, it
// describes another document, another program wrote it, a run it shows has
// changed, or it cannot be read.
std::optional<ListSnapshot> current_list_snapshot(const std::filesystem::path& data_dir,
                                                  const std::filesystem::path& document, const FileStamp& stamp);

// Replaces the kept answer (atomically, private) now; nothing is written for
// an answer that holds a secret the process knows.
void write_list_snapshot(const std::filesystem::path& document, const ListSnapshot& snapshot);

// The same `delay` after the call, on a thread of its own; a call meanwhile
// takes its place (and its delay).
void write_list_snapshot_later(const std::filesystem::path& document, ListSnapshot snapshot,
                               std::chrono::milliseconds delay = std::chrono::seconds(10));
// Removes the kept answer of the document at `document` and the write
// waiting, if any: the document changed, and what was deleted from it must
// not stay on disk in the answer.
void drop_list_snapshot(const std::filesystem::path& document);
// Makes the write waiting, if any, now, and returns once it is made.
void flush_list_snapshot_writes();

}  // namespace dovize::history
