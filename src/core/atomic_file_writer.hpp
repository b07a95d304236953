// The whole-file replace of core/atomic_file.hpp for a document put
// together from pieces and never held whole: the caller writes the content
// into the temporary file itself; creation, flush, rename, folder flush and
// the removal on failure are the same.
#pragma once

#include "core/atomic_file.hpp"

#include <sys/stat.h>

#include <functional>

namespace dovize {

// Writes the content into the new temporary file, from its start; answers 0,
// or the errno of the failure (the `write` step's cause).
using ContentWriter = std::function<int(int fd)>;

std::optional<AtomicWriteError> replace_file_atomic_with(const std::filesystem::path& path,
                                                         const ContentWriter& write_content,
                                                         const AtomicWriteOptions& options = {});

// When a write asks whether the target is still the file it was made from:
// right before the rename, or of the file a swap took out of place (whose
// change time the swap itself moved on).
enum class CurrentLook { before_rename, swapped_out };

// Whether the file a write replaces is still the one its content was made
// from, given what the target's name holds (null when it holds nothing).
using StillCurrent = std::function<bool(const struct stat* named, CurrentLook look)>;

// replace_file_atomic_with for content made from the file it replaces (or
// from the name's being free): right before the rename the target must still
// be that file. Where the file system swaps two names at once the new file
// is swapped in and the file taken out of place is asked about once more,
// and put back when it is no longer the one (another program replaced or
// changed it meanwhile); elsewhere the rename follows the check. A free name
// is taken only while it is free. When the target is not the one, the write
// fails at the `rename` step with ESTALE's text and the target keeps what
// the other program put there. A swap is undone only while the name still
// holds the new file, and a file this write did not make is never removed:
// one put at the name meanwhile stays there, and the one taken out of place
// then stays under the temporary name (for the start-up clean-up).
std::optional<AtomicWriteError> replace_file_atomic_if_current(const std::filesystem::path& path,
                                                               const ContentWriter& write_content,
                                                               const StillCurrent& still_current,
                                                               const AtomicWriteOptions& options = {});

// The moments of replace_file_atomic_if_current a test may hold to act as
// another program there: right after the new file took the name, and
// between a swap and the look at the file it took out of place.
enum class ReplaceMoment { placed, swapped };
using ReplaceMomentHook = std::function<void(ReplaceMoment moment, const std::filesystem::path& target)>;
// Installs the hook, for tests; an empty one removes it.
void set_replace_moment_hook(ReplaceMomentHook hook);

}  // namespace dovize
