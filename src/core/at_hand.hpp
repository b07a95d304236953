// Reading only what is at hand: while an AtHandOnly scope stands on a thread,
// the stores that keep what they read (the activity logs and their indexes)
// answer only from what a launch already holds in memory or can read in a
// few small pieces (kFewPieces lines in all, take_pieces). A read that would
// have to take a whole log or a whole index from the disk, more pieces than
// that, a one-time rebuild, or a lock another thread holds, refuses instead:
// it calls not_at_hand() and fails with its text. The scope then reports that it
// was refused, and whatever the code above made of the failure is not used:
// the caller runs the same work again where it may wait.
//
// The window's thread runs some page commands this way, so that it never
// waits on a launch's first reading of the data.
//
// What code run under a scope must keep to:
// - It may run twice. A refused run is thrown away and the same work runs
//   again, whole, without a scope (the dispatcher posts it as a task). So it
//   must not write a file, emit an event, send, count or log anything that
//   a second run would do again, before its last read that may refuse: its
//   effects come after every such read, or not at all. Keeping what a read
//   took (the stores' own kept copies) is no effect: the second run finds it
//   kept.
// - The scope belongs to the thread that set it, alone. Work handed to
//   another thread runs without it and may wait on anything; code under a
//   scope must not wait on such work, nor on a lock without
//   lock_unless_busy. A scope is never handed on or shared.
// - A refused read may be anywhere below, and its failure may be turned
//   into any other answer on its way up: only refused() (or
//   at_hand_refused()) tells, never the answer's text.
//
// Who may refuse: the reads of the activity event log
// (veziz_avovaz/event_log.hpp), of the episode store and its queries
// (veziz_avovaz/episodes), and any command body that checks at_hand_only()
// itself; every other read runs as it would without a scope.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

namespace dovize {

class AtHandOnly {
 public:
  AtHandOnly();
  ~AtHandOnly();
  AtHandOnly(const AtHandOnly&) = delete;
  AtHandOnly& operator=(const AtHandOnly&) = delete;

  // Whether a read under this scope refused.
  bool refused() const { return refused_; }

 private:
  friend void note_not_at_hand();
  friend bool take_pieces(size_t n);
  AtHandOnly* outer_;
  bool refused_ = false;
  size_t pieces_ = 0;  // taken by reads under this scope
};

// The pieces (lines read where they lie in a file) a scope's reads may take;
// also the kept lines a read may index anew.
inline constexpr size_t kFewPieces = 256;

// Whether reads on this thread are limited to what is at hand.
bool at_hand_only();

// Marks the standing scope refused (nothing without one).
void note_not_at_hand();

// Takes `n` more pieces for a read: true without a scope, or while the
// scope's reads stay within kFewPieces; otherwise the scope is marked refused.
bool take_pieces(size_t n);

// Whether the standing scope was refused (false without one): the work that
// follows would be thrown away.
bool at_hand_refused();

// The failure text of a refused read (the scope is marked refused).
std::string not_at_hand();

// The lock of `m`: waited for, unless reads are limited to what is at hand,
// when it is only tried (a lock not taken marks the scope refused).
template <class Mutex>
std::unique_lock<Mutex> lock_unless_busy(Mutex& m) {
  if (!at_hand_only()) return std::unique_lock<Mutex>(m);
  std::unique_lock<Mutex> lock(m, std::try_to_lock);
  if (!lock.owns_lock()) note_not_at_hand();
  return lock;
}

}  // namespace dovize
