// The files of a history record beside the document, and how they go with
// it: its WAV in "recordings", its screenshots in "screenshots" and its agent
// run record in "agent_runs". They go only once the document without the
// record is in place, so that a delete or clear that cannot be written keeps
// them with the record.
//
// The screenshots and run records share their folders with those of the chat
// and of learning, which no record names: what a kill leaves between the
// document write and the removal is found from a list, never from the
// folders. From before the document is written until the files are gone, the
// screenshots and run records of the records being removed are listed in
// "transcriptions.removing.json" (written only when one of them has any);
// the start-up sweep removes the listed files that no record of the
// document, read whole, names, and then the list. The WAVs are not listed:
// the sweep of recordings takes every WAV that no record names.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "history/store.hpp"

namespace dovize::history {

inline constexpr std::string_view kRecordFilesListName = "transcriptions.removing.json";

// Whether a removal takes the records' WAVs too (a delete), or leaves them to
// the caller (a clear, which removes the whole folder).
enum class RecordAudio { removed, left };

// The screenshots a record names that lie under "screenshots/" (no ".."):
// its stored list, then its single path.
std::vector<std::string> removable_screenshots(const TranscriptionRecord& record);

// The removal of records' files around the document write that removes the
// records. The caller holds the history's lock and the data folder's write
// lock from before this is made until it is gone, so that no other sweep
// sees the list half done.
class RecordFilesRemoval {
 public:
  // Lists the screenshots and run records of `records` beside what a list
  // left by an earlier run holds. A list that cannot be written is logged and
  // the removal goes on: only a kill before the files are gone would then
  // leave them.
  RecordFilesRemoval(std::filesystem::path data_dir, const std::deque<TranscriptionRecord>& records);
  RecordFilesRemoval(const RecordFilesRemoval&) = delete;
  RecordFilesRemoval& operator=(const RecordFilesRemoval&) = delete;
  // Without remove_files (the document was not written), the list is put
  // back as it was.
  ~RecordFilesRemoval();

  // Once the document without the records is in place: their files go, then
  // their entries of the list.
  void remove_files(RecordAudio audio);

 private:
  void put_list_back();

  std::filesystem::path data_dir_;
  std::vector<std::string> audio_files_;
  std::vector<std::string> screenshots_;
  std::vector<std::string> agent_runs_;
  // The list as it stood before (none: there was none), while this one's
  // entries are written in it.
  std::optional<std::optional<std::string>> listed_over_;
};

// Installs what is called at the start of every remove_files: the moment a
// test holds to end the process between the document write and the removal
// of the files; an empty one removes it.
void set_before_record_files_removed_hook(std::function<void()> hook);

// Whether the data folder holds a list of files to remove.
bool record_files_listed(const std::filesystem::path& data_dir);

// The start-up sweep: the listed files that none of `records` (the whole
// document) names go, then the list. The number of files removed.
std::size_t sweep_listed_record_files(const std::filesystem::path& data_dir,
                                      const std::deque<TranscriptionRecord>& records);

// Removes the records `ids` from the document of `data_dir` (nothing for an
// id it does not hold, nothing at all without a document), then their WAVs,
// screenshots, run records and output history once the document without
// them is in place. A removal that could not be written keeps them all.
// The caller holds transcription_store_lock() and the data folder.
Status remove_records_in_document(const std::filesystem::path& data_dir, const std::set<std::string, std::less<>>& ids);

// Empties the history of `data_dir`: an empty document, then the cleared
// records' screenshots and run records, the recordings folder and the
// output history. The caller holds the data folder.
Status clear_document(const std::filesystem::path& data_dir);

}  // namespace dovize::history
