// One writer per data folder, across processes and machines.
//
// The stores of a data folder that write documents (the history, the
// settings, the notes, the chat sessions, the skills, learning's runs and
// dictionary, the agent's run records, the output history, the install
// record) hold the folder's write lock around each write, and around a
// read-modify-write from its read to its last write: an advisory record
// lock (fcntl) on ".write.lock" in the folder, which network file systems
// carry to every machine that mounts it. Within one process the hold is
// shared: the stores' own locks keep its threads apart, and a thread that
// holds the folder may take it again. Another process waits until the last
// holder here lets go. The activity day logs and skip stats, appends of
// their own, take no part.
//
// A folder where the lock file cannot be made (read-only, full) or whose
// file system keeps no record locks is written as it was before there was
// a lock: the write is not refused for it (logged once per folder).
//
// A desktop session also holds the folder's session lock (".session.lock")
// for its whole run, so that a second desktop session on the same folder
// from another machine or login, which cannot hand its start over to the
// first, finds it there.
#pragma once

#include "core/result.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace dovize {

inline constexpr std::string_view kWriteLockName = ".write.lock";
inline constexpr std::string_view kSessionLockName = ".session.lock";

// How long a write waits for another process's hold before it gives up.
inline constexpr std::chrono::seconds kDataFolderWait{20};

// The wait of hold_data_folder: kDataFolderWait, unless a test program set
// another before its run (set_data_folder_wait), so that a hold longer than
// every wait of the write path stays short.
std::chrono::milliseconds data_folder_wait();
void set_data_folder_wait(std::chrono::milliseconds wait);

// The error of a write that waited `wait` in vain: "the data folder is in
// use by another session, which held it for 20 s".
std::string data_folder_busy_text(std::chrono::milliseconds wait);

// The folder's write lock while it lives (nothing once moved from).
class DataFolderHold {
 public:
  struct Folder;
  DataFolderHold() = default;
  explicit DataFolderHold(std::shared_ptr<Folder> folder);
  DataFolderHold(DataFolderHold&& other) noexcept = default;
  DataFolderHold& operator=(DataFolderHold&& other) noexcept;
  DataFolderHold(const DataFolderHold&) = delete;
  DataFolderHold& operator=(const DataFolderHold&) = delete;
  ~DataFolderHold();

 private:
  void release();
  std::shared_ptr<Folder> folder_;
};

// Takes the write lock of `data_dir`, waiting up to data_folder_wait() for
// another process; the error is data_folder_busy_text. A folder that does
// not exist holds nothing (the write that follows says why it cannot be
// made).
Result<DataFolderHold> hold_data_folder(const std::filesystem::path& data_dir);
// The same, waiting up to `wait` (none: one try); the error is
// data_folder_busy_text(wait). For a writer that keeps what it would write
// elsewhere meanwhile and tries again later.
Result<DataFolderHold> hold_data_folder(const std::filesystem::path& data_dir, std::chrono::milliseconds wait);
// Whether `error` is hold_data_folder's busy error.
bool data_folder_busy(std::string_view error);

// A store's own lock, which keeps this process's threads apart, held with
// the write lock of its data folder, which keeps other processes out: what a
// read-modify-write of the store's documents holds from its read to its last
// write. The folder is taken first and let go last.
template <class Mutex>
class StoreWriteHold {
 public:
  StoreWriteHold(DataFolderHold folder, std::unique_lock<Mutex> own)
      : folder_(std::move(folder)), own_(std::move(own)) {}

 private:
  DataFolderHold folder_;
  std::unique_lock<Mutex> own_;
};

// Takes the write lock of `data_dir` (with the errors of hold_data_folder),
// then `own`.
template <class Mutex>
Result<StoreWriteHold<Mutex>> hold_store_write(const std::filesystem::path& data_dir, Mutex& own) {
  auto folder = hold_data_folder(data_dir);
  if (!folder.ok()) return std::move(folder).take_error();
  return StoreWriteHold<Mutex>(std::move(*folder), std::unique_lock<Mutex>(own));
}

// The session lock of a data folder, held while the object lives.
class DataFolderSession {
 public:
  enum class Claim {
    held,    // this process holds it
    in_use,  // another session holds it
    none,    // no lock could be had here; the session runs without one
  };
  // Tries once, without waiting.
  static DataFolderSession claim(const std::filesystem::path& data_dir);
  Claim outcome() const { return outcome_; }
  // Where the session that holds the lock runs, as it wrote it down when it
  // took it (its machine's name); empty when unknown.
  const std::string& holder() const { return holder_; }

  DataFolderSession(DataFolderSession&& other) noexcept;
  DataFolderSession& operator=(DataFolderSession&&) = delete;
  DataFolderSession(const DataFolderSession&) = delete;
  DataFolderSession& operator=(const DataFolderSession&) = delete;
  ~DataFolderSession();

 private:
  DataFolderSession(int fd, Claim outcome, std::string holder = {})
      : fd_(fd), outcome_(outcome), holder_(std::move(holder)) {}
  int fd_ = -1;
  Claim outcome_ = Claim::none;
  std::string holder_;
};

}  // namespace dovize
