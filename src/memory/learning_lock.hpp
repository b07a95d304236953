// The one process-wide lock of learning's read-modify-write of long-term
// memory: memory/dictionary.md, the knowledge notes a learning run updates
// and the episodes' candidates files. Every writer holds it from its read to
// its last write, so the calls of one model reply, which run at once, never
// lose each other's dictionary entries or candidates. Not re-entrant; held
// only across file work, never across a model call.
#pragma once

#include <mutex>

namespace dovize::memory {

std::mutex& learning_memory_write_lock();

}  // namespace dovize::memory
