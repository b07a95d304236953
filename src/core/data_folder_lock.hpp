// One writer per data folder, across processes and machines.
//
// The stores of a data folder that write documents (the history, the
// settings, the notes, the chat sessions, the skills, learning's runs and
// dictionary, the agent's run records, the output history, the install
// record) hold the folder's write lock around each write, and around a
// read-modify-write from its read to its last write: an advisory record
// lock (fcntl) on ".write.lock" in the folder, which a network file system
// that carries record locks carries to every machine that mounts it (it
// does not reach between separate mounts that share no locks: two FUSE
// mounts, sshfs from two machines). Within one process the hold is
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
// first, finds it there. Record locks do not reach between separate mounts
// of one folder whose file system does not carry them (two FUSE mounts,
// sshfs from two machines): there the line the session keeps in the lock
// file tells. It names the session's machine and process and a beat it
// counts up; a start that takes the lock but finds the line of a process
// still running on this machine, or of one elsewhere whose beat moves while
// it watches, finds the folder in use all the same. The beat runs every
// kSessionBeat where the folder's file system may not carry the locks (FUSE,
// network file systems); on a local disk, which another machine reaches
// only through a share of it, the line beats once for each knock that a
// start watching it adds to the file, so that an idle session writes
// nothing there.
#pragma once

#include "core/result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace dovize {

inline constexpr std::string_view kWriteLockName = ".write.lock";
inline constexpr std::string_view kSessionLockName = ".session.lock";

// How long one hold of another process is waited for before writes give
// up on it.
inline constexpr std::chrono::seconds kDataFolderWait{20};

// The wait of hold_data_folder: kDataFolderWait, unless a test program set
// another before its run (set_data_folder_wait), so that a hold longer than
// every wait of the write path stays short.
std::chrono::milliseconds data_folder_wait();
void set_data_folder_wait(std::chrono::milliseconds wait);

// The error of a write that found the folder held by another program, in
// the words its user is told: "Another program is using the Dovize data
// folder, so this change was not saved. Try again once that program lets go
// of the folder."
std::string data_folder_busy_text();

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
//
// One hold of another process is waited for once in this process: for
// data_folder_wait() from the first try that found it held, by every writer
// together (those that came meanwhile share the wait). Once that has run
// out, each write tries once and is refused at once, until a write takes the
// folder again; the next hold of another program is then waited for anew.
// (A hold that ended and began again while nothing here tried counts as the
// same one.)
Result<DataFolderHold> hold_data_folder(const std::filesystem::path& data_dir);
// The same, waiting up to `wait` (none: one try) within the hold's one
// wait. For a writer that keeps what it would write elsewhere meanwhile and
// tries again later.
Result<DataFolderHold> hold_data_folder(const std::filesystem::path& data_dir, std::chrono::milliseconds wait);
// Whether `error` is hold_data_folder's busy error (or a text made of it).
bool data_folder_busy(std::string_view error);

// While it lives, the holds taken on the thread that made it try the folder
// once and never wait (within the hold's one wait as any other): for work
// that must not hold up what comes after it, such as the steps of a start,
// whose writes are done again by a later run or save.
class DataFolderNoWait {
 public:
  DataFolderNoWait();
  ~DataFolderNoWait();
  DataFolderNoWait(const DataFolderNoWait&) = delete;
  DataFolderNoWait& operator=(const DataFolderNoWait&) = delete;

 private:
  bool was_;
};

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

// How often a session counts its beat up in its line where the folder's
// file system may not carry the locks, and how long a start watches the
// line of a session on another machine for a beat (a little over two beats,
// so that one beat late on a busy machine is still seen; it knocks every
// second meanwhile).
// The watch runs only where such a line is found with the lock free: after
// that session ended without clearing it, or where the lock does not reach.
inline constexpr std::chrono::seconds kSessionBeat{2};
inline constexpr std::chrono::milliseconds kSessionWatch{5000};

// A session as its line in the session lock file names it:
//   "<host> <pid> boot=<boot id> pidns=<pid namespace> started=<ticks> beat=<12 digits>"
// The machine is its kernel's boot id; a process on it is its pid within
// its pid namespace and its start (clock ticks after boot), which a later
// process given the same pid does not share.
struct SessionHolder {
  std::string host;
  long pid = 0;
  std::string boot;
  std::uint64_t pid_space = 0;
  std::uint64_t started = 0;
  std::uint64_t beat = 0;
  bool operator==(const SessionHolder&) const = default;
};

// The line of `holder`, with its newline; one holder's lines are all of one
// length, whatever its beat.
std::string session_line(const SessionHolder& holder);
// The holder a line names; nothing for an empty line or one of another form
// (an older version's "<host> <pid>").
std::optional<SessionHolder> parse_session_line(std::string_view line);
// This process, beat 0.
SessionHolder this_session();
// The start of process `pid` of this pid namespace (clock ticks after
// boot); nothing when no such process runs (a zombie, ended but not yet
// reaped by its parent, runs no more).
std::optional<std::uint64_t> process_started(long pid);

// What a line found in a free session lock says.
enum class SessionLineSays {
  nothing,       // no line, or one of a form that names no session
  own,           // this process
  gone,          // a process of this machine that no longer runs
  running_here,  // a process of this machine that still runs
  elsewhere,     // another machine (or pid namespace): only its beat tells
};
SessionLineSays judge_session_line(const std::optional<SessionHolder>& found, const SessionHolder& self,
                                   const std::function<std::optional<std::uint64_t>(long pid)>& started_of);

// The session lock of a data folder, held while the object lives; a held
// one beats in its line until it goes, and clears the line as it goes.
class DataFolderSession {
 public:
  enum class Claim {
    held,    // this process holds it
    in_use,  // another session holds it
    none,    // no lock could be had here; the session runs without one (its
             // line beats all the same where the file could be made)
  };
  // Tries the lock once, without waiting; where the lock is free but the
  // line is of another machine's session, knocks and watches its beat
  // (kSessionWatch at most).
  static DataFolderSession claim(const std::filesystem::path& data_dir);
  Claim outcome() const { return outcome_; }
  // Where the session that holds the lock runs, as its line says (its
  // machine's name first, then its process id); empty when unknown.
  const std::string& holder() const { return holder_; }

  DataFolderSession(DataFolderSession&& other) noexcept;
  DataFolderSession& operator=(DataFolderSession&&) = delete;
  DataFolderSession(const DataFolderSession&) = delete;
  DataFolderSession& operator=(const DataFolderSession&) = delete;
  ~DataFolderSession();

  struct Held;

 private:
  DataFolderSession(std::unique_ptr<Held> held, Claim outcome, std::string holder = {});
  std::unique_ptr<Held> held_;
  Claim outcome_ = Claim::none;
  std::string holder_;
};

}  // namespace dovize
