#include "history/record_files.hpp"

#include "agent/run_persist.hpp"
#include "core/atomic_file.hpp"
#include "core/json/record.hpp"
#include "core/log.hpp"
#include "core/os_error.hpp"
#include "history/recordings.hpp"
#include "history/transcription_output.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <unordered_set>

namespace dovize::history {

namespace fs = std::filesystem;

namespace {

// What the list holds: screenshots by their paths in the data folder, run
// records by their run ids.
struct RecordFilesList {
  std::vector<std::string> screenshots;
  std::vector<std::string> agent_runs;
};

const json::Record<RecordFilesList>& describe_json(json::Tag<RecordFilesList>) {
  using L = RecordFilesList;
  static const json::Record<L> record{"RecordFilesList", json::field("screenshots", &L::screenshots, json::kOrDefault),
                                      json::field("agent_runs", &L::agent_runs, json::kOrDefault)};
  return record;
}

fs::path list_path(const fs::path& data_dir) { return data_dir / std::string(kRecordFilesListName); }

// The list's text, none when there is none; a list that cannot be read is
// logged and read as none.
std::optional<std::string> read_list_text(const fs::path& data_dir) {
  struct stat st {};
  if (::lstat(list_path(data_dir).c_str(), &st) != 0) return std::nullopt;
  auto text = read_file(list_path(data_dir));
  if (!text.ok()) {
    log::warn("[Transcription] The list of record files to remove cannot be read: {}", text.error());
    return std::nullopt;
  }
  return std::move(*text);
}

// The entries of a list's text; one that does not parse holds none (the
// files it named stay where they are).
RecordFilesList parse_list(const std::optional<std::string>& text) {
  if (!text) return {};
  auto list = json::from_text<RecordFilesList>(*text);
  if (!list.ok()) {
    log::warn("[Transcription] The list of record files to remove does not parse: {}", list.error());
    return {};
  }
  return std::move(*list);
}

void add_unique(std::vector<std::string>& to, const std::vector<std::string>& from) {
  for (const auto& item : from)
    if (std::find(to.begin(), to.end(), item) == to.end()) to.push_back(item);
}

// Removes a path when it is a file or a link (never a folder); errors ignored.
void remove_file_if_present(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return;
  std::error_code ec;
  fs::remove(p, ec);
}

// The audio of a record is removed only when its `audio_file` names a file
// directly inside `recordings`.
void remove_record_audio(const fs::path& data_dir, const std::string& audio_file) {
  if (!std::string_view(audio_file).starts_with(kRecordingsPrefix)) return;
  const std::string name = audio_file.substr(kRecordingsPrefix.size());
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return;
  remove_file_if_present(data_dir / kRecordingsDirName / name);
}

// A screenshot's path as the records may spell it, in its normal form.
std::string screenshot_key(std::string_view path) { return fs::path(path).lexically_normal().string(); }

std::mutex& hook_lock() {
  static std::mutex mu;
  return mu;
}

std::function<void()>& before_removed_hook() {
  static std::function<void()> hook;
  return hook;
}

void remove_screenshot(const fs::path& data_dir, const std::string& path) {
  if (!path.starts_with("screenshots/") || path.find("..") != std::string::npos) return;
  remove_file_if_present(data_dir / path);
}

}  // namespace

std::vector<std::string> removable_screenshots(const TranscriptionRecord& record) {
  std::vector<std::string> list = record.screenshot_paths;
  if (record.screenshot_path) push_unique_path(list, *record.screenshot_path);
  std::vector<std::string> out;
  for (auto& p : list)
    if (p.starts_with("screenshots/") && p.find("..") == std::string::npos) out.push_back(std::move(p));
  return out;
}

RecordFilesRemoval::RecordFilesRemoval(fs::path data_dir, const std::deque<TranscriptionRecord>& records)
    : data_dir_(std::move(data_dir)) {
  for (const auto& record : records) {
    if (!record.audio_file.empty()) audio_files_.push_back(record.audio_file);
    add_unique(screenshots_, removable_screenshots(record));
    if (record.agent_run_id && agent::is_valid_agent_run_id(*record.agent_run_id))
      add_unique(agent_runs_, {*record.agent_run_id});
  }
  if (screenshots_.empty() && agent_runs_.empty()) return;
  std::optional<std::string> before = read_list_text(data_dir_);
  RecordFilesList list = parse_list(before);
  add_unique(list.screenshots, screenshots_);
  add_unique(list.agent_runs, agent_runs_);
  if (auto written = write_file_atomic(list_path(data_dir_), json::to_text(list)); !written.ok()) {
    log::warn("[Transcription] Listing the files of removed records failed: {}", written.error());
    return;
  }
  listed_over_ = std::move(before);
}

RecordFilesRemoval::~RecordFilesRemoval() { put_list_back(); }

void RecordFilesRemoval::put_list_back() {
  if (!listed_over_) return;
  const fs::path path = list_path(data_dir_);
  if (*listed_over_) {
    if (auto written = write_file_atomic(path, **listed_over_); !written.ok())
      log::warn("[Transcription] Putting back the list of record files to remove failed: {}", written.error());
  } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    log::warn("[Transcription] Removing the list of record files to remove failed: {}", last_os_error_text());
  }
  listed_over_.reset();
}

void set_before_record_files_removed_hook(std::function<void()> hook) {
  std::lock_guard lock(hook_lock());
  before_removed_hook() = std::move(hook);
}

void RecordFilesRemoval::remove_files(RecordAudio audio) {
  std::function<void()> hook;
  {
    std::lock_guard lock(hook_lock());
    hook = before_removed_hook();
  }
  if (hook) hook();
  if (audio == RecordAudio::removed)
    for (const auto& file : audio_files_) remove_record_audio(data_dir_, file);
  for (const auto& shot : screenshots_) remove_screenshot(data_dir_, shot);
  for (const auto& run : agent_runs_) agent::delete_agent_run(data_dir_, run);
  put_list_back();
}

bool record_files_listed(const fs::path& data_dir) {
  struct stat st {};
  return ::lstat(list_path(data_dir).c_str(), &st) == 0;
}

std::size_t sweep_listed_record_files(const fs::path& data_dir, const std::deque<TranscriptionRecord>& records) {
  const RecordFilesList list = parse_list(read_list_text(data_dir));
  std::unordered_set<std::string> shots, runs;
  for (const auto& record : records) {
    for (const auto& shot : removable_screenshots(record)) shots.insert(screenshot_key(shot));
    if (record.agent_run_id) runs.insert(*record.agent_run_id);
  }
  std::size_t removed = 0;
  auto gone = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) != 0;
  };
  for (const auto& shot : list.screenshots) {
    if (shots.contains(screenshot_key(shot)) || gone(data_dir / shot)) continue;
    remove_screenshot(data_dir, shot);
    if (gone(data_dir / shot)) ++removed;
  }
  for (const auto& run : list.agent_runs) {
    if (runs.contains(run) || !agent::is_valid_agent_run_id(run) || gone(agent::agent_run_path(data_dir, run)))
      continue;
    agent::delete_agent_run(data_dir, run);
    if (gone(agent::agent_run_path(data_dir, run))) ++removed;
  }
  if (::unlink(list_path(data_dir).c_str()) != 0 && errno != ENOENT)
    log::warn("[Transcription] Removing the list of record files to remove failed: {}", last_os_error_text());
  if (removed > 0)
    log::info("[Transcription] Removed {} file(s) of removed records that an interrupted removal left behind", removed);
  return removed;
}

Status remove_records_in_document(const fs::path& data_dir, const std::set<std::string, std::less<>>& ids) {
  const fs::path path = transcriptions_path(data_dir);
  struct stat st {};
  if (ids.empty() || ::stat(path.c_str(), &st) != 0) return ok_status();
  std::optional<RecordFilesRemoval> removal;
  std::deque<TranscriptionRecord> removed;
  DOVIZE_TRY(saved_once_more_if_refused(path, [&]() -> Status {
    removal.reset();
    removed.clear();
    DOVIZE_TRY_ASSIGN(auto edit, edit_transcription_store(path));
    const auto& records = edit.view().records;
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < records.size(); ++i)
      if (ids.contains(records[i].id)) at.push_back(i);
    // An id that is not there leaves the document as it is.
    if (at.empty()) {
      edit.unchanged();
      return ok_status();
    }
    for (auto i = at.rbegin(); i != at.rend(); ++i) removed.push_front(edit.erase(*i));
    removal.emplace(data_dir, removed);
    auto written = write_transcription_store(path, edit.view());
    // A removal that could not be written keeps the records' files.
    if (!written.ok()) removal.reset();
    return written;
  }));
  if (!removal) return ok_status();
  // The records' files go once the document without them is in place.
  removal->remove_files(RecordAudio::removed);
  for (const auto& record : removed) DOVIZE_TRY(delete_output_history(data_dir, record.id));
  return ok_status();
}

Status clear_document(const fs::path& data_dir) {
  std::lock_guard lock(transcription_store_lock());
  const fs::path path = transcriptions_path(data_dir);
  // The screenshots and run records of the cleared records go with them; the
  // folders also hold files of the chat and the learning runs, which stay.
  // All of them go once the empty document is in place; no other process
  // writes the folder from the read until they are gone.
  DOVIZE_TRY_ASSIGN(auto folder, hold_data_folder(data_dir));
  auto before = read_transcription_store(path);
  static const std::deque<TranscriptionRecord> kNone;
  RecordFilesRemoval removal(data_dir, before.ok() ? before->records : kNone);
  DOVIZE_TRY(write_transcription_store(path, TranscriptionStore{}));
  removal.remove_files(RecordAudio::left);
  const fs::path recordings = data_dir / kRecordingsDirName;
  struct stat st {};
  if (::lstat(recordings.c_str(), &st) == 0) {
    std::error_code ec;
    fs::remove_all(recordings, ec);
    if (ec) return err("Failed to delete recordings: " + os_error_text(ec));
  }
  DOVIZE_TRY(clear_output_history(data_dir));
  return ok_status();
}

}  // namespace dovize::history
