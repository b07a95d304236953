// The Windows file-drop clipboard block (a copy of files, as the Windows
// build of the program writes it), kept as pure functions so the format is
// shared and tested on every system.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace dovize::input {

// The path as NUL-terminated UTF-16 for the block: "\\?\UNC\server\x"
// becomes "\\server\x", "\\?\C:\x" becomes "C:\x".
Result<std::u16string> path_to_clipboard_wide(std::string_view path);

// 20-byte header (list offset 20, drop point 0,0, non-client 0, wide 1), each
// path's units with its 0 unit, then a 0 unit ending the list.
Result<std::vector<uint8_t>> build_file_drop_block(const std::vector<std::string>& paths);

}  // namespace dovize::input
