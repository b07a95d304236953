// Reading only what is at hand: while an AtHandOnly scope stands on a thread,
// the stores that keep what they read (the activity logs and their indexes)
// answer only from what a launch already holds in memory or can read in a
// few small pieces. A read that would have to take a whole log from the disk,
// a one-time rebuild, or a lock another thread holds, refuses instead: it
// calls not_at_hand() and fails with its text. The scope then reports that it
// was refused, and whatever the code above made of the failure is not used:
// the caller runs the same work again where it may wait.
//
// The window's thread runs some page commands this way, so that it never
// waits on a launch's first reading of the data.
#pragma once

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
  AtHandOnly* outer_;
  bool refused_ = false;
};

// Whether reads on this thread are limited to what is at hand.
bool at_hand_only();

// Marks the standing scope refused (nothing without one).
void note_not_at_hand();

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
