// The whole-file replace of core/atomic_file.hpp for a document put
// together from pieces and never held whole: the caller writes the content
// into the temporary file itself; creation, flush, rename, folder flush and
// the removal on failure are the same.
#pragma once

#include "core/atomic_file.hpp"

#include <functional>

namespace dovize {

// Writes the content into the new temporary file, from its start; answers 0,
// or the errno of the failure (the `write` step's cause).
using ContentWriter = std::function<int(int fd)>;

std::optional<AtomicWriteError> replace_file_atomic_with(const std::filesystem::path& path,
                                                         const ContentWriter& write_content,
                                                         const AtomicWriteOptions& options = {});

}  // namespace dovize
