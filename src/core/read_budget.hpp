// A read limited to what is at hand. A read given a ReadBudget answers only
// from what a launch already holds in memory or can read in a few small
// pieces (kFewPieces lines in all, take()); one that would have to take a
// whole log or a whole index from the disk, more pieces than that, a one-time
// rebuild, or a lock another thread holds, refuses instead: it calls
// refuse() and fails with its text. Whatever the code above made of that
// failure is not used: refused() tells, and the caller runs the same work
// again without a budget, where it may wait. A read given none
// (kUnlimitedRead, a null budget) is unlimited. Every function that reads
// with a budget takes it without a default, so that each caller names the
// one it reads with.
//
// The window's thread runs some page commands this way, so that it never
// waits on a launch's first reading of the data: the dispatcher makes a
// budget for a registered inline body of stored reads
// (commands::InlineReads::stored) and runs it again, whole, as a task when
// the budget refused. No other code makes one.
//
// What code run with a budget must keep to:
// - It may run twice. A refused run is thrown away and the same work runs
//   again, whole, without a budget. So it must not write a file, emit an
//   event, send, count or log anything that a second run would do again,
//   before its last read that may refuse: its effects come after every such
//   read, or not at all. Keeping what a read took (the stores' own kept
//   copies) is no effect: the second run finds it kept.
// - A budget belongs to the call that it was made for, on the thread that
//   made it. It is never handed to work on another thread, and code with a
//   budget waits neither on such work nor on a lock, except through
//   lock_unless_busy.
// - A refused read may be anywhere below, and its failure may be turned
//   into any other answer on its way up: only refused() tells, never the
//   answer's text.
//
// Who may refuse: a function that takes a budget. These are the reads of the
// kept activity day logs (veziz_avovaz/kept_day_logs.hpp), the event log and
// the episode store that read through them, what their callers pass a budget
// on to, and the test clip's answer (get_test_audio) until its text is first
// written.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace dovize {

class ReadBudget {
 public:
  // The pieces (lines read where they lie in a file) a budget's reads may
  // take.
  static constexpr size_t kFewPieces = 256;
  // The failure text of a refused read.
  static constexpr std::string_view kRefusal = "the data is not at hand yet";

  ReadBudget() = default;
  ReadBudget(const ReadBudget&) = delete;
  ReadBudget& operator=(const ReadBudget&) = delete;

  // Whether a read with this budget refused.
  bool refused() const { return refused_; }
  // Takes `n` more pieces: true while the reads stay within kFewPieces;
  // otherwise the budget is refused.
  bool take(size_t n) {
    pieces_ += n;
    if (pieces_ <= kFewPieces) return true;
    refused_ = true;
    return false;
  }
  // Marks the budget refused; the failure text.
  std::string refuse() {
    refused_ = true;
    return std::string(kRefusal);
  }

 private:
  bool refused_ = false;
  size_t pieces_ = 0;
};

// The budget of a read that may wait: none, so the read is unlimited. For
// work off the window's thread (a learning run, an agent's tool, the stores'
// own writers); a command body passes its context's budget instead
// (commands::CommandContext::budget), whatever its run mode.
inline constexpr std::nullptr_t kUnlimitedRead = nullptr;

// Whether `budget` (none: unlimited) may take `n` more pieces.
inline bool take_pieces(ReadBudget* budget, size_t n) { return !budget || budget->take(n); }

// Whether the read of `budget` refused (never without one): the work that
// follows would be thrown away.
inline bool refused(const ReadBudget* budget) { return budget && budget->refused(); }

// The lock of `m`: waited for without a budget; with one, only tried (a
// lock not taken refuses the budget).
template <class Mutex>
std::unique_lock<Mutex> lock_unless_busy(Mutex& m, ReadBudget* budget) {
  if (!budget) return std::unique_lock<Mutex>(m);
  std::unique_lock<Mutex> lock(m, std::try_to_lock);
  if (!lock.owns_lock()) (void)budget->refuse();
  return lock;
}

}  // namespace dovize
