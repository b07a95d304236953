// The one process-wide lock of learning's read-modify-write of long-term
// memory: memory/dictionary.md, the knowledge notes a learning run updates
// and the episodes' candidates files. Every writer holds it from its read to
// its last write, so the calls of one model reply, which run at once, never
// lose each other's dictionary entries or candidates; hold_learning_memory_write
// takes it with the data folder's write lock, so that another process on the
// same data folder does not either. Not re-entrant; held only across file
// work, never across a model call.
#pragma once

#include "core/data_folder_lock.hpp"

#include <filesystem>
#include <mutex>

namespace dovize::memory {

std::mutex& learning_memory_write_lock();

// The write lock of `data_dir`, then learning_memory_write_lock().
Result<StoreWriteHold<std::mutex>> hold_learning_memory_write(const std::filesystem::path& data_dir);

}  // namespace dovize::memory
